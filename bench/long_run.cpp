// Long run: many pictures at 176x144 with sound through the shared library, as a host
// does it. Reports resident memory after warm-up and at the end, where sound and
// picture end in the file, and every warning the FFmpeg libraries logged.
//
//   long_run [--pictures N] [--profile narrowband|generic|psp|ts] [--cover] [--keep DIR]
//
// --cover also cuts a cover picture from the finished file. Exit status 0 when the
// memory stayed flat, the ends are within one frame and nothing was warned about.
#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "mp4writer.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

namespace {

constexpr int kWidth = 176;
constexpr int kHeight = 144;
constexpr int kFps = 15;
constexpr int kInputRate = 44100;
constexpr int kWarmUpPictures = 2000;

std::atomic<int> warnings{0};

// Counts and prints what FFmpeg logs at warning level or worse.
void logCallback(void* avcl, int level, const char* format, va_list args) {
    if (level > AV_LOG_WARNING) return;
    ++warnings;
    char line[1024];
    int prefix = 1;
    va_list copy;
    va_copy(copy, args);
    av_log_format_line(avcl, level, format, copy, line, sizeof line, &prefix);
    va_end(copy);
    std::fprintf(stderr, "ffmpeg warning: %s", line);
}

long residentKb() {
    long pages = 0, resident = 0;
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) return -1;
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = -1;
    std::fclose(f);
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

struct Profile {
    const char* name;
    const char* file;
    int mode, videoKind, audioKind, audioBitRate;
};
constexpr Profile kProfiles[] = {
    {"narrowband", "long.3gp", MP4_OUTPUT_NARROWBAND, MP4_CODEC_H263, MP4_CODEC_AMRNB, 12200},
    {"generic", "long.mp4", MP4_OUTPUT_GENERIC, MP4_CODEC_MPEG4, MP4_CODEC_AAC, 64000},
    {"psp", "long.psp", MP4_OUTPUT_PSP, MP4_CODEC_MPEG4, MP4_CODEC_AAC, 64000},
    // MPEG-TS keeps no index in memory: the control for the library's own memory.
    {"ts", "long.ts", MP4_OUTPUT_GENERIC, MP4_CODEC_MPEG4, MP4_CODEC_AAC, 64000},
};

// The end of each stream in seconds: the latest pts + duration of its packets.
bool streamEnds(const std::string& path, double& videoEnd, double& audioEnd, long& packets) {
    AVFormatContext* input = nullptr;
    if (avformat_open_input(&input, path.c_str(), nullptr, nullptr) < 0) return false;
    if (avformat_find_stream_info(input, nullptr) < 0 || input->nb_streams != 2) {
        avformat_close_input(&input);
        return false;
    }
    std::vector<double> ends(input->nb_streams, 0.0);
    AVPacket* packet = av_packet_alloc();
    packets = 0;
    while (av_read_frame(input, packet) >= 0) {
        const AVStream* s = input->streams[packet->stream_index];
        if (packet->pts != AV_NOPTS_VALUE) {
            const double end = (packet->pts + packet->duration) * av_q2d(s->time_base);
            if (end > ends[packet->stream_index]) ends[packet->stream_index] = end;
        }
        ++packets;
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    videoEnd = ends[0];
    audioEnd = ends[1];
    avformat_close_input(&input);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    long pictures = 100000;
    const Profile* profile = &kProfiles[0];
    bool cover = false;
    std::string keep;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--pictures" && i + 1 < argc) {
            pictures = std::atol(argv[++i]);
        } else if (arg == "--profile" && i + 1 < argc) {
            const std::string name = argv[++i];
            profile = nullptr;
            for (const Profile& p : kProfiles) {
                if (name == p.name) profile = &p;
            }
            if (profile == nullptr) {
                std::fprintf(stderr, "unknown profile %s\n", name.c_str());
                return 2;
            }
        } else if (arg == "--cover") {
            cover = true;
        } else if (arg == "--keep" && i + 1 < argc) {
            keep = argv[++i];
        } else {
            std::fprintf(stderr, "usage: %s [--pictures N] [--profile narrowband|generic|psp|ts] [--cover] [--keep DIR]\n", argv[0]);
            return 2;
        }
    }
    av_log_set_callback(logCallback);

