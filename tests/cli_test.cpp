// End-to-end tests of the mp4writer program: it is run as a user runs it, and what
// it writes is read back as a player would.
#include <gtest/gtest.h>

#ifdef MP4WRITER_CLI

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

#include "support/media_reader.h"
#include "support/test_env.h"

namespace {

using testing_support::TempDir;
namespace fs = std::filesystem;

struct RunResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};

std::string readText(const fs::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

std::string quoted(const std::string& word) {
    std::string text = "'";
    for (char c : word) text += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return text + "'";
}

// Runs the program with its standard output and error captured (neither is a terminal).
RunResult runCli(const std::vector<std::string>& args, const TempDir& dir) {
    std::string command = quoted(MP4WRITER_CLI);
    for (const std::string& arg : args) command += " " + quoted(arg);
    const fs::path out = dir.path() / "stdout.txt", err = dir.path() / "stderr.txt";
    command += " >" + quoted(out.string()) + " 2>" + quoted(err.string()) + " </dev/null";
    const int status = std::system(command.c_str());
    RunResult result;
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = readText(out);
    result.err = readText(err);
    return result;
}

// A source file as a camera or an editor would hand it over: uncompressed pictures
// (and a 440 Hz tone) in a NUT file. The left and right 40 columns are black
// pillar-box bands around a bright 4:3 middle, so cropping shows in the output.
struct ClipSpec {
    int width = 320;
    int height = 180;
    AVPixelFormat format = AV_PIX_FMT_YUV420P;
    int fps = 25;
    int seconds = 2;
    int sampleRate = 44100;  // 0: no sound
    bool video = true;
};

constexpr int kBand = 40;
constexpr uint8_t kBandLuma = 16, kMiddleLuma = 200;

void writeClip(const std::string& path, const ClipSpec& spec) {
    AVFormatContext* raw = nullptr;
    ASSERT_GE(avformat_alloc_output_context2(&raw, nullptr, spec.video ? "nut" : "wav", path.c_str()), 0);
    std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> out(raw, avformat_free_context);

    AVStream* video = nullptr;
    if (spec.video) {
        video = avformat_new_stream(out.get(), nullptr);
        video->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
        video->codecpar->codec_id = AV_CODEC_ID_RAWVIDEO;
        video->codecpar->format = spec.format;
        video->codecpar->codec_tag = avcodec_pix_fmt_to_codec_tag(spec.format);
        video->codecpar->width = spec.width;
        video->codecpar->height = spec.height;
        video->time_base = {1, spec.fps};
        video->avg_frame_rate = {spec.fps, 1};
    }
    AVStream* audio = nullptr;
    if (spec.sampleRate > 0) {
        audio = avformat_new_stream(out.get(), nullptr);
        audio->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
        audio->codecpar->codec_id = AV_CODEC_ID_PCM_S16LE;
        audio->codecpar->format = AV_SAMPLE_FMT_S16;
        audio->codecpar->sample_rate = spec.sampleRate;
        audio->codecpar->ch_layout = AV_CHANNEL_LAYOUT_STEREO;
        audio->codecpar->bits_per_coded_sample = 16;
        audio->codecpar->block_align = 4;
        audio->time_base = {1, spec.sampleRate};
    }
    ASSERT_GE(avio_open(&out->pb, path.c_str(), AVIO_FLAG_WRITE), 0);
    ASSERT_GE(avformat_write_header(out.get(), nullptr), 0);

    const bool full = spec.format == AV_PIX_FMT_YUV444P;
    const int cw = full ? spec.width : spec.width / 2, ch = full ? spec.height : spec.height / 2;
    std::vector<uint8_t> picture(static_cast<size_t>(spec.width) * spec.height + 2 * size_t(cw) * ch, 128);
    for (int y = 0; y < spec.height; ++y)
        for (int x = 0; x < spec.width; ++x)
            picture[size_t(y) * spec.width + x] =
                x < kBand || x >= spec.width - kBand ? kBandLuma : kMiddleLuma;

    AVPacket* packet = av_packet_alloc();
    const int pictures = spec.video ? spec.fps * spec.seconds : spec.seconds;
    int64_t soundDone = 0;
    for (int n = 0; n < pictures; ++n) {
        if (video != nullptr) {
            ASSERT_GE(av_new_packet(packet, static_cast<int>(picture.size())), 0);
            std::copy(picture.begin(), picture.end(), packet->data);
            packet->stream_index = video->index;
            packet->pts = packet->dts = n;
            packet->duration = 1;
            packet->flags |= AV_PKT_FLAG_KEY;
            av_packet_rescale_ts(packet, {1, spec.fps}, video->time_base);
            ASSERT_GE(av_interleaved_write_frame(out.get(), packet), 0);
        }
        if (audio != nullptr) {
            const int64_t end = int64_t(n + 1) * spec.sampleRate * spec.seconds / pictures;
            const int frames = static_cast<int>(end - soundDone);
            ASSERT_GE(av_new_packet(packet, frames * 4), 0);
            auto* samples = reinterpret_cast<int16_t*>(packet->data);
            for (int i = 0; i < frames; ++i) {
                const double t = double(soundDone + i) / spec.sampleRate;
                samples[2 * i] = samples[2 * i + 1] =
                    static_cast<int16_t>(std::lround(12000 * std::sin(2 * M_PI * 440 * t)));
            }
            packet->stream_index = audio->index;
            packet->pts = packet->dts = soundDone;
            packet->duration = frames;
            av_packet_rescale_ts(packet, {1, spec.sampleRate}, audio->time_base);
            ASSERT_GE(av_interleaved_write_frame(out.get(), packet), 0);
            soundDone = end;
        }
    }
    av_packet_free(&packet);
    ASSERT_GE(av_write_trailer(out.get()), 0);
    avio_closep(&out->pb);
}

class CliTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        fixtures = new TempDir();
        writeClip(fixture("clip.nut"), {});
        writeClip(fixture("full-chroma-silent.nut"), {.format = AV_PIX_FMT_YUV444P, .sampleRate = 0});
        writeClip(fixture("sound-only.wav"), {.video = false});
    }
    static void TearDownTestSuite() {
        delete fixtures;
        fixtures = nullptr;
    }
    static std::string fixture(const std::string& name) { return fixtures->file(name); }

    static inline TempDir* fixtures = nullptr;
    TempDir dir;
};

