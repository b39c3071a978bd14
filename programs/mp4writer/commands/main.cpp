// mp4writer: the command-line program. Encodes media files into MP4/MOV/3GP/PSP
// files, cuts PSP cover pictures, and writes a demo, through the library's public
// calls only.
#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <optional>
#include <signal.h>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "commands/batch.h"
#include "commands/encode_file.h"
#include "commands/encode_options.h"
#include "commands/output_check.h"
#include "commands/progress.h"
#include "commands/settings.h"
#include "common/cli_error.h"
#include "common/interrupt.h"
#include "common/text.h"
#include "output/encode_job.h"
#include "output/output_files.h"
#include "output/output_guard.h"
#include "output/repair.h"
#include "source/file_source.h"
#include "source/test_pattern.h"

#ifndef MP4WRITER_VERSION
// Used only when the build passes no MP4WRITER_VERSION of its own; --version prints whichever text
// is defined.
#define MP4WRITER_VERSION "unknown"
#endif

namespace cli {

// Defined outside the unnamed namespace so that code in other files can link to it. It is atomic
// because the signal handler sets it while ordinary code, perhaps on another thread, reads it.
std::atomic<bool> interruptRequested{false};

namespace {

namespace fs = std::filesystem;

// First part of --help: run() joins it to the two option lists built from the option table and
// closes with kHelpEnd. The commands here are typed by hand, so a command added to run() needs its
// lines here as well. The blank line at the end separates it from the heading of the first list.
constexpr const char* kUsage = R"(Usage:
  mp4writer encode INPUT OUTPUT [options]
        encode any media file FFmpeg can read (INPUT '-': standard input,
        a pipe)
  mp4writer encode INPUT... --output-dir DIR [--jobs N] [options]
        several files at once into DIR, named like their inputs with the
        profile's extension
  mp4writer encode INPUT... --psp-stick DIR [--psp-layout mp_root|video]
        PSP files with their thumbnails straight onto a PSP's memory stick
        (DIR: its root)
  mp4writer check INPUT OUTPUT | INPUT... --output-dir DIR [options]
        whether each output is already the whole of its input with these
        options (read to its end); exit 3 when one is missing or damaged
  mp4writer cover [--exact] [--fit stretch] INPUT SECONDS OUTPUT.jpg
        160x120 JPEG cover: the first key picture at or before SECONDS,
        whole seconds (--exact: the picture shown at SECONDS, 2.5 too), in
        its shape between black bands (--fit stretch: filling the cover)
  mp4writer repair FILE [-o OUT]
        rebuild a recording whose writer died before closing it, from its
        recovery file FILE.recovery (-o: into OUT, leaving FILE as it is)
  mp4writer demo [DIR]
        write a PSP file, a 3GP file and a cover from a generated test pattern
        (default ./demo-output)
  mp4writer --help | --version

)";

// The codes listed here are a contract with scripts: main() returns the numeric value of the
// CliError's code as the exit status, so this text and the ExitCode enum have to change together.
constexpr const char* kHelpEnd = R"(
Names ending in .m4v get an MP4 file. An output is never one of the inputs;
an existing file is replaced only by a finished one. The progress bar appears
only when standard error is a terminal. A failed run removes the files it
created, and nothing else.

Exit codes:
  0    success (a batch: the worst of its files)
  1    bad command line: unknown command or option, value out of range, an
       output that is the input, exists, or cannot hold the streams asked for
  2    input missing, unreadable, without a video stream, or too small to
       encode
  3    output refused by the library or not finished (the library's own
       "Error!: ..." line is shown above the program's)
  130  interrupted (Ctrl-C, a closed terminal, SIGTERM)
)";

// Sets the flag and nothing more, because very little is allowed inside a signal handler. Stopping
// and cleaning up is left to the code that polls the flag.
void onSignal(int) { interruptRequested = true; }

// FFmpeg's own log lines only when asked for; the library sets no level.
void setLogLevel(bool verbose) { av_log_set_level(verbose ? AV_LOG_VERBOSE : AV_LOG_QUIET); }

// Gives a path in a form fit for comparing, so that two spellings of one file come out equal.
// weakly_canonical resolves links in the part that exists and tidies the rest, so an output that
// is not there yet works too. If the file system reports an error, only the text is normalised:
// "out/../a.mp4" becomes "a.mp4".
std::string sameName(const std::string& path) {
    std::error_code error;
    const fs::path normal = fs::weakly_canonical(path, error);
    return error ? fs::path(path).lexically_normal().string() : normal.string();
}

// "-" is standard input, and the messages say so.
std::unique_ptr<FileSource> openSource(const std::string& input) {
    // Any other name goes to FileSource unchanged, and its errors pass straight through to the
    // caller.
    if (input != "-") return std::make_unique<FileSource>(input);
    try {
        return std::make_unique<FileSource>("pipe:0");
    } catch (const CliError& error) {
        std::string text = error.what();
        // The 8 is the length of 'pipe:0' with its quotes. The replacement does not contain the
        // searched text, so the loop ends once the last occurrence is gone.
        for (size_t at; (at = text.find("'pipe:0'")) != std::string::npos;) text.replace(at, 8, "standard input");
        throw CliError(error.code(), text);
    }
}

// Encodes one file, or hands over to runBatch when an output folder or a PSP stick is given. The
// order matters: cheap checks of the names come first, then the input is opened and the settings
// checked against it, and only then is an existing output judged, so a bad input is reported
// before the user is asked about overwriting. Failures leave as CliError; 0 means written or
// already complete.
int runEncode(const std::vector<std::string>& words) {
    const EncodeOptions options = parseEncodeOptions(words);
    setLogLevel(options.verbose);
    if (options.outputDir || options.pspStick) return runBatch(options);

    const bool fromPipe = options.input == "-";
    if (fromPipe && isatty(STDIN_FILENO) == 1)
        throw CliError(ExitCode::Usage, "'-' reads the source from standard input, which is a terminal here: "
                                        "pipe a file in (... | mp4writer encode - OUTPUT)");
    // Passing Always keeps the matter of an existing file out of this call; the second checkOutput
    // below settles it with the user's own choice.
    checkOutput(options.output, {options.input}, Overwrite::Always);  // "-" and the input itself, first
    const std::unique_ptr<FileSource> opened = openSource(options.input);
    FileSource& source = *opened;

    const EncodeSettings settings = checkedSettings(options, source.info());

    // Read before encoding and kept, because the afterVideo callback needs to know how things
    // stood before the new file was written. Without an explicit overwrite the run stops here,
    // ahead of the skipExisting check, so an output awaiting repair is neither skipped nor asked
    // about.
    const bool awaitedRepair = needsRepair(options.output);
    if (awaitedRepair && options.overwrite != Overwrite::Always)
        throw CliError(ExitCode::Usage, "'" + options.output + "' still needs repair: its recovery file is there ("
                                        "mp4writer repair '" + options.output + "' rebuilds it; -y overwrites it)");
    // Three outcomes: a complete output ends the run with 0, a missing one is encoded without
    // remark, and anything else is reported with its reason, even under quiet, before going on to
    // the overwrite check below.
    if (options.skipExisting) {
        const WrittenState found = inspectWritten(options.output, settings, source.info(), options.coverSeconds || options.chosenCover);
        if (found.kind == Written::Complete) {
            if (!options.quiet) std::printf("skipped %s: already complete\n", options.output.c_str());
            return 0;
        }
        if (found.kind != Written::Missing)
            std::fprintf(stderr, "mp4writer: '%s' is there but not complete: %s\n", options.output.c_str(),
                         found.why.c_str());
    }
    checkOutput(options.output, {options.input}, options.overwrite);
    if (options.coverSeconds || options.chosenCover) {
        const std::string cover = coverPathFor(options.output);
        // The cover's path is derived from the output's, so an output already named like a picture
        // could yield itself. Both sides go through sameName, so a different spelling of the same
        // file is caught too.
        if (sameName(cover) == sameName(options.output))
            throw CliError(ExitCode::Usage, "--cover would write its picture over '" + options.output +
                                                "': name the output with a video extension");
        checkOutput(cover, {options.input}, options.overwrite);
    }

    Progress progress(!options.quiet);
    const double total = source.info().durationSeconds;
    EncodeSteps steps;
    // The callbacks capture locals by reference; that holds because encodeFile is called further
    // down in this same function, while progress, total, options and awaitedRepair are still
    // alive.
    steps.onProgress = [&](double seconds, int64_t pictures) { progress.showFile(total, seconds, pictures); };
    steps.afterVideo = [&](const WrittenVideo& written) {
        // The bar is ended before a warning is printed, since both use standard error.
        progress.finish();
        // The recording that needed repair is replaced: its index describes nothing now.
        if (awaitedRepair) removeStaleRecovery(options.output);
        if (!written.warning.empty()) std::fprintf(stderr, "mp4writer: warning: %s\n", written.warning.c_str());
    };
    const EncodedFile file = encodeFile(source, options, settings, steps);
    if (!options.quiet) {
        // An empty text means there is nothing to add, and the line ends after the seconds;
        // otherwise the text follows a comma inside the same brackets.
        const std::string bands = bandsText(settings);
        std::printf("wrote %s (%lld pictures in %.1f s%s)\n", file.video.line.c_str(),
                    static_cast<long long>(file.video.report.pictures), file.video.report.wallSeconds,
                    bands.empty() ? "" : (", " + bands).c_str());
        if (!file.coverLine.empty()) std::printf("wrote %s\n", file.coverLine.c_str());
    }
    return 0;
}

// The options every command that writes takes: -y, -n, --verbose; "--" ends them.
struct WriteOptions {
    // parseWriteOptions replaces this and verbose with what its EncodeOptions holds, so the
    // defaults that take effect for these two are those of EncodeOptions.
    Overwrite overwrite = Overwrite::Ask;
    bool verbose = false;
    bool exact = false;  // cover only
    Fit fit = Fit::Pad;  // cover only
    std::vector<std::string> positional;
};

// Sorts the words of cover, repair and demo into options and positional names. Shared options are
// applied through the option table to a scratch EncodeOptions, from which only overwrite and
// verbose are copied back: a new option of the Writing group that sets another field has no effect
// here until that field is copied too. The number of names is checked by the caller.
WriteOptions parseWriteOptions(const std::string& command, const std::vector<std::string>& words,
                               bool takesExact) {
    WriteOptions options;
    EncodeOptions given;  // what the options of every command that writes set
    bool ended = false;
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        const Option* option = findOption(word);
        // Tested first so that everything after "--" is a name, including "-y" or a second "--". A
        // lone "-" and an empty word count as names as well, and the command decides what to make
        // of them.
        if (ended || word == "-" || word.empty() || word[0] != '-') {
            options.positional.push_back(word);
        } else if (word == "--") {
            // The marker itself is not kept among the names.
            ended = true;
        } else if (option != nullptr && option->group == OptionGroup::Writing && option->value.empty() &&
                   option->apply != nullptr) {
            // Only table entries that take no value get this far, hence the empty value; one with
            // a value would be refused below as unknown.
            option->apply(given, word, "");
        } else if (takesExact && word == "--exact") {
            options.exact = true;
        } else if (takesExact && word == "--fit") {
            // Consumes the following word as the value, in any letter case. When --fit is the last
            // word the value stays empty and is refused like any other wrong one.
            const std::string value = i + 1 < words.size() ? lowerCase(words[++i]) : "";
            if (value != "pad" && value != "stretch")
                throw CliError(ExitCode::Usage, command + ": --fit takes pad (black bands, the default) or stretch");
            options.fit = value == "pad" ? Fit::Pad : Fit::Stretch;
        } else {
            throw CliError(ExitCode::Usage, command + ": unknown option " + word + " (see mp4writer --help)");
        }
    }
    options.overwrite = given.overwrite;
    options.verbose = given.verbose;
    return options;
}

