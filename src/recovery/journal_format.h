// The recovery file beside a recording: what a repair needs to rebuild the index of a
// file whose writer never closed it. Shared by the library, which writes it, and the
// program's repair, which reads it; it knows nothing of FFmpeg.
//
// Layout: the 8 bytes "MP4WREC1", then records, each
//   type (1 byte) | payload length (u32 LE) | payload | CRC-32 of the three before (u32 LE)
// A header record comes first (container, profile, title and muxer metadata, where the
// packet data starts, each stream's codec parameters), then packet records, one per
// sync, each listing the packets the file holds back to back from its first offset.
// Numbers in payloads are LEB128 varints, signed ones zigzagged. A record that is cut
// off or fails its CRC ends the journal: what comes before it stands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace mp4w::journal {

inline constexpr char kMagic[8] = {'M', 'P', '4', 'W', 'R', 'E', 'C', '1'};
inline constexpr uint8_t kHeaderRecord = 1;
inline constexpr uint8_t kPacketRecord = 2;

// Limits a reader holds a hostile journal to.
inline constexpr size_t kMostStreams = 8;
inline constexpr size_t kMostExtradata = 1 << 20;
inline constexpr size_t kMostText = 1 << 16;
inline constexpr size_t kMostMetadata = 64;
inline constexpr uint32_t kMostRecord = 64u << 20;
inline constexpr uint32_t kMostPacket = 64u << 20;

// The recovery file of the recording at PATH: PATH with ".recovery" after it.
std::string recoveryPathFor(const std::string& path);

uint32_t crc32(const uint8_t* data, size_t size, uint32_t crc = 0);

struct Rational {
    int32_t num = 0;
    int32_t den = 1;
};

using Metadata = std::vector<std::pair<std::string, std::string>>;

// The codec parameters and timing of one stream, as the muxer had them.
struct Stream {
    int32_t id = 0;
    int32_t codecType = 0;  // FFmpeg's AVMediaType: 0 video, 1 audio
    int32_t codecId = 0;
    uint32_t codecTag = 0;
    int32_t format = -1;
    int64_t bitRate = 0;
    int32_t bitsPerCodedSample = 0, bitsPerRawSample = 0;
    int32_t profile = 0, level = 0;
    int32_t width = 0, height = 0;
    Rational sampleAspectRatio{0, 1};
    int32_t sampleRate = 0, channels = 0;
    uint64_t channelMask = 0;  // 0: the default layout of that many channels
    int32_t frameSize = 0, blockAlign = 0, initialPadding = 0, trailingPadding = 0;
    int32_t videoDelay = 0;
    int32_t fieldOrder = 0, colorRange = 0, colorPrimaries = 2, colorTrc = 2, colorSpace = 2;
    int32_t chromaLocation = 0;
    Rational timeBase;       // the stream's before the header, as it was added
    Rational muxerTimeBase;  // the muxer's after the header: the packets' time stamps
    Rational averageFrameRate{0, 1}, realFrameRate{0, 1};
    std::vector<uint8_t> extradata;
    Metadata metadata;
};

struct Header {
    std::string muxer;  // FFmpeg's short name: "psp", "mp4", "mov", "3gp", ...
    int32_t profile = 0;
    uint64_t dataStart = 0;  // where the first packet's bytes go
    Metadata metadata;       // the file's, the title among them
    std::vector<Stream> streams;
};

struct Packet {
    uint32_t stream = 0;
    bool key = false;
    uint64_t offset = 0;
    uint32_t size = 0;
    int64_t pts = 0, dts = 0, duration = 0;  // in the stream's muxerTimeBase
    uint32_t crc = 0;                        // of its bytes in the file
};

// Makes the journal's bytes; one per recording, since packet records carry each
// stream's time stamps as differences from its last.
class Writer {
public:
    static std::vector<uint8_t> start(const Header& header);
    // A packet record of the packets given (back to back from the first one's offset).
    // handedEndMicros: how far the recording had reached when it was made.
    std::vector<uint8_t> packets(const std::vector<Packet>& list, int64_t handedEndMicros);
private:
    std::vector<int64_t> lastDts_;
};

// What a journal holds, read against a data file of dataSize bytes: the header, the
// packets that lie whole inside the data file (a prefix of those listed), and why it
// stops where it does.
struct Contents {
    bool hasHeader = false;
    Header header;
    std::vector<Packet> packets;
    int64_t handedEndMicros = 0;  // the furthest the recording was known to reach
    bool packetsCut = false;      // some listed packets lie beyond the data file's end
    std::string stop;             // why reading stopped before the journal's end; empty: it did not
};

Contents read(const uint8_t* data, size_t size, uint64_t dataSize);

}  // namespace mp4w::journal
