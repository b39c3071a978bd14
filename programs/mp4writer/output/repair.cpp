/*
 * Rebuilds a damaged recording from its recovery file, a journal that lists the streams and the
 * place, time stamps and CRC of packets in the recording. repairRecording reads and checks the
 * whole journal first, then copies the listed packets, without decoding them, through a new muxer
 * into a temporary file beside the target. Copying stops at the first packet that fails, so the
 * result is an unbroken run from the start. Only a finished temporary is renamed over the target,
 * and an in-place repair deletes the journal after that. The summary line then compares what was
 * recovered with what the journal and the file size promised.
 */
#include "output/repair.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
}

#include "common/cli_error.h"
#include "common/ffmpeg_helpers.h"
#include "journal_format.h"

namespace cli {
namespace {

namespace fs = std::filesystem;
namespace journal = mp4w::journal;

// The only containers a recovery file may name: the muxers the library keeps one for.
bool repairableMuxer(const std::string& name) {
    // The muxer name comes from a file on disk, so it is held to this list before FFmpeg is asked
    // for it. The match is exact and case-sensitive.
    for (const char* allowed : {"mp4", "mov", "3gp", "3g2", "psp", "ipod"}) {
        if (name == allowed) return true;
    }
    return false;
}

constexpr uint64_t kMostJournal = uint64_t{256} << 20;  // 24 hours of HD take about 50 MiB

// Closes the descriptor on every way out of a scope, exceptions included. A failed open leaves fd
// negative, which callers test and the destructor skips.
struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// Fills all SIZE bytes or returns false; the end of the file before that is a failure too. pread
// may return fewer bytes than asked, hence the loop, and it leaves the descriptor's own position
// alone.
bool readAt(int fd, uint8_t* data, size_t size, uint64_t offset) {
    while (size > 0) {
        const ssize_t got = pread(fd, data, size, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        data += got;
        size -= static_cast<size_t>(got);
        offset += static_cast<uint64_t>(got);
    }
    return true;
}

std::string withCommas(long long value) {
    std::string digits = std::to_string(value);
    // Commas go in from the right, so the positions still to come do not shift: 1234567 becomes
    // 1234,567 at 4 and then 1,234,567 at 1.
    for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) digits.insert(static_cast<size_t>(at), ",");
    return digits;
}

// 0:59.9, or 1:02:03.4 past an hour.
std::string clockText(double seconds) {
    // Rounding to tenths comes before the split into minutes and seconds, so 59.96 gives 600
    // tenths and reads 1:00.0, not 0:60.0. Negative times read as zero.
    const long long tenths = std::llround(std::max(0.0, seconds) * 10);
    const long long whole = tenths / 10;
    char text[48];
    if (whole >= 3600)
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld.%lld", whole / 3600, whole / 60 % 60, whole % 60,
                      tenths % 10);
    else
        std::snprintf(text, sizeof text, "%lld:%02lld.%lld", whole / 60, whole % 60, tenths % 10);
    return text;
}

AVRational avRational(journal::Rational value) { return AVRational{value.num, value.den}; }

void setMetadata(AVDictionary** dictionary, const journal::Metadata& entries) {
    for (const auto& [key, value] : entries) {
        // With flags 0 the dictionary makes its own copies of both strings, and a repeated key
        // replaces the earlier value.
        if (av_dict_set(dictionary, key.c_str(), value.c_str(), 0) < 0) throw std::bad_alloc();
    }
}

// Carries the journal's description of one stream over to a new output stream. It must run before
// avformat_write_header, which reads these parameters. Codec type 0 is video and other values
// become audio, but only type 1 gets a channel layout.
void describeStream(AVStream& stream, const journal::Stream& s) {
    AVCodecParameters& p = *stream.codecpar;
    p.codec_type = s.codecType == 0 ? AVMEDIA_TYPE_VIDEO : AVMEDIA_TYPE_AUDIO;
    p.codec_id = static_cast<AVCodecID>(s.codecId);
    p.codec_tag = s.codecTag;
    p.format = s.format;
    p.bit_rate = s.bitRate;
    p.bits_per_coded_sample = s.bitsPerCodedSample;
    p.bits_per_raw_sample = s.bitsPerRawSample;
    p.profile = s.profile;
    p.level = s.level;
    p.width = s.width;
    p.height = s.height;
    p.sample_aspect_ratio = avRational(s.sampleAspectRatio);
    p.sample_rate = s.sampleRate;
    if (s.codecType == 1) {
        av_channel_layout_uninit(&p.ch_layout);
        // The stored mask is used only when it has one bit per channel: mask 0x3 fits 2 channels,
        // but with 6 channels it is dropped for FFmpeg's default 6-channel layout.
        if (s.channelMask != 0 && av_popcount64(s.channelMask) == s.channels)
            av_channel_layout_from_mask(&p.ch_layout, s.channelMask);
        else
            av_channel_layout_default(&p.ch_layout, s.channels);
    }
    p.frame_size = s.frameSize;
    p.block_align = s.blockAlign;
    p.initial_padding = s.initialPadding;
    p.trailing_padding = s.trailingPadding;
    p.video_delay = s.videoDelay;
    p.field_order = static_cast<AVFieldOrder>(s.fieldOrder);
    p.color_range = static_cast<AVColorRange>(s.colorRange);
    p.color_primaries = static_cast<AVColorPrimaries>(s.colorPrimaries);
    p.color_trc = static_cast<AVColorTransferCharacteristic>(s.colorTrc);
    p.color_space = static_cast<AVColorSpace>(s.colorSpace);
    p.chroma_location = static_cast<AVChromaLocation>(s.chromaLocation);
    // FFmpeg frees this buffer together with the codec parameters, so it must come from
    // av_malloc's family. The zeroed padding past the data is required because FFmpeg's bit
    // readers may read beyond the end; extradata_size leaves it out.
    if (!s.extradata.empty()) {
        p.extradata = static_cast<uint8_t*>(av_mallocz(s.extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (p.extradata == nullptr) throw std::bad_alloc();
        std::memcpy(p.extradata, s.extradata.data(), s.extradata.size());
        p.extradata_size = static_cast<int>(s.extradata.size());
    }
    stream.id = s.id;
    // Only a wish: the muxer may choose another time base when it writes the header. copyPackets
    // therefore reads the stream's time base again.
    stream.time_base = avRational(s.timeBase);
    stream.avg_frame_rate = avRational(s.averageFrameRate);
    stream.r_frame_rate = avRational(s.realFrameRate);
    setMetadata(&stream.metadata, s.metadata);
}

// A name beside TARGET that nothing uses yet; the muxer is named, so the name's
// extension does not matter.
std::string temporaryBeside(const std::string& target) {
    const fs::path path(target);
    // The name stays in the target's folder, so the later rename does not cross file systems. For
    // clip.mp4 and process 412 the first try is .clip.mp4.mp4writer-repair-412-0; the last number
    // rises while names are taken. lstat makes a dangling link count as taken.
    for (int n = 0;; ++n) {
        const fs::path name = path.parent_path() / ("." + path.filename().string() + ".mp4writer-repair-" +
                                                    std::to_string(getpid()) + "-" + std::to_string(n));
        struct stat info {};
        if (lstat(name.c_str(), &info) != 0 && errno == ENOENT) return name.string();
    }
}

// What copyPackets got through the muxer. Pictures are counted per video packet and sound is the
// sum of the durations of the other packets; endSeconds is the latest end in any stream. An
// all-zero value means that no packet was accepted, or only sound without duration.
struct Recovered {
    int64_t pictures = 0;
    double soundSeconds = 0;
    double endSeconds = 0;
    uint64_t endOffset = 0;  // where the last recovered packet's bytes end
};

// The journal's muxer with its streams described, writing to PATH.
MuxingContextPtr openMuxer(const journal::Header& header, const std::string& path, const std::string& shownName);

// The first PACKETCOUNT packets through OUTPUT, up to the first whose bytes are not
// what was written or whose time stamps the muxer refuses.
Recovered copyPackets(int data, const journal::Contents& contents, size_t packetCount, AVFormatContext* output);

// Writes PACKETS of FILE (whose bytes are checked against their CRCs as they are read)
// through the journal's muxer into PATH. Stops at the first packet whose bytes are not
// what was written.
Recovered remux(int data, const journal::Contents& contents, size_t packetCount, const std::string& path,
                const std::string& shownName) {
    // The closer is declared after the context, so it is destroyed first and closes the file while
    // the context still exists. That covers the throws below.
    MuxingContextPtr output = openMuxer(contents.header, path, shownName);
    struct Closer {
        AVFormatContext* context;
        ~Closer() { avio_closep(&context->pb); }
    } closer{output.get()};
    // The header has to be written before any packet, and it settles the streams' final time
    // bases.
    if (avformat_write_header(output.get(), nullptr) < 0)
        throw CliError(ExitCode::Input, "cannot repair '" + shownName + "': its recovery file describes streams the " +
                                            contents.header.muxer + " muxer does not take");
    const Recovered recovered = copyPackets(data, contents, packetCount, output.get());
    // The trailer call also flushes packets still held for interleaving. An earlier failed write
    // can show up only in pb->error, so that is tested even when the trailer succeeds; EIO stands
    // in when pb holds no error of its own.
    if (av_write_trailer(output.get()) < 0 || output->pb->error < 0)
        throw CliError(ExitCode::Output, "cannot write '" + shownName + "': " + reasonText(AVUNERROR(output->pb->error < 0 ? output->pb->error : AVERROR(EIO))));
    // Closing writes out the last buffered bytes and can fail as well, so it is checked before the
    // caller renames the file. It sets pb to null, which leaves the closer nothing to do.
    if (avio_closep(&output->pb) < 0) throw CliError(ExitCode::Output, "cannot write '" + shownName + "'");
    return recovered;
}

MuxingContextPtr openMuxer(const journal::Header& header, const std::string& path, const std::string& shownName) {
    const AVOutputFormat* format = av_guess_format(header.muxer.c_str(), nullptr, nullptr);
    // av_guess_format returns its best match rather than an exact one, so the name is compared
    // again.
    if (format == nullptr || std::strcmp(format->name, header.muxer.c_str()) != 0)
        throw CliError(ExitCode::Input, "cannot repair '" + shownName + "': this FFmpeg has no " + header.muxer +
                                            " muxer");
    AVFormatContext* made = nullptr;
    if (avformat_alloc_output_context2(&made, format, nullptr, nullptr) < 0 || made == nullptr)
        throw std::bad_alloc();
    // From here the context is owned, and a throw below frees it along with its streams.
    MuxingContextPtr output(made);
    setMetadata(&output->metadata, header.metadata);
    for (const journal::Stream& s : header.streams) {
        AVStream* stream = avformat_new_stream(output.get(), nullptr);
        if (stream == nullptr) throw std::bad_alloc();
        describeStream(*stream, s);
    }
    // The prefix keeps a path with a colon in it, such as a:b.mp4, from being read as a protocol
    // name; the whitelist limits the open to local files.
    const std::string url = "file:" + path;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    // The caller has to close pb; remux does so through its closer.
    const int opened = avio_open2(&output->pb, url.c_str(), AVIO_FLAG_WRITE, nullptr, &options);
    av_dict_free(&options);
    if (opened < 0) throw CliError(ExitCode::Output, "cannot write '" + shownName + "': " + reasonText(AVUNERROR(opened)));
    return output;
}

// Works in the journal's order and ends at the first failure instead of skipping it, since later
// packets may depend on the lost one. Ending early is not an error here: the caller judges by the
// returned counts. Each p.stream must be a valid index, because the journal's streams and the
// output's are in the same order.
Recovered copyPackets(int data, const journal::Contents& contents, size_t packetCount, AVFormatContext* output) {
    const journal::Header& header = contents.header;
    Recovered recovered;
    PacketPtr packet(av_packet_alloc());
    if (!packet) throw std::bad_alloc();
    for (size_t i = 0; i < packetCount; ++i) {
        const journal::Packet& p = contents.packets[i];
        const journal::Stream& s = header.streams[p.stream];
        if (av_new_packet(packet.get(), static_cast<int>(p.size)) < 0) throw std::bad_alloc();
        // The CRC is computed only after a full read. It catches bytes that are present but were
        // never written properly, which the size of the file cannot show.
        if (!readAt(data, packet->data, p.size, p.offset) || journal::crc32(packet->data, p.size) != p.crc) {
            av_packet_unref(packet.get());
            break;  // the disk did not keep these bytes: the rest is not the recording either
        }
        AVStream* stream = output->streams[p.stream];
        const AVRational from = avRational(s.muxerTimeBase);
        packet->stream_index = static_cast<int>(p.stream);
        // Time stamps move from the base the journal recorded to the one this muxer chose: 3 in
        // units of 1/30 s becomes 9000 in units of 1/90000 s.
        packet->pts = av_rescale_q(p.pts, from, stream->time_base);
        packet->dts = av_rescale_q(p.dts, from, stream->time_base);
        packet->duration = av_rescale_q(p.duration, from, stream->time_base);
        if (p.key) packet->flags |= AV_PKT_FLAG_KEY;
        const double end = static_cast<double>(p.pts + p.duration) * av_q2d(from);
        const double length = static_cast<double>(p.duration) * av_q2d(from);
        // The call takes over the packet's data and leaves the packet blank, so the same one can
        // be filled again in the next round.
        if (av_interleaved_write_frame(output, packet.get()) < 0) {
            av_packet_unref(packet.get());
            break;  // time stamps the muxer refuses: what came before stands
        }
        // Counted only once the muxer has accepted the packet, so the summary does not claim a
        // refused one.
        if (s.codecType == 0) ++recovered.pictures;
        else recovered.soundSeconds += length;
        // Packets come in decoding order, where a later one may be shown earlier; the maximum
        // keeps the end from moving back.
        recovered.endSeconds = std::max(recovered.endSeconds, end);
        recovered.endOffset = p.offset + p.size;
    }
    return recovered;
}

// "nothing could be recovered from 'FILE': WHY".
CliError nothingRecovered(const std::string& file, const std::string& why);

// The length of the recording open at DATA; throws when it could not be opened or is
// not a file.
uint64_t recordingSize(int data, const std::string& file);

// The whole recovery file of FILE, within kMostJournal.
std::vector<uint8_t> readRecoveryFile(const std::string& file, const std::string& recoveryPath);

// What the recovery file lists, read against a recording of DATASIZE bytes; throws
// when nothing of it can be recovered.
journal::Contents recoverableContents(const std::vector<uint8_t>& bytes, uint64_t dataSize, const std::string& file);

// The repaired recording at TARGET; the file there is replaced only once the repair is whole.
Recovered writeRepaired(int data, const journal::Contents& contents, const std::string& file,
                        const std::string& target);

// The line repair answers: what was recovered, to where, and what was not.
std::string recoveredLine(const Recovered& recovered, const journal::Contents& contents, uint64_t dataSize);

// How much of the recording, in seconds, lies beyond what was recovered.
double lostSeconds(const Recovered& recovered, const journal::Contents& contents, uint64_t dataSize);

// True only for a regular read of the full magic at the start: a shorter file, one that cannot be
// opened or a symbolic link gives false.
bool startsAsRecovery(const std::string& path) {
    Descriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
    char start[sizeof journal::kMagic] = {};
    return file.fd >= 0 && ::read(file.fd, start, sizeof start) == static_cast<ssize_t>(sizeof start) &&
           std::memcmp(start, journal::kMagic, sizeof start) == 0;
}

}  // namespace

// Goes by the name alone and reads nothing, so any entry at the recovery path counts, even a
// dangling link.
bool needsRepair(const std::string& path) {
    struct stat info {};
    return lstat(journal::recoveryPathFor(path).c_str(), &info) == 0;
}

// The start of the file is checked before deleting, so an unrelated file that happens to have the
// recovery name stays. Failure to delete is not reported.
void removeStaleRecovery(const std::string& path) {
    const std::string recovery = journal::recoveryPathFor(path);
    if (startsAsRecovery(recovery)) ::unlink(recovery.c_str());
}

// The recording and its journal are read and judged before the output is looked at, so a hopeless
// repair fails without asking about overwriting. Without OUTPUT the damaged file itself is the
// target.
std::string repairRecording(const std::string& file, const std::optional<std::string>& output, Overwrite policy) {
    const std::string recoveryPath = journal::recoveryPathFor(file);
    Descriptor data{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
    const uint64_t dataSize = recordingSize(data.fd, file);
    const std::vector<uint8_t> bytes = readRecoveryFile(file, recoveryPath);
    const journal::Contents contents = recoverableContents(bytes, dataSize, file);

    const std::string target = output.value_or(file);
    // The policy applies only to a separate output. Passing both source files as inputs keeps that
    // output from landing on either of them; the in-place repair skips this, as it would be
    // refused as its own input.
    if (output) {
        checkOutput(target, {file, recoveryPath}, policy);
    }
    const Recovered recovered = writeRepaired(data.fd, contents, file, target);
    // The recovery file belongs to the damaged file: it goes once that is replaced.
    if (!output) ::unlink(recoveryPath.c_str());
    return recoveredLine(recovered, contents, dataSize);
}

namespace {

CliError nothingRecovered(const std::string& file, const std::string& why) {
    return CliError(ExitCode::Input, "nothing could be recovered from '" + file + "': " + why);
}

// Call it straight after open(): for a negative descriptor fstat is not run, and errno must still
// hold the reason the open failed.
uint64_t recordingSize(int data, const std::string& file) {
    struct stat dataInfo {};
    if (data < 0 || fstat(data, &dataInfo) != 0)
        throw CliError(ExitCode::Input, "cannot read '" + file + "': " + reasonText(errno));
    if (!S_ISREG(dataInfo.st_mode)) throw CliError(ExitCode::Input, "'" + file + "' is not a file");
    return static_cast<uint64_t>(dataInfo.st_size);
}

std::vector<uint8_t> readRecoveryFile(const std::string& file, const std::string& recoveryPath) {
    // O_NOFOLLOW makes a symbolic link at this path fail to open instead of leading to some other
    // file.
    Descriptor recovery{::open(recoveryPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
    struct stat recoveryInfo {};
    if (recovery.fd < 0) {
        if (errno == ENOENT)
            throw CliError(ExitCode::Input, "nothing to repair: '" + file + "' has no recovery file ('" + recoveryPath +
                                                "'); only a recording written with recovery on has one");
        throw CliError(ExitCode::Input, "cannot read '" + recoveryPath + "': " + reasonText(errno));
    }
    if (fstat(recovery.fd, &recoveryInfo) != 0 || !S_ISREG(recoveryInfo.st_mode))
        throw CliError(ExitCode::Input, "'" + recoveryPath + "' is not a file");
    // Tested before the buffer is allocated, so the file's size cannot ask for more than
    // kMostJournal of memory. Exactly 256 MiB is still accepted.
    if (static_cast<uint64_t>(recoveryInfo.st_size) > kMostJournal)
        throw nothingRecovered(file, "its recovery file is larger than any recording's");
    std::vector<uint8_t> bytes(static_cast<size_t>(recoveryInfo.st_size));
    if (!bytes.empty() && !readAt(recovery.fd, bytes.data(), bytes.size(), 0))
        throw CliError(ExitCode::Input, "cannot read '" + recoveryPath + "': " + reasonText(errno != 0 ? errno : EIO));
    return bytes;
}

journal::Contents recoverableContents(const std::vector<uint8_t>& bytes, uint64_t dataSize, const std::string& file) {
    journal::Contents contents = journal::read(bytes.data(), bytes.size(), dataSize);
    // The header is tested first because the muxer name and the packets mean nothing without it.
    // Where reading the journal stopped is passed on in the message.
    if (!contents.hasHeader) throw nothingRecovered(file, "its recovery file: " + contents.stop);
    if (!repairableMuxer(contents.header.muxer))
        throw nothingRecovered(file, "its recovery file names a container (" + contents.header.muxer +
                                         ") that is not repaired");
    if (contents.packets.empty())
        throw nothingRecovered(file, "no packet the recovery file lists reached the file whole" +
                                         (contents.stop.empty() ? "" : " (" + contents.stop + ")"));
    return contents;
}

Recovered writeRepaired(int data, const journal::Contents& contents, const std::string& file,
                        const std::string& target) {
    // This looks at the target's folder, which is the temporary file's folder as well, so a
    // missing or read-only one is reported under the name the user knows.
    if (const std::string why = creationProblem(target); !why.empty())
        throw CliError(ExitCode::Output, "cannot write '" + target + "': " + why);
    // The repaired file is written beside its place and renamed over it once whole.
    const std::string temporary = temporaryBeside(target);
    // The guard has to be made while the name is still free; otherwise it would take the temporary
    // for someone else's file and leave it behind.
    OutputGuard guard(temporary);
    Recovered recovered;
    try {
        recovered = remux(data, contents, contents.packets.size(), temporary, target);
    } catch (...) {
        // A failed remux may have left a partial file. Noting it here lets the guard delete it as
        // the exception passes; if none was made, this does nothing.
        guard.created();
        throw;
    }
    guard.created();
    // Has to come before the rename: a result without content must not replace the damaged file,
    // which is still the only copy. The throw leaves the guard unkept, so the temporary goes.
    if (recovered.pictures == 0 && recovered.soundSeconds == 0)
        throw nothingRecovered(file, "the bytes of the first packet it lists are not in the file");
    struct stat before {};
    // A replaced file passes on its permission bits, which the new file would otherwise take from
    // the defaults; the mask strips the file type. A failed chmod does not stop the repair.
    if (stat(target.c_str(), &before) == 0 && S_ISREG(before.st_mode)) chmod(temporary.c_str(), before.st_mode & 07777);
    // Within one folder the rename swaps the file in a single step, so a reader finds either the
    // old recording or the whole new one.
    if (std::rename(temporary.c_str(), target.c_str()) != 0)
        throw CliError(ExitCode::Output, "cannot write '" + target + "': " + reasonText(errno));
    guard.keep();
    return recovered;
}

std::string recoveredLine(const Recovered& recovered, const journal::Contents& contents, uint64_t dataSize) {
    std::string line = "recovered " + withCommas(recovered.pictures) + " pictures";
    char sound[64];
    std::snprintf(sound, sizeof sound, "%.2f", recovered.soundSeconds);
    if (recovered.soundSeconds > 0) line += std::string(" and ") + sound + " s of sound";
    line += ", up to " + clockText(recovered.endSeconds);
    // 0.05 is the least that prints as 0.1, so the line does not report a loss of 0.0 s. Negative
    // results fall out here too.
    if (const double lost = lostSeconds(recovered, contents, dataSize); lost >= 0.05) {
        char text[64];
        std::snprintf(text, sizeof text, "%.1f", lost);
        line += std::string("; the last ") + text + " s were not recoverable";
    }
    return line;
}

// Returns the larger of two estimates. If 62 s were handed in and 60 s recovered, the first gives
// 2 s. If those 60 s took 6,000,000 bytes and 300,000 more follow, the rate of 100,000 bytes a
// second gives 3 s, and 3 is returned.
double lostSeconds(const Recovered& recovered, const journal::Contents& contents, uint64_t dataSize) {
    // What the recovery file knew was handed in beyond the recovered end; and the bytes
    // after the last packet recovered, which the file's own rate turns into time: written
    // after the last record, or not the recording's.
    double lost = static_cast<double>(contents.handedEndMicros) / 1e6 - recovered.endSeconds;
    const uint64_t start = contents.header.dataStart;
    // These tests keep the unsigned subtractions below from wrapping and the rate from being zero
    // or divided by zero. When one fails, the first estimate stands, and it may be negative.
    if (recovered.endSeconds > 0 && recovered.endOffset > start && dataSize > recovered.endOffset) {
        const double rate = static_cast<double>(recovered.endOffset - start) / recovered.endSeconds;
        lost = std::max(lost, static_cast<double>(dataSize - recovered.endOffset) / rate);
    }
    return lost;
}

}  // namespace

}  // namespace cli
