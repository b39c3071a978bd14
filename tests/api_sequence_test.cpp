// Seeded random sequences of the exports, valid and invalid arguments, in and out of
// order. Whatever the sequence: nothing crashes (sanitizer builds report any memory
// error or leak), and every file whose header was written opens with libavformat
// with strictly increasing time stamps per stream.
//
// MP4WRITER_SEQUENCES=n runs n sequences per shard, MP4WRITER_SEQUENCE_BASE=b starts
// the seeds at b instead of 0; MP4WRITER_SEQUENCE_SEED=s runs the one sequence s (seeds
// are printed on failure); MP4WRITER_SEQUENCE_TRACE=1 prints every call.
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mp4writer.h"
#include "support/media_reader.h"
#include "support/test_env.h"
#include "support/test_media.h"

using testing_support::HostPicture;
using testing_support::MessageCapture;
using testing_support::TempDir;

namespace {

constexpr int kShards = 4;
constexpr int kDefaultSequencesPerShard = 300;

int envInt(const char* name, int fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? std::atoi(value) : fallback;
}

class Rng {
public:
    explicit Rng(uint32_t seed) : engine_(seed) {}
    int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(engine_); }
    bool chance(int percent) { return below(100) < percent; }
    template <typename T, size_t N>
    const T& pick(const T (&items)[N]) { return items[below(static_cast<int>(N))]; }
    // Mostly a valid value, so that enough sequences get as far as writing a file.
    template <typename T, size_t N, size_t M>
    const T& pick(const T (&valid)[N], const T (&invalid)[M]) {
        return chance(92) ? pick(valid) : pick(invalid);
    }

private:
    std::mt19937 engine_;
};

struct Size {
    int width, height;
};
struct Rate {
    int num, den;
};

// Small sizes keep thousands of sequences fast; 128x96 and 176x144 are H.263 sizes.
constexpr Size kSizes[] = {{16, 16}, {17, 9}, {32, 24}, {33, 31}, {2, 2}, {1, 1},
                           {128, 96}, {128, 96}, {176, 144}, {48, 64}};
constexpr Size kOddSizes[] = {{0, 0}, {-16, 16}, {16, -2}, {0, 16}};
// No Matroska: FFmpeg 5.1 writes a Matroska file without packets that it cannot read
// back (the ffmpeg program does the same), which would fail the read-back for nothing.
constexpr const char* kNames[] = {"s.mp4", "s.mov", "s.3gp", "s.psp", "s.avi", "s.3gp.mp4",
                                  "d.x/s.mov"};
constexpr int kProfiles[] = {MP4_OUTPUT_GENERIC, MP4_OUTPUT_PSP, MP4_OUTPUT_NARROWBAND, 7, -1};
// Each argument: a table of valid values and one of invalid ones.
// H.263 takes only a few sizes and AMR-NB only the narrowband profile: both are kept
// rarer so that most sequences reach a file.
constexpr int kVideoKinds[] = {MP4_CODEC_MPEG4, MP4_CODEC_MPEG4, MP4_CODEC_MPEG4, MP4_CODEC_H263};
constexpr int kBadVideoKinds[] = {MP4_CODEC_AAC, MP4_CODEC_AMRNB, -1, 99};
constexpr int kAudioKinds[] = {MP4_CODEC_AAC, MP4_CODEC_AAC, MP4_CODEC_AAC, MP4_CODEC_AMRNB};
constexpr int kBadAudioKinds[] = {MP4_CODEC_MPEG4, MP4_CODEC_H263, -1, 42};
constexpr int kVideoBitRates[] = {64000, 300000, 768000};
constexpr int kBadVideoBitRates[] = {0, -1, INT_MAX};
constexpr int kAudioBitRates[] = {12200, 64000, 128000, 4750};
constexpr int kBadAudioBitRates[] = {0, -1, INT_MAX};
// Output frame rates: timeBaseDen / timeBaseNum, kept at most 60 per second so that the
// rate conversion repeats a picture a bounded number of times.
constexpr Rate kTimeBases[] = {{15, 1}, {30000, 1001}, {25, 1}, {1, 1}, {60, 1}};
constexpr Rate kBadTimeBases[] = {{0, 1}, {15, 0}, {-15, 1}, {15, -1}, {0, 0}};
constexpr Rate kInputRates[] = {{15, 1}, {30, 1}, {30000, 1001}, {1, 1}, {120, 1}, {7, 3}};
// Not {1, INT_MAX}: the rate conversion would repeat each picture for billions of frames.
constexpr Rate kBadInputRates[] = {{0, 1}, {1, 0}, {-30, 1}, {30, -1}, {INT_MAX, 1}};
constexpr int kSampleRates[] = {8000, 11025, 22050, 24000, 44100, 48000};
// Not a rate like 7: 24 kHz PSP sound from it multiplies the work by thousands.
constexpr int kBadSampleRates[] = {0, -1, 192000, INT_MAX};
constexpr int kChannels[] = {2};
constexpr int kBadChannels[] = {1, 0, 6, -2};
constexpr int kChromas[] = {MP4_CHROMA_420, MP4_CHROMA_444};
constexpr int kBadChromas[] = {0, 2, 4, -1};
constexpr int kLinePads[] = {0, 0, 1, 8, 31};

