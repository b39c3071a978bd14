// End-to-end tests of the mp4writer program: it is run as a user runs it, and what
// it writes is read back as a player would.
#include <gtest/gtest.h>

#ifdef MP4WRITER_CLI

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <pty.h>
#include <set>
#include <sched.h>
#include <sstream>
#include <string>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

#include "support/cli_runner.h"
#include "support/fixture_writer.h"
#include "support/media_reader.h"
#include "support/test_env.h"

namespace {

using testing_support::commandLine;
using testing_support::quoted;
using testing_support::readText;
using testing_support::runCli;
using testing_support::RunResult;
using testing_support::TempDir;
namespace fs = std::filesystem;

// The fixture frame a cover shows: each frame is one grey level (fixtureLuma), read from
// the mean of a window inside the picture, clear of the cover's bands.
int coverFrame(const testing_support::Picture& cover) {
    // The cover is 160x120 and the window spans columns 90 to 149 and rows 10 to 49, which makes
    // 2400 samples. Taking the mean over so many evens out the small errors of JPEG coding, so one
    // odd sample cannot tip the result to a neighbouring frame.
    double sum = 0;
    for (int y = 10; y < 50; ++y)
        for (int x = 90; x < 150; ++x) sum += cover.at(0, x, y);
    return testing_support::fixtureFrameFromFullRange(sum / (40 * 60));
}

// Runs a shell command line on a terminal COLUMNS wide that the user types TYPED into;
// returns the exit status and everything the terminal showed.
RunResult runOnTerminal(const std::string& command, const std::string& typed, int columns = 80) {
    // The size is handed to forkpty, so the terminal has its width before the command starts.
    // Setting it afterwards would race with a program that asks for the width at its start.
    winsize size{};
    size.ws_row = 24;
    size.ws_col = static_cast<unsigned short>(columns);
    int terminal = -1;
    // forkpty gives the child the terminal as standard input, output and error together. Both
    // output streams therefore arrive mixed in result.out and nothing is put into result.err,
    // which is why the tests that use this helper print run.out when they fail.
    const pid_t child = forkpty(&terminal, nullptr, nullptr, &size);
    if (child == 0) {
        // Going through the shell lets a command hold pipes, redirections and variable settings,
        // as the progress and cover tests need. execl returns only when it fails, and _exit(127)
        // then ends the child without running the test program's exit handlers.
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    RunResult result;
    if (child < 0) return result;
    // The answer is typed at once, without waiting for the question. The terminal keeps it until
    // the program reads a line, so there is no race. It also echoes what is typed, so the answer
    // can show up in the collected output.
    if (!typed.empty() && write(terminal, typed.data(), typed.size()) < 0) return result;
    char buffer[4096];
    for (;;) {
        // Output is drained until the terminal closes, and only then is the child waited for. In
        // the other order a program that prints more than the terminal's buffer holds would block
        // in its write while the test blocks in waitpid.
        const ssize_t got = read(terminal, buffer, sizeof buffer);
        if (got > 0) result.out.append(buffer, static_cast<size_t>(got));
        else if (got < 0 && errno == EINTR) continue;
        else break;  // EIO once the program has ended
    }
    close(terminal);
    int status = 0;
    waitpid(child, &status, 0);
    // A child killed by a signal has no exit status. It is reported as -1, so it can match neither
    // 0 nor one of the program's documented codes.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Stream buffer iterators copy the bytes without any formatting, so zero bytes and white space
// survive. A file that cannot be opened gives an empty string, so a comparison with non-empty
// expected content also fails when the file is gone.
std::string fileBytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// A source file as a camera or an editor would hand it over: uncompressed pictures
// (and a 440 Hz tone) in a NUT file. The left and right 40 columns are black
// pillar-box bands around a bright 4:3 middle, so cropping shows in the output.
struct ClipSpec {
    // The defaults describe clip.nut: 50 pictures of 1/25 s, the last starting at 49/25 = 1.96 s.
    // Expected values further down (the crop bands, the 320x180 in messages, "lasts only 1.96 s")
    // come from these numbers and must change with them. Callers use designated initializers,
    // which C++ accepts only in the order of declaration, so moving a field can break them.
    int width = 320;
    int height = 180;
    AVPixelFormat format = AV_PIX_FMT_YUV420P;
    int fps = 25;
    int seconds = 2;
    int sampleRate = 44100;  // 0: no sound
    bool video = true;
    // When this is null, writeClip chooses by the video field. The test of a cut-short source sets
    // it to "avi" to get the same pictures and tone in another container.
    const char* container = nullptr;  // default: NUT, or WAV without video
};

// Two bands of 40 leave 240 of the 320 columns, and 240x180 is exactly 4:3. A crop to 4:3 thus
// removes the bands to the column, while any narrower crop stays inside the bright middle.
constexpr int kBand = 40;
// The two levels lie far apart so that tests can use loose limits: below 60 counts as band and
// above 160 as middle. Scaling and lossy coding may shift the values a good deal before a check
// goes wrong.
constexpr uint8_t kBandLuma = 16, kMiddleLuma = 200;

// The clip's raw pictures: one stream of uncompressed SPEC.format pictures.
AVStream* addRawVideo(AVFormatContext* out, const ClipSpec& spec) {
    // The stream belongs to the format context and is freed with it, so callers must not free the
    // returned pointer. Null means that it could not be allocated, and writeClip stops there.
    AVStream* video = avformat_new_stream(out, nullptr);
    if (video == nullptr) return nullptr;
    video->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    video->codecpar->codec_id = AV_CODEC_ID_RAWVIDEO;
    video->codecpar->format = spec.format;
    // Raw pictures carry no header that describes them. The tag names the pixel layout in the
    // container, so that a reader can tell 4:2:0 from 4:4:4 data.
    video->codecpar->codec_tag = avcodec_pix_fmt_to_codec_tag(spec.format);
    video->codecpar->width = spec.width;
    video->codecpar->height = spec.height;
    // This is a wish, not a promise: the muxer may settle on another time base when the header is
    // written. writePicture therefore converts its time stamps to whatever video->time_base holds
    // by then.
    video->time_base = {1, spec.fps};
    video->avg_frame_rate = {spec.fps, 1};
    return video;
}

// Every picture of the clip: the dark bands left and right, the bright middle, grey chroma.
std::vector<uint8_t> bandedPicture(const ClipSpec& spec) {
    // YUV444P is treated as having chroma planes of full size, and any other format as 4:2:0 with
    // halved ones. A new format with another layout needs its own branch here, or the buffer gets
    // the wrong size.
    const bool full = spec.format == AV_PIX_FMT_YUV444P;
    const int cw = full ? spec.width : spec.width / 2, ch = full ? spec.height : spec.height / 2;
    // The three planes lie one after another without padding. At 320x180 in 4:2:0 that is 57600
    // luma bytes plus twice 160 x 90 = 14400 chroma bytes, 86400 in all; 4:4:4 takes 172800. The
    // fill value 128 is neutral chroma, so the loop below has to write luma only.
    std::vector<uint8_t> picture(static_cast<size_t>(spec.width) * spec.height + 2 * size_t(cw) * ch, 128);
    // In a picture no wider than 80 columns the two bands meet. The 8x8 clip is therefore dark all
    // over, which does not matter because it is used only for its size.
    for (int y = 0; y < spec.height; ++y)
        for (int x = 0; x < spec.width; ++x)
            picture[size_t(y) * spec.width + x] =
                x < kBand || x >= spec.width - kBand ? kBandLuma : kMiddleLuma;
    return picture;
}

// Picture N, a key picture of one frame's length.
void writePicture(AVFormatContext* out, AVPacket* packet, const AVStream* video, const std::vector<uint8_t>& picture,
                  int n, int fps) {
    // A new buffer is taken for each picture because av_interleaved_write_frame takes over the
    // packet's data and leaves the packet blank. That is also why one AVPacket can serve the whole
    // clip. A failed ASSERT leaves this function only; the caller's loop looks at HasFatalFailure
    // to stop as well.
    ASSERT_GE(av_new_packet(packet, static_cast<int>(picture.size())), 0);
    std::copy(picture.begin(), picture.end(), packet->data);
    packet->stream_index = video->index;
    packet->pts = packet->dts = n;
    packet->duration = 1;
    packet->flags |= AV_PKT_FLAG_KEY;
    // Time stamps are set in picture numbers, in units of 1/fps, and converted here. Picture 25 at
    // 25 fps, for example, becomes 1000 in a time base of a millisecond.
    av_packet_rescale_ts(packet, {1, fps}, video->time_base);
    ASSERT_GE(av_interleaved_write_frame(out, packet), 0);
}

// The 440 Hz tone from sample frame FROM to END, in one packet.
void writeTone(AVFormatContext* out, AVPacket* packet, const AVStream* audio, int sampleRate, int64_t from,
               int64_t end) {
    // A sample frame is two channels of 16 bits, four bytes. With 44100 Hz and 25 pictures a
    // second, one packet holds 1764 frames or 7056 bytes.
    const int frames = static_cast<int>(end - from);
    ASSERT_GE(av_new_packet(packet, frames * 4), 0);
    auto* samples = reinterpret_cast<int16_t*>(packet->data);
    for (int i = 0; i < frames; ++i) {
        // Time counts from the start of the clip, not of the packet, so the sine goes on in phase
        // from one packet to the next. Starting each packet at zero could put a jump in the wave
        // at the seams.
        const double t = double(from + i) / sampleRate;
        // An amplitude of 12000 stays well inside the 16-bit range of 32767, so nothing is
        // clipped. Both channels get the same value.
        samples[2 * i] = samples[2 * i + 1] = static_cast<int16_t>(std::lround(12000 * std::sin(2 * M_PI * 440 * t)));
    }
    packet->stream_index = audio->index;
    packet->pts = packet->dts = from;
    packet->duration = frames;
    av_packet_rescale_ts(packet, {1, sampleRate}, audio->time_base);
    ASSERT_GE(av_interleaved_write_frame(out, packet), 0);
}

// Writes a whole clip in the order the muxer needs: streams, file, header, interleaved packets,
// trailer. It uses ASSERT macros and so must return void; a caller learns of a failure from the
// test's state, not from a return value.
void writeClip(const std::string& path, const ClipSpec& spec) {
    AVFormatContext* raw = nullptr;
    ASSERT_GE(avformat_alloc_output_context2(&raw, nullptr, spec.container != nullptr ? spec.container : spec.video ? "nut" : "wav",
                                             path.c_str()), 0);
    // The deleter frees the context together with its streams, but not the file handle in pb. That
    // is why the handle is closed separately at the end.
    std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> out(raw, avformat_free_context);
    AVStream* video = nullptr;
    if (spec.video) {
        // The video stream is added before the sound, so in a clip with both it has index 0.
        // Streams have to exist before the header is written, because the header lists them.
        video = addRawVideo(out.get(), spec);
        ASSERT_NE(video, nullptr);
    }
    AVStream* audio = nullptr;
    if (spec.sampleRate > 0) {
        audio = testing_support::addStereoPcmStream(out.get(), spec.sampleRate);
        ASSERT_NE(audio, nullptr);
    }
    ASSERT_GE(avio_open(&out->pb, path.c_str(), AVIO_FLAG_WRITE), 0);
    ASSERT_GE(avformat_write_header(out.get(), nullptr), 0);

    // One picture is built and written again for each picture of the clip. Nothing moves, so a
    // test may look at whichever decoded picture it likes and expect the same bands.
    const std::vector<uint8_t> picture = bandedPicture(spec);
    std::unique_ptr<AVPacket, void (*)(AVPacket*)> packet(av_packet_alloc(), [](AVPacket* p) { av_packet_free(&p); });
    // Without pictures, the sound comes in blocks of a second.
    const int pictures = spec.video ? spec.fps * spec.seconds : spec.seconds;
    int64_t soundDone = 0;
    for (int n = 0; n < pictures && !::testing::Test::HasFatalFailure(); ++n) {
        if (video != nullptr) writePicture(out.get(), packet.get(), video, picture, n, spec.fps);
        if (audio != nullptr) {
            // The end is worked out from the running total and not by adding a rounded step, so
            // rounding cannot pile up and sound and pictures end together. For clip.nut, picture 0
            // ends at 1 * 44100 * 2 / 50 = 1764 and picture 49 at 88200, exactly two seconds. The
            // cast makes the product 64 bits wide before the division.
            const int64_t end = int64_t(n + 1) * spec.sampleRate * spec.seconds / pictures;
            writeTone(out.get(), packet.get(), audio, spec.sampleRate, soundDone, end);
            soundDone = end;
        }
    }
    if (::testing::Test::HasFatalFailure()) return;
    // The trailer flushes the packets still waiting to be interleaved and completes the file.
    // Closing the handle afterwards pushes the last buffered bytes out, so that a program started
    // next sees the whole clip.
    ASSERT_GE(av_write_trailer(out.get()), 0);
    avio_closep(&out->pb);
}

// Base of the suites here. The source files are made once per suite and shared, so tests must only
// read them, while each test gets a TempDir of its own for output because GoogleTest builds a new
// fixture object for every test. A suite derived from this one runs the set-up and tear-down again
// for itself.
class CliTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        fixtures = new TempDir();
        writeClip(fixture("clip.nut"), {});
        // No sound and chroma in full resolution: the program has to convert the pictures, and
        // under the psp profile still deliver a sound track. The encode case that uses this clip
        // expects AAC of the clip's full length.
        writeClip(fixture("full-chroma-silent.nut"), {.format = AV_PIX_FMT_YUV444P, .sampleRate = 0});
        writeClip(fixture("sound-only.wav"), {.video = false});
        writeClip(fixture("tiny.nut"), {.width = 8, .height = 8, .seconds = 1});
        // Key pictures only at 0 s: a cover at 3 s shows how far back the key picture is.
        testing_support::FixtureRecipe sparseKeys;
        // The fixture has 50 pictures, 0.1 s apart, so a key picture every 50 leaves just the
        // first one. Taking the key picture before 3 s must then show frame 0, where the exact
        // mode shows frame 30.
        sparseKeys.video[0].gop = 50;
        // writeFixture returns the reason for a failure as text, and an empty string means
        // success. Comparing with "" prints that reason when it goes wrong.
        ASSERT_EQ(testing_support::writeFixture(fixture("sparse-keys.mp4"), sparseKeys), "");
        // A key picture every second, the last at 4 s; and one picture of 1/30 s.
        ASSERT_EQ(testing_support::writeFixture(fixture("keys.mp4"), {}), "");
        ASSERT_EQ(testing_support::writeFixture(fixture("one-picture.mp4"), {.fps = 30, .frames = 1}), "");
        // MPEG-4 with B-pictures in containers that seek by byte position.
        testing_support::FixtureRecipe byteSeek;
        // With a key picture every 7, the frames the exact-cover cases ask for (10, 12 and 30) are
        // not key pictures. They come out right only if decoding starts at an earlier key picture
        // and runs on to the wanted one, with the B-pictures put back into display order.
        byteSeek.video[0].gop = 7;
        byteSeek.video[0].bFrames = 2;
        byteSeek.container = "mpeg";
        ASSERT_EQ(testing_support::writeFixture(fixture("bframes.mpg"), byteSeek), "");
        byteSeek.container = "mpegts";
        ASSERT_EQ(testing_support::writeFixture(fixture("bframes.ts"), byteSeek), "");
        // Matroska starts the sound at 0 and the pictures after the sound's priming delay.
        testing_support::FixtureRecipe soundFirst;
        soundFirst.container = "matroska";
        soundFirst.audio = testing_support::FixtureAudio::Last;
        ASSERT_EQ(testing_support::writeFixture(fixture("sound-first.mkv"), soundFirst), "");
    }
    static void TearDownTestSuite() {
        delete fixtures;
        // Set back to null so that no stale pointer stays between suites; the next suite derived
        // from CliTest makes a new folder in its own set-up.
        fixtures = nullptr;
    }
    // Valid only between the set-up and tear-down of a suite. The parameter lists of the
    // parameterized tests are evaluated before that, so they hold bare file names or placeholders
    // such as {src}, and the test body turns them into paths.
    static std::string fixture(const std::string& name) { return fixtures->file(name); }

    static inline TempDir* fixtures = nullptr;
    TempDir dir;
};

// The length of the clips written with ClipSpec's default of 2 seconds; the two values must be
// kept equal. The 8x8 clip lasts one second and is not measured against it.
constexpr double kFixtureSeconds = 2;

// ---- demo ----------------------------------------------------------------------

TEST_F(CliTest, DemoWritesThreeFilesThatPlay) {
    // One run produces all three files in a folder that does not exist beforehand. The loop checks
    // the two films stream by stream, and the cover is checked on its own after it.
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
        // The length is taken from the decoded samples and not from the container's own figure, so
        // a header that claims ten seconds over a shorter track would be noticed.
        EXPECT_NEAR(static_cast<double>(sound.frames()) / sound.sampleRate, 10.0, 0.1);
        // Decoding is stopped after one picture: this shows that the track can be decoded without
        // the cost of going through ten seconds of it.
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
    // Becomes the last part of the test's name, so it must be unique in the list and may hold only
    // letters, digits and underscores. The same goes for the labels of the other case types in
    // this file.
    const char* label;
    const char* source;
    const char* output;
    std::vector<std::string> options;
    AVCodecID video;
    int width, height;
    // The rate expected in the output, not that of the source. It is multiplied by the clip's
    // length to get the expected number of pictures.
    double fps;
    AVCodecID audio;  // AV_CODEC_ID_NONE: no sound track
    int sampleRate, channels;
};

// Joins the shared fixtures of CliTest with a parameter. The suites below for crops, errors,
// signals, disks, progress and covers are built the same way: one test body and a table of cases,
// so a new case is a new row.
class EncodeTest : public CliTest, public ::testing::WithParamInterface<EncodeCase> {};

TEST_P(EncodeTest, WritesTheProfilesStreams) {
    const EncodeCase& c = GetParam();
    const std::string output = dir.file(c.output);
    std::vector<std::string> args = {"encode", fixture(c.source), output};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const RunResult run = runCli(args, dir);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "");  // no progress bar when standard error is not a terminal
    // rfind with a start position of 0 can match only at the very beginning, so this tests for a
    // prefix. The summary has to be the first thing on standard output.
    EXPECT_EQ(run.out.rfind("wrote " + output + ": ", 0), 0u) << run.out;