// Writes one cover picture in one of two ways: with --exact or an output that may exist, the input
// is checked first and the cover made afterwards; with no output there, both run at once. Either
// way an error of the input is reported ahead of one from making the cover.
int runCover(const std::vector<std::string>& words) {
    const WriteOptions options = parseWriteOptions("cover", words, true);
    setLogLevel(options.verbose);
    const std::vector<std::string>& args = options.positional;
    if (args.size() != 3) throw CliError(ExitCode::Usage, "cover needs INPUT SECONDS OUTPUT.jpg");
    const std::string& input = args[0];
    const std::string& output = args[2];
    // The library takes whole seconds; the exact picture is decoded here, at any time.
    const std::optional<double> seconds = parseSeconds(args[1]);
    if (!seconds)
        throw CliError(ExitCode::Usage, "cover: SECONDS must be a number from 0 to 86400 ('" + args[1] + "')");
    // Without --exact, 2.5 differs from its floor 2 and is refused, while 2.0 equals it and
    // passes.
    if (!options.exact && *seconds != std::floor(*seconds))
        throw CliError(ExitCode::Usage, "cover: " + args[1] + ": the key picture is found from whole seconds; "
                                        "--exact takes the picture shown at " + args[1] + " s");
    if (input == "-")
        throw CliError(ExitCode::Usage, "cover: the input must be a file ('-', standard input, cannot be searched)");
    checkOutput(output, {input}, Overwrite::Always);
    // The input's own errors, before the library's are reported; one decoder thread,
    // since nothing is decoded here.
    // Past the end both modes give the last (key) picture, as the library's cover does.
    auto probe = [input] { FileSource probe(input, 1); };
    struct stat there {};
    std::string line;
    // lstat does not follow links, so a dangling link counts as an output that is there. Only a
    // plain "no such file" allows the parallel way; any other failure of lstat takes the careful
    // one. errno is read only after lstat has failed, when it is meaningful.
    if (options.exact || lstat(output.c_str(), &there) == 0 || errno != ENOENT) {
        // An output that is there may need asking about, which comes after the input's checks.
        probe();
        checkOutput(output, {input}, options.overwrite);
        line = writeCover(input, *seconds, output, options.exact, ExitCode::Input, {}, options.fit);
    } else {
        // Nothing there yet: the input is checked beside the library's cover, and what the
        // check finds still wins over the cover's result; a picture it refuses is removed.
        std::future<void> probed = std::async(std::launch::async, probe);
        std::exception_ptr failed;
        try {
            // get() waits for the check and rethrows its error inside writeCover. It also empties
            // the future, which may be done only once.
            line = writeCover(input, *seconds, output, false, ExitCode::Input, [&] { probed.get(); }, options.fit);
        } catch (...) {
            failed = std::current_exception();
        }
        // Still valid means writeCover ended before calling the function it was given. The check
        // is then awaited here, and its error, if there is one, replaces the one held in failed.
        if (probed.valid()) probed.get();
        if (failed) std::rethrow_exception(failed);
    }
    std::printf("wrote %s\n", line.c_str());
    return 0;
}

