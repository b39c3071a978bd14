// The host's side of the video: the registered picture, crop and scale, 4:4:4
// conversion, the rate conversion and the time stamps. It runs on the host's thread and
// hands each picture on in a VideoWork; it knows nothing of the encoder.
#pragma once

#include <cstdint>

#include "ffmpeg/av_ptr.h"
#include "common/frame_pool.h"
#include "common/numberings.h"
#include "video/band_scaler.h"
#include "video/video_work.h"

namespace mp4w {

// Picture planes the intake points at without owning them.
struct PictureRef {
    uint8_t* data[4] = {nullptr, nullptr, nullptr, nullptr};
    int linesize[4] = {0, 0, 0, 0};
};

// Leaves the first most repeats of work in work and moves the others, with another
// reference to the same picture, into rest (which stays empty when work has no more than
// most): 0, or AVERROR(ENOMEM) when the others are lost.
[[nodiscard]] int splitRepeats(VideoWork& work, VideoWork& rest, int most);

class PictureIntake {
public:
    PictureIntake(int inputWidth, int inputHeight, int outputWidth, int outputHeight)
        : inputWidth_(inputWidth),
          inputHeight_(inputHeight),
          outputWidth_(outputWidth),
          outputHeight_(outputHeight) {}
    PictureIntake(const PictureIntake&) = delete;
    PictureIntake& operator=(const PictureIntake&) = delete;

    int outputWidth() const { return outputWidth_; }
    int outputHeight() const { return outputHeight_; }

    // What taking pictures for an encoder needs, made before the stream joins the file.
    struct Buffers {
        FramePool frames;            // output-size 4:2:0 pictures, one for each picture taken
        ScalerPtr chromaConverter;   // 4:4:4 -> 4:2:0 at the input size, when not scaling
        OwnedPicture fullPicture;    // the host's 4:2:0 picture with its short rows completed
    };
    // 0, or a negative error with the intake as it was.
    [[nodiscard]] int makeBuffers(Buffers& buffers) const;
    // From here pictures are taken for an encoder at the output rate
    // timeBaseDen/timeBaseNum. Nothing fails.
    void start(Buffers&& buffers, int timeBaseDen, int timeBaseNum);

    // From here a large picture is scaled in bands with the host's thread and the
    // process's scale helpers that are free, where this process has CPUs to spare for
    // them; pictures are scaled whole otherwise. Nothing fails.
    void startBandThreads();

    // The host's picture rate: 0, or AVERROR(EINVAL) with nothing changed for a zero or
    // negative rate, one slower than a picture an hour, or one that would encode each
    // picture more than kMaxRepeatsPerPicture times. Before start the rate is kept, and
    // start applies it.
    [[nodiscard]] int setInputRate(int fpsNum, int fpsDen);
    // Whether a rate kept from before start can be converted to the output rate
    // timeBaseDen/timeBaseNum (true when none is kept).
    bool takesPendingRateAt(int timeBaseDen, int timeBaseNum) const;
    // Registers the host's planes: 0, or AVERROR(EINVAL) for a refused layout (no
    // picture is taken until one is accepted).
    [[nodiscard]] int registerPicture(unsigned char** planes, int lineSize, int chroma);
    // How crop bands fit the input picture: all of them 0 or more, and something left
    // between them.
    enum class CropBands { Fit, Negative, TakeAll };
    CropBands checkCrop(int top, int bottom, int left, int right) const;
    // Sets up the scaler for bands that fit: 0, or a negative error with the bands as
    // they were (AVERROR(EINVAL) for bands that do not fit).
    [[nodiscard]] int setUpCrop(int top, int bottom, int left, int right);
    // Takes the registered picture into work as often as the rate conversion says it
    // is encoded (work stays empty when no usable picture is registered or it is
    // dropped): 0, or a negative error when the picture was lost (no frame, no scaler).
    // The host's planes are read here and nowhere else.
    [[nodiscard]] int takePicture(VideoWork& work);
    // Marks work as the end of the stream.
    void endStream(VideoWork& work) const;

    // For tests: what no file shows.
    struct Inspection {
        int64_t framesTaken;  // output frames handed on so far
        double frameRateRatio;
        int32_t inputFrameCount;
        uint32_t emittedFrameTotal;
        int inputPixelFormat;
        PictureRef inputPicture;
        bool hasScaler;
        bool scaling;
    };
    Inspection inspect() const;

private:
    // How the host's picture reaches the encoder's frame: scaled (and converted to 4:2:0
    // with it), 4:4:4 converted to 4:2:0, or copied row by row.
    enum class PicturePath { None, Scaled, Converted, Copied };

    bool started() const { return frames_.ready(); }
    [[nodiscard]] int setUpScaler(int top, int bottom, int left, int right);
    [[nodiscard]] PicturePath choosePicturePath(AVPixelFormat format);
    [[nodiscard]] int renderPicture(PicturePath path, AVPixelFormat format, AVFrame* target);
    [[nodiscard]] int keepReadsInside(const uint8_t* planes[4], int strides[4],
                                      const int lastRowBytes[3], AVPixelFormat format, int width,
                                      int height, int top, int left);
    void copyPicture(uint8_t* const* data, const int* linesize) const;

    // The sizes the host gave when it created the output.
    const int inputWidth_;
    const int inputHeight_;
    const int outputWidth_;
    const int outputHeight_;

    // The host's current picture: its planes and layout (-1: none usable).
    PictureRef inputPicture_;
    int inputPixelFormat_ = -1;

    // Crop and scale: the bands are applied by plane offsets, the scaler maps the rest
    // to the output size (and 4:4:4 to 4:2:0 with it).
    ScalerPtr scaler_;
    bool scaling_ = false;
    int cropTop_ = 0, cropBottom_ = 0, cropLeft_ = 0, cropRight_ = 0;
    ScalerPtr chromaConverter_;  // 4:4:4 -> 4:2:0 at the input size, when not scaling
    OwnedPicture fullPicture_;   // the host's 4:2:0 picture with its short rows completed
    // The planes the scaler would read past the end of, copied with room after every
    // row; made the first time a picture needs it.
    OwnedPicture edgeRows_;
    // Large pictures are scaled in bands on several threads, with the bytes of one
    // whole-picture scale.
    BandScaler bandScaler_;
    // The frames handed to the encoder: output-size 4:2:0 pictures from one pool.
    FramePool frames_;

    // Rate conversion: output frames per input picture, and the counters that drop or
    // repeat pictures by it.
    int timeBaseDen_ = 0;  // the output rate; 0 until start
    int timeBaseNum_ = 0;
    int pendingRateNum_ = 0;  // a rate the host gave before start; 0: none
    int pendingRateDen_ = 0;
    double frameRateRatio_ = 1.0;  // every picture encoded once until the host sets a rate
    int64_t conversionPeriod_ = 1;  // pictures after which the drop/repeat pattern repeats
    int32_t inputFrameCount_ = 0;
    uint32_t emittedFrameTotal_ = 0;

    // Time stamps, in output frames.
    int64_t framesTaken_ = 0;
    int64_t firstStamp_ = 0;  // the file's first picture, on the output grid
};

}  // namespace mp4w
