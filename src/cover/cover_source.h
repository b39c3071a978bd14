// Where a cover's pictures come from: the demuxer of the named file, its first video
// stream and that stream's decoder, with the times and key packets the picture choice
// asks about.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cover/cover_input.h"
#include "ffmpeg/av_ptr.h"

namespace mp4w::cover {

inline constexpr int64_t kMicroseconds = 1000000;

inline int64_t saturatingAdd(int64_t a, int64_t b) {
    int64_t sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return b > 0 ? INT64_MAX : INT64_MIN;
}

class CoverSource {
public:
    // 0, or the error when the input cannot be opened or probed, or has no decodable
    // video stream.
    [[nodiscard]] int open(const std::string& url);
    // Back to the very start, for inputs that cannot seek: opens the input again.
    [[nodiscard]] int restart() { return open(url_); }
    const AVCodecContext& decoder() const { return *decoder_; }
    const AVStream& stream() const { return *input_->streams[streamIndex_]; }
    // Whether the input's packets carry time stamps to seek by.
    bool canSeek() const { return (input_->iformat->flags & AVFMT_NOTIMESTAMPS) == 0; }
    // The file's first time stamp, and how long it lasts from there, in microseconds.
    int64_t startTime() const { return input_->start_time != AV_NOPTS_VALUE ? input_->start_time : 0; }
    std::optional<int64_t> duration() const;
    // Positions reading at the nearest seek point at or before target (microseconds).
    [[nodiscard]] int seek(int64_t target);
    // The next decoded picture; null once the input and the decoder are exhausted.
    const AVFrame* nextPicture();
    // Intra, bidirectional and switching-intra pictures; a picture without a type when
    // the decoder calls it a key picture, every picture of the codec is intra, or its
    // decoder never types pictures and it came from a key packet.
    bool qualifies(const AVFrame& picture) const;
    // A key picture, or one from a key packet read since the seek: the pictures after it
    // have their references.
    bool startsDecoding(const AVFrame& picture) const;
    // Microseconds from the file's start to the picture nextPicture gave last; none when
    // the stream has no times.
    std::optional<int64_t> pictureTime() const;
    // Microseconds from the file's start to the stream's first picture, when known.
    std::optional<int64_t> streamStart() const {
        if (stream().start_time == AV_NOPTS_VALUE) return std::nullopt;
        return saturatingAdd(av_rescale_q(stream().start_time, stream().time_base, AV_TIME_BASE_Q), -startTime());
    }

    // For reading from the start of an input that cannot seek. The decoder skips all
    // but key pictures, which is cheap, while the parameter sets still reach it.
    void decodeKeyPicturesOnly(bool only) { decoder_->skip_frame = only ? AVDISCARD_NONKEY : AVDISCARD_DEFAULT; }
    // The number of the last key packet read so far (counting the stream's packets from
    // 0), -1 when none was, and whether all packets read so far end at or before target.
    int64_t lastKeyPacket() const { return lastKeyPacket_; }
    bool endsAtOrBefore(int64_t target) const { return readEnd_ && *readEnd_ <= target; }
    // What a seek to packet number would do: reads up to it with only key pictures
    // decoded, then empties the decoder and decodes everything from that packet on.
    // AVERROR_EOF when the pass ends before it.
    [[nodiscard]] int skipTo(int64_t number);

private:
    enum class PacketRead { OfStream, OfOtherStream, End };

    [[nodiscard]] int openDecoder();
    // Reads the next packet; for the chosen stream also numbers it, gives it a time
    // where the stream has none and notes key packets.
    PacketRead readPacket();
    void noteTime(const AVFrame& picture);

    std::string url_;
    SingleFileInput input_;
    CodecContextPtr decoder_;
    FramePtr picture_;
    PacketPtr packet_;
    int streamIndex_ = -1;
    int packetsRead_ = 0;
    int64_t streamPackets_ = 0;
    int64_t lastKeyPacket_ = -1;
    std::optional<int64_t> readEnd_;
    std::vector<int64_t> keyPacketTimes_;  // since the seek, the latest few
    int64_t pictureTime_ = AV_NOPTS_VALUE;  // in the stream's time base
    int64_t lastTime_ = AV_NOPTS_VALUE;
    bool draining_ = false;
    bool intraOnly_ = false;
    bool untyped_ = false;  // the decoder never types pictures
};

}  // namespace mp4w::cover
