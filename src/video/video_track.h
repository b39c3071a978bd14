// The video track: the host's registered picture, crop and scale, 4:4:4 conversion,
// the rate conversion and its counters, the time stamps, and the video encoder.
#pragma once

#include <cstdint>

#include "common/av_ptr.h"
#include "common/frame_pool.h"
#include "common/numberings.h"
#include "common/packet_sink.h"
#include "common/stream_maker.h"

namespace mp4w {

// Picture planes the track points at without owning them.
struct PictureRef {
    uint8_t* data[4] = {nullptr, nullptr, nullptr, nullptr};
    int linesize[4] = {0, 0, 0, 0};
};

// One picture's encoder work: taken on the host's thread, encoded on the encoder's.
struct VideoWork {
    FramePtr frame;        // the picture in a frame of the library's own; null: none
    int count = 0;         // how often the rate conversion encodes it
    int64_t firstPts = 0;  // the time stamp of the first of them
    bool endOfStream = false;  // then drain the encoder
};

class VideoTrack {
public:
    VideoTrack(int inputWidth, int inputHeight, int outputWidth, int outputHeight)
        : inputWidth(inputWidth),
          inputHeight(inputHeight),
          outputWidth(outputWidth),
          outputHeight(outputHeight) {}
    VideoTrack(const VideoTrack&) = delete;
    VideoTrack& operator=(const VideoTrack&) = delete;

    static bool isVideoKind(int codecKind);
    // Whether the encoder and the containers carry the output rate timeBaseDen/timeBaseNum.
    static bool takesTimeBase(int timeBaseDen, int timeBaseNum);
    bool exists() const { return videoCodecContext != nullptr; }

    // Opens the encoder and adds the stream through streams: 0, or -1 with the track and
    // the muxer as they were.
    int open(StreamMaker& streams, int codecKind, int bitRate, int timeBaseDen, int timeBaseNum,
             int codecFlags);
    // The host's picture rate: 1, or 0 with nothing changed for a zero or negative rate
    // or one that would encode each picture more than kMaxRepeatsPerPicture times.
    // Before open the rate is kept, and open applies it.
    int setInputRate(int fpsNum, int fpsDen);
    // Registers the host's planes: 1, or 0 for a refused layout.
    int registerPicture(unsigned char** planes, int lineSize, int chroma);
    // Checks the bands and sets up the scaler: 0 or -1.
    int setUpCrop(int top, int bottom, int left, int right);
    // Takes the registered picture into work as often as the rate conversion says it
    // is encoded: 1, 0 when no usable picture is registered, or a negative error when
    // the picture was lost (no frame, no scaler). The host's planes are read here and
    // nowhere else.
    int takePicture(VideoWork& work);
    // Marks work as the end of the stream.
    void endStream(VideoWork& work);
    // The encoder's half: encodes work and hands on its packets; work is emptied.
    // Returns 0, or the encoder's error when a picture did not become packets. Runs on
    // one thread at a time, in the order the work was taken.
    int encode(VideoWork& work, PacketSink& sink);

    // For tests: what no file shows.
    struct Inspection {
        const AVCodecContext* encoder;
        int64_t videoFrameCounter;
        double frameRateRatio;
        int32_t inputFrameCount;
        uint32_t emittedFrameTotal;
        int videoPacketBufferSize;
        int videoStreamIndex;
        int inputPixelFormat;
        PictureRef inputPicture;
        bool hasScaler;
        int scalingEnabled;
    };
    Inspection inspect() const;

private:
    // How the host's picture reaches the encoder's frame: scaled (and converted to 4:2:0
    // with it), 4:4:4 converted to 4:2:0, or copied row by row.
    enum class PicturePath { None, Scaled, Converted, Copied };

    bool encoderReady() const;
    int setUpScaler(int top, int bottom, int left, int right);
    PicturePath choosePicturePath(AVPixelFormat format);
    int renderPicture(PicturePath path, AVPixelFormat format, AVFrame* target);
    int keepReadsInside(const uint8_t* planes[4], int strides[4], const int lastRowBytes[3],
                        AVPixelFormat format, int width, int height, int top, int left);
    void copyPicture(uint8_t* const* data, const int* linesize);
    int encodeVideoFrame(const AVFrame* frame, PacketSink& sink);

    // The record's video fields, in its order.
    CodecContextPtr videoCodecContext;
    ScalerPtr frameScaler;
    PictureRef inputPicture;
    OwnedPicture convertedPicture;  // the host's 4:2:0 picture with its short rows completed
    // The encoder's frames (encodeFrame, and the converted or scaled picture it reads):
    // output-size 4:2:0 pictures from one pool, one for each picture taken.
    FramePool pictureFrames;
    int inputPixelFormat = -1;
    PacketPtr videoPacketBuffer;
    int videoPacketBufferSize = 0;
    int64_t videoFrameCounter = 0;
    int inputWidth = 0;
    int inputHeight = 0;
    int outputWidth = 0;
    int outputHeight = 0;
    int videoStreamIndex = 0;
    int scalingEnabled = 0;
    int inputRateNum = 0;  // the host's rate; 0 until it gives one
    int inputRateDen = 0;
    int videoTimeBaseDen = 0;
    int videoTimeBaseNum = 0;
    double frameRateRatio = 1.0;  // every picture encoded once until the host sets a rate
    uint32_t emittedFrameTotal = 0;
    int32_t inputFrameCount = 0;

    // Beyond the classic record: what the current FFmpeg API needs.
    int64_t conversionPeriod = 1;  // pictures after which the drop/repeat pattern repeats
    int cropTop = 0, cropBottom = 0, cropLeft = 0, cropRight = 0;  // applied by plane offsets
    ScalerPtr chromaConverter;  // 4:4:4 -> 4:2:0 at the input size, when not scaling
    // The planes the scaler would read past the end of, copied with room after every
    // row; made the first time a picture needs it.
    OwnedPicture edgeRows;
    bool encoderFailed = false;  // the encoder's half: it gave an error, it gets no more
    int64_t firstVideoStamp = 0;  // time stamp of the file's first encoded picture
};

}  // namespace mp4w