    const auto media = testing_support::readMedia(output);
    ASSERT_TRUE(media.opened);
    ASSERT_EQ(media.streams.size(), c.audio == AV_CODEC_ID_NONE ? 1u : 2u);
    const auto& video = media.streams[0];
    EXPECT_EQ(video.codecId, c.video);
    EXPECT_EQ(video.width, c.width);
    EXPECT_EQ(video.height, c.height);
    EXPECT_NEAR(video.durationSeconds, kFixtureSeconds, 0.1);
    // A tolerance of one picture allows for rounding at the end. At 30000/1001 fps two seconds
    // make 59.94 pictures, so 59 or 60 pass; at 15 fps the count may be 29 to 31.
    EXPECT_NEAR(static_cast<double>(media.packetsOf(0).size()), kFixtureSeconds * c.fps, 1.0);
    if (c.audio != AV_CODEC_ID_NONE) {
        EXPECT_EQ(media.streams[1].codecId, c.audio);
        EXPECT_EQ(media.streams[1].sampleRate, c.sampleRate);
        EXPECT_EQ(media.streams[1].channels, c.channels);
        const auto sound = testing_support::decodeAudio(output);
        // Decoded length again, with a tighter limit than for the pictures. 0.05 s is 400 samples
        // at 8000 Hz, so encoder delay that is left in or cut off twice soon shows.
        EXPECT_NEAR(static_cast<double>(sound.frames()) / sound.sampleRate, kFixtureSeconds, 0.05);
    }
}

// The rows pin what each profile does with the same source. psp and narrowband force their own
// size, picture rate and sound rate, while generic keeps 320x180, 25 fps and 44100 Hz until
// options say otherwise. Long options are given both as two words and with an equals sign, so both
// spellings are covered.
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
    // The cover takes the output's name with the ending .jpg and lands beside it. It is 160x120
    // whatever the size of the film.
    const auto cover = testing_support::decodeVideo(dir.file("clip.jpg"));
    ASSERT_EQ(cover.size(), 1u);
    EXPECT_EQ(cover[0].width, 160);
    EXPECT_EQ(cover[0].height, 120);
}

// ---- --fit crop ---------------------------------------------------------------------

struct FitCase {
    const char* label;
    std::vector<std::string> options;
    // The order is top, bottom, left, right: 0,0,40,40 takes nothing from the height and 40
    // columns from each side.
    const char* bands;  // as the summary prints them; "": nothing is cut
    bool edgeIsBand;    // the output's left edge still shows the black band
};

class FitTest : public CliTest, public ::testing::WithParamInterface<FitCase> {};

TEST_P(FitTest, BandsKeepThePicturesShape) {
    const FitCase& c = GetParam();
    std::vector<std::string> args = {"encode", fixture("clip.nut"), dir.file("fit.mp4")};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const RunResult run = runCli(args, dir);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // The summary is searched with its closing bracket, so "0,0,40,40" cannot match the beginning
    // of a longer figure. When nothing is cut, the word crop must not appear at all.
    if (*c.bands != '\0')
        EXPECT_NE(run.out.find(std::string("crop ") + c.bands + ")"), std::string::npos) << run.out;
    else
        EXPECT_EQ(run.out.find("crop"), std::string::npos) << run.out;

    const auto pictures = testing_support::decodeVideo(dir.file("fit.mp4"), 1);
    ASSERT_EQ(pictures.size(), 1u);
    const auto& p = pictures[0];
    // Both points lie at half height, two columns in from the edge, so a slightly soft outermost
    // column does not count. Looking left and right shows a crop that is off centre, which one
    // side alone could miss.
    const int left = p.at(0, 2, p.height / 2), right = p.at(0, p.width - 3, p.height / 2);
    if (c.edgeIsBand) {
        EXPECT_LT(left, 60);
        EXPECT_LT(right, 60);
    } else {
        EXPECT_GT(left, 160);
        EXPECT_GT(right, 160);
    }
}

