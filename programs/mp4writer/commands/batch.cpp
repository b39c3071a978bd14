#include "commands/batch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
#include <unistd.h>
#include <vector>

#include "commands/encode_file.h"
#include "commands/output_check.h"
#include "commands/progress.h"
#include "common/cli_error.h"
#include "common/cpus.h"
#include "common/interrupt.h"
#include "common/text.h"
#include "output/encode_job.h"
#include "output/output_files.h"
#include "output/output_guard.h"
#include "output/psp_stick.h"
#include "source/file_source.h"

namespace cli {
namespace {

namespace fs = std::filesystem;

enum class State { Waiting, Running, Done };

struct PendingPair;  // --psp-stick: a written pair waiting for its number

struct Job {
    std::string input;
    std::string output;
    State state = State::Waiting;
    double fraction = 0;  // of this file, while it runs
    ExitCode code = ExitCode::Ok;
    std::string text;     // the summary, or why it failed
    std::string cover;    // the cover's summary, when one was asked for
    std::string warning;  // what may be missing from a written file
    StickPlace place;     // --psp-stick: where the pair is meant to go
    bool converted = false;                // --psp-stick: written or failed, not yet placed
    std::unique_ptr<PendingPair> pending;  // --psp-stick: the written pair, until it is placed
    bool skipped = false; // --skip-existing: the output was whole already
};

// Runs step, which gives the file's summary; a failure gives its exit code and message
// instead.
template <class Step>
std::pair<ExitCode, std::string> attempt(Step step) {
    try {
        return {ExitCode::Ok, step()};
    } catch (const CliError& error) {
        return {error.code(), error.what()};
    } catch (const std::bad_alloc&) {
        return {ExitCode::Output, "out of memory"};
    }
}

// Removes a temporary file unless it was moved into place.
class TemporaryFile {
public:
    explicit TemporaryFile(std::string path) : path_(std::move(path)) {}
    ~TemporaryFile() {
        if (!path_.empty()) unlink(path_.c_str());
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    const std::string& path() const { return path_; }
    void release() { path_.clear(); }

private:
    std::string path_;
};

struct PendingPair {
    explicit PendingPair(const std::string& hidden) : video(hidden + ".MP4"), thumbnail(hidden + ".THM") {}
    TemporaryFile video;
    TemporaryFile thumbnail;
    std::string details;  // the summary, after the file's name
    double seconds = 0;   // where the thumbnail was cut
};

// "N file(s)".
std::string filesText(size_t count) { return std::to_string(count) + (count == 1 ? " file" : " files"); }

// The message as a line of its own: the input's name once, in front unless the message gives it.
std::string namedMessage(const std::string& input, const std::string& text) {
    return text.find("'" + input + "'") != std::string::npos ? text : input + ": " + text;
}

// The message in the input's row, which names the input already.
std::string rowMessage(const std::string& input, std::string text) {
    const std::string quoted = "'" + input + "'";
    if (text.rfind(quoted + " ", 0) == 0) return text.substr(quoted.size() + 1);
    for (size_t at; (at = text.find(quoted)) != std::string::npos;) text.replace(at, quoted.size(), "it");
    return text;
}

class Batch {
public:
    Batch(const EncodeOptions& options, std::vector<Job> jobs, int decoderThreads)
        : options_(options), jobs_(std::move(jobs)), decoderThreads_(decoderThreads) {}