constexpr double kFixtureSeconds = 2;

// ---- demo ----------------------------------------------------------------------

TEST_F(CliTest, DemoWritesThreeFilesThatPlay) {
    const RunResult run = runCli({"demo", dir.file("demo")}, dir);
    ASSERT_EQ(run.exitCode, 0) << run.err;

    struct Expected {
        const char* name;
        AVCodecID video;
        int width, height;
        AVCodecID audio;
        int sampleRate, channels;
    };
    const Expected files[] = {
        {"psp.mp4", AV_CODEC_ID_MPEG4, 320, 240, AV_CODEC_ID_AAC, 24000, 2},
        {"narrowband.3gp", AV_CODEC_ID_H263, 176, 144, AV_CODEC_ID_AMR_NB, 8000, 1},
    };
    for (const Expected& e : files) {
        SCOPED_TRACE(e.name);
        const std::string path = dir.file("demo/") + e.name;
        EXPECT_NE(run.out.find(path), std::string::npos) << run.out;
        const auto media = testing_support::readMedia(path);
        ASSERT_TRUE(media.opened);
        ASSERT_EQ(media.streams.size(), 2u);
        EXPECT_EQ(media.streams[0].codecId, e.video);
        EXPECT_EQ(media.streams[0].width, e.width);
        EXPECT_EQ(media.streams[0].height, e.height);
        EXPECT_EQ(media.streams[1].codecId, e.audio);
        EXPECT_EQ(media.streams[1].sampleRate, e.sampleRate);
        EXPECT_EQ(media.streams[1].channels, e.channels);
        EXPECT_NEAR(media.streams[0].durationSeconds, 10.0, 0.1);
        const auto sound = testing_support::decodeAudio(path);
        EXPECT_NEAR(static_cast<double>(sound.frames()) / sound.sampleRate, 10.0, 0.1);
        EXPECT_EQ(testing_support::decodeVideo(path, 1).size(), 1u);
    }
    const auto cover = testing_support::decodeVideo(dir.file("demo/cover.jpg"));
    ASSERT_EQ(cover.size(), 1u);
    EXPECT_EQ(cover[0].width, 160);
    EXPECT_EQ(cover[0].height, 120);
    EXPECT_NE(run.out.find("cover.jpg: mjpeg 160x120"), std::string::npos) << run.out;
}

