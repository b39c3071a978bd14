/*
 * Reads finished outputs back and judges each one against the settings an encode of its source
 * would use now. runCheck first pairs the inputs with their output paths, then reopens each
 * source, resolves its settings and hands both to inspectWritten. That goes from cheap tests to
 * costly ones: file status, brand, streams, title, then a read of the packets, the length and the
 * cover. The first test that fails gives the verdict and its reason. The verdicts are kept as rows
 * and printed only after the last one, and the highest exit code among them becomes the command's
 * result.
 */
#include "commands/output_check.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sys/stat.h>

#include "commands/encode_options.h"
#include "common/cli_error.h"
#include "common/ffmpeg_helpers.h"
#include "mp4writer.h"
#include "output/media_summary.h"
#include "output/output_files.h"
#include "source/file_source.h"

namespace cli {
namespace {

// The major brand FFmpeg's muxer of that name writes.
bool brandFits(const char* container, const std::string& brand) {
    // A null container becomes an empty name, which reaches the final return and fits nothing. For
    // 3gp only the first three characters count, so both "3gp4" and "3gp5" pass; the others must
    // match all four, including the two spaces of "qt  ".
    const std::string name = container != nullptr ? container : "";
    if (name == "psp") return brand == "MSNV";
    if (name == "mp4") return brand == "isom";
    if (name == "3gp") return brand.rfind("3gp", 0) == 0;
    if (name == "mov") return brand == "qt  ";
    return false;
}

std::string secondsText(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", seconds);
    return text;
}

WrittenState state(Written kind, std::string why) { return {kind, std::move(why)}; }

// The streams against the settings; empty when they match.
std::string streamDifference(const AVFormatContext& file, const EncodeSettings& settings, int sampleRate) {
    const AVStream* video = nullptr;
    const AVStream* audio = nullptr;
    for (unsigned i = 0; i < file.nb_streams; ++i) {
        const AVMediaType type = file.streams[i]->codecpar->codec_type;
        // Only the first stream of each kind is taken. A second video or sound stream fails both
        // conditions and lands in the last branch, together with subtitle and data streams.
        if (type == AVMEDIA_TYPE_VIDEO && video == nullptr) video = file.streams[i];
        else if (type == AVMEDIA_TYPE_AUDIO && audio == nullptr) audio = file.streams[i];
        else return "it has a stream the settings do not make";
    }
    if (video == nullptr) return "it has no video stream";
    const AVCodecParameters& v = *video->codecpar;
    const AVCodecID videoCodec = settings.videoCodec == MP4_CODEC_H263 ? AV_CODEC_ID_H263 : AV_CODEC_ID_MPEG4;
    if (v.codec_id != videoCodec)
        return std::string("its video is ") + avcodec_get_name(v.codec_id) + ", not " + videoCodecName(settings.videoCodec);
    if (v.width != settings.width || v.height != settings.height)
        return "its pictures are " + std::to_string(v.width) + "x" + std::to_string(v.height) + ", not " +
               std::to_string(settings.width) + "x" + std::to_string(settings.height);
    const double fps = av_q2d(video->avg_frame_rate), wanted = av_q2d(settings.fps);
    // An unknown frame rate fails the first condition and is not compared. The half percent
    // absorbs rounding in the file's timing: against 30 a file at 29.97 passes, as 0.03 is below
    // 0.15, while 29 is reported.
    if (fps > 0 && std::fabs(fps - wanted) > wanted * 0.005)
        return "its frame rate is " + secondsText(fps) + ", not " + secondsText(wanted);
    // A sample rate of 0 means that no sound is expected, so this line settles the answer either
    // way and the code below can count on wanting a track.
    if (sampleRate == 0) return audio != nullptr ? "it has a sound track the settings do not make" : "";
    if (audio == nullptr) return "it has no sound track";
    const AVCodecParameters& a = *audio->codecpar;
    const AVCodecID audioCodec = settings.audioCodec == MP4_CODEC_AMRNB ? AV_CODEC_ID_AMR_NB : AV_CODEC_ID_AAC;
    if (a.codec_id != audioCodec)
        return std::string("its sound is ") + avcodec_get_name(a.codec_id) + ", not " + audioCodecName(settings.audioCodec);
    // Generic files are held to the rate the sound was handed in at, which resolveSettings chose;
    // other profiles to the rate the caller passed. A rate of 0 skips the comparison.
    const int rate = settings.profile->outputMode == MP4_OUTPUT_GENERIC ? settings.source.sampleRate : sampleRate;
    if (rate > 0 && a.sample_rate != rate)
        return "its sound is " + std::to_string(a.sample_rate) + " Hz, not " + std::to_string(rate);
    const int channels = settings.audioCodec == MP4_CODEC_AMRNB ? 1 : 2;
    if (a.ch_layout.nb_channels != channels)
        return "its sound has " + std::to_string(a.ch_layout.nb_channels) + " channels, not " + std::to_string(channels);
    return "";
}

// Every packet read, and each inside the file: a file cut short in a copy reads fewer
// than its index lists, or ends past its last byte.
std::string packetDamage(AVFormatContext& file, int64_t bytes) {
    std::vector<int64_t> counts(file.nb_streams, 0);
    PacketPtr packet(av_packet_alloc());
    if (!packet) throw std::bad_alloc();
    int64_t end = 0;
    for (;;) {
        const int got = av_read_frame(&file, packet.get());
        if (got == AVERROR_EOF) break;
        if (got < 0) return "it cannot be read to its end";
        // Leaving from inside the loop needs no unref, since the packet's owner releases its data
        // too.
        if ((packet->flags & AV_PKT_FLAG_CORRUPT) != 0) return "a packet of it is damaged";
        if (packet->stream_index >= 0 && static_cast<unsigned>(packet->stream_index) < file.nb_streams)
            ++counts[static_cast<size_t>(packet->stream_index)];
        // A negative position means that the demuxer does not know it, so such a packet cannot
        // move the end. A packet of 200 bytes at 1000 puts the end at 1200, which a file of 1100
        // bytes fails.
        if (packet->pos >= 0) end = std::max(end, packet->pos + packet->size);
        av_packet_unref(packet.get());
    }
    if (end > bytes) return "it is cut short (" + std::to_string(bytes) + " of " + std::to_string(end) + " bytes)";
    // A frame count of 0 means that the index gives none, so there is nothing to compare. Only
    // fewer packets than listed count as damage; more are accepted.
    for (unsigned i = 0; i < file.nb_streams; ++i)
        if (file.streams[i]->nb_frames > 0 && counts[i] < file.streams[i]->nb_frames)
            return "it is cut short (" + std::to_string(counts[i]) + " of " +
                   std::to_string(file.streams[i]->nb_frames) + " packets of a stream)";
    return "";
}

}  // namespace

WrittenState inspectWritten(const std::string& output, const EncodeSettings& settings, const SourceInfo& source,
                            bool wantsCover) {
    struct stat info {};
    if (stat(output.c_str(), &info) != 0) return state(Written::Missing, "missing");
    // stat follows symbolic links, so a link to a regular file passes. Directories and pipes are
    // turned away before FFmpeg tries to read them.
    if (!S_ISREG(info.st_mode)) return state(Written::Different, "not a regular file");

    AVFormatContext* opened = nullptr;
    if (avformat_open_input(&opened, output.c_str(), nullptr, nullptr) < 0)
        return state(Written::Damaged, "it does not read as a video file (not finished, or cut short)");
    // Ownership starts only after a successful open: on failure avformat_open_input has already
    // freed the context and there is nothing to close.
    InputContextPtr file(opened);
    if (avformat_find_stream_info(file.get(), nullptr) < 0)
        return state(Written::Damaged, "its streams cannot be read");

    // A file without this tag is compared as an empty brand, which no container accepts.
    const AVDictionaryEntry* brand = av_dict_get(file->metadata, "major_brand", nullptr, 0);
    const char* container = containerFor(output, *settings.profile);
    if (!brandFits(container, brand != nullptr ? brand->value : ""))
        return state(Written::Different, std::string("it is not a ") + (container != nullptr ? container : "?") + " file");
    if (std::string why = streamDifference(*file, settings, soundRate(settings, source)); !why.empty())
        return state(Written::Different, why);
    const AVDictionaryEntry* title = av_dict_get(file->metadata, "title", nullptr, 0);
    // No title tag and an empty title are the same here, so a file without one matches settings
    // that ask for none.
    if ((title != nullptr ? std::string(title->value) : std::string()) != settings.title)
        return state(Written::Different, settings.title.empty() ? "it has a title" : "its title differs");

    // Packets that the stream probing above has read ahead are still returned by av_read_frame, so
    // the counts start from the first one. The size must be taken from the stat result here,
    // because the cover check overwrites it.
    if (std::string why = packetDamage(*file, static_cast<int64_t>(info.st_size)); !why.empty())
        return state(Written::Damaged, why);
    // A file of a source that failed half-way is whole but short: it is done again.
    const double seconds = file->duration > 0 ? file->duration / double(AV_TIME_BASE) : 0;
    const double wanted = source.still ? 0 : source.durationSeconds;
    // The slack is half a second or 2 percent, whichever is larger: a source of 10 s needs 9.5 s,
    // one of 100 s needs 98 s. A still or a source of unknown length sets no demand, but an output
    // of unknown length counts as 0 s and fails when there is one.
    if (wanted > 0 && seconds < wanted - std::max(0.5, wanted * 0.02))
        return state(Written::Damaged, "it holds " + secondsText(seconds) + " s of the source's " + secondsText(wanted));

    if (wantsCover) {
        const std::string cover = coverPathFor(output);
        if (stat(cover.c_str(), &info) != 0) return state(Written::Missing, "its cover '" + cover + "' is missing");
        if (!describeFile(cover)) return state(Written::Damaged, "its cover '" + cover + "' does not read");
    }
    return {Written::Complete, ""};
}

namespace {

// One line of the report. The result is either a verdict word or "exit N", and the printing step
// tells them apart by that text; the code stays Ok unless the check of this row changes it.
struct Row {
    std::string input, output, result, why;
    ExitCode code = ExitCode::Ok;
};

}  // namespace

int runCheck(const std::vector<std::string>& words) {
    const EncodeOptions options = parseEncodeOptions(words);
    const bool quiet = options.quiet;
    if (options.pspStick)
        throw CliError(ExitCode::Usage, "check: files on a PSP's stick are numbered as they are written, "
                                        "so there is nothing to check them against");
    // Checking reopens the source to learn its properties, which a consumed stream cannot offer;
    // the count catches a '-' anywhere in a batch.
    if (options.input == "-" || std::count(options.inputs.begin(), options.inputs.end(), "-") != 0)
        throw CliError(ExitCode::Usage, "check: '-' (standard input) cannot be read again to compare");
    av_log_set_level(options.verbose ? AV_LOG_VERBOSE : AV_LOG_QUIET);

    std::vector<Row> rows;
    std::map<std::string, std::string> inputOf;
    for (const std::string& input : options.inputs) {
        Row row;
        row.input = input;
        row.output = options.outputDir ? batchOutputPath(input, *options.outputDir, *options.profile) : options.output;
        // Paths are normalised only for this lookup, so "out/./a.mp4" and "out/a.mp4" collide. In
        // a batch, x.avi and x.mkv both map to the same name. emplace keeps the earlier entry,
        // which lets the message name both inputs, and the clash ends the command before a source
        // is opened.
        const auto [at, fresh] = inputOf.emplace(std::filesystem::path(row.output).lexically_normal().string(), input);
        if (!fresh)
            throw CliError(ExitCode::Usage, "'" + at->second + "' and '" + input + "' would both be written to '" +
                                                row.output + "'");
        rows.push_back(row);
    }
    for (Row& row : rows) {
        // A CliError, such as a source that does not open, spoils only its own row and the loop
        // goes on. Other exceptions leave the command.
        try {
            FileSource source(row.input, 1);
            EncodeOptions one = options;
            one.input = row.input;
            one.output = row.output;
            const EncodeSettings settings = resolveSettings(one, source.info());
            const WrittenState found = inspectWritten(row.output, settings, source.info(),
                                                       options.coverSeconds || options.chosenCover);
            // Indexed by the value of Written, so the words must stay in the order of its
            // enumerators: Different is 3 and gives "differs".
            static const char* const kWords[] = {"ok", "missing", "damaged", "differs"};
            row.result = kWords[static_cast<int>(found.kind)];
            row.why = found.why;
            if (found.kind != Written::Complete) row.code = ExitCode::Output;
        } catch (const CliError& error) {
            row.result = "exit " + std::to_string(static_cast<int>(error.code()));
            row.why = error.what();
            row.code = error.code();
        }
    }

    int worst = 0;
    size_t complete = 0;
    // Starts at the length of the heading "input", so the column is never narrower than its title.
    size_t width = 5;
    for (const Row& row : rows) width = std::max(width, row.input.size());
    if (!quiet) std::printf("%-7s  %-*s  %s\n", "result", static_cast<int>(width), "input", "output, or what is wrong");
    for (const Row& row : rows) {
        worst = std::max(worst, static_cast<int>(row.code));
        if (row.code == ExitCode::Ok) ++complete;
        // Comes after the counting, so a quiet run returns the same exit code as a full one.
        if (quiet) continue;
        // The order of the cases matters: an "exit" row shows its error message alone, and the
        // exact reason "missing" stands for the output itself. A missing cover has a longer reason
        // and takes the last form, after the output's path.
        const std::string text = row.code == ExitCode::Ok             ? row.output
                                 : row.result.rfind("exit", 0) == 0 ? row.why
                                 : row.why == "missing"             ? row.output + " is missing"
                                                                    : row.output + ": " + row.why;
        std::printf("%-7s  %-*s  %s\n", row.result.c_str(), static_cast<int>(width), row.input.c_str(), text.c_str());
    }
    if (!quiet)
        std::printf("%zu of %zu %s complete%s\n", complete, rows.size(), rows.size() == 1 ? "output" : "outputs",
                    complete == rows.size() ? "" : "; the others are listed above");
    return worst;
}

}  // namespace cli
