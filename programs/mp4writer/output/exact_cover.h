// The picture a video shows at a given time, as a one-picture file the library's
// cover procedure reads: the library itself takes the first key picture at or
// before the time, which can be seconds early.
#pragma once

#include <optional>
#include <string>

namespace cli {

// How VIDEO's pictures are shown: width over height once turned upright and with
// their pixel aspect. Nothing when the file has no picture size to tell.
std::optional<double> shownAspect(const std::string& video);

// The shown shape counts as the cover's 4:3 within this (1%): nothing needs bands.
bool coverShaped(double aspect);

// Where a thumbnail shows the clip rather than black, a fade or a logo on black:
// from the key picture the library's cover takes at FROM, the key pictures of VIDEO
// that follow, up to BOUND seconds, until one is not nearly uniform; when none is,
// the least uniform one seen. Nothing when the picture at FROM will do (or VIDEO
// cannot be read, which the cover itself reports); else the key picture's time.
std::optional<double> contentTime(const std::string& video, double from, double bound);

class ExactPicture {
public:
    // Decodes VIDEO up to SECONDS (from its start) and writes the picture shown then,
    // as high-quality JPEG in a QuickTime file that keeps the source's display matrix
    // and pixel aspect, into a new temporary folder. pad: in square pixels between
    // black bands, so that turned upright it is 4:3 and the cover's stretch keeps its
    // shape. Throws CliError(Input).
    ExactPicture(const std::string& video, double seconds, bool pad);
    // The cover JPEG the library stretched to 160x120 from a picture shown at ASPECT,
    // back in its shape between black bands, to be cut again at 0 s.
    ExactPicture(const std::string& stretchedCover, double aspect);
    // Removes the file and the folder.
    ~ExactPicture();
    ExactPicture(const ExactPicture&) = delete;
    ExactPicture& operator=(const ExactPicture&) = delete;

    const std::string& path() const { return path_; }

private:
    void makeFolder();
    void removeFiles();

    std::string folder_;
    std::string path_;
};

}  // namespace cli
