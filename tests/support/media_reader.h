// Reads files back with libavformat/libavcodec, the way a player would.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace testing_support {

struct StreamInfo {
    AVMediaType type = AVMEDIA_TYPE_UNKNOWN;
    AVCodecID codecId = AV_CODEC_ID_NONE;
    int profile = 0;
    int width = 0;
    int height = 0;
    int sampleRate = 0;
    int channels = 0;
    AVRational timeBase{0, 1};
    int extradataSize = 0;  // in the container's stream description
    double startSeconds = 0;     // from the container, 0 when unknown
    double durationSeconds = 0;  // from the container, 0 when unknown
};

struct PacketInfo {
    int streamIndex = 0;
    int64_t pts = AV_NOPTS_VALUE;
    int64_t dts = AV_NOPTS_VALUE;
    int64_t duration = 0;
    bool key = false;
    int size = 0;
};

struct MediaInfo {
    bool opened = false;
    std::string formatName;
    std::string title;
    double durationSeconds = 0;
    std::vector<StreamInfo> streams;
    std::vector<PacketInfo> packets;

    // Packets of one stream, in file order.
    std::vector<PacketInfo> packetsOf(int streamIndex) const;
    int firstStreamOf(AVMediaType type) const;
};

MediaInfo readMedia(const std::string& path);

// One decoded picture as three tightly packed planes.
struct Picture {
    int width = 0;
    int height = 0;
    AVPixelFormat format = AV_PIX_FMT_NONE;
    AVColorRange colorRange = AVCOL_RANGE_UNSPECIFIED;
    AVPictureType pictType = AV_PICTURE_TYPE_NONE;
    int64_t pts = AV_NOPTS_VALUE;
    AVRational sampleAspect{0, 1};  // how players stretch it (0/1: not said, square)
    std::vector<uint8_t> planes[3];
    int planeWidth[3] = {0, 0, 0};
    int planeHeight[3] = {0, 0, 0};

    uint8_t at(int plane, int x, int y) const {
        return planes[plane][static_cast<size_t>(y) * planeWidth[plane] + x];
    }
};

// Decodes up to maxPictures pictures of the first video stream (all when negative).
std::vector<Picture> decodeVideo(const std::string& path, int maxPictures = -1);

struct DecodedAudio {
    int sampleRate = 0;
    int channels = 0;
    std::vector<float> samples;  // interleaved
    int64_t frames() const { return channels > 0 ? static_cast<int64_t>(samples.size()) / channels : 0; }
};

// Decodes the first audio stream, honouring the container's edit list.
DecodedAudio decodeAudio(const std::string& path);

}  // namespace testing_support
