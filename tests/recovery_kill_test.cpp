// Recordings that survive their host: a host process recording distinct pictures over
// a counting tone is killed (SIGKILL) at random instants, or its files are cut as a
// power loss would; mp4writer repair must give a file that decodes without an error
// and holds every picture handed in at least one interval before the end, with its
// sound, or say why nothing could be recovered.
// MP4WRITER_TEST_SEED=N repeats a run's random instants and cuts.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "journal_format.h"
#include "recovery_greys.h"
#include "support/cli_runner.h"
#include "support/media_reader.h"
#include "support/test_env.h"

extern char** environ;

namespace {

using testing_support::TempDir;
namespace fs = std::filesystem;

constexpr int kIntervalMs = 200;
constexpr int kSeconds = 20;
constexpr double kSpeed = 12;  // 20 s of recording in 1.7 s

unsigned testSeed() {
    static const unsigned seed = [] {
        const char* given = std::getenv("MP4WRITER_TEST_SEED");
        const unsigned value = given != nullptr ? static_cast<unsigned>(std::strtoul(given, nullptr, 10))
                                                : std::random_device{}();
        std::cout << "recovery tests: seed " << value << " (MP4WRITER_TEST_SEED=" << value << " repeats it)\n";
        return value;
    }();
    return seed;
}

long long nowNanoseconds() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

std::vector<uint8_t> bytesOf(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

void writeBytes(const std::string& path, const uint8_t* data, size_t size) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

// The recording host as a child whose standard output the test reads.
struct Host {
    pid_t pid = -1;
    int output = -1;
    long long started = 0;
    long long killedAt = 0;

    void start(const std::vector<std::string>& args, const std::vector<std::string>& extraEnvironment = {}) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addclose(&actions, fds[1]);
        std::vector<std::string> all{RECORDING_HOST};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& arg : all) argv.push_back(arg.data());
        argv.push_back(nullptr);
        std::vector<std::string> environment(extraEnvironment);
        for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
        std::vector<char*> envp;
        for (std::string& entry : environment) envp.push_back(entry.data());
        envp.push_back(nullptr);
        started = nowNanoseconds();
        ASSERT_EQ(posix_spawn(&pid, RECORDING_HOST, &actions, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        output = fds[0];
    }

    // Ends the child (SIGKILL at `at`, or its own end) and gives each picture's time.
    std::vector<long long> finish(long long at, int* status) {
        if (at > 0) {
            const long long wait = at - nowNanoseconds();
            if (wait > 0) {
                timespec t{static_cast<time_t>(wait / 1000000000LL), static_cast<long>(wait % 1000000000LL)};
                nanosleep(&t, nullptr);
            }
            killedAt = nowNanoseconds();
            kill(pid, SIGKILL);
        }
        waitpid(pid, status, 0);
        std::string text;
        char buffer[4096];
        for (ssize_t got; (got = read(output, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(got));
        close(output);
        std::vector<long long> times;
        size_t at0 = 0;
        for (size_t end; (end = text.find('\n', at0)) != std::string::npos; at0 = end + 1) {
            int n = 0;
            long long when = 0;
            if (std::sscanf(text.c_str() + at0, "%d %lld", &n, &when) == 2 && n == static_cast<int>(times.size()))
                times.push_back(when);
        }
        return times;
    }
};

// The pictures' numbers in decoding order, from their greys; -1 for a picture that
// shows none of them.
std::vector<int> pictureNumbers(const std::string& path) {
    std::vector<int> numbers;
    for (const testing_support::Picture& picture : testing_support::decodeVideo(path)) {
        auto mean = [&](double from, double to) {
            double sum = 0;
            int count = 0;
            for (int y = static_cast<int>(picture.planeHeight[0] * from); y < picture.planeHeight[0] * to; ++y) {
                for (int x = 0; x < picture.planeWidth[0]; ++x, ++count) sum += picture.at(0, x, y);
            }
            return count > 0 ? sum / count : 0.0;
        };
        numbers.push_back(recovery_test::pictureFromGreys(mean(0.1, 0.4), mean(0.6, 0.9)));
    }
    return numbers;
}

// What FFmpeg's own program says decoding the whole file: empty when it decodes cleanly.
std::string decodingErrors(const std::string& path) {
    const std::string command =
        "ffmpeg -nostdin -v error -i " + testing_support::quoted(path) + " -f null - 2>&1; echo \"exit $?\"";
    std::string text;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        for (size_t got; (got = fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, got);
        pclose(pipe);
    }
    return text == "exit 0\n" ? "" : text;
}

// Checks a repaired file: it decodes cleanly, its pictures are the first ones in order,
// at least `required` of them, with the sound that goes with them.
void expectWholePrefix(const std::string& path, int required) {
    EXPECT_EQ(decodingErrors(path), "");
    const std::vector<int> numbers = pictureNumbers(path);
    ASSERT_GE(static_cast<int>(numbers.size()), required);
    for (size_t i = 0; i < numbers.size(); ++i) {
        ASSERT_EQ(numbers[i], static_cast<int>(i)) << "picture " << i << " of " << numbers.size();
    }
    if (required == 0) return;  // a prefix of a few packets may hold no sound yet
    const testing_support::DecodedAudio sound = testing_support::decodeAudio(path);
    ASSERT_GT(sound.sampleRate, 0);
    const double soundSeconds = static_cast<double>(sound.frames()) / sound.sampleRate;
    // The sound handed in with the pictures, less what its encoder held back at the kill.
    EXPECT_GE(soundSeconds, static_cast<double>(required) / recovery_test::kFps - 0.3);
}

struct Profile {
    const char* name;
    const char* file;
};

class RecoveryKill : public testing::TestWithParam<Profile> {};

TEST_P(RecoveryKill, RepairKeepsWhatWasHandedInAnIntervalBefore) {
    const Profile profile = GetParam();
    std::mt19937 random(testSeed() ^ static_cast<unsigned>(std::hash<std::string>()(profile.name)));
    // Hosts at once: a host starved of CPU hands its packets to the muxer late, which no
    // interval covers.
    constexpr int kKills = 20;
    const int atOnce = std::clamp(static_cast<int>(std::thread::hardware_concurrency()) / 3, 1, 5);
    const double wallSeconds = kSeconds / kSpeed;
    std::uniform_real_distribution<double> instant(0.1, wallSeconds - 0.1);
    for (int first = 0; first < kKills; first += atOnce) {
        TempDir dir;
        std::vector<Host> hosts(atOnce);
        std::vector<long long> killAt(atOnce);
        for (int i = 0; i < atOnce; ++i) {
            // Some hosts sync on their own thread; one never calls the export and asks
            // through the environment.
            const int kill = first + i;
            const bool byEnvironment = kill % 5 == 2;
            std::vector<std::string> environment;
            if (kill % 2 == 1) environment.push_back("MP4WRITER_THREADS=1");
            if (byEnvironment) environment.push_back("MP4WRITER_RECOVERY=" + std::to_string(kIntervalMs));
            hosts[i].start({dir.file(std::to_string(i) + profile.file), profile.name,
                            byEnvironment ? "-1" : std::to_string(kIntervalMs), std::to_string(kSeconds),
                            std::to_string(kSpeed)},
                           environment);
            killAt[i] = hosts[i].started + static_cast<long long>(instant(random) * 1e9);
        }
        std::vector<int> order(atOnce);
        for (int i = 0; i < atOnce; ++i) order[i] = i;
        std::sort(order.begin(), order.end(), [&](int a, int b) { return killAt[a] < killAt[b]; });
        std::vector<std::vector<long long>> times(atOnce);
        for (const int i : order) {
            int status = 0;
            times[i] = hosts[i].finish(killAt[i], &status);
            EXPECT_TRUE(WIFSIGNALED(status)) << "the host ended before its kill";
        }
        for (int i = 0; i < atOnce; ++i) {
            const std::string path = dir.file(std::to_string(i) + profile.file);
            const long long limit = hosts[i].killedAt - kIntervalMs * 1000000LL;
            const int required =
                static_cast<int>(std::count_if(times[i].begin(), times[i].end(), [&](long long t) { return t <= limit; }));
            SCOPED_TRACE(std::string(profile.name) + ", kill " + std::to_string(first + i) + " at " +
                         std::to_string((hosts[i].killedAt - hosts[i].started) / 1000000) + " ms, " +
                         std::to_string(times[i].size()) + " pictures handed in, " + std::to_string(required) +
                         " an interval before");
            const testing_support::RunResult repaired = testing_support::runCli({"repair", path}, dir);
            if (required == 0 && repaired.exitCode != 0) {
                // Killed before its first picture, the host may not have reached the header
                // that creates the recovery file, or even the call that creates the file.
                const bool noFileYet = times[i].empty() && (repaired.err.find("has no recovery file") != std::string::npos ||
                                                            repaired.err.find("such file") != std::string::npos);
                EXPECT_TRUE(noFileYet || repaired.err.find("nothing could be recovered") != std::string::npos)
                    << repaired.err;
                continue;
            }
            ASSERT_EQ(repaired.exitCode, 0) << repaired.err;
            EXPECT_EQ(repaired.out.rfind("recovered ", 0), 0u) << repaired.out;
            EXPECT_FALSE(fs::exists(path + ".recovery"));
            expectWholePrefix(path, required);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Profiles, RecoveryKill,
                         testing::Values(Profile{"psp", ".mp4"}, Profile{"narrowband", ".3gp"},
                                         Profile{"mp4", ".mp4"}, Profile{"mov", ".mov"}),
                         [](const testing::TestParamInfo<Profile>& info) { return std::string(info.param.name); });

// A recording whose host died, left as its files were (the host ends before its close).
struct Crashed {
    TempDir dir;
    std::string path;
    explicit Crashed(const char* profile = "psp", const char* file = "rec.mp4", int seconds = 6) {
        path = dir.file(file);
        Host host;
        host.start({path, profile, "100", std::to_string(seconds), "10", "--no-close"});
        int status = 0;
        host.finish(0, &status);
    }
};

// Power loss: the data file and the recovery file each cut at a random length, some
// with a lost page of the data; repair never fails badly and never writes a broken file.
TEST(RecoveryPowerLoss, CutFilesGiveAPrefixOrAReason) {
    const Crashed crashed;
    const std::vector<uint8_t> data = bytesOf(crashed.path);
    const std::vector<uint8_t> listed = bytesOf(crashed.path + ".recovery");
    ASSERT_GT(data.size(), 10000u);
    ASSERT_GT(listed.size(), 100u);
    std::mt19937 random(testSeed());
    int repairedCount = 0;
    for (int c = 0; c < 50; ++c) {
        const size_t dataCut = std::uniform_int_distribution<size_t>(0, data.size())(random);
        const size_t listCut = std::uniform_int_distribution<size_t>(0, listed.size())(random);
        std::vector<uint8_t> cutData(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(dataCut));
        if (c % 3 == 2 && cutData.size() > 8192) {
            // A page the disk never got: zeros where the packets were.
            const size_t page = std::uniform_int_distribution<size_t>(0, cutData.size() / 4096 - 1)(random) * 4096;
            std::fill(cutData.begin() + static_cast<std::ptrdiff_t>(page),
                      cutData.begin() + static_cast<std::ptrdiff_t>(std::min(cutData.size(), page + 4096)), 0);
        }
        SCOPED_TRACE("case " + std::to_string(c) + ": data cut at " + std::to_string(dataCut) + " of " +
                     std::to_string(data.size()) + ", recovery file at " + std::to_string(listCut) + " of " +
                     std::to_string(listed.size()));
        TempDir dir;
        const std::string path = dir.file("cut.mp4");
        writeBytes(path, cutData.data(), cutData.size());
        writeBytes(path + ".recovery", listed.data(), listCut);
        const testing_support::RunResult repaired = testing_support::runCli({"repair", path, "-o", dir.file("out.mp4")}, dir);
        if (repaired.exitCode == 0) {
            ++repairedCount;
            expectWholePrefix(dir.file("out.mp4"), 0);
            EXPECT_EQ(bytesOf(path).size(), dataCut);  // -o leaves the damaged file
            EXPECT_TRUE(fs::exists(path + ".recovery"));
        } else {
            EXPECT_EQ(repaired.exitCode, 2) << repaired.err;
            EXPECT_NE(repaired.err.find("nothing"), std::string::npos) << repaired.err;
            EXPECT_FALSE(fs::exists(dir.file("out.mp4")));
        }
    }
    EXPECT_GT(repairedCount, 5);
}

// The program's rules around a recording that needs repair: encode does not overwrite
// it without -y; repair in place replaces it and removes its recovery file; a file
// without one has nothing to repair.
TEST(RecoveryProgram, RepairAndTheOutputRules) {
    const Crashed crashed("mov", "rec.mov", 4);
    const std::string& path = crashed.path;
    const TempDir& dir = crashed.dir;
    ASSERT_TRUE(fs::exists(path + ".recovery"));
    const uint64_t damagedSize = fs::file_size(path);

    const testing_support::RunResult elsewhere = testing_support::runCli({"repair", path, "-o", dir.file("copy.mov")}, dir);
    ASSERT_EQ(elsewhere.exitCode, 0) << elsewhere.err;
    EXPECT_EQ(fs::file_size(path), damagedSize);
    EXPECT_TRUE(fs::exists(path + ".recovery"));
    const testing_support::RunResult again = testing_support::runCli({"repair", path, "-o", dir.file("copy.mov")}, dir);
    EXPECT_EQ(again.exitCode, 1) << again.err;  // an existing output, no -y
    const testing_support::RunResult overInput = testing_support::runCli({"repair", path, "-o", path, "-y"}, dir);
    EXPECT_EQ(overInput.exitCode, 1) << overInput.err;

    const testing_support::RunResult refused = testing_support::runCli({"encode", dir.file("copy.mov"), path}, dir);
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.err.find("still needs repair"), std::string::npos) << refused.err;
    EXPECT_EQ(fs::file_size(path), damagedSize);

    const std::vector<uint8_t> damaged = bytesOf(path);
    const std::vector<uint8_t> listed = bytesOf(path + ".recovery");
    const mp4w::journal::Contents contents = mp4w::journal::read(listed.data(), listed.size(), damaged.size());
    ASSERT_FALSE(contents.packets.empty());
    const testing_support::RunResult inPlace = testing_support::runCli({"repair", path}, dir);
    ASSERT_EQ(inPlace.exitCode, 0) << inPlace.err;
    // The file a clean close would have written for those packets: the same header boxes
    // (all but the media box's size) and the packets' bytes where they were.
    const std::vector<uint8_t> repaired = bytesOf(path);
    const size_t start = contents.header.dataStart;
    const size_t end = contents.packets.back().offset + contents.packets.back().size;
    ASSERT_GE(repaired.size(), end);
    EXPECT_TRUE(std::equal(damaged.begin(), damaged.begin() + static_cast<std::ptrdiff_t>(start - 8), repaired.begin()));
    EXPECT_TRUE(std::equal(damaged.begin() + static_cast<std::ptrdiff_t>(start),
                           damaged.begin() + static_cast<std::ptrdiff_t>(end),
                           repaired.begin() + static_cast<std::ptrdiff_t>(start)));
    EXPECT_FALSE(fs::exists(path + ".recovery"));
    EXPECT_EQ(elsewhere.out, inPlace.out);
    EXPECT_TRUE(bytesOf(path) == bytesOf(dir.file("copy.mov")));
    expectWholePrefix(path, 4 * recovery_test::kFps / 2);

    const testing_support::RunResult nothing = testing_support::runCli({"repair", path}, dir);
    EXPECT_EQ(nothing.exitCode, 2);
    EXPECT_NE(nothing.err.find("nothing to repair"), std::string::npos) << nothing.err;

    // -y overwrites a recording that needs repair, and its stale recovery file goes.
    const Crashed second("mov", "rec.mov", 2);
    const testing_support::RunResult forced =
        testing_support::runCli({"encode", dir.file("copy.mov"), second.path, "-y"}, dir);
    EXPECT_EQ(forced.exitCode, 0) << forced.err;
    EXPECT_FALSE(fs::exists(second.path + ".recovery"));
}

}  // namespace