// ---- encode: one row per profile and variation -----------------------------------

struct EncodeCase {
    const char* label;
    const char* source;
    const char* output;
    std::vector<std::string> options;
    AVCodecID video;
    int width, height;
    double fps;
    AVCodecID audio;  // AV_CODEC_ID_NONE: no sound track
    int sampleRate, channels;
};

class EncodeTest : public CliTest, public ::testing::WithParamInterface<EncodeCase> {};

TEST_P(EncodeTest, WritesTheProfilesStreams) {
    const EncodeCase& c = GetParam();
    const std::string output = dir.file(c.output);
    std::vector<std::string> args = {"encode", fixture(c.source), output};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const RunResult run = runCli(args, dir);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "");  // no progress bar when standard error is not a terminal
    EXPECT_EQ(run.out.rfind("wrote " + output + ": ", 0), 0u) << run.out;

    const auto media = testing_support::readMedia(output);
    ASSERT_TRUE(media.opened);
    ASSERT_EQ(media.streams.size(), c.audio == AV_CODEC_ID_NONE ? 1u : 2u);
    const auto& video = media.streams[0];
    EXPECT_EQ(video.codecId, c.video);
    EXPECT_EQ(video.width, c.width);
    EXPECT_EQ(video.height, c.height);
    EXPECT_NEAR(video.durationSeconds, kFixtureSeconds, 0.1);
    EXPECT_NEAR(static_cast<double>(media.packetsOf(0).size()), kFixtureSeconds * c.fps, 1.0);
    if (c.audio != AV_CODEC_ID_NONE) {
        EXPECT_EQ(media.streams[1].codecId, c.audio);
        EXPECT_EQ(media.streams[1].sampleRate, c.sampleRate);
        EXPECT_EQ(media.streams[1].channels, c.channels);
        const auto sound = testing_support::decodeAudio(output);
        EXPECT_NEAR(static_cast<double>(sound.frames()) / sound.sampleRate, kFixtureSeconds, 0.05);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, EncodeTest,
    ::testing::Values(
        EncodeCase{"psp", "clip.nut", "clip.mp4", {}, AV_CODEC_ID_MPEG4, 320, 240, 30000 / 1001.0,
                   AV_CODEC_ID_AAC, 24000, 2},
        EncodeCase{"narrowband", "clip.nut", "clip.3gp", {"--profile", "narrowband"}, AV_CODEC_ID_H263,
                   176, 144, 15, AV_CODEC_ID_AMR_NB, 8000, 1},
        EncodeCase{"narrowband_aac", "clip.nut", "clip.3gp", {"--profile=narrowband", "--audio=aac"},
                   AV_CODEC_ID_H263, 176, 144, 15, AV_CODEC_ID_AAC, 8000, 1},
        EncodeCase{"generic", "clip.nut", "clip.mp4", {"--profile", "generic"}, AV_CODEC_ID_MPEG4, 320,
                   180, 25, AV_CODEC_ID_AAC, 44100, 2},
        EncodeCase{"generic_mov_options", "clip.nut", "clip.mov",
                   {"--profile", "generic", "--size", "160x90", "--fps", "15", "--audio", "none",
                    "--video-bitrate", "300k"},
                   AV_CODEC_ID_MPEG4, 160, 90, 15, AV_CODEC_ID_NONE, 0, 0},
        EncodeCase{"psp_from_silent_full_chroma", "full-chroma-silent.nut", "clip.mp4", {},
                   AV_CODEC_ID_MPEG4, 320, 240, 30000 / 1001.0, AV_CODEC_ID_AAC, 24000, 2}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(CliTest, TitleAndCoverGoIntoTheFileAndNextToIt) {
    // FFmpeg reads no title back from the PSP container's own atom: a generic file.
    const RunResult run = runCli({"encode", fixture("clip.nut"), dir.file("clip.mp4"), "--profile", "generic",
                                  "--title", "Holiday 2024", "--cover", "1", "--quiet"},
                                 dir);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "");  // --quiet
    EXPECT_EQ(testing_support::readMedia(dir.file("clip.mp4")).title, "Holiday 2024");
    const auto cover = testing_support::decodeVideo(dir.file("clip.jpg"));
    ASSERT_EQ(cover.size(), 1u);
    EXPECT_EQ(cover[0].width, 160);
    EXPECT_EQ(cover[0].height, 120);
}

// ---- --fit crop ---------------------------------------------------------------------

struct FitCase {
    const char* label;
    std::vector<std::string> options;
    const char* bands;  // as the summary prints them
    bool edgeIsBand;    // the output's left edge still shows the black band
};

class FitTest : public CliTest, public ::testing::WithParamInterface<FitCase> {};

TEST_P(FitTest, BandsKeepThePicturesShape) {
    const FitCase& c = GetParam();
    std::vector<std::string> args = {"encode", fixture("clip.nut"), dir.file("fit.mp4")};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const RunResult run = runCli(args, dir);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find(std::string("crop ") + c.bands + ")"), std::string::npos) << run.out;

    const auto pictures = testing_support::decodeVideo(dir.file("fit.mp4"), 1);
    ASSERT_EQ(pictures.size(), 1u);
    const auto& p = pictures[0];
    const int left = p.at(0, 2, p.height / 2), right = p.at(0, p.width - 3, p.height / 2);
    if (c.edgeIsBand) {
        EXPECT_LT(left, 60);
        EXPECT_LT(right, 60);
    } else {
        EXPECT_GT(left, 160);
        EXPECT_GT(right, 160);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, FitTest,
    ::testing::Values(FitCase{"stretch", {}, "0,0,0,0", true},
                      // 320x180 to 4:3 keeps 240 columns: 40 off each side.
                      FitCase{"crop_to_4_3", {"--fit", "crop"}, "0,0,40,40", false},
                      // A square keeps 180 columns: 70 off each side.
                      FitCase{"crop_to_square", {"--profile", "generic", "--size", "144x144", "--fit", "crop"},
                              "0,0,70,70", false},
                      // Hand-given bands come first: 200x180 is left, cut to 200x150.
                      FitCase{"crop_after_bands", {"--crop", "0,0,60,60", "--fit", "crop"}, "15,15,60,60",
                              false}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- errors: a one-line message, a documented status, nothing left behind ----------

struct ErrorCase {
    const char* label;
    std::vector<std::string> args;  // {src}: the clip, {wav}: sound only, {dir}: a temp folder
    int exitCode;
    std::vector<std::string> messages;  // each must appear in standard error
    const char* leftBehind;             // a file in {dir} that must not exist, or null
};

class ErrorTest : public CliTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(ErrorTest, ExitsWithItsCodeAndMessage) {
    const ErrorCase& c = GetParam();
    std::vector<std::string> args;
    const std::pair<std::string, std::string> places[] = {
        {"{src}", fixture("clip.nut")}, {"{wav}", fixture("sound-only.wav")}, {"{dir}", dir.path().string()}};
    for (std::string arg : c.args) {
        for (const auto& [key, value] : places) {
            if (const size_t at = arg.find(key); at != std::string::npos) arg.replace(at, key.size(), value);
        }
        args.push_back(arg);
    }
    const RunResult run = runCli(args, dir);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    EXPECT_EQ(run.out, "");
    for (const std::string& message : c.messages) {
        EXPECT_NE(run.err.find(message), std::string::npos) << run.err;
    }
    // The program's own part is one line, always last.
    const size_t start = run.err.rfind("mp4writer: ");
    ASSERT_NE(start, std::string::npos) << run.err;
    EXPECT_EQ(run.err.find('\n', start), run.err.size() - 1) << run.err;
    if (c.leftBehind != nullptr) {
        EXPECT_FALSE(fs::exists(dir.file(c.leftBehind))) << c.leftBehind;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ErrorTest,
    ::testing::Values(
        ErrorCase{"missing_input", {"encode", "{dir}/missing.nut", "{dir}/out.mp4"}, 2,
                  {"cannot read '", "missing.nut"}, "out.mp4"},
        ErrorCase{"no_video_stream", {"encode", "{wav}", "{dir}/out.mp4"}, 2, {"has no video stream"}, "out.mp4"},
        ErrorCase{"video_bitrate_zero", {"encode", "{src}", "{dir}/out.mp4", "--video-bitrate", "0"}, 1,
                  {"--video-bitrate: 0 is out of range"}, "out.mp4"},
        ErrorCase{"fps_too_high", {"encode", "{src}", "{dir}/out.mp4", "--fps", "500"}, 1,
                  {"--fps: 500 is out of range"}, "out.mp4"},
        ErrorCase{"odd_size", {"encode", "{src}", "{dir}/out.mp4", "--size", "321x240"}, 1, {"must be even"},
                  "out.mp4"},
        ErrorCase{"unknown_profile", {"encode", "{src}", "{dir}/out.mp4", "--profile", "vhs"}, 1,
                  {"--profile: 'vhs'"}, "out.mp4"},
        ErrorCase{"amrnb_outside_narrowband", {"encode", "{src}", "{dir}/out.mp4", "--audio", "amrnb"}, 1,
                  {"needs --profile narrowband"}, "out.mp4"},
        ErrorCase{"crop_larger_than_picture", {"encode", "{src}", "{dir}/out.mp4", "--crop", "100,80,0,0"}, 1,
                  {"leaves nothing of the 320x180 source"}, "out.mp4"},
        ErrorCase{"unknown_container", {"encode", "{src}", "{dir}/out.xyz", "--profile", "generic"}, 1,
                  {"cannot tell the container"}, "out.xyz"},
        ErrorCase{"unknown_option", {"encode", "{src}", "{dir}/out.mp4", "--colour", "red"}, 1,
                  {"unknown option --colour"}, "out.mp4"},
        ErrorCase{"output_in_missing_folder", {"encode", "{src}", "{dir}/no/such/out.mp4"}, 3,
                  {"Error!: Open File fails\n", "cannot create '"}, nullptr},
        // The library opens the file, then refuses H.263 at 320x180: the file goes.
        ErrorCase{"encoder_refuses_size", {"encode", "{src}", "{dir}/out.3gp", "--profile", "generic", "--video", "h263"},
                  3, {"refused the h263 video stream at 320x180"}, "out.3gp"},
        ErrorCase{"cover_past_the_end", {"cover", "{src}", "9", "{dir}/c.jpg"}, 1, {"lasts only 2.0 s"}, "c.jpg"},
        ErrorCase{"cover_missing_input", {"cover", "{dir}/missing.nut", "1", "{dir}/c.jpg"}, 2, {"cannot read '"},
                  "c.jpg"},
        ErrorCase{"unknown_command", {"transcode"}, 1, {"unknown command 'transcode'"}, nullptr}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- the other commands -------------------------------------------------------------

TEST_F(CliTest, CoverCommandWritesA160x120Jpeg) {
    const RunResult run = runCli({"cover", fixture("clip.nut"), "1", dir.file("c.jpg")}, dir);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out.rfind("wrote " + dir.file("c.jpg") + ": mjpeg 160x120", 0), 0u) << run.out;
    const auto cover = testing_support::decodeVideo(dir.file("c.jpg"));
    ASSERT_EQ(cover.size(), 1u);
    EXPECT_GT(cover[0].at(0, 80, 60), 160);  // the bright middle of the clip
}

TEST_F(CliTest, HelpDocumentsCommandsAndExitCodes) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> shown;
    };
    const Case cases[] = {
        {{"--help"}, {"mp4writer encode INPUT OUTPUT", "mp4writer demo", "Exit codes:", "130"}},
        {{"encode", "--help"}, {"--fit stretch|crop"}},
        {{"--version"}, {std::string("mp4writer ") + MP4WRITER_VERSION + "\n"}},
    };
    for (const Case& c : cases) {
        const RunResult run = runCli(c.args, dir);
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.err, "");
        for (const std::string& text : c.shown) EXPECT_NE(run.out.find(text), std::string::npos) << text;
    }
}

}  // namespace

#else

TEST(CliTest, NeedsTheProgram) { GTEST_SKIP() << "built without the command-line program"; }

#endif