// Reads the words in two passes: this loop takes out -o with its value, which parseWriteOptions
// does not know, and the remaining words go there. Without -o, output stays unset and
// repairRecording is told so.
int runRepair(const std::vector<std::string>& words) {
    std::vector<std::string> rest;
    std::optional<std::string> output;
    for (size_t i = 0; i < words.size(); ++i) {
        if (words[i] == "--") {
            // The "--" is passed on together with what follows, or the second pass would read
            // those names as options. For example "-o out.mp4 -- -x.mp4" leaves "-- -x.mp4", whose
            // single name is "-x.mp4".
            rest.insert(rest.end(), words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
            break;
        }
        if (words[i] == "-o" || words[i] == "--output") {
            if (i + 1 >= words.size()) throw CliError(ExitCode::Usage, "repair: " + words[i] + " needs a file name");
            // The next word is taken whatever it looks like, even with a leading dash; if -o is
            // repeated, the last one counts.
            output = words[++i];
        } else {
            rest.push_back(words[i]);
        }
    }
    const WriteOptions options = parseWriteOptions("repair", rest, false);
    setLogLevel(options.verbose);
    if (options.positional.size() != 1) throw CliError(ExitCode::Usage, "repair needs FILE (and -o OUT to write elsewhere)");
    std::printf("%s\n", repairRecording(options.positional[0], output, options.overwrite).c_str());
    return 0;
}

// Writes two videos from a generated pattern and a cover cut from the first of them. Since the
// pattern replaces any input file, the output checks get an empty list of inputs.
int runDemo(const std::vector<std::string>& words) {
    const WriteOptions options = parseWriteOptions("demo", words, false);
    setLogLevel(options.verbose);
    if (options.positional.size() > 1) throw CliError(ExitCode::Usage, "demo takes at most one folder");
    const fs::path dir = options.positional.empty() ? fs::path("demo-output") : fs::path(options.positional[0]);
    std::error_code error;
    // A folder that already exists is not an error here.
    fs::create_directories(dir, error);
    if (error) throw CliError(ExitCode::Output, "cannot create '" + dir.string() + "': " + error.message());

    constexpr int kSeconds = 10;
    struct DemoFile {
        const char* name;
        const char* profile;
    };
    const DemoFile files[] = {{"psp.mp4", "psp"}, {"narrowband.3gp", "narrowband"}};
    const std::string cover = (dir / "cover.jpg").string();
    // All three outputs are checked before the first is written, so a refusal does not leave half
    // a demo behind.
    for (const DemoFile& file : files) checkOutput((dir / file.name).string(), {}, options.overwrite);
    checkOutput(cover, {}, options.overwrite);

    // Collected and printed at the end: if a later step throws, no "wrote" line appears at all.
    std::vector<std::string> lines;
    for (const DemoFile& file : files) {
        // Each file gets a fresh pattern, so the second does not start from one already read to
        // its end.
        TestPattern pattern(640, 480, 30, 44100, kSeconds);
        EncodeOptions encode;
        encode.profile = findProfile(file.profile);
        encode.title = "mp4writer demo";
        const std::string path = (dir / file.name).string();
        lines.push_back(writeVideo(pattern, resolveSettings(encode, pattern.info()), path).line);
    }
    // Must follow the loop, as it reads the finished psp.mp4. The integer division gives 5, a
    // whole second, as a cover that is not exact requires.
    lines.push_back(writeCover((dir / files[0].name).string(), kSeconds / 2, cover, false, ExitCode::Output));
    for (const std::string& line : lines) std::printf("wrote %s\n", line.c_str());
    return 0;
}

// Picks the command by the first word and returns its exit status; wrong usage leaves as CliError
// for main() to report.
int run(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) throw CliError(ExitCode::Usage, "no command given (see mp4writer --help)");
    const std::string& command = args[0];
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    // Help is looked for in every word before the command is examined, so "encode a.mkv -h" prints
    // help and returns 0, even with an unknown command. After "--" the same "-h" is a file name.
    for (const std::string& word : args) {
        if (word == "--") break;  // what follows are names
        if (word == "--help" || word == "-h") {
            const std::string help = std::string(kUsage) + "Options of encode (defaults come from the profile):\n" +
                                     optionsHelp(OptionGroup::Encode) +
                                     "\nOptions of every command that writes (encode, cover, repair, demo):\n" +
                                     optionsHelp(OptionGroup::Writing) + kHelpEnd;
            std::fputs(help.c_str(), stdout);
            return 0;
        }
    }
    // Recognised only as the first word; any words after it are ignored.
    if (command == "--version") {
        std::printf("mp4writer %s\n", MP4WRITER_VERSION);
        return 0;
    }
    if (command == "encode") return runEncode(rest);
    if (command == "check") return runCheck(rest);
    if (command == "cover") return runCover(rest);
    if (command == "demo") return runDemo(rest);
    if (command == "repair") return runRepair(rest);
    throw CliError(ExitCode::Usage, "unknown command '" + command + "' (see mp4writer --help)");
}

}  // namespace
}  // namespace cli

int main(int argc, char** argv) {
    // Only real problems of the input reach the terminal; the library sets no level.
    cli::setLogLevel(false);
    // No SA_RESTART: a question waiting for an answer ends at Ctrl-C too. A closed
    // terminal (SIGHUP) stops the run like Ctrl-C, so no broken file is left.
    struct sigaction action {};
    action.sa_handler = cli::onSignal;
    // No further signals are held back while the handler runs. The flags stay zero from the braces
    // above, which is what leaves SA_RESTART off.
    sigemptyset(&action.sa_mask);
    // Installed before run() so that the handler is in place for the whole of a command's work.
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
    try {
        return cli::run(argc, argv);
    } catch (const cli::CliError& error) {
        // Standard output may be buffered; flushing it first keeps earlier lines ahead of the
        // error when both streams go to the same place.
        std::fflush(stdout);
        std::fprintf(stderr, "mp4writer: %s\n", error.what());
        return static_cast<int>(error.code());
    } catch (const std::bad_alloc&) {
        std::fflush(stdout);
        std::fprintf(stderr, "mp4writer: out of memory\n");
        // Running out of memory shares exit code 3 with outputs that could not be finished.
        return static_cast<int>(cli::ExitCode::Output);
    }
}
