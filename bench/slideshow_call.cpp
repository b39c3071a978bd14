// How long one MP4PutFrameData takes, and what memory it takes, when a slideshow's
// picture is repeated many times: one picture every SECONDS seconds into a file of
// 30000/1001 frames a second (one picture an hour: 107892 repeats).
//
//   slideshow_call WIDTH HEIGHT SECONDS PICTURES OUT.mp4
//
// Prints one line per picture and a summary:
//   RESULT size=WxH seconds_per_picture=S repeats=N call_s=... (median) peak_rss_kb=... threaded=0|1
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "mp4writer.h"

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: slideshow_call WIDTH HEIGHT SECONDS PICTURES OUT.mp4\n");
        return 2;
    }
    const int width = std::atoi(argv[1]), height = std::atoi(argv[2]);
    const int seconds = std::atoi(argv[3]), pictures = std::atoi(argv[4]);
    MP4OutputContext* ctx = CreateMP4OutputContext(argv[5], nullptr, MP4_OUTPUT_GENERIC, width, height, width, height);
    if (MP4AddVideoStream(ctx, MP4_CODEC_MPEG4, 768000, 30000, 1001) != 0 || MP4SetInputFPS(ctx, 1, seconds) != 1 ||
        MP4WriteHeader(ctx) != 0) {
        std::fprintf(stderr, "set-up refused\n");
        return 1;
    }
    std::vector<uint8_t> planes(static_cast<size_t>(width) * height * 3 / 2);
    std::vector<double> calls;
    for (int n = 0; n < pictures; ++n) {
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) planes[static_cast<size_t>(y) * width + x] = static_cast<uint8_t>(x * 3 + y + 40 * n);
        }
        std::fill(planes.begin() + width * height, planes.end(), static_cast<uint8_t>(90 + 20 * n));
        unsigned char* p[3] = {planes.data(), planes.data() + width * height, planes.data() + width * height * 5 / 4};
        MP4GenVideoFrame(ctx, p, width, MP4_CHROMA_420);
        const auto start = std::chrono::steady_clock::now();
        if (MP4PutFrameData(ctx, nullptr, 0) != 1) {
            std::fprintf(stderr, "picture %d lost\n", n);
            return 1;
        }
        calls.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        std::printf("picture %d: %.3f s\n", n, calls.back());
    }
    CloseMP4OutputContext(ctx);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::sort(calls.begin(), calls.end());
    const char* threads = std::getenv("MP4WRITER_THREADS");
    std::printf("RESULT size=%dx%d seconds_per_picture=%d repeats=%lld call_s=%.3f peak_rss_kb=%ld threaded=%d\n", width,
                height, seconds, static_cast<long long>(int64_t{seconds} * 30000 / 1001), calls[calls.size() / 2],
                usage.ru_maxrss, threads != nullptr && threads[0] == '1' ? 0 : 1);
    return 0;
}
