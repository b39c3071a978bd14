#include "file_source.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/channel_layout.h>
#include <libavutil/display.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include "cli_error.h"
#include "ffmpeg_compat.h"
#include "mp4writer.h"

namespace cli {
namespace {

// Packets of one stream read ahead, with none of the other waiting, after which that
// other stream is taken to pause there (the picture shown goes on, or silence fills
// in). It bounds what a stream that ends early makes the program hold, and leaves
// room for loosely interleaved files: some 20 s of sound or 30 s of pictures.
constexpr size_t kReadAheadPackets = 1024;
// Sound that starts this much later than the sound before it ended has a gap.
constexpr double kSoundGapSeconds = 0.1;
// In formats whose stamps may jump (MPEG transport and program streams), a jump of
// more than this is a cut in the recording, not a pause.
constexpr double kStampJumpSeconds = 10;

std::string errorText(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// 4:4:4 sources keep their full chroma; the library converts it itself.
bool isFullChroma(AVPixelFormat format) {
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
    // The component count keeps grey formats out: they have no chroma planes, yet their chroma
    // shifts are 0 as well. RGB formats have three components and no shifts, so they count as full
    // chroma.
    return desc != nullptr && desc->nb_components >= 3 && desc->log2_chroma_w == 0 &&
           desc->log2_chroma_h == 0;
}

bool isInterlacedOrder(AVFieldOrder order) {
    return order == AV_FIELD_TT || order == AV_FIELD_BB || order == AV_FIELD_TB ||
           order == AV_FIELD_BT;
}

CodecContextPtr openDecoder(const AVStream& stream, int threads) {
    const AVCodec* codec = avcodec_find_decoder(stream.codecpar->codec_id);
    if (codec == nullptr) return nullptr;
    CodecContextPtr decoder(avcodec_alloc_context3(codec));
    if (!decoder || avcodec_parameters_to_context(decoder.get(), stream.codecpar) < 0)
        return nullptr;
    decoder->pkt_timebase = stream.time_base;
    decoder->thread_count = threads;  // 0: as many as the process may use
    if (avcodec_open2(decoder.get(), codec, nullptr) < 0) return nullptr;
    return decoder;
}

double toSeconds(int64_t stamp, AVRational timeBase) { return stamp * av_q2d(timeBase); }

}  // namespace

FileSource::FileSource(const std::string& path, int decoderThreads)
    : path_(path), decoderThreads_(decoderThreads), packet_(av_packet_alloc()), frame_(av_frame_alloc()) {
    if (!packet_ || !frame_) throw std::bad_alloc();
    AVFormatContext* opened = nullptr;
    const int result = avformat_open_input(&opened, path.c_str(), nullptr, nullptr);
    if (result < 0) throw CliError(ExitCode::Input, "cannot read '" + path + "': " + errorText(result));
    input_.reset(opened);
    if (avformat_find_stream_info(input_.get(), nullptr) < 0)
        throw CliError(ExitCode::Input, "cannot read '" + path + "': no stream information");

    // Cover art of a sound file is a one-picture "video" stream, not a video.
    auto isCoverArt = [&](int i) {
        return (input_->streams[i]->disposition & AV_DISPOSITION_ATTACHED_PIC) != 0;
    };
    videoIndex_ = av_find_best_stream(input_.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (videoIndex_ >= 0 && isCoverArt(videoIndex_)) {
        videoIndex_ = -1;
        for (unsigned i = 0; i < input_->nb_streams && videoIndex_ < 0; ++i) {
            if (input_->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !isCoverArt(int(i)))
                videoIndex_ = int(i);
        }
    }
    if (videoIndex_ < 0) throw CliError(ExitCode::Input, "'" + path + "' has no video stream");
    openVideo();
    if (!videoDecoder_) throw CliError(ExitCode::Input, "cannot decode the video of '" + path + "'");
    openAudio();

    if (input_->duration > 0) info_.durationSeconds = input_->duration / double(AV_TIME_BASE);
    // A still with sound: no second picture within the read-ahead. The packets wait in
    // their queues for the decoders.
    while (videoPackets_.size() < 2 && audioPackets_.size() < kReadAheadPackets && demuxOne()) {
    }
    info_.still = videoPackets_.size() < 2;
    if (const AVDictionaryEntry* title = av_dict_get(input_->metadata, "title", nullptr, 0)) info_.title = title->value;
    stampsMayJump_ = (input_->iformat->flags & AVFMT_TS_DISCONT) != 0;
}

void FileSource::openVideo() {
    AVStream* stream = input_->streams[videoIndex_];
    videoDecoder_ = openDecoder(*stream, decoderThreads_);
    if (!videoDecoder_) return;
    const AVCodecParameters& par = *stream->codecpar;
    codedWidth_ = par.width;
    codedHeight_ = par.height;
    pictureFormat_ = isFullChroma(static_cast<AVPixelFormat>(par.format)) ? AV_PIX_FMT_YUV444P
                                                                           : AV_PIX_FMT_YUV420P;
    info_.chroma = pictureFormat_ == AV_PIX_FMT_YUV444P ? MP4_CHROMA_444 : MP4_CHROMA_420;

    AVRational rate = av_guess_frame_rate(input_.get(), stream, nullptr);
    if (rate.num <= 0 || rate.den <= 0) rate = {25, 1};
    av_reduce(&rate.num, &rate.den, rate.num, rate.den, 65535);
    info_.frameRate = rate;

    AVRational aspect = av_guess_sample_aspect_ratio(input_.get(), stream, nullptr);
    if (aspect.num <= 0 || aspect.den <= 0) aspect = {1, 1};
    av_reduce(&aspect.num, &aspect.den, aspect.num, aspect.den, 65535);

    readRotation();
    info_.width = quarterTurn_ ? par.height : par.width;
    info_.height = quarterTurn_ ? par.width : par.height;
    info_.sampleAspect = quarterTurn_ ? av_inv_q(aspect) : aspect;
}

// The display matrix turned into the filters that show the picture upright, as
// players do: quarter turns (with a mirror when the matrix has one) and flips.
void FileSource::readRotation() {
    AVStream* stream = input_->streams[videoIndex_];
    size_t size = 0;
    const auto* matrix = reinterpret_cast<const int32_t*>(
        streamSideData(*stream, AV_PKT_DATA_DISPLAYMATRIX, &size));
    if (matrix == nullptr || size < 9 * sizeof(int32_t)) return;
    // The library reports the angle counterclockwise, so the sign is turned to get clockwise
    // degrees. A matrix that has no angle gives NaN, and the picture is then left as it is.
    double theta = -std::round(av_display_rotation_get(matrix));
    if (std::isnan(theta)) return;
    // Brings the angle into one turn: -90 gives floor(-0.25 + 0.0025) = -1 and so becomes 270. The
    // small addend makes an angle just short of a full turn count as 0.
    theta -= 360 * std::floor(theta / 360 + 0.9 / 360);
    if (std::fabs(theta - 90) < 1) {
        // At 90 degrees matrix[1] is positive and matrix[0] about 0, so a pure turn has a negative
        // matrix[3]. A positive one means the matrix mirrors as well, which takes the flipping
        // transpose. At 270 degrees the signs are the other way round.
        rotation_ = matrix[3] > 0 ? "transpose=cclock_flip" : "transpose=clock";
        quarterTurn_ = true;
    } else if (std::fabs(theta - 270) < 1) {
        rotation_ = matrix[3] < 0 ? "transpose=clock_flip" : "transpose=cclock";
        quarterTurn_ = true;
    } else if (std::fabs(theta - 180) < 1) {
        // A half turn negates both axes. If just one is negative the matrix is a mirror, although
        // its angle may still read as 180. Angles that are near no quarter turn set no filter.
        if (matrix[0] < 0 && matrix[4] < 0) rotation_ = "hflip,vflip";
        else if (matrix[0] < 0) rotation_ = "hflip";
        else if (matrix[4] < 0) rotation_ = "vflip";
    } else if (std::fabs(theta) < 1 && matrix[4] < 0) {
        rotation_ = "vflip";
    }
}

void FileSource::openAudio() {
    audioIndex_ = av_find_best_stream(input_.get(), AVMEDIA_TYPE_AUDIO, -1, videoIndex_, nullptr, 0);
    if (audioIndex_ < 0) return;
    audioDecoder_ = openDecoder(*input_->streams[audioIndex_], decoderThreads_);
    if (!audioDecoder_ || audioDecoder_->sample_rate <= 0) {
        // A sound track we cannot decode is left out rather than refusing the file.
        audioDecoder_.reset();
        audioIndex_ = -1;
        return;
    }
    info_.sampleRate = audioDecoder_->sample_rate;
}

PictureSize FileSource::prepare(const SourceSetup& setup) {
    setup_ = setup;
    if (setup_.sampleRate <= 0 || !audioDecoder_) {
        setup_.sampleRate = 0;
        audioDecoder_.reset();
        audioIndex_ = -1;
    }
    while (pictures_.empty() && decodeVideoStep()) {
    }
    if (pictures_.empty())
        throw CliError(ExitCode::Input, "no picture of '" + path_ + "' could be decoded");
    originSeconds_ = pictures_.front().seconds;
    if (setup_.sampleRate > 0) {
        // Sound that starts before the first picture moves the time line's start.
        // Sound that starts much later is placed by its stamps all the same.
        audioEnded_ = false;
        while (!soundStarted_ && videoPackets_.size() < kReadAheadPackets && decodeAudioStep()) {
        }
    }
    timelineFixed_ = true;

    const Bands& pad = setup_.pad;
    size_ = setup_.scale.width > 0 ? PictureSize{setup_.scale.width + pad.left + pad.right,
                                                 setup_.scale.height + pad.top + pad.bottom}
                                   : filteredSize_;
    // Rows far apart enough for the widest SIMD code; chroma rows are half of it for 4:2:0.
    lineSize_ = FFALIGN(std::max(size_.width, 1), 64);
    const size_t chromaBytes = size_t(chromaLine()) * chromaRows(size_.height);
    planes_[0].reset(static_cast<uint8_t*>(av_malloc(size_t(lineSize_) * size_.height)));
    planes_[1].reset(static_cast<uint8_t*>(av_malloc(chromaBytes)));
    planes_[2].reset(static_cast<uint8_t*>(av_malloc(chromaBytes)));
    if (!planes_[0] || !planes_[1] || !planes_[2]) throw std::bad_alloc();
    if (setup_.scale.width > 0) {
        scaled_.reset(av_frame_alloc());
        if (!scaled_) throw std::bad_alloc();
        scaled_->format = pictureFormat_;
        scaled_->width = setup_.scale.width;
        scaled_->height = setup_.scale.height;
        if (av_frame_get_buffer(scaled_.get(), 0) < 0) throw std::bad_alloc();
    }
    // The bands stay black: pictures are scaled into the middle only.
    std::fill_n(planes_[0].get(), size_t(lineSize_) * size_.height, 16);
    std::fill_n(planes_[1].get(), chromaBytes, 128);
    std::fill_n(planes_[2].get(), chromaBytes, 128);
    return size_;
}

bool FileSource::demuxOne() {
    if (demuxEnded_) return false;
    // The end, or a read error that ends the file as players treat it.
    if (const int result = av_read_frame(input_.get(), packet_.get()); result < 0) {
        if (result != AVERROR_EOF) noteDamage(AV_NOPTS_VALUE, {1, 1});
        demuxEnded_ = true;
        return false;
    }
    const int index = packet_->stream_index;
    if ((packet_->flags & AV_PKT_FLAG_CORRUPT) != 0 && (index == videoIndex_ || index == audioIndex_))
        noteDamage(packet_->pts, input_->streams[index]->time_base);
    std::deque<PacketPtr>* queue = index == videoIndex_   ? &videoPackets_
                                   : index == audioIndex_ ? &audioPackets_
                                                          : nullptr;
    if (queue != nullptr) {
        PacketPtr kept(av_packet_alloc());
        if (!kept) throw std::bad_alloc();
        av_packet_move_ref(kept.get(), packet_.get());
        queue->push_back(std::move(kept));
    }
    av_packet_unref(packet_.get());
    return true;
}

bool FileSource::decodeVideoStep() {
    if (videoEnded_) return false;
    if (videoPackets_.empty() && demuxOne()) return true;
    if (!videoPackets_.empty()) {
        PacketPtr packet = std::move(videoPackets_.front());
        videoPackets_.pop_front();
        // A damaged packet is skipped, as players do.
        if (avcodec_send_packet(videoDecoder_.get(), packet.get()) >= 0) receiveVideo();
        else noteDamage(packet->pts, input_->streams[videoIndex_]->time_base);
        return true;
    }
    avcodec_send_packet(videoDecoder_.get(), nullptr);
    receiveVideo();
    filterPicture(nullptr);
    videoEnded_ = true;
    return true;
}

// Empties the decoder after each packet, so that it can accept the next one, and gives the
// pictures strictly rising stamps before they enter the filters.
void FileSource::receiveVideo() {
    const AVRational timeBase = input_->streams[videoIndex_]->time_base;
    while (avcodec_receive_frame(videoDecoder_.get(), frame_.get()) >= 0) {
        // Missing or repeated stamps, or a cut: one nominal picture after the last.
        const int64_t step = std::max<int64_t>(1, av_rescale_q(1, av_inv_q(info_.frameRate), timeBase));
        int64_t pts = frame_->best_effort_timestamp;
        if (pts != AV_NOPTS_VALUE) pts += videoStampShift_;
        // The cut goes into the shift, so later stamps continue from it. At 25 pictures a second
        // and a 1/90000 time base a step is 3600: after 100000, a stamp of 5000000 becomes 103600,
        // and the next one, 5003600, becomes 107200.
        if (pts != AV_NOPTS_VALUE && lastPts_ != AV_NOPTS_VALUE && stampsMayJump_ &&
            toSeconds(pts - lastPts_, timeBase) > kStampJumpSeconds) {
            videoStampShift_ -= pts - (lastPts_ + step);
            pts = lastPts_ + step;
        }
        // A first picture without a stamp starts at 0. A stamp that stands still or goes back is
        // replaced without touching the shift.
        if (pts == AV_NOPTS_VALUE || (lastPts_ != AV_NOPTS_VALUE && pts <= lastPts_))
            pts = lastPts_ == AV_NOPTS_VALUE ? 0 : lastPts_ + step;
        lastPts_ = pts;
        frame_->pts = pts;
        lastDurationSeconds_ = frameDuration(*frame_) > 0 ? toSeconds(frameDuration(*frame_), timeBase) : 0;
        filterPicture(frame_.get());
        av_frame_unref(frame_.get());
    }
}

// The order of the steps matters. Deinterlacing needs the fields in alternate rows, which a
// quarter turn would make columns, and the crop is measured on the upright picture, so it follows
// the rotation.
std::string FileSource::filterChain(const AVFrame& frame) const {
    std::vector<std::string> steps;
    // A source whose pictures change size keeps the size it started with.
    if (frame.width != codedWidth_ || frame.height != codedHeight_)
        steps.push_back("scale=" + std::to_string(codedWidth_) + ":" + std::to_string(codedHeight_));

    const AVFieldOrder order = input_->streams[videoIndex_]->codecpar->field_order;
    const bool fileSaysInterlaced = isInterlacedOrder(order);
    const bool deinterlace = setup_.deinterlace == Deinterlace::On ||
                             (setup_.deinterlace == Deinterlace::Auto &&
                              (fileSaysInterlaced || isInterlacedFrame(frame)));
    if (deinterlace) {
        // Only pictures marked interlaced, unless the file or the user says all are.
        std::string step = "bwdif=mode=send_frame:deint=";
        step += setup_.deinterlace == Deinterlace::On || fileSaysInterlaced ? "all" : "interlaced";
        if (order == AV_FIELD_TT || order == AV_FIELD_TB) step += ":parity=tff";
        if (order == AV_FIELD_BB || order == AV_FIELD_BT) step += ":parity=bff";
        steps.push_back(step);
    }
    if (rotation_ != nullptr) steps.push_back(rotation_);

    const Bands& c = setup_.crop;
    if (c.any()) {
        // A 1920x1080 picture cropped by 10 left, 20 right and 8 at the bottom gives w=1890,
        // h=1072, x=10, y=0. With exact=1 the filter does not round these to the chroma grid.
        steps.push_back("crop=w=" + std::to_string(info_.width - c.left - c.right) +
                        ":h=" + std::to_string(info_.height - c.top - c.bottom) +
                        ":x=" + std::to_string(c.left) + ":y=" + std::to_string(c.top) + ":exact=1");
    }
    // The graph needs a filter between its two ends, and "null" passes pictures through unchanged.
    if (steps.empty()) return "null";
    std::string chain;
    for (const std::string& step : steps) chain += (chain.empty() ? "" : ",") + step;
    return chain;
}

// Builds the new graph in a local and stores it only when it is complete, so a failure leaves no
// half-made graph in the members.
void FileSource::buildFilters(const AVFrame& frame) {
    const AVStream& stream = *input_->streams[videoIndex_];
    auto fail = [&](const std::string& what) {
        return CliError(ExitCode::Input, "cannot prepare the pictures of '" + path_ + "' (" + what + ")");
    };
    FilterGraphPtr graph(avfilter_graph_alloc());
    if (!graph) throw std::bad_alloc();
    AVRational aspect = frame.sample_aspect_ratio;
    if (aspect.num <= 0 || aspect.den <= 0) aspect = {1, 1};
    // The stream's own time base is declared here because receiveVideo writes the frame stamps in
    // that unit.
    const std::string args = "video_size=" + std::to_string(frame.width) + "x" + std::to_string(frame.height) +
                             ":pix_fmt=" + std::to_string(frame.format) +
                             ":time_base=" + std::to_string(stream.time_base.num) + "/" +
                             std::to_string(stream.time_base.den) + ":pixel_aspect=" +
                             std::to_string(aspect.num) + "/" + std::to_string(aspect.den);
    AVFilterContext* in = nullptr;
    AVFilterContext* out = nullptr;
    if (avfilter_graph_create_filter(&in, avfilter_get_by_name("buffer"), "in", args.c_str(), nullptr,
                                     graph.get()) < 0 ||
        avfilter_graph_create_filter(&out, avfilter_get_by_name("buffersink"), "out", nullptr, nullptr,
                                     graph.get()) < 0)
        throw fail("filter set-up");
    const AVPixelFormat formats[] = {pictureFormat_, AV_PIX_FMT_NONE};
    // Limiting the sink to one format makes the graph convert to it by itself, so planes can copy
    // or scale without handling other layouts.
    if (av_opt_set_int_list(out, "pix_fmts", formats, AV_PIX_FMT_NONE, AV_OPT_SEARCH_CHILDREN) < 0)
        throw fail("pixel format");

    // The chain's open ends: its input is fed by "in", its output feeds "out".
    FilterInOutPtr chainIn(avfilter_inout_alloc());
    FilterInOutPtr chainOut(avfilter_inout_alloc());
    if (!chainIn || !chainOut) throw std::bad_alloc();
    chainOut->name = av_strdup("in");
    chainOut->filter_ctx = in;
    chainIn->name = av_strdup("out");
    chainIn->filter_ctx = out;
    const std::string chain = filterChain(frame);
    // The parser takes these lists by pointer and may consume or replace them. Ownership is given
    // up before the call, and whatever is left is wrapped again so that it gets freed on failure
    // too.
    AVFilterInOut* inputs = chainIn.release();
    AVFilterInOut* outputs = chainOut.release();
    const int parsed = avfilter_graph_parse_ptr(graph.get(), chain.c_str(), &inputs, &outputs, nullptr);
    chainIn.reset(inputs);
    chainOut.reset(outputs);
    if (parsed < 0 || avfilter_graph_config(graph.get(), nullptr) < 0) throw fail(chain);

    const PictureSize made{av_buffersink_get_w(out), av_buffersink_get_h(out)};
    // The first graph sets the size for good. The planes are allocated once from it, so a later
    // graph with another result is refused.
    if (filteredSize_.width == 0) filteredSize_ = made;
    if (made.width != filteredSize_.width || made.height != filteredSize_.height)
        throw fail("the picture size changed");
    filters_ = std::move(graph);
    // Both ends belong to the graph and live as long as filters_ does, so they are replaced
    // together with it.
    filterIn_ = in;
    filterOut_ = out;
    filterWidth_ = frame.width;
    filterHeight_ = frame.height;
    filterFormat_ = frame.format;
}

void FileSource::filterPicture(AVFrame* frame) {
    if (frame != nullptr) {
        if (!filters_ || frame->width != filterWidth_ || frame->height != filterHeight_ ||
            frame->format != filterFormat_) {
            if (filters_) {
                // The pictures still inside the old filters come out first.
                endFilters();
            }
            buildFilters(*frame);
        }
        // The filter takes its own reference, and receiveVideo still releases frame_ afterwards.
        if (av_buffersrc_add_frame_flags(filterIn_, frame, AV_BUFFERSRC_FLAG_KEEP_REF) < 0)
            throw CliError(ExitCode::Input, "cannot convert the pictures of '" + path_ + "'");
        pullFiltered();
    } else if (filters_) {
        endFilters();
    }
}

// Once its input has ended a graph accepts no more pictures, so this is followed by a new graph or
// by the end of the video.
void FileSource::endFilters() {
    // Ending the input fails only when it has already ended: nothing is lost then.
    if (av_buffersrc_add_frame(filterIn_, nullptr) < 0) return;
    pullFiltered();
}

void FileSource::pullFiltered() {
    if (!filters_) return;
    // Filters may change the time base, so the stamps are read in the sink's unit rather than the
    // stream's.
    const AVRational timeBase = av_buffersink_get_time_base(filterOut_);
    for (;;) {
        FramePtr out(av_frame_alloc());
        if (!out) throw std::bad_alloc();
        if (av_buffersink_get_frame(filterOut_, out.get()) < 0) return;
        const double last = pictures_.empty() ? (shown_.frame ? shown_.seconds : -1e300)
                                              : pictures_.back().seconds;
        double seconds = out->pts == AV_NOPTS_VALUE ? last : toSeconds(out->pts, timeBase);
        // Times in the queue must not go back, because showPictureAt looks only at the front
        // picture to decide whether to stop.
        if (seconds < last) seconds = last;
        pictures_.push_back({std::move(out), seconds});
    }
}

// No further picture yet is a safe answer only once the file has been read well on
// with no video packet waiting.
bool FileSource::morePicturesMayCome() const {
    // After the end of the file the answer stays true so that the decoder still gets drained.
    // Otherwise it turns false once 1024 sound packets wait and no video packet does, which lets
    // the shown picture stand.
    return demuxEnded_ || !videoPackets_.empty() || audioPackets_.size() < kReadAheadPackets;
}

// Moves on to the latest picture due at the given time. With pictures at 0, 0.04 and 0.08, asking
// for 0.05 shows the one at 0.04. It needs the next picture to know when to stop, and passed
// pictures are gone, so times must not go back.
bool FileSource::showPictureAt(double seconds) {
    const double at = seconds + originSeconds_;
    bool changed = false;
    for (;;) {
        while (pictures_.empty() && morePicturesMayCome() && decodeVideoStep()) {
        }
        if (pictures_.empty()) break;
        // The first picture is shown even when it starts later than asked, so there is something
        // to show from the start. The tiny margin absorbs rounding when a time falls exactly on a
        // picture.
        if (shown_.frame && pictures_.front().seconds > at + 1e-9) break;
        shown_ = std::move(pictures_.front());
        pictures_.pop_front();
        changed = true;
        // Measured only when the next picture is already queued. The last picture has no successor
        // and keeps an earlier interval, which picturesEndSeconds can fall back on.
        if (!pictures_.empty()) lastInterval_ = pictures_.front().seconds - shown_.seconds;
    }
    if (changed) planesReady_ = false;
    return changed;
}

void FileSource::noteDamage(int64_t pts, AVRational timeBase) {
    if (damage_) return;
    // Without a stamp: where the pictures had got to.
    damage_ = pts != AV_NOPTS_VALUE ? toSeconds(pts, timeBase) : lastPts_ != AV_NOPTS_VALUE
        ? toSeconds(lastPts_, input_->streams[videoIndex_]->time_base) : 0.0;
}

std::optional<double> FileSource::damageSeconds() const {
    if (!damage_) return std::nullopt;
    return std::max(0.0, *damage_ - originSeconds_);
}

// The end is infinite until the last picture is on show. After that it is that picture's time plus
// its length: a last picture at 9.96 s lasting 0.04 s ends at 10 s, counted from the origin.
double FileSource::picturesEndSeconds() const {
    if (!videoEnded_ || !pictures_.empty()) return std::numeric_limits<double>::infinity();
    double duration = lastDurationSeconds_;
    if (duration <= 0) duration = lastInterval_;
    if (duration <= 0) duration = 1 / av_q2d(info_.frameRate);
    return shown_.seconds + duration - originSeconds_;
}

int FileSource::chromaLine() const {
    return pictureFormat_ == AV_PIX_FMT_YUV420P ? lineSize_ / 2 : lineSize_;
}

int FileSource::chromaRows(int rows) const {
    // An odd row count rounds up, so 1081 rows of luma have 541 of chroma and the last row keeps
    // its colour.
    return pictureFormat_ == AV_PIX_FMT_YUV420P ? (rows + 1) / 2 : rows;
}

PicturePlanes FileSource::planes() {
    PicturePlanes result;
    for (int i = 0; i < 3; ++i) result.planes[i] = planes_[i].get();
    result.lineSize = lineSize_;
    if (planesReady_ || !shown_.frame) return result;
    const AVFrame& frame = *shown_.frame;
    if (setup_.scale.width > 0) {
        // Scaled straight into the middle of the padded picture, as the library would.
        const int shift = pictureFormat_ == AV_PIX_FMT_YUV420P ? 1 : 0;
        const Bands& pad = setup_.pad;
        const PictureSize& to = setup_.scale;
        scaler_.reset(sws_getCachedContext(scaler_.release(), frame.width, frame.height,
                                           static_cast<AVPixelFormat>(frame.format), to.width, to.height,
                                           pictureFormat_, SWS_BICUBIC, nullptr, nullptr, nullptr));
        if (!scaler_) throw CliError(ExitCode::Input, "cannot scale the pictures of '" + path_ + "'");
        // Scaled into a picture of its own first: the scaler's SIMD code writes whole
        // blocks past the end of a row, which would land in the right band.
        if (sws_scale(scaler_.get(), frame.data, frame.linesize, 0, frame.height, scaled_->data,
                      scaled_->linesize) < 0)
            throw CliError(ExitCode::Input, "cannot scale the pictures of '" + path_ + "'");
        const int chromaWidth = shift != 0 ? (to.width + 1) / 2 : to.width;
        av_image_copy_plane(planes_[0].get() + size_t(pad.top) * lineSize_ + pad.left, lineSize_,
                            scaled_->data[0], scaled_->linesize[0], to.width, to.height);
        for (int i = 1; i < 3; ++i)
            av_image_copy_plane(planes_[i].get() + size_t(pad.top >> shift) * chromaLine() + (pad.left >> shift),
                                chromaLine(), scaled_->data[i], scaled_->linesize[i], chromaWidth,
                                chromaRows(to.height));
    } else {
        const int chromaWidth = pictureFormat_ == AV_PIX_FMT_YUV420P ? (size_.width + 1) / 2 : size_.width;
        av_image_copy_plane(planes_[0].get(), lineSize_, frame.data[0], frame.linesize[0], size_.width,
                            size_.height);
        for (int i = 1; i < 3; ++i)
            av_image_copy_plane(planes_[i].get(), chromaLine(), frame.data[i], frame.linesize[i], chromaWidth,
                                chromaRows(size_.height));
    }
    planesReady_ = true;
    return result;
}

// Works in single steps like decodeVideoStep, and video packets met on the way are queued. At the
// end the decoder is drained before the resampler, since its last frames still pass through it.
bool FileSource::decodeAudioStep() {
    if (audioEnded_) return false;
    if (audioPackets_.empty() && demuxOne()) return true;
    if (!audioPackets_.empty()) {
        PacketPtr packet = std::move(audioPackets_.front());
        audioPackets_.pop_front();
        if (avcodec_send_packet(audioDecoder_.get(), packet.get()) >= 0) receiveAudio();
        return true;
    }
    avcodec_send_packet(audioDecoder_.get(), nullptr);
    receiveAudio();
    placeSound(nullptr, 0, 0);  // what the resampler still holds
    audioEnded_ = true;
    return true;
}

void FileSource::receiveAudio() {
    const AVRational timeBase = input_->streams[audioIndex_]->time_base;
    while (avcodec_receive_frame(audioDecoder_.get(), frame_.get()) >= 0) {
        // Sound whose layout or rate changes midway (a broadcast going from stereo to
        // 5.1) gets a converter for the new one; the old one hands out what it holds.
        const AVChannelLayout& layout = frame_->ch_layout;
        // The mask is meaningful only for native channel order; other orders are told apart by
        // their channel count alone.
        const uint64_t mask = layout.order == AV_CHANNEL_ORDER_NATIVE ? layout.u.mask : 0;
        if (resampler_ && (frame_->format != soundFormat_ || frame_->sample_rate != soundInputRate_ ||
                           layout.nb_channels != soundChannels_ || mask != soundMask_)) {
            // The old converter is drained first so that its remaining samples land before the new
            // sound.
            placeSound(nullptr, 0, 0);
            resampler_.reset();
        }
        if (!resampler_) {
            soundFormat_ = frame_->format;
            soundInputRate_ = frame_->sample_rate;
            soundChannels_ = layout.nb_channels;
            soundMask_ = mask;
            AVChannelLayout inLayout;
            // The converter needs to know which channel is which, so an unspecified layout is
            // taken as the usual one for its channel count.
            if (frame_->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
                av_channel_layout_default(&inLayout, frame_->ch_layout.nb_channels);
            else
                av_channel_layout_copy(&inLayout, &frame_->ch_layout);
            AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
            SwrContext* created = nullptr;
            const int result = swr_alloc_set_opts2(
                &created, &stereo, AV_SAMPLE_FMT_S16, setup_.sampleRate, &inLayout,
                static_cast<AVSampleFormat>(frame_->format), frame_->sample_rate, 0, nullptr);
            av_channel_layout_uninit(&inLayout);
            resampler_.reset(created);
            if (result < 0 || swr_init(resampler_.get()) < 0) {
                // Without a working converter this frame is dropped, and the next one tries again
                // because resampler_ is empty.
                resampler_.reset();
                av_frame_unref(frame_.get());
                continue;
            }
        }
        const double seconds = frame_->best_effort_timestamp == AV_NOPTS_VALUE
                                   ? inputSoundSeconds_
                                   : toSeconds(frame_->best_effort_timestamp, timeBase);
        placeSound(const_cast<const uint8_t* const*>(frame_->extended_data), frame_->nb_samples, seconds);
        // Updated only after placeSound, which measures the gap against the old value. The length
        // counts at the input rate: 1024 samples at 48000 Hz move it on by about 21.3 ms.
        if (frame_->sample_rate > 0)
            inputSoundSeconds_ = seconds + double(frame_->nb_samples) / frame_->sample_rate;
        av_frame_unref(frame_.get());
    }
}

// The sound goes on the time line where its stamps say: a late start or a gap in the
// sound is silence, so that sound stays with its pictures.
void FileSource::placeSound(const uint8_t* const* data, int inputFrames, double rawSeconds) {
    // Without a converter there is nothing held back to drain. Null data drains it, and then no
    // stamp is looked at.
    if (!resampler_) return;
    if (data != nullptr) {
        const bool first = !soundStarted_;
        if (first) {
            soundStarted_ = true;
            // Once pictures went out, the time line stays where it is.
            if (!timelineFixed_) originSeconds_ = std::min(originSeconds_, rawSeconds);
            inputSoundSeconds_ = rawSeconds;
        }
        const double gap = rawSeconds - inputSoundSeconds_;
        if (first || (gap > kSoundGapSeconds && !(stampsMayJump_ && gap > kStampJumpSeconds))) {
            // The target is an absolute position, not the gap itself, so rounding does not add up
            // and silence already given out is not repeated. First sound at 3.5 s with the origin
            // at 1.0 s and 48000 Hz gives 120000 frames of silence.
            const int64_t wanted = std::llround((rawSeconds - originSeconds_) * setup_.sampleRate);
            if (wanted > soundPlaced_) appendSilence(wanted - soundPlaced_);
        }
    }
    // This is an upper bound that includes what the converter holds. The buffer grows by it, two
    // samples to a frame, and is cut back to what was really produced; a failed conversion adds
    // nothing.
    const int room = swr_get_out_samples(resampler_.get(), inputFrames);
    if (room <= 0) return;
    const size_t used = sound_.size();
    sound_.resize(used + static_cast<size_t>(room) * 2);
    uint8_t* out = reinterpret_cast<uint8_t*>(sound_.data() + used);
    const int produced =
        swr_convert(resampler_.get(), &out, room, const_cast<const uint8_t**>(data), inputFrames);
    sound_.resize(used + static_cast<size_t>(std::max(produced, 0)) * 2);
    soundPlaced_ += std::max(produced, 0);
}

// Silence is only noted where it goes, so that a long pause costs no memory.
void FileSource::appendSilence(int64_t frames) {
    if (frames <= 0) return;
    // The position counts samples of real sound since the start, and silence does not advance it.
    // Silences at one place merge, so the queue stays in rising order and readSound needs only its
    // front.
    const int64_t at = soundBase_ + static_cast<int64_t>(sound_.size());
    if (!silences_.empty() && silences_.back().at == at)
        silences_.back().frames += frames;
    else
        silences_.push_back({at, frames});
    soundPlaced_ += frames;
}

// Fills the buffer from silence and sound in turn, decoding when both run out. A result smaller
// than asked means the sound has ended, or that no sound was wanted.
int FileSource::readSound(int16_t* out, int frames) {
    if (setup_.sampleRate <= 0) return 0;
    int done = 0;
    while (done < frames) {
        const int64_t readAt = soundBase_ + static_cast<int64_t>(soundRead_);
        if (!silences_.empty() && silences_.front().at == readAt) {
            Silence& silence = silences_.front();
            const int n = static_cast<int>(std::min<int64_t>(silence.frames, frames - done));
            std::fill_n(out + size_t(done) * 2, size_t(n) * 2, int16_t{0});
            done += n;
            silence.frames -= n;
            if (silence.frames == 0) silences_.pop_front();
            continue;
        }
        // Sound may be copied only up to the next silence, which has to come out at its own place.
        const int64_t until = silences_.empty() ? soundBase_ + static_cast<int64_t>(sound_.size())
                                                : silences_.front().at;
        const auto available = static_cast<size_t>(until - readAt) / 2;
        if (available > 0) {
            const int n = static_cast<int>(std::min<size_t>(available, static_cast<size_t>(frames - done)));
            std::memcpy(out + size_t(done) * 2, sound_.data() + soundRead_, size_t(n) * 4);
            soundRead_ += size_t(n) * 2;
            done += n;
            continue;
        }
        if (audioEnded_) break;
        // The file read well on without any sound for here: the sound pauses here.
        if (!demuxEnded_ && audioPackets_.empty() && videoPackets_.size() >= kReadAheadPackets) {
            // Just the part still missing is filled, and it counts in soundPlaced_. When the sound
            // returns, placeSound adds only what is lacking up to its stamp.
            appendSilence(frames - done);
            continue;
        }
        decodeAudioStep();
    }
    // What was handed out goes once it is most of the buffer.
    if (soundRead_ > 0 && soundRead_ * 2 >= sound_.size()) {
        sound_.erase(sound_.begin(), sound_.begin() + static_cast<std::ptrdiff_t>(soundRead_));
        // The base grows by what was dropped, so absolute positions, and with them the places in
        // silences_, stay valid. With 5000 of 10000 samples read, the base rises by 5000 and the
        // read index returns to 0.
        soundBase_ += static_cast<int64_t>(soundRead_);
        soundRead_ = 0;
    }
    return done;
}

}  // namespace cli
