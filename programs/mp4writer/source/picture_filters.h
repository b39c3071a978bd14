// The filter graph the decoded pictures go through: deinterlaced, turned the way the
// file asks, cropped, in the layout the library takes. A picture of another size or
// layout than the one before gets a new graph. Pictures that need none of it pass
// without a graph, so libavfilter is loaded only for sources that need it.
#pragma once

#include <functional>
#include <string>

#include "common/ffmpeg_helpers.h"
#include "source/filter_library.h"
#include "source/source.h"

namespace cli {

// The filters that turn the stream's pictures upright, as players do: quarter turns
// (with a mirror when the display matrix has one) and flips.
struct Rotation {
    const char* filters = nullptr;  // none: upright already
    bool quarterTurn = false;       // width and height trade places
};
Rotation rotationOf(const AVStream& stream);

struct FilterSetup {
    std::string path;                  // for the messages
    AVRational timeBase{1, 1};         // the stream's
    AVFieldOrder fieldOrder = AV_FIELD_UNKNOWN;
    int codedWidth = 0, codedHeight = 0;
    Rotation rotation;
    PictureSize shown;                 // after the rotation
    Bands crop;
    Deinterlace deinterlace = Deinterlace::Auto;
    AVPixelFormat format = AV_PIX_FMT_YUV420P;  // what comes out
};

class PictureFilters {
public:
    using Output = std::function<void(FramePtr picture, AVRational timeBase)>;

    void setup(FilterSetup setup) { setup_ = std::move(setup); }
    // What the encode asks for, known once it is prepared.
    void ask(const Bands& crop, Deinterlace deinterlace) {
        setup_.crop = crop;
        setup_.deinterlace = deinterlace;
    }
    // Feeds one decoded picture (null: the end) and hands on every picture that comes
    // out. Throws CliError(Input) when the pictures cannot be converted.
    void push(AVFrame* frame, const Output& out);
    // The size of the pictures that come out; 0x0 before the first.
    PictureSize size() const { return size_; }

private:
    void build(const AVFrame& frame);
    PictureSize buildGraph(const AVFrame& frame, const std::string& steps);
    std::string chain(const AVFrame& frame) const;
    void end(const Output& out);
    void pull(const Output& out);

    FilterSetup setup_;
    const FilterLibrary* lib_ = nullptr;
    FilterGraphPtr graph_;
    bool direct_ = false;  // the pictures need no filter: they pass as they are
    AVFilterContext* in_ = nullptr;
    AVFilterContext* out_ = nullptr;
    int width_ = 0, height_ = 0, format_ = -1;  // of the pictures the graph was built for
    PictureSize size_;
};

}  // namespace cli
