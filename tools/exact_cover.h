// The picture a video shows at a given time, as a one-picture file the library's
// cover procedure reads: the library itself takes the first key picture at or
// before the time, which can be seconds early.
#pragma once

#include <string>

namespace cli {

class ExactPicture {
public:
    // Decodes VIDEO up to SECONDS (from its start) and writes the picture shown then,
    // as high-quality JPEG in a QuickTime file that keeps the source's display matrix
    // and pixel aspect, into a new temporary folder. Throws CliError(Input).
    ExactPicture(const std::string& video, double seconds);
    // Removes the file and the folder.
    ~ExactPicture();
    ExactPicture(const ExactPicture&) = delete;
    ExactPicture& operator=(const ExactPicture&) = delete;

    const std::string& path() const { return path_; }

private:
    void removeFiles();

    std::string folder_;
    std::string path_;
};

}  // namespace cli