    namespace fs = std::filesystem;
    const fs::path dir = keep.empty() ? fs::temp_directory_path() / ("mp4writer-long-run-" + std::to_string(getpid()))
                                      : fs::path(keep);
    fs::create_directories(dir);
    const std::string path = (dir / profile->file).string();

    MP4OutputContext* ctx = CreateMP4OutputContext(path.c_str(), "long run", profile->mode, kWidth, kHeight, kWidth, kHeight);
    if (ctx == nullptr || MP4AddVideoStream(ctx, profile->videoKind, 128000, kFps, 1) != 0 ||
        MP4AddAudioStream(ctx, profile->audioKind, kInputRate, profile->audioBitRate, 2) != 0 ||
        MP4SetInputFPS(ctx, kFps, 1) != 1 || MP4WriteHeader(ctx) != 0) {
        std::fprintf(stderr, "set-up failed\n");
        return 1;
    }
    std::vector<uint8_t> y(kWidth * kHeight), u(kWidth * kHeight / 4), v(kWidth * kHeight / 4);
    unsigned char* planes[3] = {y.data(), u.data(), v.data()};
    std::vector<int16_t> sound;
    long warmRss = 0;
    int64_t audioFrames = 0;
    for (long n = 0; n < pictures; ++n) {
        // A moving bar and a tone; both change so the encoders keep working.
        for (int row = 0; row < kHeight; ++row) {
            for (int x = 0; x < kWidth; ++x) y[row * kWidth + x] = static_cast<uint8_t>(((x + n * 3) / 12 % 2) ? 200 : 50 + row / 4);
        }
        std::memset(u.data(), static_cast<int>(64 + n % 128), u.size());
        std::memset(v.data(), 160, v.size());
        // Sample frames of picture n: the whole part of the running total, so none drift.
        const int64_t due = (n + 1) * kInputRate / kFps - audioFrames;
        sound.resize(static_cast<size_t>(due) * 2);
        for (int64_t i = 0; i < due; ++i) {
            const auto s = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440.0 * static_cast<double>(audioFrames + i) / kInputRate));
            sound[2 * i] = s;
            sound[2 * i + 1] = s;
        }
        audioFrames += due;
        MP4GenVideoFrame(ctx, planes, kWidth, MP4_CHROMA_420);
        MP4PutFrameData(ctx, sound.data(), static_cast<int>(sound.size() * sizeof(int16_t)));
        if (n + 1 == std::min<long>(kWarmUpPictures, pictures)) warmRss = residentKb();
    }
    const long endRss = residentKb();
    CloseMP4OutputContext(ctx);

    double videoEnd = 0, audioEnd = 0;
    long packets = 0;
    const bool readable = streamEnds(path, videoEnd, audioEnd, packets);
    int coverResult = 0;
    if (cover) coverResult = MP4GenPSPCoverPicture(path.c_str(), 1, (dir / "cover.jpg").c_str());

    const double frame = 1.0 / kFps;
    const long growthKb = endRss - warmRss;
    // The MP4-family muxers keep one index entry per packet until the trailer; beyond
    // that (about 100 bytes a packet at most) the memory must stay flat.
    const double bytesPerPacket =
        packets > 0 ? growthKb * 1024.0 / static_cast<double>(packets) : 0.0;
    const bool flat = growthKb < 1024 || bytesPerPacket <= 100.0;
    const bool ends = readable && std::fabs(videoEnd - audioEnd) <= frame + 1e-9;
    std::printf("profile %s, %ld pictures at %dx%d, %d fps, sound %d Hz stereo in\n", profile->name, pictures, kWidth,
                kHeight, kFps, kInputRate);
    std::printf("rss after %ld pictures: %ld KB; at the end: %ld KB (%+ld KB, %.1f bytes per packet)\n",
                std::min<long>(kWarmUpPictures, pictures), warmRss, endRss, growthKb, bytesPerPacket);
    std::printf("file %s: %s, %ld packets; picture ends at %.4f s, sound at %.4f s (difference %.4f s, one frame %.4f s)\n",
                path.c_str(), readable ? "readable" : "NOT READABLE", packets, videoEnd, audioEnd, videoEnd - audioEnd, frame);
    if (cover) std::printf("cover: %d\n", coverResult);
    std::printf("ffmpeg warnings: %d\n", warnings.load());
    if (keep.empty()) fs::remove_all(dir);
    return flat && ends && warnings.load() == 0 && coverResult == 0 ? 0 : 1;
}
