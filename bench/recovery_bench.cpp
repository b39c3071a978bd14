// What a recovery file costs a host: one recording through the exports, with or without
// MP4SetRecoveryInterval, timed on the host's thread call by call.
//   recovery_bench --job psp|hd --recovery MS --pictures N --out FILE [--crash]
// psp: the PSP W1 job (640x480 pictures scaled to 320x240 at 30000/1001, MPEG-4
// 768 kbit/s, AAC 24000 Hz 96 kbit/s); hd: a generic 1280x720 MP4 (MPEG-4 5 Mbit/s at
// 30 fps, AAC 44100 Hz 128 kbit/s). The pictures are a ring of 30 noisy ones made before
// the clock starts. --crash ends the process before the close, leaving the file and its
// recovery file for a repair. Prints
//   RESULT job=.. recovery_ms=.. wall_s=.. file_bytes=.. recovery_bytes=.. peak_rss_kb=..
//          call_p50_us=.. call_p99_us=.. call_max_us=..
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "mp4writer.h"

namespace {

using Clock = std::chrono::steady_clock;

long long fileSize(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? static_cast<long long>(info.st_size) : 0;
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "recovery_bench: %s failed\n", what);
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    std::string job = "psp", out = "recovery_bench.mp4";
    int recovery = 0;
    long pictures = 1800;
    bool crash = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--crash") crash = true;
        else if (i + 1 < argc && arg == "--job") job = argv[++i];
        else if (i + 1 < argc && arg == "--recovery") recovery = std::atoi(argv[++i]);
        else if (i + 1 < argc && arg == "--pictures") pictures = std::atol(argv[++i]);
        else if (i + 1 < argc && arg == "--out") out = argv[++i];
        else fail("usage: --job psp|hd --recovery MS --pictures N --out FILE [--crash]");
    }
    const bool hd = job == "hd";
    const int inW = hd ? 1280 : 640, inH = hd ? 720 : 480, outW = hd ? 1280 : 320, outH = hd ? 720 : 240;
    constexpr int kRate = 44100, kFps = 30, kRing = 30;
    const int samples = kRate / kFps;

    // The ring: noise over a moving gradient, so the encoder works as on real pictures.
    const size_t luma = static_cast<size_t>(inW) * inH;
    std::vector<std::vector<unsigned char>> ring(kRing, std::vector<unsigned char>(luma * 3 / 2));
    std::mt19937 random(1);
    for (int n = 0; n < kRing; ++n) {
        for (size_t i = 0; i < luma; ++i)
            ring[n][i] = static_cast<unsigned char>((i % inW + 4 * n) % 200 + 16 + random() % 24);
        std::memset(ring[n].data() + luma, 128, luma / 2);
    }
    std::vector<short> sound(static_cast<size_t>(samples) * 2);
    for (size_t i = 0; i < sound.size(); ++i) sound[i] = static_cast<short>(random() % 4000 - 2000);

    MP4OutputContext* handle = CreateMP4OutputContext(out.c_str(), "bench", hd ? MP4_OUTPUT_GENERIC : MP4_OUTPUT_PSP,
                                                      inW, inH, outW, outH);
    if (handle == nullptr) fail("CreateMP4OutputContext");
    if (MP4SetRecoveryInterval(handle, recovery) != 0) fail("MP4SetRecoveryInterval");
    if (MP4AddVideoStream(handle, MP4_CODEC_MPEG4, hd ? 5000000 : 768000, hd ? 30 : 30000, hd ? 1 : 1001) != 0)
        fail("MP4AddVideoStream");
    if (MP4AddAudioStream(handle, MP4_CODEC_AAC, kRate, hd ? 128000 : 96000, 2) != 0) fail("MP4AddAudioStream");
    MP4SetInputFPS(handle, kFps, 1);
    std::vector<double> calls;
    calls.reserve(static_cast<size_t>(pictures));
    const auto start = Clock::now();
    if (MP4WriteHeader(handle) != 0) fail("MP4WriteHeader");
    for (long n = 0; n < pictures; ++n) {
        unsigned char* planes[3] = {ring[n % kRing].data(), ring[n % kRing].data() + luma,
                                    ring[n % kRing].data() + luma * 5 / 4};
        const auto before = Clock::now();
        MP4GenVideoFrame(handle, planes, inW, MP4_CHROMA_420);
        if (MP4PutFrameData(handle, sound.data(), static_cast<int>(sound.size() * sizeof(short))) != 1)
            fail("MP4PutFrameData");
        calls.push_back(std::chrono::duration<double, std::micro>(Clock::now() - before).count());
    }
    const long long recoveryBytes = fileSize(out + ".recovery");
    if (crash) _exit(0);
    CloseMP4OutputContext(handle);
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    std::sort(calls.begin(), calls.end());
    auto at = [&](double q) { return calls.empty() ? 0.0 : calls[static_cast<size_t>(q * (calls.size() - 1))]; };
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("RESULT job=%s recovery_ms=%d wall_s=%.4f file_bytes=%lld recovery_bytes=%lld peak_rss_kb=%ld "
                "call_p50_us=%.1f call_p99_us=%.1f call_max_us=%.1f\n",
                job.c_str(), recovery, wall, fileSize(out), recoveryBytes, usage.ru_maxrss, at(0.5), at(0.99),
                calls.empty() ? 0.0 : calls.back());
    return 0;
}