// In the last row the given bands leave 200 of the 320 columns. 200 columns at 4:3 need 150 rows,
// so 30 of the 180 go, 15 at the top and 15 at the bottom, and the summary prints the sum of both
// steps: 15,15,60,60.
INSTANTIATE_TEST_SUITE_P(
    Shapes, FitTest,
    ::testing::Values(FitCase{"stretch", {"--fit", "stretch"}, "", true},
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
    // Placeholders are replaced here because the paths are unknown when the case table is built.
    // {dir} is the folder of this one test, so files left by another case cannot disturb the check
    // of what is left behind.
    const std::pair<std::string, std::string> places[] = {
        {"{src}", fixture("clip.nut")}, {"{wav}", fixture("sound-only.wav")}, {"{tiny}", fixture("tiny.nut")},
        {"{short}", fixture("one-picture.mp4")}, {"{dir}", dir.path().string()}};
    for (std::string arg : c.args) {
        for (const auto& [key, value] : places) {
            // Replaces the first occurrence of each key, which is enough since no argument names
            // the same place twice. The loop works on a copy of the argument, so the shared case
            // data stays as it is.
            if (const size_t at = arg.find(key); at != std::string::npos) arg.replace(at, key.size(), value);
        }
        args.push_back(arg);
    }
    const RunResult run = runCli(args, dir);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    // Errors belong on standard error. A script that reads standard output must get nothing from a
    // failed run.
    EXPECT_EQ(run.out, "");
    for (const std::string& message : c.messages) {
        EXPECT_NE(run.err.find(message), std::string::npos) << run.err;
    }
    // The program's own part is one line, always last.
    const size_t start = run.err.rfind("mp4writer: ");
    ASSERT_NE(start, std::string::npos) << run.err;
    // The first line break after the message's start must be the last character of the output.
    // That demands three things at once: the message is a single line, it ends with a line break,
    // and nothing follows it.
    EXPECT_EQ(run.err.find('\n', start), run.err.size() - 1) << run.err;
    if (c.leftBehind != nullptr) {
        EXPECT_FALSE(fs::exists(dir.file(c.leftBehind))) << c.leftBehind;
    }
}

// The expected codes follow one scheme: 1 for a request that is refused, 2 for a source that
// cannot be read or used, 3 for an output that cannot be written. A crop of 100,80 leaves 180 -
// 180 = 0 rows, hence "leaves nothing". leftBehind is null where no file could have been made, for
// example when the output is itself a folder.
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
                  {"Error!: Open File fails\n", "cannot create '", "/no/such/out.mp4': no such folder '"}, nullptr},
        // H.263 at a size it does not take is refused before anything is written.
        ErrorCase{"encoder_refuses_size", {"encode", "{src}", "{dir}/out.3gp", "--profile", "generic", "--video", "h263"},
                  1, {"h263 video cannot be 320x180: it takes 128x96, 176x144, 352x288, 704x576 or 1408x1152"},
                  "out.3gp"},
        ErrorCase{"narrowband_at_a_size_h263_does_not_take",
                  {"encode", "{src}", "{dir}/out.3gp", "--profile", "narrowband", "--size", "320x240"}, 1,
                  {"h263 video cannot be 320x240: it takes 128x96, 176x144, 352x288, 704x576 or 1408x1152"},
                  "out.3gp"},
        ErrorCase{"output_is_a_folder", {"encode", "{src}", "{dir}", "-y"}, 1, {"' is a folder"}, nullptr},
        ErrorCase{"cover_output_is_a_folder", {"cover", "{src}", "1", "{dir}", "-y"}, 1, {"' is a folder"}, nullptr},
        ErrorCase{"encode_cover_past_the_end", {"encode", "{src}", "{dir}/out.mp4", "--cover", "9"}, 1,
                  {"--cover 9: the source lasts only 1.96 s"}, "out.mp4"},
        ErrorCase{"encode_cover_past_a_short_end", {"encode", "{short}", "{dir}/out.mp4", "--cover", "1"}, 1,
                  {"--cover 1: the source lasts only 0.03"}, "out.mp4"},
        ErrorCase{"cover_missing_input", {"cover", "{dir}/missing.nut", "1", "{dir}/c.jpg"}, 2, {"cannot read '"},
                  "c.jpg"},
        // The input's error comes first, whatever the output's.
        ErrorCase{"cover_missing_input_to_missing_folder", {"cover", "{dir}/missing.nut", "1", "{dir}/no/such/c.jpg"},
                  2, {"cannot read '"}, nullptr},
        ErrorCase{"unknown_command", {"transcode"}, 1, {"unknown command 'transcode'"}, nullptr},
        ErrorCase{"output_to_standard_output", {"encode", "{src}", "-"}, 1, {"cannot write to standard output"},
                  nullptr},
        ErrorCase{"empty_standard_input", {"encode", "-", "{dir}/out.mp4"}, 2, {"cannot read standard input"},
                  "out.mp4"},
        ErrorCase{"source_too_small", {"encode", "{tiny}", "{dir}/out.mp4", "--profile", "generic"}, 2,
                  {"the source is 8x8: too small to encode"}, "out.mp4"},
        ErrorCase{"cover_to_missing_folder", {"cover", "{src}", "1", "{dir}/no/such/c.jpg"}, 3,
                  {"cannot write '", "no such folder '"}, nullptr},
        ErrorCase{"cover_from_standard_input", {"cover", "-", "1", "{dir}/c.jpg"}, 1, {"the input must be a file"},
                  "c.jpg"},
        ErrorCase{"fps_not_a_rate", {"encode", "{src}", "{dir}/out.mp4", "--fps", "1/0"}, 1,
                  {"--fps: '1/0' is not a frame rate"}, "out.mp4"},
        ErrorCase{"jobs_without_a_batch", {"encode", "{src}", "{dir}/out.mp4", "--jobs", "2"}, 1,
                  {"--jobs needs --output-dir"}, "out.mp4"},
        ErrorCase{"batch_from_standard_input", {"encode", "-", "--output-dir", "{dir}/batch"}, 1,
                  {"cannot be part of a batch"}, "batch"},
        // What the container would refuse at the header is refused before anything is written.
        ErrorCase{"h263_in_a_psp_file", {"encode", "{src}", "{dir}/out.mp4", "--video", "h263"}, 1,
                  {"a PSP file cannot hold h263 video (--video mpeg4)"}, "out.mp4"},
        ErrorCase{"narrowband_mp4", {"encode", "{src}", "{dir}/out.mp4", "--profile", "narrowband"}, 1,
                  {"the mp4 container cannot hold h263 video (use .3gp or .mov, or --video mpeg4)"}, "out.mp4"},
        ErrorCase{"narrowband_mp4_amrnb", {"encode", "{src}", "{dir}/out.mp4", "--profile", "narrowband", "--video", "mpeg4"},
                  1, {"the mp4 container cannot hold amrnb audio (use .3gp or .mov, or --audio aac)"}, "out.mp4"},
        ErrorCase{"webm", {"encode", "{src}", "{dir}/out.webm", "--profile", "generic"}, 1,
                  {"the webm container cannot hold mpeg4 video"}, "out.webm"},
        ErrorCase{"mpeg_program_stream_sound", {"encode", "{src}", "{dir}/out.mpg", "--profile", "generic"}, 1,
                  {"the mpeg container cannot hold aac audio"}, "out.mpg"}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- the other commands -------------------------------------------------------------

// A file that the disk stops taking midway (a file size limit) is a failed run: exit 3,
// and the half-written file this run created is gone.
TEST_F(CliTest, AFileTheDiskStopsTakingIsAFailure) {
    // The message goes to a file and is read after the run, because the command is put together as
    // shell text here and does not pass through runCli.
    const std::string output = dir.file("limited.mp4");
    const std::string err = dir.file("limited.err");
    // 64 blocks of 512 bytes: well short of the file.
    const std::string command = "trap '' XFSZ; ulimit -f 64; exec " +
                                commandLine({"encode", fixture("clip.nut"), output}) + " </dev/null >/dev/null 2>" +
                                quoted(err);
    // The command is quoted a second time because system() already runs a shell, which then starts
    // another one with the whole text as a single argument.
    const int status = std::system(("sh -c " + quoted(command)).c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3) << readText(err);
    // The library's own line; the program's follows it (a failed write midway, or a
    // trailer that did not reach the file).
    EXPECT_NE(readText(err).find("Error!: Write File fails"), std::string::npos) << readText(err);
    EXPECT_FALSE(fs::exists(output));
}

TEST_F(CliTest, CoverCommandWritesA160x120Jpeg) {
    const RunResult run = runCli({"cover", fixture("clip.nut"), "1", dir.file("c.jpg")}, dir);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out.rfind("wrote " + dir.file("c.jpg") + ": mjpeg 160x120", 0), 0u) << run.out;
    // A picture has no rate and no length: the summary makes none up.
    EXPECT_EQ(run.out.rfind("wrote " + dir.file("c.jpg") + ": mjpeg 160x120, ", 0), 0u) << run.out;
    // Neither a rate nor a duration may show up. The second search has the comma in it because a
    // length in the summary would be followed by more text.
    EXPECT_EQ(run.out.find(" fps"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find(" s,"), std::string::npos) << run.out;
    const auto cover = testing_support::decodeVideo(dir.file("c.jpg"));
    ASSERT_EQ(cover.size(), 1u);
    // The middle of a 160x120 picture. A value above 160 shows that the cover holds the clip's
    // bright part and is not an empty or dark picture.
    EXPECT_GT(cover[0].at(0, 80, 60), 160);  // the bright middle of the clip
}

TEST_F(CliTest, HelpDocumentsCommandsAndExitCodes) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> shown;
    };
    // Each text is looked up on its own, so the help may be reordered or reworded around these
    // phrases. Removing an option or the exit code 130 from it makes the test fail.
    const Case cases[] = {
        {{"--help"}, {"mp4writer encode INPUT OUTPUT", "mp4writer demo", "Exit codes:", "130"}},
        {{"encode", "--help"}, {"--fit pad|crop|stretch", "--deinterlace auto|on|off", "--audio-rate HZ",
                                "--output-dir DIR", "--jobs N", "-y, --overwrite", "-n, --no-overwrite",
                                "-q, --quiet", "--verbose", "cover [--exact]"}},
        {{"--version"}, {std::string("mp4writer ") + MP4WRITER_VERSION + "\n"}},
    };
    for (const Case& c : cases) {
        const RunResult run = runCli(c.args, dir);
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.err, "");
        for (const std::string& text : c.shown) EXPECT_NE(run.out.find(text), std::string::npos) << text;
    }
}

// The help reads on an 80-column terminal without a line wrapping.
TEST_F(CliTest, HelpFitsEightyColumns) {
    const RunResult run = runCli({"--help"}, dir);
    ASSERT_EQ(run.exitCode, 0);
    std::stringstream lines(run.out);
    int count = 0;
    // size() counts bytes, which for plain ASCII is the number of columns. A character outside
    // ASCII would count more than once, so the check can be too strict but never too lax.
    for (std::string line; std::getline(lines, line); ++count) EXPECT_LE(line.size(), 80u) << line;
    // Guards the loop above: with an empty or cut-off help text no line would be too long and the
    // test would pass without having shown anything.
    EXPECT_GT(count, 40);
}

// ---- files the program must never destroy ----------------------------------------------

enum class Before { Nothing, InputItself, HardLinkToInput, OldFile, CharDevice, Fifo };
// Says how the output's name must look after the run. Unchanged covers the old file as well as the
// input under its own or another name; the two Still values ask that a special file was not
// replaced by a regular one.
enum class After { Gone, Unchanged, Video, StillDevice, StillFifo };

struct SafetyCase {
    const char* label;
    Before before;            // what is at {out} before the run
    const char* output;       // the output's name in the test folder
    // {in} and {out} are replaced only when they are the whole argument, {dir} only at its
    // beginning. A case may leave {out} out when the run derives the name itself, as for a cover
    // or the demo's files.
    std::vector<std::string> args;  // {in}: a copy of the clip in the test folder, {out}: the output,
                                    // {dir}: the test folder
    int exitCode;
    // An empty string is found in any text, so the cases that succeed pass this check without a
    // special branch.
    const char* message;      // in standard error
    After after;
};

