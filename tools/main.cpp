// mp4writer: the command-line program. Encodes media files into MP4/MOV/3GP/PSP
// files, cuts PSP cover pictures, and writes a demo, through the library's public
// calls only.
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "cli_error.h"
#include "encode_job.h"
#include "file_source.h"
#include "media_summary.h"
#include "mp4writer.h"
#include "settings.h"
#include "test_pattern.h"

#ifndef MP4WRITER_VERSION
// Fallback for builds that do not define the macro themselves; --version then prints "mp4writer
// unknown".
#define MP4WRITER_VERSION "unknown"
#endif

namespace cli {
namespace {

namespace fs = std::filesystem;

// Printed as it stands with fputs, so a percent sign in it needs no escaping. The exit codes
// listed here must match the values of ExitCode, because main returns those values as the process
// status.
constexpr const char* kHelp = R"(Usage:
  mp4writer encode INPUT OUTPUT [options]   encode any media file FFmpeg can read
  mp4writer cover INPUT SECONDS OUTPUT.jpg  160x120 JPEG cover from the picture at SECONDS
  mp4writer demo [DIR]                      write a PSP file, a 3GP file and a cover
                                            from a generated test pattern (default ./demo-output)
  mp4writer --help | --version

Options of encode (defaults come from the profile):
  --profile psp|narrowband|generic
        psp         PSP file: 320x240, 30000/1001 fps, mpeg4 768k, aac 24000 Hz stereo 96k (default)
        narrowband  176x144, 15 fps, h263 128k, amrnb 8000 Hz mono 12.2k; container from the name
        generic     the source's size (its shown shape in square pixels) and rate, mpeg4
                    (about 0.15 bit per pixel), aac 128k at the source's sample rate (or
                    the nearest one aac takes); container from the name
  --size WxH              output size, even numbers from 16 to 4096
  --fps N[/D]             output frame rate, 1 to 120 (e.g. 25, 30000/1001)
  --video mpeg4|h263      h263 takes 128x96, 176x144, 352x288, 704x576 or 1408x1152 only
  --audio aac|amrnb|none  amrnb needs the narrowband profile; psp needs a sound track
  --video-bitrate RATE    16k to 50M bit/s (768000, 768k, 1.5M)
  --audio-bitrate RATE    aac 16k to 320k, amrnb 4750 to 12200 (nearest mode)
  --crop T,B,L,R          cut pixels off the top, bottom, left and right of the source
  --fit pad|crop|stretch  how the picture meets the output's shape: pad adds black bands
                          (default), crop cuts the picture, stretch fills the output
  --deinterlace auto|on|off  auto: when the source says it is interlaced (default)
  --audio-rate HZ         generic files' sound rate, one AAC takes (7350 to 96000);
                          default: the source's, or the nearest rate AAC takes
  --title TEXT            the file's title
  --cover SECONDS         also write the 160x120 cover from SECONDS next to OUTPUT (NAME.jpg)
  --quiet                 no progress bar and no summary

The progress bar appears only when standard error is a terminal. A failed run
removes what it started writing.

Exit codes:
  0    success
  1    bad command line: unknown command or option, value out of range
  2    input missing, unreadable or without a video stream
  3    output refused by the library or not finished (the library's own
       "Error!: ..." line is shown above the program's)
  130  interrupted (Ctrl-C)
)";

// Rounds to one decimal for messages, so 12.34 gives "12.3" and 9.96 gives "10.0". snprintf cuts
// off whatever does not fit the buffer.
std::string secondsText(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", seconds);
    return text;
}

// Does nothing but set a flag, since little else may be done inside a signal handler. Installing
// it replaces the default action, so a signal no longer ends the process by itself; running work
// has to look at the flag.
void onInterrupt(int) { interruptRequested = true; }

// Swaps only the last extension and keeps the folder: "out/my.clip.mp4" gives "out/my.clip.jpg",
// and a name without an extension gets ".jpg" added.
std::string coverPathFor(const std::string& output) {
    return fs::path(output).replace_extension(".jpg").string();
}

// Reads back what was written; a file that does not read back is not kept.
std::string summarize(const std::string& path, const char* container) {
    const auto text = describeFile(path);
    if (!text) {
        // The error_code overload keeps a failed removal from throwing, so the user still gets the
        // CliError below.
        std::error_code error;
        fs::remove(path, error);
        throw CliError(ExitCode::Output, "'" + path + "' was written but does not read back");
    }
    // A null container leaves out the prefix; covers are summarized that way.
    return path + ": " + (container != nullptr ? std::string(container) + ", " : "") + *text;
}

// Throws unless a cover with some content was written. The guard is told to keep the file only
// after every check has passed, so each earlier exit leaves with the guard still armed.
void writeCover(const std::string& video, int seconds, const std::string& cover) {
    OutputGuard guard(cover);
    // The library also succeeds with an empty file when it found no picture there.
    std::error_code error;
    // The order matters: file_size runs only after the call succeeded, and error is read after
    // file_size has set it. A failed file_size returns the largest value, not 0, so the size test
    // alone would miss a missing file.
    if (MP4GenPSPCoverPicture(video.c_str(), seconds, cover.c_str()) != 0 ||
        fs::file_size(cover, error) == 0 || error)
        throw CliError(ExitCode::Output, "cannot make a cover of '" + video + "' at " +
                                             std::to_string(seconds) + " s");
    guard.keep();
}

// The options are parsed before the input is opened, so a bad command line fails first. The
// settings then need the opened source's info.
int runEncode(const std::vector<std::string>& words) {
    const EncodeOptions options = parseEncodeOptions(words);
    FileSource source(options.input);
    const EncodeSettings settings = resolveSettings(options, source.info());
    const EncodeReport report = encodeToFile(source, settings, options.output, !options.quiet);

    std::string coverLine;
    if (options.coverSeconds) {
        const std::string cover = coverPathFor(options.output);
        // Cut from the finished output, not the input, so the encode must be complete and the
        // second counts on the output's own time line.
        writeCover(options.output, *options.coverSeconds, cover);
        coverLine = summarize(cover, nullptr);
    }
    // Runs under --quiet too, because it is also the check that the file reads back. Nothing is
    // printed until both files have passed it.
    const std::string line = summarize(options.output, containerFor(options.output, *settings.profile));
    if (!options.quiet) {
        std::printf("wrote %s (%lld pictures in %.1f s, %s)\n", line.c_str(),
                    static_cast<long long>(report.pictures), report.wallSeconds,
                    bandsText(settings).c_str());
        if (!coverLine.empty()) std::printf("wrote %s\n", coverLine.c_str());
    }
    return 0;
}

int runCover(const std::vector<std::string>& words) {
    if (words.size() != 3) throw CliError(ExitCode::Usage, "cover needs INPUT SECONDS OUTPUT.jpg");
    const std::string& input = words[0];
    const std::string& output = words[2];
    // Stands for "not a usable number": a word that stoll rejects or finds too large leaves it
    // unchanged, and the range check below reports all such cases alike.
    int64_t seconds = -1;
    try {
        size_t used = 0;
        seconds = std::stoll(words[1], &used);
        // stoll stops at the first character it cannot use. For "12.5" it returns 12 with used at
        // 2 of 4 characters, so the word is refused instead of being cut to 12.
        if (used != words[1].size()) seconds = -1;
    } catch (const std::exception&) {
    }
    // The upper limit of 86400 also makes the later cast to int lossless.
    if (seconds < 0 || seconds > 24 * 3600)
        throw CliError(ExitCode::Usage, "cover: SECONDS must be a whole number from 0 to 86400");
    FileSource probe(input);  // the input's own errors, before the library is asked
    // A duration of 0 or less skips this check. Otherwise the end itself is outside: a 10 s input
    // takes 9 but refuses 10.
    if (probe.info().durationSeconds > 0 && seconds >= probe.info().durationSeconds)
        throw CliError(ExitCode::Usage, "cover: '" + input + "' lasts only " +
                                            secondsText(probe.info().durationSeconds) + " s");
    writeCover(input, static_cast<int>(seconds), output);
    std::printf("wrote %s\n", summarize(output, nullptr).c_str());
    return 0;
}

// Encodes the same generated pattern once per profile, then cuts the cover from the first file.
// The summary lines are collected and printed last, so a demo that fails midway announces no file.
int runDemo(const std::vector<std::string>& words) {
    if (words.size() > 1) throw CliError(ExitCode::Usage, "demo takes at most one folder");
    const fs::path dir = words.empty() ? fs::path("demo-output") : fs::path(words[0]);
    std::error_code error;
    fs::create_directories(dir, error);
    // The error is tested rather than the return value, which is also false when the folder
    // already exists.
    if (error) throw CliError(ExitCode::Output, "cannot create '" + dir.string() + "': " + error.message());

    constexpr int kSeconds = 10;
    struct DemoFile {
        const char* name;
        const char* profile;
    };
    // The cover below is cut from files[0], so the PSP entry has to stay first.
    const DemoFile files[] = {{"psp.mp4", "psp"}, {"narrowband.3gp", "narrowband"}};
    std::vector<std::string> lines;
    for (const DemoFile& file : files) {
        // Made anew for each file, so that the second encode does not start from a source the
        // first has already read.
        TestPattern pattern(640, 480, 30, 44100, kSeconds);
        EncodeOptions options;
        options.profile = findProfile(file.profile);
        options.title = "mp4writer demo";
        const std::string path = (dir / file.name).string();
        encodeToFile(pattern, resolveSettings(options, pattern.info()), path, false);
        lines.push_back(summarize(path, containerFor(path, *options.profile)));
    }
    const std::string cover = (dir / "cover.jpg").string();
    // Half of the 10 s pattern gives second 5, well inside the file.
    writeCover((dir / files[0].name).string(), kSeconds / 2, cover);
    lines.push_back(summarize(cover, nullptr));
    for (const std::string& line : lines) std::printf("wrote %s\n", line.c_str());
    return 0;
}

int run(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) throw CliError(ExitCode::Usage, "no command given (see mp4writer --help)");
    const std::string& command = args[0];
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    // Looks at every word before any command runs, so "encode a.avi b.mp4 --help" prints the help
    // and writes nothing. --version, in contrast, counts only as the first word.
    for (const std::string& word : args) {
        if (word == "--help" || word == "-h") {
            std::fputs(kHelp, stdout);
            return 0;
        }
    }
    if (command == "--version") {
        std::printf("mp4writer %s\n", MP4WRITER_VERSION);
        return 0;
    }
    if (command == "encode") return runEncode(rest);
    if (command == "cover") return runCover(rest);
    if (command == "demo") return runDemo(rest);
    throw CliError(ExitCode::Usage, "unknown command '" + command + "' (see mp4writer --help)");
}

}  // namespace
}  // namespace cli

int main(int argc, char** argv) {
    // Only real problems of the input reach the terminal; the library sets no level.
    av_log_set_level(AV_LOG_ERROR);
    // Both handlers are in place before any command starts writing.
    std::signal(SIGINT, cli::onInterrupt);
    std::signal(SIGTERM, cli::onInterrupt);
    try {
        return cli::run(argc, argv);
    } catch (const cli::CliError& error) {
        // Pushes out buffered standard output first, so that lines already printed come before the
        // error when both streams go to one place.
        std::fflush(stdout);
        std::fprintf(stderr, "mp4writer: %s\n", error.what());
        return static_cast<int>(error.code());
    } catch (const std::bad_alloc&) {
        // Uses a fixed text, so reporting the failure builds no string of its own. The status is
        // 3, the same as for an output that was not finished.
        std::fprintf(stderr, "mp4writer: out of memory\n");
        return static_cast<int>(cli::ExitCode::Output);
    }
}
