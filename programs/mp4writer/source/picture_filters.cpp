/*
 * Brings decoded pictures into the orientation, crop and pixel format that the setup names. push
 * is the way in: it has build choose between passing pictures through and a libavfilter graph,
 * feeds the picture and hands on what comes out. chain writes the graph's description from the
 * setup and the picture at hand, so setup and ask belong before the first push. The first build
 * fixes the output size, and later ones must arrive at the same.
 */
#include "source/picture_filters.h"

#include <cmath>
#include <vector>

extern "C" {
#include <libavutil/display.h>
#include <libavutil/opt.h>
}

#include "common/cli_error.h"
#include "common/ffmpeg_helpers.h"
#include "source/filter_library.h"

namespace cli {
namespace {

// Unknown and progressive orders give false; Auto then goes by the flags of the frame itself.
bool isInterlacedOrder(AVFieldOrder order) {
    return order == AV_FIELD_TT || order == AV_FIELD_BB || order == AV_FIELD_TB ||
           order == AV_FIELD_BT;
}

}  // namespace

// Turns the display matrix into filter names. A missing or short matrix, one without a valid
// angle, or an angle that is no multiple of 90 degrees leaves the pictures unturned.
Rotation rotationOf(const AVStream& stream) {
    Rotation rotation;
    size_t size = 0;
    const auto* matrix = reinterpret_cast<const int32_t*>(
        streamSideData(stream, AV_PKT_DATA_DISPLAYMATRIX, &size));
    if (matrix == nullptr || size < 9 * sizeof(int32_t)) return rotation;
    // FFmpeg reports the angle counterclockwise; negated, it is the clockwise turn to apply.
    double theta = -std::round(av_display_rotation_get(matrix));
    if (std::isnan(theta)) return rotation;
    // Brings the angle into 0 to 359: -90 gives floor(-0.2475) = -1 and so becomes 270, a
    // counterclockwise quarter turn.
    theta -= 360 * std::floor(theta / 360 + 0.9 / 360);
    if (std::fabs(theta - 90) < 1) {
        // The angle alone does not tell a mirrored quarter turn from a plain one; the sign of
        // matrix[3] does.
        rotation.filters = matrix[3] > 0 ? "transpose=cclock_flip" : "transpose=clock";
        rotation.quarterTurn = true;
    } else if (std::fabs(theta - 270) < 1) {
        rotation.filters = matrix[3] < 0 ? "transpose=clock_flip" : "transpose=cclock";
        rotation.quarterTurn = true;
    } else if (std::fabs(theta - 180) < 1) {
        // Two negative diagonal entries are a true half turn, while a single one is a mirror along
        // that axis.
        if (matrix[0] < 0 && matrix[4] < 0) rotation.filters = "hflip,vflip";
        else if (matrix[0] < 0) rotation.filters = "hflip";
        else if (matrix[4] < 0) rotation.filters = "vflip";
    } else if (std::fabs(theta) < 1 && matrix[4] < 0) {
        rotation.filters = "vflip";
    }
    return rotation;
}

// The steps run in the order they are added. Crop comes after the rotation because its bands are
// measured on setup_.shown, the turned picture.
std::string PictureFilters::chain(const AVFrame& frame) const {
    std::vector<std::string> steps;
    // A source whose pictures change size keeps the size it started with.
    if (frame.width != setup_.codedWidth || frame.height != setup_.codedHeight)
        steps.push_back("scale=" + std::to_string(setup_.codedWidth) + ":" + std::to_string(setup_.codedHeight));

    const AVFieldOrder order = setup_.fieldOrder;
    const bool fileSaysInterlaced = isInterlacedOrder(order);
    const bool deinterlace = setup_.deinterlace == Deinterlace::On ||
                             (setup_.deinterlace == Deinterlace::Auto &&
                              (fileSaysInterlaced || isInterlacedFrame(frame)));
    // send_frame gives one picture per picture, not one per field, so the picture rate stays the
    // same.
    if (deinterlace) {
        // Only pictures marked interlaced, unless the file or the user says all are.
        std::string step = "bwdif=mode=send_frame:deint=";
        step += setup_.deinterlace == Deinterlace::On || fileSaysInterlaced ? "all" : "interlaced";
        if (order == AV_FIELD_TT || order == AV_FIELD_TB) step += ":parity=tff";
        if (order == AV_FIELD_BB || order == AV_FIELD_BT) step += ":parity=bff";
        steps.push_back(step);
    }
    if (setup_.rotation.filters != nullptr) steps.push_back(setup_.rotation.filters);

    const Bands& c = setup_.crop;
    if (c.any()) {
        // A shown size of 1080x1920 with 100 rows off top and bottom gives w=1080, h=1720, x=0,
        // y=100. exact=1 keeps the filter from rounding these to the chroma grid.
        steps.push_back("crop=w=" + std::to_string(setup_.shown.width - c.left - c.right) +
                        ":h=" + std::to_string(setup_.shown.height - c.top - c.bottom) +
                        ":x=" + std::to_string(c.left) + ":y=" + std::to_string(c.top) + ":exact=1");
    }
    // libavfilter's pass-through filter; build compares against this very word.
    if (steps.empty()) return "null";
    std::string joined;
    for (const std::string& step : steps) joined += (joined.empty() ? "" : ",") + step;
    return joined;
}

// Called for the first picture and whenever size or format changes. If it throws in buildGraph, no
// graph is left and direct_ is false, so the next push builds again.
void PictureFilters::build(const AVFrame& frame) {
    auto fail = [&](const std::string& what) {
        return CliError(ExitCode::Input, "cannot prepare the pictures of '" + setup_.path + "' (" + what + ")");
    };
    const std::string steps = chain(frame);
    graph_.reset();
    // Both contexts belong to the graph just freed.
    in_ = out_ = nullptr;
    direct_ = false;
    PictureSize made{frame.width, frame.height};
    // With no steps but another pixel format a graph is still needed, for the conversion alone.
    if (steps == "null" && frame.format == setup_.format) {
        // Nothing to change: the decoded pictures go on as they are, without libavfilter.
        direct_ = true;
    } else {
        made = buildGraph(frame, steps);
    }
    if (size_.width == 0) size_ = made;
    if (made.width != size_.width || made.height != size_.height) throw fail("the picture size changed");
    width_ = frame.width;
    height_ = frame.height;
    format_ = frame.format;
}

PictureSize PictureFilters::buildGraph(const AVFrame& frame, const std::string& steps) {
    auto fail = [&](const std::string& what) {
        return CliError(ExitCode::Input, "cannot prepare the pictures of '" + setup_.path + "' (" + what + ")");
    };
    const FilterLibrary& lib = filterLibrary("the pictures of '" + setup_.path + "'");
    FilterGraphPtr graph(lib.graphAlloc());
    if (!graph) throw std::bad_alloc();
    // An unknown aspect arrives as 0/1 and is taken as square pixels.
    AVRational aspect = frame.sample_aspect_ratio;
    if (aspect.num <= 0 || aspect.den <= 0) aspect = {1, 1};
    // For example video_size=1920x1080:pix_fmt=0:time_base=1/90000:pixel_aspect=1/1, where 0 is
    // YUV420P.
    const std::string args = "video_size=" + std::to_string(frame.width) + "x" + std::to_string(frame.height) +
                             ":pix_fmt=" + std::to_string(frame.format) +
                             ":time_base=" + std::to_string(setup_.timeBase.num) + "/" +
                             std::to_string(setup_.timeBase.den) + ":pixel_aspect=" +
                             std::to_string(aspect.num) + "/" + std::to_string(aspect.den);
    // The graph owns both, so a throw further down frees them with it.
    AVFilterContext* in = nullptr;
    AVFilterContext* out = nullptr;
    if (lib.graphCreateFilter(&in, lib.getByName("buffer"), "in", args.c_str(), nullptr, graph.get()) < 0 ||
        lib.graphCreateFilter(&out, lib.getByName("buffersink"), "out", nullptr, nullptr, graph.get()) < 0)
        throw fail("filter set-up");
    // Allowing the sink a single format makes libavfilter insert a conversion where the chain ends
    // in another one.
    const AVPixelFormat formats[] = {setup_.format, AV_PIX_FMT_NONE};
    if (av_opt_set_int_list(out, "pix_fmts", formats, AV_PIX_FMT_NONE, AV_OPT_SEARCH_CHILDREN) < 0)
        throw fail("pixel format");

    // The chain's open ends: its input is fed by "in", its output feeds "out".
    FilterInOutPtr chainIn(lib.inoutAlloc());
    FilterInOutPtr chainOut(lib.inoutAlloc());
    if (!chainIn || !chainOut) throw std::bad_alloc();
    // The names look swapped because libavfilter lists the ends from the side of the filters
    // already there: the source has an open output, which feeds the chain's input "in". The
    // strings are duplicated because freeing the entry frees its name.
    chainOut->name = av_strdup("in");
    chainOut->filter_ctx = in;
    chainIn->name = av_strdup("out");
    chainIn->filter_ctx = out;
    // The parser consumes the lists and writes back what is left of them, so ownership is given up
    // before the call and the remainder, possibly null, is taken back after it.
    AVFilterInOut* inputs = chainIn.release();
    AVFilterInOut* outputs = chainOut.release();
    const int parsed = lib.graphParse(graph.get(), steps.c_str(), &inputs, &outputs, nullptr);
    chainIn.reset(inputs);
    chainOut.reset(outputs);
    if (parsed < 0 || lib.graphConfig(graph.get(), nullptr) < 0) throw fail(steps);

    // Members are set only once everything has succeeded. The sink's size can be asked for because
    // graphConfig has settled it.
    lib_ = &lib;
    graph_ = std::move(graph);
    in_ = in;
    out_ = out;
    return {lib.sinkWidth(out), lib.sinkHeight(out)};
}

void PictureFilters::push(AVFrame* frame, const Output& out) {
    if (frame == nullptr) {
        // Without a graph nothing is held back, so the end needs no work.
        if (graph_) end(out);
        return;
    }
    // Only the picture is compared here: a later ask does not cause a new build by itself.
    if ((!graph_ && !direct_) || frame->width != width_ || frame->height != height_ || frame->format != format_) {
        // The pictures still inside the old filters come out first.
        if (graph_) end(out);
        build(*frame);
    }
    if (direct_) {
        // The receiver owns what it gets, while the caller keeps its frame; the clone gives each a
        // reference.
        FramePtr picture(av_frame_clone(frame));
        if (!picture) throw std::bad_alloc();
        out(std::move(picture), setup_.timeBase);
        return;
    }
    // Without KEEP_REF the source would take over the caller's reference and leave the frame
    // empty.
    if (lib_->sourceAddFrameFlags(in_, frame, AV_BUFFERSRC_FLAG_KEEP_REF) < 0)
        throw CliError(ExitCode::Input, "cannot convert the pictures of '" + setup_.path + "'");
    pull(out);
}

void PictureFilters::end(const Output& out) {
    // Ending the input fails only when it has already ended: nothing is lost then.
    if (lib_->sourceAddFrame(in_, nullptr) < 0) return;
    pull(out);
}

// One picture in may bring none or several out, as a deinterlacer holds pictures back. Stamps are
// in the sink's time base, which may differ from the stream's.
void PictureFilters::pull(const Output& out) {
    if (!graph_) return;
    const AVRational timeBase = lib_->sinkTimeBase(out_);
    for (;;) {
        FramePtr picture(av_frame_alloc());
        if (!picture) throw std::bad_alloc();
        // Needing more input and having reached the end both come back negative, and either ends
        // the loop.
        if (lib_->sinkGetFrame(out_, picture.get()) < 0) return;
        out(std::move(picture), timeBase);
    }
}

}  // namespace cli