class OutputSafetyTest : public CliTest, public ::testing::WithParamInterface<SafetyCase> {};

TEST_P(OutputSafetyTest, LeavesWhatIsNotOursAlone) {
    const SafetyCase& c = GetParam();
    const std::string input = dir.file("in.nut");
    // The run gets a copy, so a guard that does not hold destroys this copy and not the fixture
    // shared by the suite. The bytes are kept to compare afterwards.
    fs::copy_file(fixture("clip.nut"), input);
    const std::string inputBytes = fileBytes(input);
    // When the output is the input, the name in the case is not used, which is why those rows
    // leave it empty.
    const std::string output = c.before == Before::InputItself ? input : dir.file(c.output);
    switch (c.before) {
    case Before::Nothing:
    case Before::InputItself:
        break;
    case Before::HardLinkToInput:
        // A hard link is a second name for the same file, and the two paths have nothing in common
        // as text. Comparing names would not notice that writing to one destroys the other.
        fs::create_hard_link(input, output);
        break;
    case Before::OldFile:
        std::ofstream(output) << "the user's own file";
        // Gives the file the mode 0640, which differs from the usual 0644 of a new file. The check
        // after a successful overwrite can then tell a kept mode from a default one.
        fs::permissions(output, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
        break;
    case Before::CharDevice:  // a copy of /dev/null
        // The device is made in the test's own folder, so even a run that deletes or replaces it
        // does no harm to the system's /dev/null. Without the right to make devices the case is
        // skipped.
        if (mknod(output.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) GTEST_SKIP() << "mknod needs root";
        break;
    case Before::Fifo:
        // Opening a FIFO for writing waits until someone opens it for reading, and nobody does
        // here. The run can finish only if it refuses the existing name before it opens it.
        ASSERT_EQ(mkfifo(output.c_str(), 0666), 0);
        break;
    }
    std::vector<std::string> args;
    for (std::string arg : c.args) {
        if (arg == "{in}") arg = input;
        if (arg == "{out}") arg = output;
        if (arg.rfind("{dir}", 0) == 0) arg = dir.path().string() + arg.substr(5);
        args.push_back(arg);
    }
    const RunResult run = runCli(args, dir);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    // Checked in all cases, also those where the output is a separate file: no run may change its
    // source.
    EXPECT_EQ(fileBytes(input), inputBytes) << "the input was changed";

    struct stat info {};
    // lstat looks at the name itself and does not follow a link. What it fills in is used below
    // for the mode and the file type.
    const bool present = lstat(output.c_str(), &info) == 0;
    switch (c.after) {
    case After::Gone:
        EXPECT_FALSE(present);
        break;
    case After::Unchanged:
        ASSERT_TRUE(present);
        // In the other Unchanged cases the output is the input or a hard link to it, and the
        // input's bytes have been compared above. Only the old file needs a look of its own.
        if (c.before == Before::OldFile) {
            EXPECT_EQ(fileBytes(output), "the user's own file");
        }
        break;
    case After::Video:
        EXPECT_TRUE(testing_support::readMedia(output).opened);
        if (c.before == Before::OldFile) {
            // The mask 07777 drops the bits for the file type and keeps the permissions, so the
            // value can be compared with 0640 directly.
            EXPECT_EQ(info.st_mode & 07777, 0640u) << "the replaced file's mode is kept";
        }
        break;
    case After::StillDevice:
        ASSERT_TRUE(present);
        EXPECT_TRUE(S_ISCHR(info.st_mode));
        break;
    case After::StillFifo:
        ASSERT_TRUE(present);
        EXPECT_TRUE(S_ISFIFO(info.st_mode));
        break;
    }
    // Nothing else is left in the folder: no temporary file, no cover.
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        const std::string name = entry.path().filename().string();
        if (name == "in.nut" || entry.path() == output || name == "stdout.txt" || name == "stderr.txt") continue;
        // A cover beside the output is accepted only where the run was meant to succeed. After a
        // refused run it counts as a leftover like anything else.
        if (c.after == After::Video && name == fs::path(output).stem().string() + ".jpg") continue;
        ADD_FAILURE() << "left behind: " << name;
    }
}

// In encode_cover_is_the_input the clash is hidden: the output is in.mp4, so the cover would be
// in.jpg, which is a second name of the source. In the device case that exits with 3, everything
// written vanishes and reading gives nothing, so a file that cannot be read back is reported and
// the device stays.
INSTANTIATE_TEST_SUITE_P(
    Cases, OutputSafetyTest,
    ::testing::Values(
        SafetyCase{"output_is_the_input", Before::InputItself, "", {"encode", "{in}", "{out}", "-y"}, 1,
                   "is the input", After::Unchanged},
        SafetyCase{"output_is_the_input_by_another_name", Before::HardLinkToInput, "alias.mp4",
                   {"encode", "{in}", "{out}", "-y"}, 1, "is the input", After::Unchanged},
        SafetyCase{"cover_is_the_input", Before::InputItself, "", {"cover", "{in}", "1", "{out}", "-y"}, 1,
                   "is the input", After::Unchanged},
        SafetyCase{"encode_cover_is_the_input", Before::HardLinkToInput, "in.jpg",
                   {"encode", "{in}", "{dir}/in.mp4", "--cover", "1", "-y"}, 1, "is the input", After::Unchanged},
        SafetyCase{"existing_file_without_a_terminal", Before::OldFile, "out.mp4", {"encode", "{in}", "{out}"}, 1,
                   "already exists (-y overwrites it, -n never does)", After::Unchanged},
        SafetyCase{"existing_file_with_n", Before::OldFile, "out.mp4", {"encode", "{in}", "{out}", "-n"}, 1,
                   "not overwritten (-n)", After::Unchanged},
        SafetyCase{"existing_cover_with_no_overwrite", Before::OldFile, "out.jpg",
                   {"encode", "{in}", "{dir}/out.mp4", "--cover", "1", "--no-overwrite"}, 1, "not overwritten", After::Unchanged},
        SafetyCase{"existing_file_with_y", Before::OldFile, "out.mp4", {"encode", "{in}", "{out}", "-y"}, 0, "",
                   After::Video},
        SafetyCase{"existing_file_with_overwrite_and_cover", Before::OldFile, "out.mp4",
                   {"encode", "{in}", "{out}", "--overwrite", "--cover", "1", "-q"}, 0, "", After::Video},
        // H.263 at 320x180 is refused before the file is touched: a file that was there
        // before stays as it was.
        SafetyCase{"failed_run_over_an_existing_file", Before::OldFile, "out.3gp",
                   {"encode", "{in}", "{out}", "-y", "--profile", "generic", "--video", "h263"}, 1,
                   "h263 video cannot be 320x180", After::Unchanged},

        SafetyCase{"failed_run_into_a_device", Before::CharDevice, "null.3gp",
                   {"encode", "{in}", "{out}", "-y", "--profile", "generic", "--video", "h263"}, 1,
                   "h263 video cannot be 320x180", After::StillDevice},
        SafetyCase{"run_into_a_device_that_does_not_read_back", Before::CharDevice, "null.mp4",
                   {"encode", "{in}", "{out}", "-y"}, 3, "does not read back", After::StillDevice},
        SafetyCase{"demo_over_an_existing_file", Before::OldFile, "psp.mp4", {"demo", "{dir}"}, 1,
                   "already exists", After::Unchanged},
        SafetyCase{"existing_fifo", Before::Fifo, "pipe.mp4", {"encode", "{in}", "{out}"}, 1, "already exists",
                   After::StillFifo},
        SafetyCase{"failed_run_into_a_new_file", Before::Nothing, "new.3gp",
                   {"encode", "{in}", "{out}", "--profile", "generic", "--video", "h263"}, 1,
                   "h263 video cannot be 320x180", After::Gone}),
    [](const auto& info) { return std::string(info.param.label); });

struct AnswerCase {
    const char* label;
    // Includes the line break, since a terminal hands its input to the program line by line.
    const char* typed;
    int exitCode;
    bool overwritten;
};

class OverwriteQuestionTest : public CliTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(OverwriteQuestionTest, AsksOnATerminal) {
    const AnswerCase& c = GetParam();
    const std::string output = dir.file("out.mp4");
    // The old content is no film, so the two outcomes cannot be confused: either the file opens as
    // media or it still reads "old".
    std::ofstream(output) << "old";
    const RunResult run =
        runOnTerminal(commandLine({"encode", fixture("clip.nut"), output, "--quiet"}), c.typed);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.out;
    // The question shows the path and its default. The capital N matches the just_enter case,
    // where an empty answer keeps the file and the run exits with 1.
    EXPECT_NE(run.out.find("'" + output + "' already exists. Overwrite? [y/N] "), std::string::npos) << run.out;
    if (c.overwritten)
        EXPECT_TRUE(testing_support::readMedia(output).opened);
    else
        EXPECT_EQ(fileBytes(output), "old");
}

// Only a yes overwrites. Declining is an exit with status 1, the same as when the overwrite is
// refused without a terminal.
INSTANTIATE_TEST_SUITE_P(Answers, OverwriteQuestionTest,
                         ::testing::Values(AnswerCase{"yes", "y\n", 0, true}, AnswerCase{"no", "n\n", 1, false},
                                           AnswerCase{"just_enter", "\n", 1, false}),
                         [](const auto& info) { return std::string(info.param.label); });

// Ctrl-C, SIGTERM and a closed terminal (SIGHUP) in the middle of a run: exit 130 and
// no broken file; a file that was there before (overwritten with -y) is as it was, also
// when the output's name is a link to it, or a link to a link. The source comes through
// a pipe, so the run is surely in the middle.
struct StopCase {
    const char* label;
    int signal;
    bool existing;
    // Counts the links between the output's name and the real file. 0 uses out.mp4 itself, 1 makes
    // it a link to real/old.mp4, and 2 puts via.mp4 in between.
    int links = 0;  // out.mp4 -> [via.mp4 ->] real/old.mp4
};

class StopTest : public CliTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopTest, LeavesNoBrokenFile) {
    const StopCase& c = GetParam();
    const std::string output = dir.file("out.mp4");
    // The file whose content must survive. Through links it lies in a folder of its own, so that
    // anything a run leaves beside it can be counted later.
    const std::string old = c.links > 0 ? dir.file("real/old.mp4") : output;
    if (c.links > 0) {
        fs::create_directories(dir.file("real"));
        // A relative link is resolved from the folder the link is in. Both links lie in the test
        // folder, so "real/old.mp4" and "via.mp4" are right without an absolute path.
        fs::create_symlink("real/old.mp4", c.links > 1 ? dir.file("via.mp4") : output);
        if (c.links > 1) fs::create_symlink("via.mp4", output);
    }
    if (c.existing) std::ofstream(old) << "the user's own file";
    const std::string clip = fileBytes(fixture("clip.nut"));
    int feed[2];
    ASSERT_EQ(pipe(feed), 0);
    // The program is started directly and not through a shell, so that child is the program's own
    // process and the signal reaches it and nothing else.
    const pid_t child = fork();
    if (child == 0) {
        dup2(feed[0], STDIN_FILENO);
        close(feed[0]);
        // The child has to close its copy of the writing end. As long as one is open anywhere,
        // reading the pipe never reports the end of the input.
        close(feed[1]);
        const int quiet = open("/dev/null", O_WRONLY);
        dup2(quiet, STDOUT_FILENO);
        dup2(quiet, STDERR_FILENO);
        execl(MP4WRITER_CLI, MP4WRITER_CLI, "encode", "-", output.c_str(), "-y", static_cast<char*>(nullptr));
        _exit(127);
    }
    // With the parent's copy of the reading end closed, a write fails once the program is gone.
    // Otherwise it could block for good on a full pipe that nobody reads.
    close(feed[0]);
    // Writing to a pipe without a reader would kill the test itself with SIGPIPE; ignored, it
    // turns into an error that send handles. It is set after the fork so that the program does not
    // inherit it.
    const auto previous = std::signal(SIGPIPE, SIG_IGN);
    // write may take only a part, so the loop goes on from where it stopped. An error ends it
    // quietly, because the program may well have left before it read everything.
    auto send = [&](size_t from, size_t to) {
        while (from < to) {
            const ssize_t put = write(feed[1], clip.data() + from, to - from);
            if (put <= 0) return;
            from += static_cast<size_t>(put);
        }
    };
    // Writing has started once a new file is in the folders: the output, or the file
    // that is to replace it; or once the old file is being written over.
    auto writing = [&] {
        for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
            const std::string name = entry.path().filename().string();
            if (c.existing ? name.find(".mp4writer-") != std::string::npos : name == "out.mp4") return true;
        }
        return c.existing && fileBytes(old) != "the user's own file";
    };
    // Half the clip is more than two megabytes, far more than a pipe holds, so send returns only
    // after the program has read most of it. The other half is held back, and the run cannot reach
    // its end before the signal.
    send(0, clip.size() / 2);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!writing() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The result is kept and tested only after the child has been waited for and SIGPIPE restored.
    // An ASSERT at this point would leave the function with the process still running.
    const bool started = writing();
    kill(child, c.signal);
    // The rest of the clip and the end of the input follow the signal, so a program that is
    // waiting for data in a read gets on and can come to its clean-up.
    send(clip.size() / 2, clip.size());
    close(feed[1]);
    int status = 0;
    waitpid(child, &status, 0);
    std::signal(SIGPIPE, previous);
    ASSERT_TRUE(started) << "the run never started writing";
    // A process killed by the signal would not count as exited. The program has to catch the
    // signal, clean up and return 130 itself.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 130);
    if (c.existing)
        EXPECT_EQ(fileBytes(old), "the user's own file");
    else
        EXPECT_FALSE(fs::exists(output));
    if (c.links > 0) {
        // The link must still be a link: replacing the name out.mp4 by a regular file would leave
        // the old file whole but break what the user had set up.
        EXPECT_TRUE(fs::is_symlink(output));
        // Nothing else beside the old file.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.file("real")), fs::directory_iterator()), 1);
    } else {
        // The program's output went to /dev/null, so there are no stdout.txt or stderr.txt in the
        // folder. One entry is the old file; after a run that was to make a new file there must be
        // none.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), c.existing ? 1 : 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, StopTest,
                         ::testing::Values(StopCase{"SIGINT", SIGINT, false}, StopCase{"SIGTERM", SIGTERM, false},
                                           StopCase{"SIGHUP", SIGHUP, false},
                                           StopCase{"SIGHUP_over_an_existing_file", SIGHUP, true},
                                           StopCase{"SIGINT_through_a_link", SIGINT, true, 1},
                                           StopCase{"SIGINT_through_a_chain_of_links", SIGINT, true, 2}),
                         [](const auto& info) { return std::string(info.param.label); });