// Sound for every call: 2 MB and a few odd bytes, more than any call takes.
const std::vector<uint8_t>& hostAudio() {
    static const std::vector<uint8_t> audio = [] {
        std::vector<uint8_t> bytes((2 << 20) + 6);
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 >> 3);
        return bytes;
    }();
    return audio;
}

// Everything one sequence hands in, kept alive for the whole sequence.
class Sequence {
public:
    Sequence(uint32_t seed, const TempDir& dir) : seed_(seed), rng_(seed), dir_(dir) {}

    // Runs the sequence; returns the output path when a header was written.
    std::string run();
    const std::string& trace() const { return trace_; }

private:
    void log(const std::string& call, long result) {
        std::ostringstream line;
        line << call << " -> " << result << "\n";
        trace_ += line.str();
        if (envInt("MP4WRITER_SEQUENCE_TRACE", 0) != 0) std::fprintf(stderr, "%s", line.str().c_str());
    }
    void addVideo(MP4OutputContext* ctx);
    void addAudio(MP4OutputContext* ctx);
    void crop(MP4OutputContext* ctx);
    void setRate(MP4OutputContext* ctx);
    void header(MP4OutputContext* ctx);
    void picture(MP4OutputContext* ctx, int number);

    uint32_t seed_;
    Rng rng_;
    const TempDir& dir_;
    std::string trace_;
    int profile_ = 0;
    Size input_{0, 0};
    int audioRate_ = 44100;
    bool headerWritten_ = false;
    bool fileOpen_ = false;
    std::vector<HostPicture> pictures_;  // 4:2:0 and 4:4:4 at the input size
};

void Sequence::addVideo(MP4OutputContext* ctx) {
    const int kind = rng_.pick(kVideoKinds, kBadVideoKinds);
    const int bitRate = rng_.pick(kVideoBitRates, kBadVideoBitRates);
    const Rate tb = rng_.pick(kTimeBases, kBadTimeBases);
    const int r = MP4AddVideoStream(ctx, kind, bitRate, tb.num, tb.den);
    log("MP4AddVideoStream(" + std::to_string(kind) + ", " + std::to_string(bitRate) + ", " +
            std::to_string(tb.num) + ", " + std::to_string(tb.den) + ")",
        r);
    EXPECT_TRUE(r == 0 || r == -1);
}

