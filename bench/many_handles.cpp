// Many HD handles in one process: N host threads, each writing its own PSP file from
// 1920x1080 pictures with sound, all at once. Measures the aggregate pictures per second
// and the most threads the process ran, for the scale helpers' process-wide budget.
//
//   many_handles LIBRARY.so HANDLES PICTURES_PER_HANDLE OUT_DIR
//
// The library is loaded by path, so that two builds can be measured by one program.
// Prints one line:
//   RESULT handles=N pictures=... wall_s=... pictures_per_s=... cpu_ms_per_picture=...
//          most_threads=... scale_threads=... peak_rss_kb=... failures=...
// (the CPU time includes making the pictures, the same for both builds).
#include <dirent.h>
#include <dlfcn.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Loads a library by path, lets several host threads encode one file each through it, and reports
// the total speed, CPU time and highest thread counts. main fills an Api through bind, makes the
// input once, and starts a watcher that samples the thread counts until the hosts have been
// joined. The threads share the Api and the input, and report through the atomics failures,
// mostThreads and mostScale. The signatures here must agree with the library's exports, because
// dlsym returns bare addresses that no compiler checks.
struct Api {
    void* (*create)(const char*, const char*, int, int, int, int, int);
    int (*addVideo)(void*, int, int, int, int);
    int (*addAudio)(void*, int, int, int, int);
    int (*setFps)(void*, int, int);
    int (*header)(void*);
    int (*picture)(void*, unsigned char**, int, int);
    int (*put)(void*, const void*, int);
    void (*close)(void*);
};

// T is deduced from the Api field, so the address is cast to that field's type. A missing symbol
// ends the program, so main uses the pointers without testing them.
template <typename T>
void bind(void* library, const char* name, T& target) {
    target = reinterpret_cast<T>(dlsym(library, name));
    if (target == nullptr) {
        std::fprintf(stderr, "missing %s\n", name);
        std::exit(2);
    }
}

// Threads of this process: all, and those named mp4w-scale.
void countThreads(int& all, int& scale) {
    all = scale = 0;
    // Linux keeps one directory here per thread of the process, named by thread id.
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return;
    while (dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        ++all;
        // A thread can end between the listing and this open. The name then stays empty, and the
        // thread counts in all but not in scale.
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test and names with a suffix count too.
        if (name.rfind("mp4w-scale", 0) == 0) ++scale;
    }
    closedir(tasks);
}

// Raises most to value without a lock. A failed exchange reloads seen with the current maximum, so
// the loop tests again and cannot overwrite a higher value from another thread.
void raise(std::atomic<int>& most, int value) {
    for (int seen = most; value > seen && !most.compare_exchange_weak(seen, value);) {
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: many_handles LIBRARY.so HANDLES PICTURES_PER_HANDLE OUT_DIR\n");
        return 2;
    }
    // RTLD_NOW resolves the library's functions at load, so an unresolved one fails here and not
    // in the middle of the measurement.
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 2;
    }
    Api api{};
    bind(library, "CreateMP4OutputContext", api.create);
    bind(library, "MP4AddVideoStream", api.addVideo);
    bind(library, "MP4AddAudioStream", api.addAudio);
    bind(library, "MP4SetInputFPS", api.setFps);
    bind(library, "MP4WriteHeader", api.header);
    bind(library, "MP4GenVideoFrame", api.picture);
    bind(library, "MP4PutFrameData", api.put);
    bind(library, "CloseMP4OutputContext", api.close);
    const int handles = std::atoi(argv[2]);
    const int pictures = std::atoi(argv[3]);
    const std::string outDir = argv[4];
    constexpr int kWidth = 1920, kHeight = 1080;

    // A few moving pictures and one picture's sound, shared read-only by every host.
    constexpr int kSequence = 8;
    std::vector<std::vector<uint8_t>> frames(kSequence);
    for (int n = 0; n < kSequence; ++n) {
        frames[n].resize(static_cast<size_t>(kWidth) * kHeight * 3 / 2);
        for (int y = 0; y < kHeight; ++y) {
            for (int x = 0; x < kWidth; ++x) {
                frames[n][static_cast<size_t>(y) * kWidth + x] = static_cast<uint8_t>((x + 4 * n) ^ (y * 3));
            }
        }
        // Fills both chroma planes at once: each is a quarter of the luma size, together half.
        std::memset(frames[n].data() + kWidth * kHeight, 100 + n, static_cast<size_t>(kWidth) * kHeight / 2);
    }
    // 1470 stereo sample frames, a thirtieth of a second at 44100 Hz.
    std::vector<int16_t> sound(1470 * 2);
    for (size_t i = 0; i < sound.size(); ++i) sound[i] = static_cast<int16_t>(static_cast<int>(i * 97 % 20000) - 10000);

    std::atomic<int> failures{0}, mostThreads{0}, mostScale{0};
    std::atomic<bool> done{false};
    // Samples every 20 ms, so a shorter peak can go unseen. The total includes the main thread and
    // this one.
    std::thread watcher([&] {
        while (!done) {
            int all, scale;
            countThreads(all, scale);
            raise(mostThreads, all);
            raise(mostScale, scale);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> hosts;
    for (int h = 0; h < handles; ++h) {
        // h is copied because the loop changes it; the rest is taken by reference and outlives the
        // threads, which are joined below.
        hosts.emplace_back([&, h] {
            const std::string path = outDir + "/handle" + std::to_string(h) + ".mp4";
            void* ctx = api.create(path.c_str(), nullptr, 1, kWidth, kHeight, 320, 240);
            if (api.addVideo(ctx, 1, 768000, 30000, 1001) != 0 || api.addAudio(ctx, 0, 44100, 96000, 2) != 0 ||
                api.setFps(ctx, 30000, 1001) != 1 || api.header(ctx) != 0) {
                ++failures;
                api.close(ctx);
                return;
            }
            for (int n = 0; n < pictures; ++n) {
                // Each host starts at another picture of the sequence: handle 3 begins with
                // frames[3] and wraps after frames[7].
                uint8_t* base = frames[(n + h) % kSequence].data();
                // The second chroma plane starts at 5/4 of the luma size, after the luma and one
                // quarter-size plane.
                unsigned char* planes[3] = {base, base + kWidth * kHeight, base + kWidth * kHeight * 5 / 4};
                api.picture(ctx, planes, kWidth, 1);
                if (api.put(ctx, sound.data(), static_cast<int>(sound.size() * 2)) != 1) ++failures;
            }
            api.close(ctx);
        });
    }
    for (std::thread& host : hosts) host.join();
    // Taken before the watcher is stopped, so its last sleep is not counted. Set-up and closing of
    // each handle are.
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    done = true;
    watcher.join();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const int total = handles * pictures;
    // User and system time of the whole process, the watcher's included.
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    std::printf("RESULT handles=%d pictures=%d wall_s=%.3f pictures_per_s=%.1f cpu_ms_per_picture=%.3f "
                "most_threads=%d scale_threads=%d peak_rss_kb=%ld failures=%d\n",
                handles, total, wall, total / wall, 1000 * cpu / total, mostThreads.load(), mostScale.load(),
                usage.ru_maxrss, failures.load());
    return failures == 0 ? 0 : 1;
}