// ---- a full disk and a folder one cannot write ----------------------------------------
// Each run has a small tmpfs of its own at disk/, in a private mount namespace (root or
// CAP_SYS_ADMIN; skipped elsewhere), smaller than the file: filled up as the run goes,
// or read-only (which holds for root too). Or disk/ is a folder of mode 555 and the run
// is another user's, who owns the old file (needs root to set up; skipped elsewhere).
// A file that was there before, reached directly or through links, comes out byte for
// byte as it was, and the message says why the run failed.
enum class Disk { Full, ReadOnly, NotWritable };
// Decides the name the program is given. The old file is always disk/old.EXT, and the links lie
// outside disk/, so they can be made whatever state the disk is in.
enum class Reach { Direct, Link, ChainOfLinks };  // {out} is disk/old.EXT, link.EXT -> it, via a second link

struct DiskCase {
    const char* label;
    Disk disk;
    Reach reach;
    // When false and reached directly, the output is disk/new.EXT, and the folder must be empty
    // after the failed run.
    bool oldFile;                   // disk/old.EXT is there before the run
    const char* ext;                // of the old file and the output: "mp4" or "jpg"
    std::vector<std::string> args;  // {src}: the clip, {out}: the output
    std::vector<std::string> messages;
};

class DiskTest : public CliTest, public ::testing::WithParamInterface<DiskCase> {};