void Sequence::addAudio(MP4OutputContext* ctx) {
    const int kind = profile_ == MP4_OUTPUT_NARROWBAND && rng_.chance(50)
                         ? MP4_CODEC_AMRNB
                         : rng_.pick(kAudioKinds, kBadAudioKinds);
    const int rate = rng_.pick(kSampleRates, kBadSampleRates);
    const int bitRate = rng_.pick(kAudioBitRates, kBadAudioBitRates);
    const int channels = rng_.pick(kChannels, kBadChannels);
    const int r = MP4AddAudioStream(ctx, kind, rate, bitRate, channels);
    log("MP4AddAudioStream(" + std::to_string(kind) + ", " + std::to_string(rate) + ", " +
            std::to_string(bitRate) + ", " + std::to_string(channels) + ")",
        r);
    EXPECT_TRUE(r == 0 || r == -1);
    if (r == 0) audioRate_ = rate;
}

void Sequence::crop(MP4OutputContext* ctx) {
    int bands[4];
    for (int& band : bands) {
        const int choice = rng_.below(10);
        band = choice < 5 ? 0 : choice < 8 ? rng_.below(8) : choice == 8 ? -rng_.below(5) - 1
                                                                          : 1000;
    }
    const int r = MP4CropVideoFrame(ctx, bands[0], bands[1], bands[2], bands[3]);
    log("MP4CropVideoFrame(" + std::to_string(bands[0]) + ", " + std::to_string(bands[1]) + ", " +
            std::to_string(bands[2]) + ", " + std::to_string(bands[3]) + ")",
        r);
    EXPECT_TRUE(r == 0 || r == -1);
}

void Sequence::setRate(MP4OutputContext* ctx) {
    const Rate rate = rng_.pick(kInputRates, kBadInputRates);
    const int r = MP4SetInputFPS(ctx, rate.num, rate.den);
    log("MP4SetInputFPS(" + std::to_string(rate.num) + ", " + std::to_string(rate.den) + ")", r);
    // Every positive rate down to a picture an hour is taken, before the video stream
    // too, unless the file never opened.
    EXPECT_EQ(r, fileOpen_ && rate.num > 0 && rate.den > 0 ? 1 : 0);
}

void Sequence::header(MP4OutputContext* ctx) {
    const int r = MP4WriteHeader(ctx);
    log("MP4WriteHeader()", r);
    EXPECT_LE(r, 0);
    if (r == 0) {
        EXPECT_FALSE(headerWritten_) << "a second header was accepted";
        headerWritten_ = true;
    }
}

void Sequence::picture(MP4OutputContext* ctx, int number) {
    if (rng_.chance(90)) {
        const int chroma = rng_.pick(kChromas, kBadChromas);
        // The planes handed in always match the registered size and layout.
        HostPicture& source = pictures_[chroma == MP4_CHROMA_444 ? 1 : 0];
        source.fillPattern(number);
        const int r = MP4GenVideoFrame(ctx, source.planes(), source.lineSize(), chroma);
        log("MP4GenVideoFrame(chroma " + std::to_string(chroma) + ")", r);
        EXPECT_EQ(r, fileOpen_ && (chroma == MP4_CHROMA_420 || chroma == MP4_CHROMA_444) ? 1 : 0);
    }
    int bytes;
    const int choice = rng_.below(100);
    if (choice < 10) {
        bytes = 0;
    } else if (choice < 15) {
        bytes = 1 + rng_.below(3);  // less than one sample frame
    } else if (choice < 20) {
        bytes = -1 - rng_.below(100000);
    } else if (choice < 21) {
        // Now and then a few MB in one call (rarely: it is minutes of sound to encode).
        bytes = rng_.chance(10) ? static_cast<int>(hostAudio().size()) : 4 * rng_.below(65536) + 2;
    } else if (choice < 30) {
        bytes = 4 * rng_.below(4000) + rng_.below(4);  // odd counts too
    } else {
        // About one picture's worth at the host's rate.
        bytes = 4 * (audioRate_ > 0 ? audioRate_ / 15 : 2940) + (rng_.chance(20) ? 2 : 0);
    }
    const bool null = bytes == 0 && rng_.chance(50);
    const int r = MP4PutFrameData(ctx, null ? nullptr : hostAudio().data(), bytes);
    log("MP4PutFrameData(" + std::to_string(bytes) + (null ? ", null" : "") + ")", r);
    // Nothing reaches a file without a header; with one, every write succeeds here.
    EXPECT_EQ(r, headerWritten_ ? 1 : 0);
}

