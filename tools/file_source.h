// Pictures and sound decoded from a media file with FFmpeg.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "av_ptr.h"
#include "source.h"

namespace cli {

class FileSource : public Source {
public:
    // Throws CliError(Input) when the file cannot be opened or has no video stream.
    explicit FileSource(const std::string& path);

    const SourceInfo& info() const override { return info_; }
    bool next(SourcePicture& picture) override;

private:
    void openVideo();
    void openAudio();
    bool readMore();  // false at the end of the file, decoders drained
    void receiveVideo();
    void receiveAudio();
    void appendAudio(const uint8_t* const* data, int inputFrames);
    void alignAudioStart();
    double frameSeconds(const AVFrame& frame, const AVStream& stream);
    void convertPicture(const AVFrame& frame);

    SourceInfo info_;
    InputContextPtr input_;
    int videoIndex_ = -1;
    int audioIndex_ = -1;
    CodecContextPtr videoDecoder_;
    CodecContextPtr audioDecoder_;
    PacketPtr packet_;
    FramePtr frame_;
    bool endOfFile_ = false;

    // Decoded pictures wait here until the next one's time is known.
    std::deque<FramePtr> pictures_;
    std::deque<double> pictureSeconds_;
    double lastSeconds_ = -1;
    double originSeconds_ = 0;  // time of the first picture in the source
    bool originKnown_ = false;

    ScalerPtr scaler_;
    AVPixelFormat pictureFormat_ = AV_PIX_FMT_YUV420P;
    int lineSize_ = 0;
    AvBytesPtr planes_[3];

    ResamplerPtr resampler_;
    std::vector<int16_t> audio_;      // interleaved stereo not yet handed out
    std::vector<int16_t> handedOut_;  // the block of the last picture
    int64_t audioDelivered_ = 0;      // sample frames handed out so far
    double audioStartSeconds_ = 0;    // source time of the first decoded sample
    bool audioStarted_ = false;
    bool audioAligned_ = false;
    int64_t audioToDrop_ = 0;  // sound before the first picture is not played
};

}  // namespace cli