TEST_P(DiskTest, OldFileSurvivesAndTheMessageSaysWhy) {
    const DiskCase& c = GetParam();
    const std::string disk = dir.file("disk");
    fs::create_directories(disk);
    const std::string ext = c.ext;
    const std::string old = disk + "/old." + ext;
    const std::string oldBytes = "the user's own file, which must survive";
    // For example, with ext "mp4": Direct gives disk/old.mp4 or disk/new.mp4, Link gives link.mp4,
    // and ChainOfLinks gives chain.mp4, which points to link.mp4, which points to disk/old.mp4.
    const std::string output = c.reach == Reach::Direct         ? (c.oldFile ? old : disk + "/new." + ext)
                               : c.reach == Reach::Link         ? dir.file("link." + ext)
                                                                : dir.file("chain." + ext);
    std::vector<std::string> args;
    for (std::string arg : c.args) args.push_back(arg == "{src}" ? fixture("clip.nut") : arg == "{out}" ? output : arg);

    // A mount namespace of one's own and a change of user hold for the whole process and are not
    // undone here, so they happen in a child. When it ends, its namespace and the tmpfs in it go
    // too, and the test program is as before.
    const pid_t child = fork();
    if (child == 0) {
        // No test macros here: the results go into files for the test to read.
        constexpr uid_t kNobody = 65534;
        if (c.disk == Disk::NotWritable) {
            // 77 is the child's way to say that the surroundings do not allow the case. The parent
            // turns it into a skipped test, while any other code but 0 is a failure.
            if (geteuid() != 0) _exit(77);
        } else if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                   mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=16k") != 0) {
            _exit(77);
        }
        // Written after the mount, so the file lies on the small disk. Made earlier, it would be
        // hidden under the mount and the program would not see it.
        if (c.oldFile) std::ofstream(old) << oldBytes;
        if (c.reach != Reach::Direct) fs::create_symlink("disk/old." + ext, dir.file("link." + ext));
        if (c.reach == Reach::ChainOfLinks) fs::create_symlink("link." + ext, output);
        // A cover is small: its disk is full before it starts.
        if (c.disk == Disk::Full && ext == "jpg") {
            std::ofstream fill(disk + "/fill", std::ios::binary);
            // Fills the disk in steps of 512 bytes until the file system takes no more. The flush
            // pushes each block out of the stream's buffer, so the loop ends on the real error and
            // not on a buffered success.
            const std::string block(512, 'x');
            while (fill.write(block.data(), block.size()) && fill.flush()) {
            }
        }
        // The disk becomes read-only at the end of the preparations, since the old file could not
        // be written to it afterwards.
        if (c.disk == Disk::ReadOnly && mount(nullptr, disk.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0)
            _exit(77);
        if (c.disk == Disk::NotWritable) {
            // The user's own file in a folder the user may not write; the results go next to it.
            if ((c.oldFile && chown(old.c_str(), kNobody, kNobody) != 0) || chmod(dir.path().c_str(), 0777) != 0 ||
                chmod(disk.c_str(), 0555) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)
                _exit(77);
        }
        // The run happens inside the prepared surroundings. What the parent needs is copied into
        // the test folder right after, because the tmpfs is not visible from outside the child's
        // namespace.
        const RunResult run = runCli(args, dir);
        std::ofstream(dir.file("status.txt")) << run.exitCode;
        std::ofstream(dir.file("after.bin"), std::ios::binary) << fileBytes(old);
        std::string left;
        for (const auto& entry : fs::directory_iterator(disk)) left += entry.path().filename().string() + "\n";
        std::ofstream(dir.file("left.txt")) << left;
        // _exit skips the destructors and exit handlers inherited from the test program. A normal
        // return or exit would let the child remove the temporary folders while the parent still
        // needs them.
        _exit(0);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace with a tmpfs here";
    ASSERT_EQ(WEXITSTATUS(status), 0);
    const std::string err = readText(dir.file("stderr.txt"));
    EXPECT_EQ(readText(dir.file("status.txt")), "3") << err;
    // The message has to give the name as the user typed it. Through a link that is the link's
    // name, not that of the file behind it.
    EXPECT_NE(err.find("'" + output + "'"), std::string::npos) << "the message names the output: " << err;
    for (const std::string& message : c.messages) EXPECT_NE(err.find(message), std::string::npos) << err;
    if (c.oldFile) {
        const std::string after = readText(dir.file("after.bin"));
        // Compared with EXPECT_TRUE so that a failure prints just the size. The file could hold
        // encoded video by then, which EXPECT_EQ would dump into the log.
        EXPECT_TRUE(after == oldBytes) << "the old file was changed: " << after.size() << " bytes now";
    }
    std::string expectedLeft = c.oldFile ? "old." + ext + "\n" : "";
    std::string left = readText(dir.file("left.txt"));
    // The filler is the test's own file. Its name and the line break are the 5 characters removed,
    // and what is left can be at most the old file's name.
    if (const size_t at = left.find("fill\n"); at != std::string::npos) left.erase(at, 5);
    EXPECT_EQ(left, expectedLeft) << "only what was there before stays";
    if (c.reach != Reach::Direct) {
        EXPECT_TRUE(fs::is_symlink(output));
    }
}

// -y is needed because the old file would otherwise be refused with exit 1 before the disk is
// touched, and -q keeps the summary away. The same two argument lists serve new files too, so the
// rows differ only in disk, path and message.
const std::vector<std::string> kEncodeOver = {"encode", "{src}", "{out}", "-y", "-q"};
const std::vector<std::string> kCoverOver = {"cover", "{src}", "1", "{out}", "-y"};
const std::vector<std::string> kNoSpace = {"no space left on device"};
const std::vector<std::string> kReadOnly = {"read-only file system"};

// The rows combine a kind of disk with a way to reach the file. In not_writable_over_own_file the
// user may write the file but not its folder: overwriting it in place would be possible but could
// lose the old content, and the run is expected to fail with "no new file can be made beside it".
INSTANTIATE_TEST_SUITE_P(
    Cases, DiskTest,
    ::testing::Values(
        DiskCase{"full_new_file", Disk::Full, Reach::Direct, false, "mp4", kEncodeOver, kNoSpace},
        DiskCase{"full_over_a_file", Disk::Full, Reach::Direct, true, "mp4", kEncodeOver, kNoSpace},
        DiskCase{"full_through_a_link", Disk::Full, Reach::Link, true, "mp4", kEncodeOver, kNoSpace},
        DiskCase{"full_through_a_chain_of_links", Disk::Full, Reach::ChainOfLinks, true, "mp4", kEncodeOver, kNoSpace},
        DiskCase{"full_new_cover", Disk::Full, Reach::Direct, false, "jpg", kCoverOver,
                 {"cannot write the cover", "no space left on device"}},
        DiskCase{"full_cover_through_a_link", Disk::Full, Reach::Link, true, "jpg", kCoverOver, kNoSpace},
        DiskCase{"read_only_new_file", Disk::ReadOnly, Reach::Direct, false, "mp4", kEncodeOver,
                 {"cannot create", "read-only file system"}},
        DiskCase{"read_only_over_a_file", Disk::ReadOnly, Reach::Direct, true, "mp4", kEncodeOver, kReadOnly},
        DiskCase{"read_only_through_a_link", Disk::ReadOnly, Reach::Link, true, "mp4", kEncodeOver, kReadOnly},
        DiskCase{"read_only_through_a_chain_of_links", Disk::ReadOnly, Reach::ChainOfLinks, true, "mp4", kEncodeOver,
                 kReadOnly},
        DiskCase{"read_only_cover_through_a_link", Disk::ReadOnly, Reach::Link, true, "jpg", kCoverOver, kReadOnly},
        DiskCase{"not_writable_new_file", Disk::NotWritable, Reach::Direct, false, "mp4", kEncodeOver,
                 {"cannot create", "permission denied"}},
        DiskCase{"not_writable_over_own_file", Disk::NotWritable, Reach::Direct, true, "mp4", kEncodeOver,
                 {"no new file can be made beside it", "permission denied"}},
        DiskCase{"not_writable_through_a_link", Disk::NotWritable, Reach::Link, true, "mp4", kEncodeOver,
                 {"no new file can be made beside it", "permission denied"}},
        DiskCase{"not_writable_cover_through_a_chain_of_links", Disk::NotWritable, Reach::ChainOfLinks, true, "jpg",
                 kCoverOver, {"permission denied"}}),
    [](const auto& info) { return std::string(info.param.label); });

// Files of a batch that fill the disk together: each of the library's "Error!: Write
// File fails" lines comes after one that names its file, once.
TEST_F(CliTest, BatchNamesTheFileOfEachLibraryLine) {
    // Tries out whether a mount namespace can be made at all, before anything is prepared. Without
    // that right the commands below would fail for a reason that has nothing to do with the
    // program.
    if (std::system("unshare -m true 2>/dev/null") != 0) GTEST_SKIP() << "no mount namespaces here";
    const std::string disk = dir.file("disk");
    fs::create_directories(disk);
    // Two inputs with different names, because a batch names its outputs after them: a.mp4 and
    // b.mp4. With the same name the batch would be refused.
    const std::string a = dir.file("a.nut"), b = dir.file("b.nut");
    fs::copy_file(fixture("clip.nut"), a);
    fs::copy_file(fixture("clip.nut"), b);
    const std::string program =
        commandLine({"encode", a, b, "--output-dir", disk, "--jobs", "2", "--profile", "generic", "-q"});
    // The disk of 16 KiB is too small for either file, so both jobs fail. Standard error goes to a
    // file outside that disk, where the messages can still be written and the test can read them
    // after the namespace is gone.
    const std::string inside = "mount -t tmpfs -o size=16k tmpfs " + quoted(disk) + " && " + program + " 2>" +
                               quoted(dir.file("err.txt"));
    EXPECT_NE(std::system(("unshare -m sh -c " + quoted(inside)).c_str()), 0);
    const std::string err = readText(dir.file("err.txt"));
    std::istringstream lines(err);
    std::vector<std::string> all;
    for (std::string line; std::getline(lines, line);) all.push_back(line);
    int libraryLines = 0;
    std::set<std::string> named;
    for (size_t i = 0; i < all.size(); ++i) {
        // The line must match as a whole. Two jobs writing at the same time could mix their text,
        // and a line with something else in it would not be counted, which the total below then
        // shows.
        if (all[i] != "Error!: Write File fails") continue;
        ++libraryLines;
        ASSERT_GT(i, 0u) << err;
        // The line before must name input and output in full. The set drops repeats, so two
        // library lines together with a set of both inputs prove that each file was named once and
        // none twice.
        for (const std::string& input : {a, b})
            if (all[i - 1] == "mp4writer: '" + input + "' to '" + disk + "/" + fs::path(input).stem().string() +
                                  ".mp4':")
                named.insert(input);
    }
    EXPECT_EQ(libraryLines, 2) << err;
    EXPECT_EQ(named, (std::set<std::string>{a, b})) << err;
}

// A source cut short: the file holds what there was, and the run says the source ended
// early or failed to decode, alone and in a batch.
TEST_F(CliTest, SourceCutShortIsReported) {
    const std::string whole = dir.file("whole.avi"), cut = dir.file("cut.avi");
    // The same pictures and tone as clip.nut, but in an AVI file, where the index comes at the
    // end. Cutting the file therefore takes away the index as well as the later pictures.
    writeClip(whole, {.container = "avi"});
    const std::string bytes = fileBytes(whole);
    // One tenth keeps the header and about five of the fifty pictures: enough to encode something,
    // and short enough that the end is clearly missing.
    std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() / 10);

    const RunResult single = runCli({"encode", cut, dir.file("cut.mp4"), "-q"}, dir);
    // A source that stops early is a warning and not a failure: the exit code is 0 and the output
    // must open.
    EXPECT_EQ(single.exitCode, 0) << single.err;
    EXPECT_TRUE(testing_support::readMedia(dir.file("cut.mp4")).opened);
    EXPECT_NE(single.err.find("mp4writer: warning: the source "), std::string::npos) << single.err;
    // Either wording will do. Which one appears depends on whether the reader sees a missing end
    // or the decoder gets a damaged last picture, and that is up to FFmpeg.
    const bool said = single.err.find("ended early") != std::string::npos ||
                      single.err.find("decoding errors from") != std::string::npos;
    EXPECT_TRUE(said) << single.err;

    const RunResult batch = runCli({"encode", cut, whole, "--output-dir", dir.file("out")}, dir);
    EXPECT_EQ(batch.exitCode, 0) << batch.err;
    EXPECT_NE(batch.out.find("warning  " + cut), std::string::npos) << batch.out;
    // The first column of the batch table is nine characters wide: "ok" is followed by seven
    // spaces and "warning" by two. Changing that width breaks the searches in the batch tests.
    EXPECT_NE(batch.out.find("ok       " + whole), std::string::npos) << batch.out;
    EXPECT_NE(batch.out.find("2 files: 2 written (1 with a warning), 0 failed\n"), std::string::npos) << batch.out;
    EXPECT_NE(batch.err.find("mp4writer: warning: " + cut + ": the source "), std::string::npos) << batch.err;
    // The warning must stick to the file it is about. The whole source runs in the same batch, and
    // its path may not appear on standard error at all.
    EXPECT_EQ(batch.err.find(whole), std::string::npos) << "the whole file gives no warning: " << batch.err;
}

TEST_F(CliTest, BatchOfOneSaysOneFile) {
    const RunResult run = runCli({"encode", fixture("clip.nut"), "--output-dir", dir.file("out")}, dir);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    // The leading line break makes sure that the total stands on a line of its own, and the
    // singular "1 file" is tested together with it. Without any warning the bracket about warnings
    // is missing too.
    EXPECT_NE(run.out.find("\n1 file: 1 written, 0 failed\n"), std::string::npos) << run.out;
}

// ---- command-line conventions --------------------------------------------------------

TEST_F(CliTest, DashReadsStandardInputAndDoubleDashEndsTheOptions) {
    // The last argument is the file that becomes the program's standard input. Through a pipe or
    // redirection the source has no name, so the container has to be recognized from the data.
    const RunResult piped = runCli({"encode", "-", dir.file("piped.mp4"), "--profile", "generic"}, dir,
                                   fixture("clip.nut"));
    ASSERT_EQ(piped.exitCode, 0) << piped.err;
    EXPECT_NEAR(testing_support::readMedia(dir.file("piped.mp4")).streams[0].durationSeconds, kFixtureSeconds, 0.1);

    // Names that look like options, given relative to the folder the program runs in.
    fs::copy_file(fixture("clip.nut"), dir.file("-looks-like-an-option.nut"));
    // The change of folder is what makes this a test: an absolute path begins with a slash and
    // could never be taken for an option. After the double dash both names, the input and the
    // output, must count as plain file names.
    const std::string command = "cd " + quoted(dir.path().string()) + " && " +
                                commandLine({"encode", "-q", "--", "-looks-like-an-option.nut", "--out.mp4"}) +
                                " </dev/null >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(testing_support::readMedia(dir.file("--out.mp4")).opened);
}

struct RateCase {
    const char* given;
    // Kept as a fraction because a rate like 30000/1001 has no exact decimal form, and the length
    // of one picture is its inverse.
    int num, den;  // the frame rate the file carries
};

class FrameRateTest : public CliTest, public ::testing::WithParamInterface<RateCase> {};

TEST_P(FrameRateTest, FileCarriesTheRate) {
    const RateCase& c = GetParam();
    const std::string output = dir.file("rate.mov");
    const RunResult run =
        runCli({"encode", fixture("clip.nut"), output, "--profile", "generic", "--fps", c.given, "-q"}, dir);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const auto media = testing_support::readMedia(output);
    ASSERT_TRUE(media.opened);
    const auto packets = media.packetsOf(0);
    // The test reads the duration of the second packet, so there must be at least that many before
    // the index is used.
    ASSERT_GT(packets.size(), 2u);
    const double frameSeconds = static_cast<double>(packets[1].duration) * av_q2d(media.streams[0].timeBase);
    // The limit is fine enough to tell close rates apart. 1001/30000 s and 100/2997 s differ by
    // about 3e-8, so a file that took 29.97 literally would fail.
    EXPECT_NEAR(frameSeconds, double(c.den) / c.num, 1e-9);
}

// 29.97, 23.976 and 59.94 are expected to become the exact broadcast rates over 1001. Other
// decimals stay what they say: 12.5 is 25/2 and 14.985 is 2997/200.
INSTANTIATE_TEST_SUITE_P(Rates, FrameRateTest,
                         ::testing::Values(RateCase{"29.97", 30000, 1001}, RateCase{"23.976", 24000, 1001},
                                           RateCase{"59.94", 60000, 1001}, RateCase{"12.5", 25, 2},
                                           RateCase{"14.985", 2997, 200}, RateCase{"30000/1001", 30000, 1001},
                                           RateCase{"24", 24, 1}),
                         [](const auto& info) { return testing_support::testName(info.param.given); });

// Every range an error message gives is the range --help gives.
TEST_F(CliTest, MessagesGiveTheRangesOfTheHelp) {
    struct Case {
        std::vector<std::string> options;
        const char* range;
    };
    const Case cases[] = {
        {{"--size", "8x8"}, "16 to 4096"},
        {{"--fps", "0.5"}, "1 to 120"},
        {{"--fps", "240/1"}, "1 to 120"},
        {{"--video-bitrate", "1k"}, "16k to 50M bit/s"},
        {{"--audio-bitrate", "1"}, "aac 16k to 320k, amrnb 4750 to 12200 bit/s"},
        {{"--jobs", "0", "--output-dir", "x"}, "1 to 64"},
        {{"--cover", "99999"}, "0 to 86400"},
    };
    // The help is fetched once and each range is looked for in it, so a limit changed in the
    // program but not in the help, or the other way round, is found here.
    const std::string help = runCli({"--help"}, dir).out;
    for (const Case& c : cases) {
        std::vector<std::string> args = {"encode", fixture("clip.nut"), dir.file("out.mp4")};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const RunResult run = runCli(args, dir);
        EXPECT_EQ(run.exitCode, 1) << c.options[0];
        // The range must stand in brackets in the message, but just as text in the help, where the
        // layout is different.
        EXPECT_NE(run.err.find(std::string("(") + c.range + ")"), std::string::npos) << run.err;
        EXPECT_NE(help.find(c.range), std::string::npos) << c.range;
    }
}