std::string Sequence::run() {
    const int profile = profile_ = rng_.pick(kProfiles);
    const std::string name = rng_.pick(kNames);
    const bool missingFolder = rng_.chance(3);  // the file cannot be opened
    const std::string path =
        dir_.file((missingFolder ? "missing/" : "") + std::to_string(seed_) + "-" + name);
    if (!missingFolder) std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    fileOpen_ = !missingFolder;

    input_ = rng_.chance(5) ? rng_.pick(kOddSizes) : rng_.pick(kSizes);
    const Size output = rng_.chance(60) ? input_ : rng_.pick(kSizes);
    const char* title = rng_.chance(50) ? "sequence" : nullptr;
    // Planes of at least 1x1, so that a picture can be registered whatever the size.
    const int pictureWidth = input_.width > 0 ? input_.width : 1;
    const int pictureHeight = input_.height > 0 ? input_.height : 1;
    const int pad = rng_.pick(kLinePads);
    pictures_.emplace_back(pictureWidth, pictureHeight, MP4_CHROMA_420, pictureWidth + pad);
    pictures_.emplace_back(pictureWidth, pictureHeight, MP4_CHROMA_444, pictureWidth + pad);

    MP4OutputContext* ctx = CreateMP4OutputContext(path.c_str(), title, profile, input_.width,
                                                   input_.height, output.width, output.height);
    log("seed " + std::to_string(seed_) + ": CreateMP4OutputContext(" + name + ", profile " + std::to_string(profile) + ", " +
            std::to_string(input_.width) + "x" + std::to_string(input_.height) + " -> " +
            std::to_string(output.width) + "x" + std::to_string(output.height) + ", pad " +
            std::to_string(pad) + ")",
        ctx != nullptr);
    if (ctx == nullptr) {
        ADD_FAILURE() << "creation returned null";
        return std::string();
    }

    // Mostly the documented order, with every step sometimes skipped, repeated or
    // moved; a sequence may stop (close early) at any point.
    enum Step { Video, Audio, Crop, Rate, Header, Picture };
    std::vector<Step> steps;
    if (rng_.chance(90)) steps.push_back(Video);
    if (rng_.chance(75)) steps.push_back(Audio);
    if (rng_.chance(50)) steps.push_back(Crop);
    if (rng_.chance(70)) steps.push_back(Rate);
    if (rng_.chance(92)) steps.push_back(Header);
    const int pictures = rng_.below(14);
    for (int i = 0; i < pictures; ++i) steps.push_back(Picture);
    for (int moves = rng_.chance(30) ? 1 + rng_.below(3) : 0; moves > 0 && !steps.empty(); --moves) {
        // Out of order: a step moved elsewhere, or a second set-up or header.
        const Step step = steps[rng_.below(static_cast<int>(steps.size()))];
        steps.insert(steps.begin() + rng_.below(static_cast<int>(steps.size()) + 1), step);
    }
    if (rng_.chance(10)) steps.resize(rng_.below(static_cast<int>(steps.size()) + 1));

    int number = 0;
    for (const Step step : steps) {
        switch (step) {
            case Video: addVideo(ctx); break;
            case Audio: addAudio(ctx); break;
            case Crop: crop(ctx); break;
            case Rate: setRate(ctx); break;
            case Header: header(ctx); break;
            case Picture: picture(ctx, number++); break;
        }
    }
    CloseMP4OutputContext(ctx);
    log("CloseMP4OutputContext()", 0);
    return headerWritten_ ? path : std::string();
}

// The invariants on a finished file; returns a description of the first broken one.
std::string checkFile(const std::string& path) {
    const testing_support::MediaInfo info = testing_support::readMedia(path);
    if (!info.opened) return "the file does not open";
    for (size_t s = 0; s < info.streams.size(); ++s) {
        int64_t previous = INT64_MIN;
        for (const auto& packet : info.packetsOf(static_cast<int>(s))) {
            if (packet.dts == AV_NOPTS_VALUE) continue;
            if (packet.dts <= previous) {
                return "stream " + std::to_string(s) + ": dts " + std::to_string(packet.dts) +
                       " after " + std::to_string(previous);
            }
            previous = packet.dts;
        }
    }
    return std::string();
}

