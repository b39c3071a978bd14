// A live host for the recovery tests: records SECONDS of pictures and sound through the
// public calls, paced at SPEED times real time, and tells on standard output, after each
// picture's MP4PutFrameData, "PICTURE MONOTONIC_NANOSECONDS". Picture n is two flat greys
// (pictureGreys) over a counting tone (its pitch steps every second). With --no-close it
// ends with _exit before the close, like a host that crashed at that point.
//   recording_host FILE psp|narrowband|mp4|mov INTERVAL_MS SECONDS SPEED [--no-close]
// INTERVAL_MS -1 leaves MP4SetRecoveryInterval uncalled (MP4WRITER_RECOVERY decides).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <unistd.h>
#include <vector>

#include "mp4writer.h"
#include "recovery_greys.h"

namespace {

long long nowNanoseconds() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

void sleepUntil(long long when) {
    const long long wait = when - nowNanoseconds();
    if (wait <= 0) return;
    timespec t{static_cast<time_t>(wait / 1000000000LL), static_cast<long>(wait % 1000000000LL)};
    nanosleep(&t, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: recording_host FILE PROFILE INTERVAL_MS SECONDS SPEED [--no-close]\n");
        return 2;
    }
    const std::string path = argv[1];
    const std::string profile = argv[2];
    const int interval = std::atoi(argv[3]);
    const int seconds = std::atoi(argv[4]);
    const double speed = std::atof(argv[5]);
    const bool close = !(argc > 6 && std::strcmp(argv[6], "--no-close") == 0);

    const bool narrowband = profile == "narrowband";
    const int width = narrowband ? 176 : 320, height = narrowband ? 144 : 240;
    const int mode = profile == "psp" ? MP4_OUTPUT_PSP : narrowband ? MP4_OUTPUT_NARROWBAND : MP4_OUTPUT_GENERIC;
    MP4OutputContext* handle = CreateMP4OutputContext(path.c_str(), "recovery", mode, width, height, width, height);
    if (handle == nullptr) return 3;
    if (interval >= 0 && MP4SetRecoveryInterval(handle, interval) != 0) return 3;
    if (MP4AddVideoStream(handle, narrowband ? MP4_CODEC_H263 : MP4_CODEC_MPEG4, narrowband ? 128000 : 600000,
                          recovery_test::kFps, 1) != 0)
        return 3;
    if (MP4AddAudioStream(handle, narrowband ? MP4_CODEC_AMRNB : MP4_CODEC_AAC, 44100, narrowband ? 12200 : 96000,
                          2) != 0)
        return 3;
    MP4SetInputFPS(handle, recovery_test::kFps, 1);
    if (MP4WriteHeader(handle) != 0) return 3;

    std::vector<unsigned char> y(static_cast<size_t>(width) * height), u(y.size() / 4, 128), v(y.size() / 4, 128);
    unsigned char* planes[3] = {y.data(), u.data(), v.data()};
    constexpr int kRate = 44100;
    const int samplesPerPicture = kRate / recovery_test::kFps;
    std::vector<short> sound(static_cast<size_t>(samplesPerPicture) * 2);
    const long long start = nowNanoseconds();
    const double pictureNanoseconds = 1e9 / recovery_test::kFps / speed;
    long long sample = 0;
    for (int n = 0; n < seconds * recovery_test::kFps; ++n) {
        const auto [top, bottom] = recovery_test::pictureGreys(n);
        std::memset(y.data(), top, y.size() / 2);
        std::memset(y.data() + y.size() / 2, bottom, y.size() - y.size() / 2);
        for (int i = 0; i < samplesPerPicture; ++i, ++sample) {
            const double pitch = 300.0 + 100.0 * static_cast<double>((sample / kRate) % 10);
            const short level = static_cast<short>(8000 * std::sin(2 * M_PI * pitch * sample / kRate));
            sound[2 * i] = sound[2 * i + 1] = level;
        }
        sleepUntil(start + static_cast<long long>(n * pictureNanoseconds));
        MP4GenVideoFrame(handle, planes, width, MP4_CHROMA_420);
        if (MP4PutFrameData(handle, sound.data(), static_cast<int>(sound.size() * sizeof(short))) != 1) return 4;
        char line[64];
        const int length = std::snprintf(line, sizeof line, "%d %lld\n", n, nowNanoseconds());
        if (write(STDOUT_FILENO, line, static_cast<size_t>(length)) != length) return 5;
    }
    if (!close) _exit(0);
    CloseMP4OutputContext(handle);
    return 0;
}