TEST_F(CliTest, ProfileAndChoicesInAnyCase) {
    // Both the profile name and the sound codec are given in mixed case. The codecs in the file
    // show that the values were understood and not replaced by a default: the plain narrowband
    // profile would have AMR sound.
    const RunResult run = runCli({"encode", fixture("clip.nut"), dir.file("up.3gp"), "--profile", "NarrowBand",
                                  "--audio", "AAC", "-q"},
                                 dir);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const auto media = testing_support::readMedia(dir.file("up.3gp"));
    ASSERT_EQ(media.streams.size(), 2u);
    EXPECT_EQ(media.streams[0].codecId, AV_CODEC_ID_H263);
    EXPECT_EQ(media.streams[1].codecId, AV_CODEC_ID_AAC);
}

TEST_F(CliTest, M4vNameGetsAnMp4File) {
    const std::string output = dir.file("clip.m4v");
    const RunResult run = runCli({"encode", fixture("clip.nut"), output, "--profile", "generic"}, dir);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out.rfind("wrote " + output + ": mp4, ", 0), 0u) << run.out;
    const auto media = testing_support::readMedia(output);
    ASSERT_TRUE(media.opened);
    // FFmpeg names this family of containers by a list, so the name is searched for "mp4" and not
    // compared as a whole.
    EXPECT_NE(media.formatName.find("mp4"), std::string::npos) << media.formatName;
    ASSERT_EQ(media.streams.size(), 2u);
    EXPECT_EQ(media.streams[1].codecId, AV_CODEC_ID_AAC);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename().string());
    // A folder is listed in no fixed order, so the names are sorted before the comparison. The two
    // text files come from runCli, and a temporary file left by the run would appear as a fourth
    // name.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"clip.m4v", "stderr.txt", "stdout.txt"}));
}

TEST_F(CliTest, SummaryShowsTheTitleReadBackFromTheFile) {
    const RunResult run = runCli({"encode", fixture("clip.nut"), dir.file("t.mov"), "--profile", "generic",
                                  "--title", "Café at noon"},
                                 dir);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // The accented letter takes two bytes in UTF-8. Finding it unchanged shows that the title
    // survived being written, read back and printed without a change of encoding.
    EXPECT_NE(run.out.find(", title \"Café at noon\""), std::string::npos) << run.out;
}

// The run without --verbose comes first and must leave standard error empty. The second run writes
// to the same name, which is why -y is always given.
TEST_F(CliTest, FfmpegLogLinesOnlyWithVerbose) {
    for (const bool verbose : {false, true}) {
        std::vector<std::string> args = {"encode", fixture("clip.nut"), dir.file("v.mp4"), "-y", "-q"};
        if (verbose) args.push_back("--verbose");
        const RunResult run = runCli(args, dir);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        // FFmpeg's AAC encoder says how it went when it closes.
        if (verbose)
            EXPECT_NE(run.err.find("[aac @"), std::string::npos) << run.err;
        else
            EXPECT_EQ(run.err, "");
    }
}

// ---- the progress line -------------------------------------------------------------------

enum class Length { Known, Unknown, Batch };

struct ProgressCase {
    const char* label;
    Length length;  // Unknown: from a pipe; Batch: two files at once
    // The width the terminal reports. The checks get stricter with it: below 40 columns only the
    // length of the line is tested, from 40 a percentage is expected where the source's length is
    // known, and from 80 the full form.
    int columns;
};

class ProgressTest : public CliTest, public ::testing::WithParamInterface<ProgressCase> {};

TEST_P(ProgressTest, FitsTheTerminalAndRedrawsInPlace) {
    const ProgressCase& c = GetParam();
    const std::string output = dir.file("p.mp4");
    // The usual case, one file of known length. The two conditions below replace the whole command
    // for a source from a pipe and for a batch. The shell reports the status of the last command
    // of a pipe, which is the program and not cat.
    std::string command = commandLine({"encode", fixture("clip.nut"), output});
    if (c.length == Length::Unknown)
        command = "cat " + quoted(fixture("clip.nut")) + " | " + commandLine({"encode", "-", output});
    if (c.length == Length::Batch)
        command = commandLine({"encode", fixture("clip.nut"), fixture("full-chroma-silent.nut"), "--output-dir",
                               dir.file("out"), "--jobs", "2"});
    const RunResult run = runOnTerminal(command, "", c.columns);
    ASSERT_EQ(run.exitCode, 0) << run.out;
    // Everything before the summary is the progress line, redrawn after '\r'.
    const size_t summary = run.out.find(c.length == Length::Batch ? "result " : "wrote ");
    ASSERT_NE(summary, std::string::npos) << run.out;
    const std::string drawn = run.out.substr(0, summary);
    EXPECT_EQ(drawn.find('\n'), std::string::npos) << "the progress line never moves down";
    std::vector<std::string> lines;
    std::stringstream split(drawn);
    for (std::string line; std::getline(split, line, '\r');) {
        // The escape sequence clears the rest of the terminal's line. It takes up no column, so it
        // is cut off together with anything after it before the length is measured.
        if (const size_t clear = line.find("\033[K"); clear != std::string::npos) line.erase(clear);
        if (!line.empty()) lines.push_back(line);
    }
    ASSERT_FALSE(lines.empty()) << run.out;
    for (const std::string& line : lines) {
        // Strictly shorter than the terminal: writing into the last column can make a terminal
        // move to the next line, and the carriage return would then no longer reach the start of
        // the old text.
        EXPECT_LT(line.size(), static_cast<size_t>(c.columns)) << line;
        if (c.length == Length::Unknown) {
            EXPECT_NE(line.find(" pictures"), std::string::npos) << line;
            // Without a known length there is nothing to take a percentage of, so a percent sign
            // here would be a made-up figure.
            EXPECT_EQ(line.find('%'), std::string::npos) << line;
        } else if (c.columns >= 40) {
            EXPECT_NE(line.find('%'), std::string::npos) << line;
        }
    }
    if (c.columns >= 80) {
        // The last state drawn is the one that stays longest before the summary, and at this width
        // it must have all its parts: the bar in brackets, or the elapsed time and speed when the
        // length is unknown.
        const std::string& last = lines.back();
        if (c.length == Length::Unknown) {
            EXPECT_NE(last.find("elapsed"), std::string::npos) << last;
            EXPECT_NE(last.find("pictures/s"), std::string::npos) << last;
        } else {
            EXPECT_EQ(last.front(), '[') << last;
        }
        if (c.length == Length::Batch) {
            EXPECT_NE(last.find(" of 2 files written"), std::string::npos) << last;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Widths, ProgressTest,
                         ::testing::Values(ProgressCase{"known_length_120", Length::Known, 120},
                                           ProgressCase{"known_length_40", Length::Known, 40},
                                           ProgressCase{"known_length_12", Length::Known, 12},
                                           ProgressCase{"unknown_length_100", Length::Unknown, 100},
                                           ProgressCase{"unknown_length_30", Length::Unknown, 30},
                                           ProgressCase{"batch_100", Length::Batch, 100},
                                           ProgressCase{"batch_24", Length::Batch, 24}),
                         [](const auto& info) { return std::string(info.param.label); });

// ---- batch conversion ----------------------------------------------------------------

TEST_F(CliTest, BatchConvertsEveryGoodFileAndReportsTheBadOne) {
    const std::string out = dir.file("out");
    // The file without pictures stands between two good ones, so the test also shows that a
    // failure does not keep a later file from being converted.
    const RunResult run = runCli({"encode", fixture("clip.nut"), fixture("sound-only.wav"),
                                  fixture("full-chroma-silent.nut"), "--output-dir", out, "--jobs", "2"},
                                 dir);
    EXPECT_EQ(run.exitCode, 2) << run.err;  // the worst: a file without video
    for (const char* name : {"clip.mp4", "full-chroma-silent.mp4"}) {
        const auto media = testing_support::readMedia(out + "/" + name);
        ASSERT_TRUE(media.opened) << name;
        EXPECT_EQ(media.formatName.find("mp4") != std::string::npos || media.formatName.find("mov") != std::string::npos, true);
        EXPECT_NEAR(media.streams[0].durationSeconds, kFixtureSeconds, 0.1) << name;
        // name is the output's name, but its path among the fixtures with the last four characters
        // removed is the input's path without its ending. That is how the row of clip.mp4 is found
        // by ".../clip".
        EXPECT_NE(run.out.find("ok       " + fixture(name).substr(0, fixture(name).size() - 4)), std::string::npos)
            << run.out;
    }
    EXPECT_FALSE(fs::exists(out + "/sound-only.mp4"));
    EXPECT_NE(run.out.find("exit 2   " + fixture("sound-only.wav")), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("3 files: 2 written, 1 failed\n"), std::string::npos) << run.out;
    // The file's name once in its line.
    const std::string named = "'" + fixture("sound-only.wav") + "'";
    EXPECT_NE(run.err.find("mp4writer: " + named + " has no video stream\n"), std::string::npos) << run.err;
    // A general prefix with the file's name followed by a message that names it again would read
    // twice. This form must not occur.
    EXPECT_EQ(run.err.find(fixture("sound-only.wav") + ": " + named), std::string::npos) << run.err;
    const size_t row = run.out.find("exit 2   " + fixture("sound-only.wav"));
    ASSERT_NE(row, std::string::npos) << run.out;
    const std::string rowText = run.out.substr(row, run.out.find('\n', row) - row);
    // The table row has the file in a column of its own, so its reason is the bare "has no video
    // stream", without the path that the line on standard error carries.
    EXPECT_TRUE(rowText.ends_with("  has no video stream")) << rowText;
}

// A batch runs as many files at a time as the CPUs it may use (taskset, a container's
// CPU set), not the machine's, and their decoders share those CPUs.
TEST_F(CliTest, BatchSharesTheCpusItMayRunOn) {
    cpu_set_t own;
    ASSERT_EQ(sched_getaffinity(0, sizeof own, &own), 0);
    cpu_set_t two;  // the first two CPUs this test may use, or its only one
    CPU_ZERO(&two);
    int cpus = 0;
    // The CPUs a process may use need not start at 0 nor be next to each other, so the set is
    // searched. With just one CPU allowed, cpus is 1 and the expected values follow it.
    for (int cpu = 0; cpu < CPU_SETSIZE && cpus < 2; ++cpu)
        if (CPU_ISSET(cpu, &own)) CPU_SET(cpu, &two), ++cpus;
    std::vector<std::string> inputs;
    // Three inputs are more than the two CPUs, so it is the CPUs and not the number of files that
    // limit how many run at once.
    for (const char* name : {"a.nut", "b.nut", "c.nut"}) {
        fs::copy_file(fixture("clip.nut"), dir.file(name));
        inputs.push_back(dir.file(name));
    }
    struct Case {
        std::vector<std::string> options;
        int atATime, decoderThreads;
    };
    // The product of files at a time and decoder threads equals the number of CPUs. With two CPUs
    // the default is 2 files with 1 thread each, and --jobs 1 gives 1 file with 2 threads.
    const Case cases[] = {{{}, cpus, 1}, {{"--jobs", "1"}, 1, cpus}};
    for (const Case& c : cases) {
        std::vector<std::string> args = {"encode"};
        args.insert(args.end(), inputs.begin(), inputs.end());
        args.insert(args.end(), {"--output-dir", dir.file("out"), "-y", "-q", "--verbose"});
        args.insert(args.end(), c.options.begin(), c.options.end());
        ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);  // the program inherits it
        const RunResult run = runCli(args, dir);
        // The test's own CPU set is put back before the result is looked at, so a failing check
        // cannot leave the following tests confined to two CPUs.
        ASSERT_EQ(sched_setaffinity(0, sizeof own, &own), 0);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        // The sentence is built with the same singular and plural forms as the program's, so the
        // check also holds on a machine where only one CPU is allowed.
        const std::string line = "mp4writer: " + std::to_string(c.atATime) + " at a time on " +
                                 std::to_string(cpus) + " CPU" + (cpus == 1 ? "" : "s") + ", " +
                                 std::to_string(c.decoderThreads) + " decoder thread" +
                                 (c.decoderThreads == 1 ? "" : "s") + " each\n";
        EXPECT_NE(run.err.find(line), std::string::npos) << line << run.err;
        for (const char* name : {"a.mp4", "b.mp4", "c.mp4"}) EXPECT_TRUE(fs::exists(dir.file("out/") + name));
    }
}

TEST_F(CliTest, BatchNamesOutputsByTheProfileAndKeepsExistingFiles) {
    const std::string out = dir.file("out");
    fs::create_directories(out);
    // Made before the run under the name the batch will choose: the stem of clip.nut with the
    // ending .3gp of the narrowband profile. If the profile did not set the ending, this file
    // would not be in the way and the exit code would differ.
    std::ofstream(out + "/clip.3gp") << "kept";
    const RunResult run = runCli({"encode", fixture("clip.nut"), fixture("full-chroma-silent.nut"), "--output-dir",
                                  out, "--profile", "narrowband", "-n", "--jobs", "1"},
                                 dir);
    // One kept file makes the whole batch exit with 1, yet the other input is still converted. The
    // exit code reports the refusal, not that nothing was done.
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_EQ(fileBytes(out + "/clip.3gp"), "kept");
    const auto media = testing_support::readMedia(out + "/full-chroma-silent.3gp");
    ASSERT_TRUE(media.opened);
    EXPECT_EQ(media.streams[0].codecId, AV_CODEC_ID_H263);
}

TEST_F(CliTest, BatchOfOnlyBadFilesLeavesNoFolder) {
    const RunResult run = runCli({"encode", fixture("sound-only.wav"), "--output-dir", dir.file("out")}, dir);
    EXPECT_EQ(run.exitCode, 2);
    // The output folder did not exist before, so a batch that writes nothing must not leave an
    // empty one behind.
    EXPECT_FALSE(fs::exists(dir.file("out")));
}

TEST_F(CliTest, BatchRefusesTwoInputsForOneOutput) {
    fs::create_directories(dir.file("a"));
    fs::create_directories(dir.file("b"));
    fs::copy_file(fixture("clip.nut"), dir.file("a/x.nut"));
    // The copies differ in folder and in ending, but both have the stem x, so both would become
    // out/x.mp4. The clash has to be found before the first file is converted, as the missing
    // folder shows.
    fs::copy_file(fixture("clip.nut"), dir.file("b/x.mov"));
    const RunResult run = runCli({"encode", dir.file("a/x.nut"), dir.file("b/x.mov"), "--output-dir", dir.file("out")}, dir);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find("would both be written to"), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(dir.file("out")));
}

