// The record behind every handle: one per output file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "context/av_ptr.h"

enum class OutputMode : int { Generic = 0, Psp = 1, NarrowbandAudio = 2 };
enum class CodecKind : int { Aac = 0, Mpeg4 = 1, H263 = 2, AmrNb = 3 };
enum class ChromaFormat : int { Chroma420 = 1, Chroma444 = 3 };

namespace mp4w {
class AmrNbEncoder;

// Picture planes the record points at without owning them.
struct PictureRef {
    uint8_t* data[4] = {nullptr, nullptr, nullptr, nullptr};
    int linesize[4] = {0, 0, 0, 0};
};

// Audio buffers hold this many bytes of 16-bit audio at the stream's channel count.
inline constexpr int kAudioBufferBytes = 524288;
}  // namespace mp4w

class MP4OutputContext {
public:
    MP4OutputContext(const char* fileName, const char* title, int outputMode, int inputWidth,
                     int inputHeight, int outputWidth, int outputHeight);
    ~MP4OutputContext();
    MP4OutputContext(const MP4OutputContext&) = delete;
    MP4OutputContext& operator=(const MP4OutputContext&) = delete;

    int AddAudioStream(int codecKind, int inputSampleRate, int bitRate, int inputChannels);
    int AddVideoStream(int codecKind, int bitRate, int timeBaseDen, int timeBaseNum);
    int WriteHeader();
    int GenVideoFrame(unsigned char** planes, int lineSize, int chroma);
    int CropVideoFrame(int top, int bottom, int left, int right);
    int PutFrameData(const void* samples, int byteCount);
    int EncodeVideo();
    int EncodeAudio(const void* samples, int byteCount);

    // The fields, in the record's order. Owners release in the destructor.
    mp4w::OutputContextPtr formatContext;
    mp4w::CodecContextPtr audioCodecContext;
    mp4w::CodecContextPtr videoCodecContext;
    mp4w::ScalerPtr frameScaler;
    mp4w::ResamplerPtr audioResampler;
    mp4w::AudioFifoPtr audioFifo;
    mp4w::FramePtr audioSampleBuffer;  // converter output, then each frame for the encoder
    mp4w::PacketPtr audioPacketBuffer;
    mp4w::FramePtr encodeFrame;  // borrows the planes of the picture being encoded
    mp4w::PictureRef inputPicture;
    mp4w::OwnedPicture convertedPicture;
    mp4w::OwnedPicture scaledPicture;
    int inputPixelFormat = -1;
    mp4w::PacketPtr videoPacketBuffer;
    int videoPacketBufferSize = 0;
    int64_t videoFrameCounter = 0;
    std::string fileName;
    int outputMode = 0;
    int inputWidth = 0;
    int inputHeight = 0;
    int outputWidth = 0;
    int outputHeight = 0;
    int audioStreamIndex = 0;
    int videoStreamIndex = 0;
    int videoCodecFlags = 0;
    int audioCodecFlags = 0;
    int scalingEnabled = 0;
    int audioChannels = 0;
    int inputRateNum = 0;
    int inputRateDen = 0;
    int videoTimeBaseDen = 0;
    int videoTimeBaseNum = 0;
    double frameRateRatio = 1.0;  // every picture encoded once until the host sets a rate
    uint32_t emittedFrameTotal = 0;
    int32_t inputFrameCount = 0;

    // Beyond the classic record: what the current FFmpeg API needs.
    bool headerWritten = false;      // packets and the trailer need a written header
    bool headerTried = false;        // the muxers take one attempt at the header
    int cropTop = 0, cropBottom = 0, cropLeft = 0, cropRight = 0;  // applied by plane offsets
    mp4w::ScalerPtr chromaConverter;  // 4:4:4 -> 4:2:0 at the input size, when not scaling
    std::unique_ptr<mp4w::AmrNbEncoder> amrNbEncoder;  // stands in for libavcodec's AMR-NB encoder
    int64_t audioSamplesSent = 0;     // pts of the next audio frame, in 1/sample rate
    int64_t firstVideoStamp = 0;      // time stamp of the file's first encoded picture
    uint8_t heldSampleBytes[3] = {};  // the start of a host sample frame cut by the call's end
    int heldSampleByteCount = 0;

private:
    // The picture the video encoder reads: the host's planes, the scaled picture, the
    // 4:4:4 picture converted to 4:2:0, or the host's planes copied row by row.
    enum class PicturePath { None, HostPlanes, Scaled, Converted, Copied };

    int setUpScaler(int top, int bottom, int left, int right);
    PicturePath choosePicturePath(AVPixelFormat format);
    void renderPicture(PicturePath path, AVPixelFormat format);
    void copyPicture();
    bool videoEncoderReady() const;
    bool audioEncoderReady() const;
    void encodeVideoFrame(const AVFrame* frame);
    void encodeAudioFrame(const AVFrame* frame);
    int convertIntoFifo(const uint8_t* samples, int frames);
    void encodeWholeAudioFrames();
    void finishStreams();
};
