/*
 * Writes and reads a journal that describes a data file's streams and packets. A journal is
 * kMagic, a header record and then packet records, each framed with its type, length and CRC.
 * Writer builds those bytes through Out; read() checks the magic and lets RecordReader take one
 * record after another through In, stopping at the first that is cut off, damaged or inconsistent
 * and keeping what came before. Writer and reader each track the last dts of every stream, since
 * stamps are stored as differences: records must be kept whole and in the order they were made.
 */
#include "journal_format.h"

#include <array>
#include <cstring>

namespace mp4w::journal {
namespace {

// Entry n is what byte n leaves after eight steps of the reflected CRC-32, worked out at compile
// time. For n = 128, seven shifts bring c down to 1 and the eighth gives 0xEDB88320.
constexpr std::array<uint32_t, 256> makeCrcTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}
constexpr std::array<uint32_t, 256> kCrcTable = makeCrcTable();

class Out {
public:
    explicit Out(std::vector<uint8_t>& bytes) : bytes_(bytes) {}
    void byte(uint8_t value) { bytes_.push_back(value); }
    // Seven bits a byte, lowest first, the top bit saying that more follow: 300 becomes 0xAC 0x02,
    // and anything below 128 takes one byte.
    void unsignedNumber(uint64_t value) {
        while (value >= 0x80) {
            bytes_.push_back(static_cast<uint8_t>(value | 0x80));
            value >>= 7;
        }
        bytes_.push_back(static_cast<uint8_t>(value));
    }
    // Moves the sign into the lowest bit so that small negative numbers stay short too: -1 becomes
    // 1, 1 becomes 2 and -3 becomes 5.
    void number(int64_t value) {
        unsignedNumber((static_cast<uint64_t>(value) << 1) ^ static_cast<uint64_t>(value >> 63));
    }
    // Four bytes, lowest first, whatever the machine's byte order.
    void fixed32(uint32_t value) {
        for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
    void blob(const uint8_t* data, size_t size) {
        unsignedNumber(size);
        bytes_.insert(bytes_.end(), data, data + size);
    }
    void text(const std::string& value) { blob(reinterpret_cast<const uint8_t*>(value.data()), value.size()); }
    void rational(Rational value) {
        number(value.num);
        number(value.den);
    }
    void metadata(const Metadata& entries) {
        unsignedNumber(entries.size());
        for (const auto& [key, value] : entries) {
            text(key);
            text(value);
        }
    }

private:
    // A reference, so a temporary Out, as in frame(), appends to the caller's own vector.
    std::vector<uint8_t>& bytes_;
};

// Reads a payload; any read past its end, or a value out of range, makes it bad for good.
class In {
public:
    In(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool good() const { return good_; }
    bool atEnd() const { return at_ == size_; }
    uint8_t byte() {
        // A failed read gives 0 and leaves good_ false for the rest of the payload, so callers can
        // read many fields and check good() once, before they use the values.
        if (at_ >= size_) return fail(), 0;
        return data_[at_++];
    }
    uint64_t unsignedNumber() {
        uint64_t value = 0;
        // The shift runs from 0 to 63, which allows ten bytes; a number whose tenth byte still
        // says that more follow is bad.
        for (int shift = 0; shift < 64; shift += 7) {
            const uint8_t b = byte();
            if (!good_) return 0;
            value |= static_cast<uint64_t>(b & 0x7F) << shift;
            if ((b & 0x80) == 0) return value;
        }
        return fail(), 0;
    }
    // Undoes Out::number: raw 5 gives 2 ^ -1, which is -3.
    int64_t number() {
        const uint64_t raw = unsignedNumber();
        return static_cast<int64_t>(raw >> 1) ^ -static_cast<int64_t>(raw & 1);
    }
    int32_t number32() {
        const int64_t value = number();
        if (value < INT32_MIN || value > INT32_MAX) return fail(), 0;
        return static_cast<int32_t>(value);
    }
    uint32_t fixed32() {
        uint32_t value = 0;
        for (int i = 0; i < 4; ++i) value |= static_cast<uint32_t>(byte()) << (8 * i);
        return value;
    }
    // The length is checked against both the limit and the bytes left before anything is
    // allocated, so a damaged length cannot ask for a huge vector. at_ does not pass size_, so the
    // subtraction cannot wrap.
    std::vector<uint8_t> blob(size_t most) {
        const uint64_t size = unsignedNumber();
        if (!good_ || size > most || size > size_ - at_) return fail(), std::vector<uint8_t>();
        std::vector<uint8_t> value(data_ + at_, data_ + at_ + size);
        at_ += size;
        return value;
    }
    std::string text() {
        const std::vector<uint8_t> bytes = blob(kMostText);
        return std::string(bytes.begin(), bytes.end());
    }
    Rational rational() {
        Rational value;
        value.num = number32();
        value.den = number32();
        return value;
    }
    // The count is capped and the loop ends at the first failure, so a false count costs little.
    // An empty key is refused, as is a zero byte in a key or value, which would cut it short as a
    // C string.
    Metadata metadata() {
        Metadata entries;
        const uint64_t count = unsignedNumber();
        if (count > kMostMetadata) return fail(), entries;
        for (uint64_t i = 0; i < count && good_; ++i) {
            std::string key = text();
            std::string value = text();
            if (key.empty() || key.find('\0') != std::string::npos || value.find('\0') != std::string::npos)
                fail();
            entries.emplace_back(std::move(key), std::move(value));
        }
        return entries;
    }
    void fail() { good_ = false; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
    bool good_ = true;
};

// Appends type (1 byte), payload length (4), payload and CRC (4), so a 20-byte payload takes 29
// bytes. The CRC covers everything from the type on; start is needed because out may already hold
// other bytes, such as the magic.
void frame(std::vector<uint8_t>& out, uint8_t type, const std::vector<uint8_t>& payload) {
    const size_t start = out.size();
    out.push_back(type);
    Out(out).fixed32(static_cast<uint32_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    Out(out).fixed32(crc32(out.data() + start, out.size() - start));
}

bool positive(Rational value) { return value.num > 0 && value.den > 0; }
// Also 0/0: unset.
bool notNegative(Rational value) { return value.num >= 0 && value.den >= 0 && (value.den > 0 || value.num == 0); }

// Accepts 1 to 32 lower-case letters, digits and underscores.
bool plausibleMuxer(const std::string& name) {
    if (name.empty() || name.size() > 32) return false;
    for (const char c : name) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    }
    return true;
}

// The fields carry no tags, so their order and encoding here must match Writer::start exactly; a
// field added to one must be added to the other at the same place.
bool readStream(In& in, Stream& stream) {
    stream.id = in.number32();
    stream.codecType = in.number32();
    stream.codecId = in.number32();
    stream.codecTag = static_cast<uint32_t>(in.unsignedNumber());
    stream.format = in.number32();
    stream.bitRate = in.number();
    stream.bitsPerCodedSample = in.number32();
    stream.bitsPerRawSample = in.number32();
    stream.profile = in.number32();
    stream.level = in.number32();
    stream.width = in.number32();
    stream.height = in.number32();
    stream.sampleAspectRatio = in.rational();
    stream.sampleRate = in.number32();
    stream.channels = in.number32();
    stream.channelMask = in.unsignedNumber();
    stream.frameSize = in.number32();
    stream.blockAlign = in.number32();
    stream.initialPadding = in.number32();
    stream.trailingPadding = in.number32();
    stream.videoDelay = in.number32();
    stream.fieldOrder = in.number32();
    stream.colorRange = in.number32();
    stream.colorPrimaries = in.number32();
    stream.colorTrc = in.number32();
    stream.colorSpace = in.number32();
    stream.chromaLocation = in.number32();
    stream.timeBase = in.rational();
    stream.muxerTimeBase = in.rational();
    stream.averageFrameRate = in.rational();
    stream.realFrameRate = in.rational();
    stream.extradata = in.blob(kMostExtradata);
    stream.metadata = in.metadata();
    if (!in.good()) return false;
    // 0 and 1 are FFmpeg's numbers for video and audio. Video must have a size, and audio a sample
    // rate and channels; for the other kind these may be 0, but the upper limits still hold.
    const bool video = stream.codecType == 0, audio = stream.codecType == 1;
    return (video || audio) && stream.codecId > 0 && stream.bitRate >= 0 && stream.width >= 0 &&
           stream.width <= 16384 && stream.height >= 0 && stream.height <= 16384 &&
           (!video || (stream.width > 0 && stream.height > 0)) && stream.sampleRate >= 0 &&
           stream.sampleRate <= 768000 && stream.channels >= 0 && stream.channels <= 16 &&
           (!audio || (stream.sampleRate > 0 && stream.channels > 0)) && stream.frameSize >= 0 &&
           stream.blockAlign >= 0 && stream.initialPadding >= 0 && stream.trailingPadding >= 0 &&
           stream.videoDelay >= 0 && stream.fieldOrder >= 0 && stream.fieldOrder < 16 &&
           stream.colorRange >= 0 && stream.colorRange < 16 && stream.colorPrimaries >= 0 &&
           stream.colorPrimaries < 256 && stream.colorTrc >= 0 && stream.colorTrc < 256 &&
           stream.colorSpace >= 0 && stream.colorSpace < 256 && stream.chromaLocation >= 0 &&
           stream.chromaLocation < 16 && notNegative(stream.sampleAspectRatio) && positive(stream.timeBase) &&
           positive(stream.muxerTimeBase) && notNegative(stream.averageFrameRate) &&
           notNegative(stream.realFrameRate);
}

bool readHeader(In& in, Header& header) {
    header.muxer = in.text();
    header.profile = in.number32();
    header.dataStart = in.unsignedNumber();
    header.metadata = in.metadata();
    const uint64_t count = in.unsignedNumber();
    if (!in.good() || !plausibleMuxer(header.muxer) || count == 0 || count > kMostStreams) return false;
    // The count is known to be from 1 to kMostStreams by now, so the resize is bounded.
    header.streams.resize(count);
    for (Stream& stream : header.streams) {
        if (!readStream(in, stream)) return false;
    }
    // Bytes left over mean that the payload is not laid out as expected, and the header is
    // refused.
    return in.atEnd();
}

// Bounds both a stamp and the step to the next one, so their sum stays within 2^61 and cannot
// overflow an int64_t.
constexpr int64_t kMostStamp = int64_t{1} << 60;

// One record whose length and CRC were checked.
struct Record {
    uint8_t type = 0;
    const uint8_t* payload = nullptr;
    uint32_t length = 0;
};

// Reads a journal's records in order into the contents. Each step answers false where
// reading ends, the contents' stop saying why when it ends early.
class RecordReader {
public:
    RecordReader(const uint8_t* data, size_t size, uint64_t dataSize, Contents& contents)
        : data_(data), size_(size), dataSize_(dataSize), contents_(contents) {}
    // The record after the last one read; false at the journal's end, or for a record
    // that is cut off or damaged.
    bool next(Record& record);
    // The first record: the header, which every packet record is read against.
    bool header(const Record& record);
    // A packet record: the packets it lists that lie whole in the data file, each
    // stream's time stamps going on from the record before.
    bool packets(const Record& record);

private:
    // Bad condemns the rest of the record; PastData means a valid entry whose bytes the data file
    // does not hold in full.
    enum class Listed { Whole, Bad, PastData };
    // The next packet a record lists, its bytes at offset in the data file.
    Listed packet(In& in, uint64_t offset, Packet& p) const;
    // Returns false so that a caller can note the reason and end in one statement.
    bool stop(const char* why);

    const uint8_t* data_;
    size_t size_;
    // Starts behind the magic, which read() has compared before it makes a reader.
    size_t at_ = sizeof kMagic;
    uint64_t dataSize_;
    Contents& contents_;
    std::vector<int64_t> lastDts_;  // of each stream's last packet
    // Kept apart from lastDts_, whose starting 0 is no real stamp: a stream's first packet may
    // have a dts of 0 or less.
    std::vector<bool> seen_;        // each stream has had a packet
    // Set from the header's dataStart, then moved on by each packet record that is read in full.
    uint64_t nextOffset_ = 0;       // where the next record's packets must start
};

}  // namespace

std::string recoveryPathFor(const std::string& path) { return path + ".recovery"; }

// The value is inverted on the way in and out, so passing the CRC of earlier bytes as crc goes on
// from them as if all had been given at once.
uint32_t crc32(const uint8_t* data, size_t size, uint32_t crc) {
    crc = ~crc;
    for (size_t i = 0; i < size; ++i) crc = kCrcTable[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

// The payload is built on its own first, because its length stands before it in the record. The
// order of the fields is the one readHeader and readStream expect.
std::vector<uint8_t> Writer::start(const Header& header) {
    std::vector<uint8_t> payload;
    Out out(payload);
    out.text(header.muxer);
    out.number(header.profile);
    out.unsignedNumber(header.dataStart);
    out.metadata(header.metadata);
    out.unsignedNumber(header.streams.size());
    for (const Stream& s : header.streams) {
        out.number(s.id);
        out.number(s.codecType);
        out.number(s.codecId);
        out.unsignedNumber(s.codecTag);
        out.number(s.format);
        out.number(s.bitRate);
        out.number(s.bitsPerCodedSample);
        out.number(s.bitsPerRawSample);
        out.number(s.profile);
        out.number(s.level);
        out.number(s.width);
        out.number(s.height);
        out.rational(s.sampleAspectRatio);
        out.number(s.sampleRate);
        out.number(s.channels);
        out.unsignedNumber(s.channelMask);
        out.number(s.frameSize);
        out.number(s.blockAlign);
        out.number(s.initialPadding);
        out.number(s.trailingPadding);
        out.number(s.videoDelay);
        out.number(s.fieldOrder);
        out.number(s.colorRange);
        out.number(s.colorPrimaries);
        out.number(s.colorTrc);
        out.number(s.colorSpace);
        out.number(s.chromaLocation);
        out.rational(s.timeBase);
        out.rational(s.muxerTimeBase);
        out.rational(s.averageFrameRate);
        out.rational(s.realFrameRate);
        out.blob(s.extradata.data(), s.extradata.size());
        out.metadata(s.metadata);
    }
    // The magic stands before the first record and outside its CRC.
    std::vector<uint8_t> bytes(std::begin(kMagic), std::end(kMagic));
    frame(bytes, kHeaderRecord, payload);
    return bytes;
}

// Only the first packet's offset is stored. The reader finds the others by adding up sizes, so the
// packets must lie back to back in the data file, and a list must begin where the one before it
// ended.
std::vector<uint8_t> Writer::packets(const std::vector<Packet>& list, int64_t handedEndMicros) {
    std::vector<uint8_t> payload;
    // Only an estimate to save reallocations; the vector grows if the numbers turn out longer.
    payload.reserve(16 + list.size() * 14);
    Out out(payload);
    out.number(handedEndMicros);
    out.unsignedNumber(list.empty() ? 0 : list.front().offset);
    out.unsignedNumber(list.size());
    for (const Packet& p : list) {
        // A stream not met before starts from 0, as it does in the reader, so its first step is
        // its whole dts.
        if (lastDts_.size() <= p.stream) lastDts_.resize(p.stream + 1, 0);
        // Stream number and key flag share one number: a key packet of stream 1 is stored as 3.
        out.unsignedNumber((static_cast<uint64_t>(p.stream) << 1) | (p.key ? 1 : 0));
        out.unsignedNumber(p.size);
        // Steps are much shorter than full stamps: a dts of 3000 after 2000 is stored as 1000,
        // which takes two bytes.
        out.number(p.dts - lastDts_[p.stream]);
        // The reader refuses a negative difference, so a pts must not lie before its dts.
        out.number(p.pts - p.dts);
        out.number(p.duration);
        out.fixed32(p.crc);
        // This state moves on as soon as the record is built. A record that is then dropped would
        // shift every later stamp of its streams when the journal is read.
        lastDts_[p.stream] = p.dts;
    }
    std::vector<uint8_t> bytes;
    frame(bytes, kPacketRecord, payload);
    return bytes;
}

// Returns what could be read even when reading stops early; the contents' stop then holds the
// reason. The size is tested first so that memcmp stays inside the data.
Contents read(const uint8_t* data, size_t size, uint64_t dataSize) {
    Contents contents;
    if (size < sizeof kMagic || std::memcmp(data, kMagic, sizeof kMagic) != 0) {
        contents.stop = "it is not a recovery file";
        return contents;
    }
    RecordReader reader(data, size, dataSize, contents);
    for (Record record; reader.next(record);) {
        // header() sets hasHeader when it succeeds, so the first record must be the header and the
        // later ones go to packets().
        const bool goesOn = contents.hasHeader ? reader.packets(record) : reader.header(record);
        if (!goesOn) break;
    }
    return contents;
}

namespace {

// Checks no bounds: the caller must know that four bytes are there.
uint32_t fixed32At(const uint8_t* bytes) {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value |= static_cast<uint32_t>(bytes[i]) << (8 * i);
    return value;
}

bool RecordReader::next(Record& record) {
    // Ending exactly between two records is the normal end and gives no reason.
    if (at_ >= size_) return false;
    // 9 is the framing around a payload: type 1, length 4 and CRC 4.
    if (size_ - at_ < 9) return stop("its last record is cut off");
    const uint32_t length = fixed32At(data_ + at_ + 1);
    // Compares with what is left instead of adding to at_, and the test above keeps the
    // subtraction from wrapping. A length above kMostRecord is reported as a cut-off record too.
    if (length > kMostRecord || length > size_ - at_ - 9) return stop("its last record is cut off");
    // Type and length are part of the sum, hence the 5 bytes before the payload.
    if (crc32(data_ + at_, 5 + length) != fixed32At(data_ + at_ + 5 + length)) return stop("a record is damaged");
    record.type = data_[at_];
    // Points into the caller's data without copying it.
    record.payload = data_ + at_ + 5;
    record.length = length;
    at_ += 9 + length;
    return true;
}

bool RecordReader::header(const Record& record) {
    In in(record.payload, record.length);
    if (record.type != kHeaderRecord || !readHeader(in, contents_.header) || contents_.header.dataStart > dataSize_) {
        // readHeader may have filled in some fields before it failed; the reset keeps a half-read
        // header from the caller.
        contents_.header = Header();
        return stop("its header is not valid");
    }
    contents_.hasHeader = true;
    // Sized to the header's streams, so a stream number that packet() has accepted is a valid
    // index here.
    lastDts_.assign(contents_.header.streams.size(), 0);
    seen_.assign(contents_.header.streams.size(), false);
    nextOffset_ = contents_.header.dataStart;
    return true;
}

bool RecordReader::packets(const Record& record) {
    if (record.type != kPacketRecord) return stop("a record is of an unknown kind");
    In in(record.payload, record.length);
    const int64_t handedEnd = in.number();
    // Must equal nextOffset_, so no record can be missing in between. With dataStart 1000 and a
    // first record of packets of 300 and 200 bytes, the second record must begin at 1500.
    const uint64_t first = in.unsignedNumber();
    const uint64_t count = in.unsignedNumber();
    // A packet takes at least 8 bytes of a record.
    if (!in.good() || first != nextOffset_ || count > record.length / 8)
        return stop("a record does not follow the one before");
    bool bad = false;
    uint64_t offset = first;
    for (uint64_t i = 0; i < count && !bad && !contents_.packetsCut; ++i) {
        Packet p;
        const Listed listed = packet(in, offset, p);
        if (listed == Listed::Bad) {
            // The packets accepted before the bad one stay in the contents.
            bad = true;
            break;
        }
        if (listed == Listed::PastData) {
            contents_.packetsCut = true;
            break;
        }
        // Updated only for an accepted packet, and before the next is read, since packet()
        // measures its dts from here.
        lastDts_[p.stream] = p.dts;
        seen_[p.stream] = true;
        offset += p.size;
        contents_.packets.push_back(p);
    }
    // Only ever rises. A record whose packets run past the data still counts here, but one with a
    // bad packet does not.
    if (handedEnd > contents_.handedEndMicros && !bad) contents_.handedEndMicros = handedEnd;
    // After a cut the rest of the record was not read, so bytes left over are a fault only when
    // every packet was taken.
    if (bad || (!contents_.packetsCut && !in.atEnd())) return stop("a record is not valid");
    if (contents_.packetsCut) return stop("the file ends before the packets its recovery file lists");
    nextOffset_ = offset;
    return true;
}

// Reads one entry in the order Writer::packets wrote it. It changes no reader state: packets()
// takes the stamps over once the packet is accepted.
RecordReader::Listed RecordReader::packet(In& in, uint64_t offset, Packet& p) const {
    const uint64_t streamAndKey = in.unsignedNumber();
    const uint64_t packetSize = in.unsignedNumber();
    const int64_t dtsStep = in.number();
    const int64_t ptsAhead = in.number();
    p.duration = in.number();
    p.crc = in.fixed32();
    p.stream = static_cast<uint32_t>(streamAndKey >> 1);
    p.key = (streamAndKey & 1) != 0;
    // The stream is tested in its full 64 bits, because p.stream has been narrowed to 32 and a
    // huge number could look like a valid index there.
    if (!in.good() || (streamAndKey >> 1) >= contents_.header.streams.size() || packetSize == 0 ||
        packetSize > kMostPacket || dtsStep < -kMostStamp || dtsStep > kMostStamp || ptsAhead < 0 ||
        ptsAhead > kMostStamp || p.duration < 0 || p.duration > kMostStamp)
        return Listed::Bad;
    const int64_t dts = lastDts_[p.stream] + dtsStep;
    // After a stream's first packet its dts must strictly rise: from 2000, a step of 1000 gives
    // 3000, while a step of 0 is bad.
    if (dts < -kMostStamp || dts > kMostStamp || (seen_[p.stream] && dtsStep <= 0)) return Listed::Bad;
    p.dts = dts;
    p.pts = dts + ptsAhead;
    p.size = static_cast<uint32_t>(packetSize);
    p.offset = offset;
    // Tested in this order so that the subtraction cannot wrap. With 1500 bytes of data, a
    // 300-byte packet at 1300 finds only 200 left and is PastData.
    if (offset > dataSize_ || packetSize > dataSize_ - offset) return Listed::PastData;
    return Listed::Whole;
}

bool RecordReader::stop(const char* why) {
    contents_.stop = why;
    return false;
}

}  // namespace

}  // namespace mp4w::journal