// ---- covers ----------------------------------------------------------------------------

struct ExactCase {
    const char* label;
    bool exact;
    // The fixture's pictures are grey levels that stand for their number, so coverFrame can read
    // the number back from the finished JPEG.
    int frame;  // the source picture the cover shows
    const char* source = "sparse-keys.mp4";
    const char* seconds = "3";
};

class CoverTimeTest : public CliTest, public ::testing::WithParamInterface<ExactCase> {};

TEST_P(CoverTimeTest, TakesTheKeyPictureOrTheExactOne) {
    const ExactCase& c = GetParam();
    const std::string cover = dir.file("c.jpg");
    fs::create_directories(dir.file("tmp"));
    std::vector<std::string> args = {"cover", fixture(c.source), c.seconds, cover};
    // The option goes in behind the command's name, in front of the source.
    if (c.exact) args.insert(args.begin() + 1, "--exact");
    // The exact picture goes through a temporary folder of its own, removed afterwards.
    const std::string command = "TMPDIR=" + quoted(dir.file("tmp")) + " " + commandLine(args);
    const RunResult run = runOnTerminal(command + " </dev/null", "");
    ASSERT_EQ(run.exitCode, 0) << run.out;
    const auto pictures = testing_support::decodeVideo(cover);
    ASSERT_EQ(pictures.size(), 1u);
    ASSERT_EQ(pictures[0].width, 160);
    EXPECT_EQ(coverFrame(pictures[0]), c.frame);
    EXPECT_TRUE(fs::is_empty(dir.file("tmp")));
}

// The pictures of these fixtures are 0.1 s apart, so 3 s is picture 30, 2.5 s is picture 25, and
// 1.25 s falls inside picture 12. In sound-first.mkv the pictures start a little after the sound,
// so picture 20 begins just after 2 s and picture 19 is still showing.
INSTANTIATE_TEST_SUITE_P(Times, CoverTimeTest,
                         ::testing::Values(ExactCase{"key_picture_before", false, 0},
                                           ExactCase{"exact", true, 30},
                                           ExactCase{"exact_fraction", true, 25, "sparse-keys.mp4", "2.5"},
                                           // Pictures 0.1 s apart, the last at 4.9 s.
                                           ExactCase{"exact_past_the_end", true, 49, "sparse-keys.mp4", "9"},
                                           // Past the end the key mode takes the last key picture too.
                                           ExactCase{"key_picture_past_the_end", false, 40, "keys.mp4", "9"},
                                           // Counted from the sound's first time stamp: the
                                           // picture on screen at 2 s started before it.
                                           ExactCase{"exact_from_the_file_start", true, 19, "sound-first.mkv", "2"},
                                           ExactCase{"exact_program_stream", true, 30, "bframes.mpg", "3"},
                                           ExactCase{"exact_program_stream_early", true, 10, "bframes.mpg", "1"},
                                           ExactCase{"exact_transport_stream", true, 30, "bframes.ts", "3"},
                                           ExactCase{"exact_transport_stream_fraction", true, 12, "bframes.ts", "1.25"}),
                         [](const auto& info) { return std::string(info.param.label); });

// The picture shown at a time, on containers whose time base is one tick a picture
// (AVI, Ogg) or a millisecond (FLV, ASF, Matroska): at 25 fps picture 50 shows from
// 2.00 s to 2.04 s, so 2.00, 2.02 and 2.039 give 50 and 2.04 gives 51.
TEST_F(CliTest, ExactCoverIsThePictureShownOnEveryContainer) {
    struct Source {
        const char* name;
        const char* container;
        const char* encoder;
        AVPixelFormat format;
    };
    const Source sources[] = {{"mpeg4.avi", "avi", "mpeg4", AV_PIX_FMT_YUV420P},
                              {"mjpeg.avi", "avi", "mjpeg", AV_PIX_FMT_YUVJ420P},
                              {"theora.ogv", "ogg", "libtheora", AV_PIX_FMT_YUV420P},
                              {"spark.flv", "flv", "flv", AV_PIX_FMT_YUV420P},
                              {"wmv.asf", "asf", "wmv2", AV_PIX_FMT_YUV420P},
                              {"mpeg4.mkv", "matroska", "mpeg4", AV_PIX_FMT_YUV420P}};
    // At 25 fps, 2.02 s is 50.5 pictures and 2.039 s is 50.975; both must be rounded down to 50,
    // and 2.04 s is exactly 51. Rounding to the nearest picture would give 51 for the last three.
    const std::pair<const char*, int> times[] = {{"2", 50}, {"2.02", 50}, {"2.039", 50}, {"2.04", 51}};
    for (const Source& source : sources) {
        SCOPED_TRACE(source.name);
        testing_support::FixtureRecipe recipe;
        recipe.container = source.container;
        recipe.fps = 25;
        // 54 pictures last 2.16 s, so the latest time asked for, 2.04 s, is still inside the
        // source and does not fall under the rule for times past the end.
        recipe.frames = 54;
        recipe.video[0].encoders = {source.encoder};
        recipe.video[0].format = source.format;
        // YUVJ420P is the format whose samples use the full range from 0 to 255. The recipe has to
        // say so, or the grey levels would be read with the wrong scale and stand for other
        // frames.
        recipe.video[0].fullRange = source.format == AV_PIX_FMT_YUVJ420P;
        // With a key picture every 12, neither 50 nor 51 is one, so a cover that stops at the key
        // picture before would show up as a wrong number.
        recipe.video[0].gop = 12;
        ASSERT_EQ(testing_support::writeFixture(dir.file(source.name), recipe), "");
        for (const auto& [seconds, frame] : times) {
            SCOPED_TRACE(seconds);
            const RunResult run =
                runCli({"cover", "--exact", "-y", dir.file(source.name), seconds, dir.file("c.jpg")}, dir);
            ASSERT_EQ(run.exitCode, 0) << run.err;
            const auto pictures = testing_support::decodeVideo(dir.file("c.jpg"));
            ASSERT_EQ(pictures.size(), 1u);
            EXPECT_EQ(coverFrame(pictures[0]), frame);
        }
    }
    // The time given to encode --cover is the same picture of the written file.
    testing_support::FixtureRecipe recipe;
    recipe.container = "avi";
    recipe.fps = 25;
    recipe.frames = 54;
    ASSERT_EQ(testing_support::writeFixture(dir.file("in.avi"), recipe), "");
    // The generic profile keeps the source's 25 fps, so picture numbers in the written file match
    // those of the source and 2.039 s must again be picture 50.
    const RunResult run = runCli({"encode", dir.file("in.avi"), dir.file("out.mp4"), "--profile", "generic",
                                  "--cover", "2.039", "-q"},
                                 dir);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const auto pictures = testing_support::decodeVideo(dir.file("out.jpg"));
    ASSERT_EQ(pictures.size(), 1u);
    EXPECT_EQ(coverFrame(pictures[0]), 50);
}

// A fraction of a second is taken from the written file by the program itself: the
// library's key-picture mode takes whole seconds.
TEST_F(CliTest, EncodeCoverAtAFractionOfASecondIsThePictureShownThen) {
    const RunResult run = runCli({"encode", fixture("sparse-keys.mp4"), dir.file("out.mp4"), "--profile",
                                  "generic", "--cover", "2.5", "-q"},
                                 dir);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const auto pictures = testing_support::decodeVideo(dir.file("out.jpg"));
    ASSERT_EQ(pictures.size(), 1u);
    // 2.5 s at 0.1 s a picture is picture 25. The expected number holds for the written file
    // because the generic profile does not change the picture rate.
    EXPECT_EQ(coverFrame(pictures[0]), 25);
}

}  // namespace

#else

// Leaves a visible trace in builds without the program: the test report shows a skipped test with
// its reason, where an empty file would make the end-to-end tests disappear unnoticed.
TEST(CliTest, NeedsTheProgram) { GTEST_SKIP() << "built without the command-line program"; }

#endif