class ApiSequences : public testing::TestWithParam<int> {};

TEST_P(ApiSequences, NoCrashAndEveryWrittenFileIsValid) {
    MessageCapture quiet;  // the library's error messages are expected here
    const int single = envInt("MP4WRITER_SEQUENCE_SEED", -1);
    if (single >= 0 && GetParam() != 0) {
        GTEST_SKIP() << "one seed runs in shard 0";
    }
    const int count = single >= 0 ? 1 : envInt("MP4WRITER_SEQUENCES", kDefaultSequencesPerShard);
    const int base = envInt("MP4WRITER_SEQUENCE_BASE", 0);
    int headers = 0;
    for (int i = 0; i < count; ++i) {
        const uint32_t seed = single >= 0 ? static_cast<uint32_t>(single)
                                          : static_cast<uint32_t>(base + GetParam() * 1000000 + i);
        TempDir dir;
        Sequence sequence(seed, dir);
        const std::string written = sequence.run();
        if (!written.empty()) {
            ++headers;
            const std::string problem = checkFile(written);
            EXPECT_EQ(problem, "") << "seed " << seed << "\n" << sequence.trace();
        }
        if (HasFailure()) {
            ADD_FAILURE() << "first failing seed " << seed << " (MP4WRITER_SEQUENCE_SEED=" << seed
                          << ")\n" << sequence.trace();
            break;
        }
    }
    // The mix must keep producing real files, or the invariant checks nothing.
    if (single < 0) {
        EXPECT_GT(headers, count / 5);
    }
    std::printf("%d sequences, %d with a written header\n", count, headers);
    RecordProperty("sequences", count);
    RecordProperty("headers_written", headers);
}

INSTANTIATE_TEST_SUITE_P(Shards, ApiSequences, testing::Range(0, kShards));

// Found by the sequences: an odd line size makes 4:2:0 chroma rows (lineSize/2) one
// byte shorter than the chroma width, and FFmpeg's frame copy in the encoder aborted
// the process on that. Every picture must be encoded, with its chroma intact.
TEST(ApiSequenceRegressions, OddLineSizesAtTheOutputSizeAreEncoded) {
    struct Case { int width, height, lineSize; };
    TempDir dir;
    for (const Case c : {Case{17, 9, 17}, Case{33, 31, 33}, Case{1, 1, 1}, Case{175, 143, 175},
                         Case{16, 16, 17}}) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " line " +
                     std::to_string(c.lineSize));
        const std::string path = dir.file("odd.mp4");
        MP4OutputContext* ctx = CreateMP4OutputContext(path.c_str(), nullptr, MP4_OUTPUT_GENERIC,
                                                       c.width, c.height, c.width, c.height);
        ASSERT_EQ(MP4AddVideoStream(ctx, MP4_CODEC_MPEG4, 300000, 15, 1), 0);
        ASSERT_EQ(MP4WriteHeader(ctx), 0);
        HostPicture picture(c.width, c.height, MP4_CHROMA_420, c.lineSize);
        picture.fill([](int, int) { return uint8_t{120}; }, 60, 200);
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(MP4GenVideoFrame(ctx, picture.planes(), c.lineSize, MP4_CHROMA_420), 1);
            MP4PutFrameData(ctx, nullptr, 0);
        }
        CloseMP4OutputContext(ctx);
        const auto pictures = testing_support::decodeVideo(path);
        ASSERT_EQ(pictures.size(), 3u);
        EXPECT_NEAR(pictures[2].at(1, 0, 0), 60, 6);
        EXPECT_NEAR(pictures[2].at(2, 0, 0), 200, 6);
    }
}

