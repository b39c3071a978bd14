// The picture intake's life: its buffers, the host's rate, the registered planes, and
// each call's picture taken for the encoder with its time stamp.
#include "video/picture_intake.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <numeric>

#include "common/picture_scaling.h"
#include "video/rate_conversion.h"

namespace mp4w {

int PictureIntake::makeBuffers(Buffers& buffers) const {
    if (const int made = buffers.frames.initPictures(outputWidth_, outputHeight_, AV_PIX_FMT_YUV420P);
        made < 0) {
        return made;
    }
    // 4:4:4 -> 4:2:0 for a 4:4:4 host picture that needs no scaling.
    buffers.chromaConverter.reset(sws_getContext(inputWidth_, inputHeight_, AV_PIX_FMT_YUV444P,
                                                 inputWidth_, inputHeight_, AV_PIX_FMT_YUV420P,
                                                 kConverterFlags, nullptr, nullptr, nullptr));
    if (!buffers.chromaConverter) return AVERROR(ENOMEM);
    // The whole input picture in 4:2:0, for a picture with short chroma rows that is scaled.
    const int allocated = buffers.fullPicture.allocate(inputWidth_, inputHeight_, AV_PIX_FMT_YUV420P);
    return allocated < 0 ? allocated : 0;
}

void PictureIntake::start(Buffers&& buffers, int timeBaseDen, int timeBaseNum) {
    frames_ = std::move(buffers.frames);
    chromaConverter_ = std::move(buffers.chromaConverter);
    fullPicture_ = std::move(buffers.fullPicture);
    framesTaken_ = 0;
    timeBaseDen_ = timeBaseDen;
    timeBaseNum_ = timeBaseNum;
    // A rate the host gave before the stream: the stream's set-up checked that it
    // converts, so it cannot be refused here.
    if (pendingRateNum_ > 0) static_cast<void>(setInputRate(pendingRateNum_, pendingRateDen_));
}

void PictureIntake::startBandThreads() {
    const int helpers = BandScaler::helpersFor(int64_t{inputWidth_} * inputHeight_);
    if (helpers > 0) bandScaler_.start(helpers);
}

bool PictureIntake::takesPendingRateAt(int timeBaseDen, int timeBaseNum) const {
    return pendingRateNum_ <= 0 ||
           outputFramesPerPicture(timeBaseDen, timeBaseNum, pendingRateNum_, pendingRateDen_) <=
               static_cast<double>(kMaxRepeatsPerPicture);
}

int PictureIntake::setInputRate(int fpsNum, int fpsDen) {
    if (fpsNum <= 0 || fpsDen <= 0) return AVERROR(EINVAL);
    // Slower than one picture an hour: slower than any output rate.
    if (int64_t{fpsDen} > kMaxSecondsPerPicture * fpsNum) return AVERROR(EINVAL);
    if (timeBaseDen_ <= 0 || timeBaseNum_ <= 0) {
        // No output rate yet: the rate waits for the video stream, which checks it.
        pendingRateNum_ = fpsNum;
        pendingRateDen_ = fpsDen;
        return 0;
    }
    const int64_t outputPerInput = int64_t{timeBaseDen_} * fpsDen;
    const int64_t inputPerOutput = int64_t{fpsNum} * timeBaseNum_;
    const double ratio = outputFramesPerPicture(timeBaseDen_, timeBaseNum_, fpsNum, fpsDen);
    // More output frames for one picture than the counters take.
    if (ratio > static_cast<double>(kMaxRepeatsPerPicture)) return AVERROR(EINVAL);
    frameRateRatio_ = ratio;
    // The reduced denominator of output frames per input picture.
    conversionPeriod_ = inputPerOutput / std::gcd(outputPerInput, inputPerOutput);
    emittedFrameTotal_ = 0;
    inputFrameCount_ = 0;
    return 0;
}

// Pointers and line sizes only, no pixels.
int PictureIntake::registerPicture(unsigned char** planes, int lineSize, int chroma) {
    int format;
    int chromaLineSize;
    switch (static_cast<ChromaFormat>(chroma)) {
        case ChromaFormat::Chroma420:
            format = AV_PIX_FMT_YUV420P;
            chromaLineSize = lineSize / 2;
            break;
        case ChromaFormat::Chroma444:
            format = AV_PIX_FMT_YUV444P;
            chromaLineSize = lineSize;
            break;
        default:
            format = -1;
            break;
    }
    // Rows shorter than the picture, or planes that are not there, would make every
    // later step read outside the host's memory: refused like an unknown layout. A
    // negative line size (rows bottom-up) is fine when each row is a whole row.
    const bool planesGiven =
        planes != nullptr && planes[0] != nullptr && planes[1] != nullptr && planes[2] != nullptr;
    // The scaler steps from row to row in int: a plane it cannot address is refused too.
    const int64_t span = std::llabs(int64_t{lineSize}) * inputHeight_;
    if (format < 0 || !planesGiven || std::llabs(int64_t{lineSize}) < inputWidth_ ||
        span > INT_MAX) {
        inputPixelFormat_ = -1;
        return AVERROR(EINVAL);
    }
    inputPixelFormat_ = format;
    for (int i = 0; i < 3; ++i) inputPicture_.data[i] = planes[i];
    inputPicture_.linesize[0] = lineSize;
    inputPicture_.linesize[1] = chromaLineSize;
    inputPicture_.linesize[2] = chromaLineSize;
    return 0;
}

int PictureIntake::takePicture(VideoWork& work) {
    if (!started()) return 0;
    const auto format = static_cast<AVPixelFormat>(inputPixelFormat_);
    if (format != AV_PIX_FMT_YUV420P && format != AV_PIX_FMT_YUV444P) return 0;  // none to take

    // Without a scaler (out of memory) the picture cannot reach the file.
    const PicturePath path = choosePicturePath(format);
    if (path == PicturePath::None) return AVERROR(ENOMEM);
    const int count =
        dueOutputFrames(frameRateRatio_, conversionPeriod_, inputFrameCount_, emittedFrameTotal_);
    // A dropped picture is never read, so its pixels are neither converted nor scaled.
    if (count <= 0) return 0;
    // The encoder may run after the call has returned, when the host's planes are no
    // longer the picture: the picture goes into a frame of the library's own.
    FramePtr frame = frames_.get();
    if (!frame) return AVERROR(ENOMEM);
    const int rendered = renderPicture(path, format, frame.get());
    if (rendered < 0) return rendered;
    work.frame = std::move(frame);
    if (framesTaken_ == 0) {
        // The file's first picture keeps its own time on the output grid, so that the
        // picture starts with the sound; later stamps run on from it.
        firstStamp_ = std::llround((inputFrameCount_ - 1) * frameRateRatio_);
    }
    work.count = count;
    work.firstPts = firstStamp_ + framesTaken_;
    framesTaken_ += count;
    return 0;
}

int splitRepeats(VideoWork& work, VideoWork& rest, int most) {
    if (work.count <= most || !work.frame) return 0;
    // The same picture by reference: no pixels are copied.
    FramePtr again(av_frame_clone(work.frame.get()));
    if (!again) {
        work.count = most;  // the repeats past the first ones are lost
        return AVERROR(ENOMEM);
    }
    rest.frame = std::move(again);
    rest.count = work.count - most;
    rest.firstPts = work.firstPts + most;
    work.count = most;
    return 0;
}

void PictureIntake::endStream(VideoWork& work) const { work.endOfStream = started(); }

PictureIntake::Inspection PictureIntake::inspect() const {
    return Inspection{framesTaken_,       frameRateRatio_,   inputFrameCount_,
                      emittedFrameTotal_, inputPixelFormat_, inputPicture_,
                      scaler_ != nullptr, scaling_};
}

}  // namespace mp4w