    void run(int workers) {
        Progress progress(!options_.quiet);
        std::vector<std::thread> threads;
        for (int i = 0; i < workers; ++i) threads.emplace_back([this] { work(); });
        while (finished_ < jobs_.size()) {
            {
                const std::lock_guard quiet(standardErrorLock());
                std::lock_guard lock(mutex_);
                progress.showBatch(overallFraction(), counts());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        for (std::thread& thread : threads) thread.join();
        progress.finish();
    }

    const std::vector<Job>& jobs() const { return jobs_; }

private:
    void work() {
        for (;;) {
            const size_t index = next_++;
            if (index >= jobs_.size()) return;
            Job& job = jobs_[index];
            {
                std::unique_lock lock(mutex_);
                if (job.state == State::Done) {  // refused before the start
                    if (!options_.pspStick) {
                        ++finished_;
                        continue;
                    }
                    job.converted = true;
                    lock.unlock();
                    placeInOrder();
                    continue;
                }
                job.state = State::Running;
            }
            std::string cover, warning;
            const auto [code, text] = attempt([&] {
                if (interruptRequested) throw CliError(ExitCode::Interrupted, "interrupted before it started");
                std::string summary;
                std::tie(summary, cover, warning) = convert(job);
                return summary;
            });
            std::unique_lock lock(mutex_);
            job.code = code;
            job.text = text;
            job.cover = cover;
            job.warning = warning;
            if (!options_.pspStick) {
                job.state = State::Done;
                ++finished_;
                continue;
            }
            job.converted = true;
            lock.unlock();
            placeInOrder();
        }
    }

    // The stick's pairs take their numbers in the inputs' order, each once every file
    // before it is placed or has failed: the lowest free number then, so a failed
    // file leaves no gap. Whichever worker finishes the file next in line places it
    // and those after it that are waiting.
    void placeInOrder() {
        std::lock_guard placing(placeMutex_);
        for (;;) {
            Job* job = nullptr;
            {
                std::lock_guard lock(mutex_);
                if (nextToPlace_ >= jobs_.size() || !jobs_[nextToPlace_].converted) return;
                job = &jobs_[nextToPlace_];
            }
            ExitCode code = job->code;
            std::string text = job->text;
            if (code == ExitCode::Ok && job->pending) {
                std::tie(code, text) = attempt([&] { return placeOnStick(*job); });
                job->pending.reset();
            }
            std::lock_guard lock(mutex_);
            job->code = code;
            job->text = text;
            if (code != ExitCode::Ok) job->warning.clear();
            job->state = State::Done;
            ++nextToPlace_;
            ++finished_;
        }
    }

    std::string placeOnStick(Job& job) {
        PendingPair& pair = *job.pending;
        if (interruptRequested) throw CliError(ExitCode::Interrupted, "interrupted");
        const StickPlace place = placePair(pair.video.path(), pair.thumbnail.path(), job.place, options_.pspLayout);
        pair.video.release();
        pair.thumbnail.release();
        const fs::path root(*options_.pspStick);
        const std::string shown = fs::path(place.video()).lexically_relative(root).string();
        job.output = place.video();
        return shown + " + " + place.stem + ".THM (" + secondsWritten(pair.seconds) + " s): " + pair.details;
    }

    std::tuple<std::string, std::string, std::string> convert(Job& job) {
        EncodeOptions options = options_;
        options.input = job.input;
        options.output = job.output;
        // A stick's file gets its name once it is placed.
        const NamedLibraryLines named("'" + job.input + "'" + (options_.pspStick ? "" : " to '" + job.output + "'"));
        FileSource source(job.input, decoderThreads_);
        if (options_.pspStick) options.title = stickTitle(options_, source.info(), job.input);
        const EncodeSettings settings = checkedSettings(options, source.info());
        if (options_.pspStick) return convertToStick(job, options, source, settings);
        EncodeSteps steps;
        steps.onProgress = progressOf(job, source);
        const EncodedFile file = encodeFile(source, options, settings, steps);
        return {file.video.line, file.coverLine, file.video.warning};
    }

    // Moves the job's share of the progress line as its source is read.
    ProgressCallback progressOf(Job& job, const FileSource& source) {
        const double total = source.info().durationSeconds;
        return [this, &job, total](double seconds, int64_t) {
            if (total <= 0) return;
            std::lock_guard lock(mutex_);
            job.fraction = std::clamp(seconds / total, 0.0, 1.0);
        };
    }

    // The file and its thumbnail are made under hidden names in the stick's folder and
    // moved into place together once both are whole: a full stick leaves neither.
    std::tuple<std::string, std::string, std::string> convertToStick(Job& job, const EncodeOptions& options,
                                                                     FileSource& source,
                                                                     const EncodeSettings& settings) {
        const std::string hidden = (fs::path(job.place.folder) / (".mp4writer-" + std::to_string(getpid()) + "-" +
                                                                 std::to_string(&job - jobs_.data())))
                                       .string();
        auto pair = std::make_unique<PendingPair>(hidden);
        const TemporaryFile& video = pair->video;
        const TemporaryFile& thumbnail = pair->thumbnail;
        double seconds =
            options.coverSeconds.value_or(thumbnailSeconds(std::max(source.info().durationSeconds, 0.0)));
        WrittenVideo written;
        try {
            written = writeVideo(source, settings, video.path(), progressOf(job, source));
            bool exact = false;
            if (!options.coverSeconds) {
                // Past black, a fade or a logo at the usual time, up to half the clip.
                const CoverTime time = chosenCoverTime(video.path(), std::max(source.info().durationSeconds, 0.0));
                seconds = time.seconds;
                exact = time.exact;
            }
            writeCover(video.path(), seconds, thumbnail.path(), exact, ExitCode::Output);
        } catch (const CliError& error) {
            // Messages name the file the user will look for, not the hidden one.
            std::string text = error.what();
            for (const auto& [from, to] : {std::pair{video.path(), job.place.video()},
                                           std::pair{thumbnail.path(), job.place.thumbnail()}})
                for (size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
            throw CliError(error.code(), text);
        }
        // The summary names the file where it is placed, not the hidden name it was written under.
        pair->details = written.line.substr(written.line.find(": ") + 2);
        pair->seconds = seconds;
        job.pending = std::move(pair);
        return {"", "", written.warning};
    }

    double overallFraction() const {
        double done = 0;
        for (const Job& job : jobs_) done += job.state == State::Done ? 1 : job.state == State::Running ? job.fraction : 0;
        return done / static_cast<double>(jobs_.size());
    }

    std::string counts() const {
        size_t done = 0, failed = 0, running = 0;
        for (const Job& job : jobs_) {
            if (job.state == State::Running) ++running;
            if (job.state == State::Done) (job.code == ExitCode::Ok ? done : failed) += 1;
        }
        std::string text = std::to_string(done) + " of " + filesText(jobs_.size()) + " written";
        if (failed > 0) text += ", " + std::to_string(failed) + " failed";
        return text + ", " + std::to_string(running) + " at work";
    }

    const EncodeOptions& options_;
    std::vector<Job> jobs_;
    const int decoderThreads_;
    std::mutex mutex_;
    std::mutex placeMutex_;     // one placement at a time, in order
    size_t nextToPlace_ = 0;    // under mutex_
    std::atomic<size_t> next_{0};
    std::atomic<size_t> finished_{0};
};

void printTable(const std::vector<Job>& jobs) {
    size_t width = 5;
    for (const Job& job : jobs) width = std::max(width, job.input.size());
    const int column = static_cast<int>(width);
    std::printf("%-7s  %-*s  %s\n", "result", column, "input", "output, or why it failed");
    size_t failed = 0, warned = 0;
    for (const Job& job : jobs) {
        const bool ok = job.code == ExitCode::Ok;
        const std::string result = !ok ? "exit " + std::to_string(static_cast<int>(job.code))
                                   : job.skipped ? "skipped"
                                   : job.warning.empty() ? "ok" : "warning";
        const std::string text = ok ? job.text : rowMessage(job.input, job.text);
        std::printf("%-7s  %-*s  %s\n", result.c_str(), column, job.input.c_str(), text.c_str());
        if (ok && !job.warning.empty()) std::printf("%-7s  %-*s  %s\n", "", column, "", job.warning.c_str());
        if (!job.cover.empty()) std::printf("%-7s  %-*s  %s\n", "", column, "", job.cover.c_str());
        if (!ok) ++failed;
        if (ok && !job.warning.empty()) ++warned;
    }
    std::printf("%s: %zu written%s, %zu failed\n", filesText(jobs.size()).c_str(), jobs.size() - failed,
                warned > 0 ? (" (" + std::to_string(warned) + " with a warning)").c_str() : "", failed);
}

// --skip-existing: marks the job done when its output is already whole. A source that
// cannot be read is left to the job, which reports it.
bool skipWhole(Job& job, const EncodeOptions& options) {
    std::optional<FileSource> source;
    try {
        source.emplace(job.input, 1);
    } catch (const CliError&) {
        return false;
    }
    EncodeOptions one = options;
    one.input = job.input;
    one.output = job.output;
    const WrittenState found = inspectWritten(job.output, resolveSettings(one, source->info()), source->info(),
                                              options.coverSeconds || options.chosenCover);
    if (found.kind == Written::Complete) {
        job.state = State::Done;
        job.skipped = true;
        job.text = job.output + ": already complete";
        return true;
    }
    if (found.kind != Written::Missing)
        std::fprintf(stderr, "mp4writer: '%s' is there but not complete: %s\n", job.output.c_str(), found.why.c_str());
    return false;
}

// One job for each input, each with its output (and its place on the stick); a usage
// error when two inputs would be written to one file.
std::vector<Job> planJobs(const EncodeOptions& options, const std::string& dir);

// Makes the output folder when it is missing; true when this run made it.
bool createdFolder(const std::string& dir);

// Whether each job may write its files, asking where the policy says to; a job that
// may not, or whose output is whole already, is done before anything starts.
void askFirst(std::vector<Job>& jobs, const EncodeOptions& options);

// Each failure's message and each warning, then the table unless quiet; answers the
// worst exit code of the jobs.
int reportJobs(const std::vector<Job>& jobs, bool quiet);

}  // namespace

int runBatch(const EncodeOptions& options) {
    const bool stick = options.pspStick.has_value();
    const std::string& dir = stick ? *options.pspStick : *options.outputDir;
    std::vector<Job> jobs = planJobs(options, dir);
    const bool folderIsNew = !stick && createdFolder(dir);
    // Every question is asked before the first file starts.
    askFirst(jobs, options);

    // The jobs share the CPUs the process may run on; each decoder gets its part of them.
    const int cpus = usableCpus();
    const int workers = std::min<int>(options.jobs.value_or(cpus), static_cast<int>(jobs.size()));
    const int decoderThreads = std::max(1, cpus / std::max(1, workers));
    if (options.verbose)
        std::fprintf(stderr, "mp4writer: %d at a time on %d CPU%s, %d decoder thread%s each\n", workers, cpus,
                     cpus == 1 ? "" : "s", decoderThreads, decoderThreads == 1 ? "" : "s");
    Batch batch(options, std::move(jobs), decoderThreads);
    batch.run(workers);

    // A folder this run made and filled with nothing does not stay (rmdir takes only an empty one).
    if (folderIsNew) rmdir(dir.c_str());
    return reportJobs(batch.jobs(), options.quiet);
}

namespace {

std::vector<Job> planJobs(const EncodeOptions& options, const std::string& dir) {
    const bool stick = options.pspStick.has_value();
    std::vector<StickPlace> places;
    if (stick) places = planStick(dir, options.pspLayout, options.inputs);
    std::vector<Job> jobs;
    std::map<std::string, std::string> inputOf;  // output -> the input that has it
    for (const std::string& input : options.inputs) {
        Job job;
        job.input = input;
        if (stick) job.place = places[jobs.size()];
        job.output = stick ? job.place.video() : batchOutputPath(input, dir, *options.profile);
        const auto [at, fresh] = inputOf.emplace(fs::path(job.output).lexically_normal().string(), input);
        if (!fresh)
            throw CliError(ExitCode::Usage, "'" + at->second + "' and '" + input + "' would both be written to '" +
                                                job.output + "'");
        jobs.push_back(std::move(job));
    }
    return jobs;
}

bool createdFolder(const std::string& dir) {
    std::error_code error;
    if (fs::exists(dir, error)) return false;
    fs::create_directories(dir, error);
    if (error) throw CliError(ExitCode::Output, "cannot create the folder '" + dir + "': " + error.message());
    return true;
}

void askFirst(std::vector<Job>& jobs, const EncodeOptions& options) {
    const bool stick = options.pspStick.has_value();
    for (Job& job : jobs) {
        try {
            if (options.skipExisting && skipWhole(job, options)) continue;
            checkOutput(job.output, options.inputs, options.overwrite);
            if (stick) checkOutput(job.place.thumbnail(), options.inputs, options.overwrite);
            else if (options.coverSeconds || options.chosenCover)
                checkOutput(coverPathFor(job.output), options.inputs, options.overwrite);
        } catch (const CliError& refused) {
            if (refused.code() == ExitCode::Interrupted) throw;
            job.state = State::Done;
            job.code = refused.code();
            job.text = refused.what();
        }
    }
}

int reportJobs(const std::vector<Job>& jobs, bool quiet) {
    int worst = 0;
    for (const Job& job : jobs) {
        worst = std::max(worst, static_cast<int>(job.code));
        if (job.code != ExitCode::Ok)
            std::fprintf(stderr, "mp4writer: %s\n", namedMessage(job.input, job.text).c_str());
        else if (!job.warning.empty())
            std::fprintf(stderr, "mp4writer: warning: %s: %s\n", job.input.c_str(), job.warning.c_str());
    }
    if (!quiet) {
        std::fflush(stderr);
        printTable(jobs);
    }
    return worst;
}

}  // namespace

}  // namespace cli