// Found by the sequences: a stream added after the header was accepted, and its first
// packet was written past the muxer's tracks (a crash in mov, a bad file elsewhere).
TEST(ApiSequenceRegressions, NoStreamIsAddedAfterTheHeader) {
    TempDir dir;
    for (const char* name : {"late.mov", "late.mp4", "late.avi"}) {
        SCOPED_TRACE(name);
        const std::string path = dir.file(name);
        MP4OutputContext* ctx = CreateMP4OutputContext(path.c_str(), nullptr, MP4_OUTPUT_GENERIC,
                                                       32, 24, 32, 24);
        ASSERT_EQ(MP4AddVideoStream(ctx, MP4_CODEC_MPEG4, 300000, 15, 1), 0);
        ASSERT_EQ(MP4WriteHeader(ctx), 0);
        EXPECT_EQ(MP4AddAudioStream(ctx, MP4_CODEC_AAC, 44100, 64000, 2), -1);
        HostPicture picture(32, 24, MP4_CHROMA_420);
        picture.fillPattern(0);
        const std::vector<int16_t> sound(2 * 2940, 1000);
        MP4GenVideoFrame(ctx, picture.planes(), picture.lineSize(), MP4_CHROMA_420);
        MP4PutFrameData(ctx, sound.data(), static_cast<int>(sound.size() * 2));
        CloseMP4OutputContext(ctx);
        const auto info = testing_support::readMedia(path);
        ASSERT_TRUE(info.opened);
        EXPECT_EQ(info.streams.size(), 1u);
        EXPECT_EQ(info.packetsOf(0).size(), 1u);
    }
    // The same for a late video stream behind an audio-only header.
    const std::string path = dir.file("late-video.mp4");
    MP4OutputContext* ctx = CreateMP4OutputContext(path.c_str(), nullptr, MP4_OUTPUT_GENERIC,
                                                   32, 24, 32, 24);
    ASSERT_EQ(MP4AddAudioStream(ctx, MP4_CODEC_AAC, 44100, 64000, 2), 0);
    ASSERT_EQ(MP4WriteHeader(ctx), 0);
    EXPECT_EQ(MP4AddVideoStream(ctx, MP4_CODEC_MPEG4, 300000, 15, 1), -1);
    CloseMP4OutputContext(ctx);
    EXPECT_TRUE(testing_support::readMedia(path).opened);
}

// Found by the sequences (LeakSanitizer): after a refused header, another attempt made
// the AVI muxer allocate its stream records again and lose the first ones. A refused
// header is final; the sanitizer build checks that closing then releases everything.
TEST(ApiSequenceRegressions, ARefusedHeaderIsNotTriedAgain) {
    TempDir dir;
    MessageCapture quiet;
    for (const char* name : {"refused.avi", "refused.mov", "refused.mp4"}) {
        SCOPED_TRACE(name);
        const std::string path = dir.file(name);
        MP4OutputContext* ctx = CreateMP4OutputContext(path.c_str(), nullptr, MP4_OUTPUT_GENERIC,
                                                       32, 24, 32, 24);
        // Both encoders refuse, so no stream exists: the header cannot be written.
        ASSERT_EQ(MP4AddVideoStream(ctx, MP4_CODEC_H263, 64000, 25, 1), -1);
        ASSERT_EQ(MP4AddAudioStream(ctx, MP4_CODEC_AMRNB, 8000, 4750, 2), -1);
        const int first = MP4WriteHeader(ctx);
        EXPECT_LT(first, 0);
        EXPECT_EQ(MP4WriteHeader(ctx), AVERROR(EINVAL));
        EXPECT_EQ(MP4WriteHeader(ctx), AVERROR(EINVAL));
        HostPicture picture(32, 24, MP4_CHROMA_420);
        MP4GenVideoFrame(ctx, picture.planes(), picture.lineSize(), MP4_CHROMA_420);
        EXPECT_EQ(MP4PutFrameData(ctx, nullptr, 0), 0);
        CloseMP4OutputContext(ctx);
    }
}

}  // namespace
