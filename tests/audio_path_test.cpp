// Audio stream set-up, conversion, framing and encoding, checked through the
// record and by decoding the written files.
#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "handle/output_context.h"
#include "mp4writer.h"
#include "support/media_reader.h"
#include "support/test_env.h"
#include "support/test_media.h"

extern "C" {
#include <libavutil/opt.h>
}

using testing_support::HostPicture;
using testing_support::TempDir;
using testing_support::ToneSource;

namespace {

// One set-up for writeAv. The defaults describe a 320x240 PSP file with AAC sound, so a test sets
// just the fields it cares about; 90 pictures at 30 fps make 3 s.
struct AvJob {
    std::string name = "out.mp4";
    int profile = MP4_OUTPUT_PSP;
    int width = 320, height = 240;  // input and output
    int videoCodec = MP4_CODEC_MPEG4;
    // The output rate, handed to MP4AddVideoStream. It is independent of fps below, the rate at
    // which the host delivers pictures: by default 30 come in per second and 29.97 are asked for.
    int rateNum = 30000, rateDen = 1001;
    int fps = 30;
    int audioCodec = MP4_CODEC_AAC;
    int sampleRate = 44100;
    int audioBitRate = 96000;
    int pictures = 90;
};

struct AvResult {
    std::string path;
    int64_t hostFrames = 0;  // stereo sample frames handed in
};

// Writes a whole file the way a host would: both streams, header, then each picture followed by
// its share of the sound. The checks are EXPECT because gtest's fatal ASSERT cannot be used in a
// function that returns a value; after a failure the run goes on and still closes the context.
AvResult writeAv(const TempDir& dir, const AvJob& job) {
    AvResult result{dir.file(job.name), 0};
    MP4OutputContext* ctx = CreateMP4OutputContext(result.path.c_str(), "tone", job.profile, job.width,
                                                   job.height, job.width, job.height);
    EXPECT_EQ(MP4AddVideoStream(ctx, job.videoCodec, 300000, job.rateNum, job.rateDen), 0);
    EXPECT_EQ(MP4AddAudioStream(ctx, job.audioCodec, job.sampleRate, job.audioBitRate, 2), 0);
    MP4SetInputFPS(ctx, job.fps, 1);
    EXPECT_EQ(MP4WriteHeader(ctx), 0);
    HostPicture picture(job.width, job.height, 1);
    ToneSource tone(job.sampleRate, 1000.0);
    for (int n = 0; n < job.pictures; ++n) {
        picture.fillPattern(n);
        MP4GenVideoFrame(ctx, picture.planes(), job.width, 1);
        // Sound is made picture by picture, so that neither track runs far ahead of the other.
        const auto samples = tone.next(testing_support::audioFramesForPicture(n, job.sampleRate, job.fps, 1));
        // The vector counts single 16-bit values, left and right apart, while the call takes
        // bytes. 1470 stereo sample frames are 2940 values and 5880 bytes.
        MP4PutFrameData(ctx, samples.data(), static_cast<int>(samples.size() * 2));
    }
    // Taken from the generator, not from the file, so that the tests can compare the decoded
    // length with what really went in.
    result.hostFrames = tone.framesProduced();
    CloseMP4OutputContext(ctx);
    return result;
}

// Reads a number back from the converter through FFmpeg's option system. The cast is needed
// because av_opt_get_int takes a non-const pointer, though it just reads. An option that cannot be
// read leaves 0, which matches none of the rates in the matrix.
int64_t optionInt(const SwrContext* swr, const char* name) {
    int64_t value = 0;
    av_opt_get_int(const_cast<SwrContext*>(swr), name, 0, &value);
    return value;
}

// inputRate is what the host hands in; the two encoder fields are what the profile makes of it.
// The table has PSP at 24000 Hz stereo and narrowband at 8000 Hz mono whatever comes in, while
// generic keeps the host's rate and both channels.
struct MatrixCase {
    int profile;
    int codec;
    int inputRate;
    int encoderRate;
    int encoderChannels;
};

// Checks each combination twice: first on the live context, for what a file cannot tell, then on
// the closed file, for what a player would see.
TEST(AudioStream, ProfileMatrix) {
    const std::vector<MatrixCase> cases = {
        {MP4_OUTPUT_PSP, MP4_CODEC_AAC, 44100, 24000, 2},
        {MP4_OUTPUT_PSP, MP4_CODEC_AAC, 24000, 24000, 2},
        {MP4_OUTPUT_NARROWBAND, MP4_CODEC_AAC, 44100, 8000, 1},
        {MP4_OUTPUT_NARROWBAND, MP4_CODEC_AAC, 24000, 8000, 1},
        {MP4_OUTPUT_NARROWBAND, MP4_CODEC_AMRNB, 44100, 8000, 1},
        {MP4_OUTPUT_NARROWBAND, MP4_CODEC_AMRNB, 8000, 8000, 1},
        {MP4_OUTPUT_GENERIC, MP4_CODEC_AAC, 44100, 44100, 2},
        {MP4_OUTPUT_GENERIC, MP4_CODEC_AAC, 48000, 48000, 2},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "profile " << c.profile << " codec " << c.codec << " rate " << c.inputRate);
        const std::string path = dir.file("m.3gp");
        MP4OutputContext* ctx = CreateMP4OutputContext(path.c_str(), nullptr, c.profile, 176, 144, 176, 144);
        // The PSP container carries MPEG-4 pictures only.
        const int videoCodec = c.profile == MP4_OUTPUT_PSP ? MP4_CODEC_MPEG4 : MP4_CODEC_H263;
        ASSERT_EQ(MP4AddVideoStream(ctx, videoCodec, 128000, 15, 1), 0);
        // The host's side is stereo in every row, also where the encoder is mono. 12200 bit/s is
        // an AMR-NB rate; the AAC rows share it because nothing here checks the bit rate.
        ASSERT_EQ(MP4AddAudioStream(ctx, c.codec, c.inputRate, 12200, 2), 0);
        EXPECT_EQ(ctx->muxer().context()->streams[1]->id, 1);
        // What no file shows: the converter takes the host's stereo at its rate and
        // gives the encoder's, and the FIFO holds a whole sample buffer.
        const auto intake = ctx->soundIntake().inspect();
        // Fatal, since the option reads below need a converter to ask.
        ASSERT_TRUE(intake.converter);
        EXPECT_EQ(optionInt(intake.converter, "in_sample_rate"), c.inputRate);
        EXPECT_EQ(optionInt(intake.converter, "out_sample_rate"), c.encoderRate);
        EXPECT_EQ(intake.channels, c.encoderChannels);
        // The FIFO counts its space in sample frames of the encoder's channels, so two bytes per
        // value times the channels turns it into bytes. The space may be larger than asked for,
        // hence "at least".
        EXPECT_GE(intake.fifoSpace * 2 * intake.channels, mp4w::kAudioBufferBytes);
        ASSERT_EQ(MP4WriteHeader(ctx), 0);
        HostPicture picture(176, 144, 1);  // a picture too, so that both tracks are written
        MP4GenVideoFrame(ctx, picture.planes(), 176, 1);
        ToneSource tone(c.inputRate, 1000.0);
        // Half a second is enough for the packet check below even in the slowest row: AAC at 8000
        // Hz gets 4000 samples, which is three whole frames of 1024 and a remainder.
        const auto samples = tone.next(c.inputRate / 2);
        EXPECT_EQ(MP4PutFrameData(ctx, samples.data(), static_cast<int>(samples.size() * 2)), 1);
        // The file can be read back after this call, not before: closing ends the file.
        CloseMP4OutputContext(ctx);
        // The rest shows in the file: the second stream, its rate, channels and frames.
        const auto info = testing_support::readMedia(path);
        ASSERT_EQ(info.firstStreamOf(AVMEDIA_TYPE_AUDIO), 1);
        const auto& stream = info.streams[1];
        EXPECT_EQ(stream.sampleRate, c.encoderRate);
        EXPECT_EQ(stream.channels, c.encoderChannels);
        const auto packets = info.packetsOf(1);
        // With at least three packets, packet 1 is neither the first nor the last, so a short
        // frame at the end of the sound cannot disturb the duration check.
        ASSERT_GT(packets.size(), 2u);
        // The duration is in the track's time base; rescaled to 1/encoderRate it becomes a count
        // of samples. An AAC frame has 1024, an AMR-NB frame 20 ms at 8000 Hz, which is 160.
        EXPECT_EQ(av_rescale_q(packets[1].duration, stream.timeBase, AVRational{1, c.encoderRate}),
                  c.codec == MP4_CODEC_AAC ? 1024 : 160);
    }
}

struct AudioRefusal {
    int profile;
    int codec;
    int rate;
    int channels;
};

// Each row has one reason to be refused: a channel count other than 2, a codec number that is no
// sound codec, an encoder that does not take the profile's format, or a rate of 0. The rest of the
// test checks that the context can still be used and closed afterwards.
TEST(AudioStream, Refusals) {
    const std::vector<AudioRefusal> cases = {
        {MP4_OUTPUT_PSP, MP4_CODEC_AAC, 44100, 1},
        {MP4_OUTPUT_PSP, MP4_CODEC_AAC, 44100, 6},
        {MP4_OUTPUT_PSP, MP4_CODEC_MPEG4, 44100, 2},
        {MP4_OUTPUT_PSP, MP4_CODEC_H263, 44100, 2},
        {MP4_OUTPUT_PSP, 9, 44100, 2},
        // The encoder refuses.
        {MP4_OUTPUT_GENERIC, MP4_CODEC_AMRNB, 44100, 2},
        {MP4_OUTPUT_PSP, MP4_CODEC_AMRNB, 44100, 2},
        // No converter for a rate of 0.
        {MP4_OUTPUT_GENERIC, MP4_CODEC_AAC, 0, 2},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "profile " << c.profile << " codec " << c.codec << " rate " << c.rate
                                        << " channels " << c.channels);
        const std::string path = dir.file("r.mp4");
        MP4OutputContext* ctx = CreateMP4OutputContext(path.c_str(), nullptr, c.profile, 320, 240, 320, 240);
        ASSERT_EQ(MP4AddVideoStream(ctx, MP4_CODEC_MPEG4, 300000, 30, 1), 0);
        EXPECT_EQ(MP4AddAudioStream(ctx, c.codec, c.rate, 64000, c.channels), -1);
        // A refused stream leaves nothing behind: the video stream alone.
        EXPECT_EQ(ctx->muxer().context()->nb_streams, 1u);
        EXPECT_FALSE(ctx->audioEncoder().exists());
        // Audio without a stream is ignored, and closing releases what was made. The PSP
        // container needs sound, so its header is refused and nothing is encoded.
        const bool header = MP4WriteHeader(ctx) == 0;
        // Generic goes on as a silent file, PSP stops here. The flag then decides what the audio
        // call below must return.
        EXPECT_EQ(header, c.profile != MP4_OUTPUT_PSP);
        std::vector<int16_t> audio(2048, 100);
        HostPicture picture(320, 240, 1);
        MP4GenVideoFrame(ctx, picture.planes(), 320, 1);
        // With a header the call reports success although there is no audio stream to feed;
        // without one it returns 0. 4096 bytes are the 2048 values, or 1024 stereo sample frames.
        EXPECT_EQ(MP4PutFrameData(ctx, audio.data(), 4096), header ? 1 : 0);
        CloseMP4OutputContext(ctx);
    }
}

TEST(AudioStream, SecondAudioStreamIsRefused) {
    TempDir dir;
    const std::string path = dir.file("twice.mp4");
    MP4OutputContext* ctx = CreateMP4OutputContext(path.c_str(), nullptr, 0, 176, 144, 176, 144);
    ASSERT_EQ(MP4AddVideoStream(ctx, MP4_CODEC_MPEG4, 128000, 15, 1), 0);
    ASSERT_EQ(MP4AddAudioStream(ctx, MP4_CODEC_AAC, 44100, 64000, 2), 0);
    EXPECT_EQ(MP4AddAudioStream(ctx, MP4_CODEC_AAC, 44100, 64000, 2), -1);
    // Video and the first audio stream: the refusal neither adds a third stream nor takes away the
    // one already there. The context is then closed without a header ever being written.
    EXPECT_EQ(ctx->muxer().context()->nb_streams, 2u);
    CloseMP4OutputContext(ctx);
}

// Generic 44100 Hz stereo: frames of 1024 sample frames (4096 bytes of host audio).
class AudioFraming : public testing::Test {
protected:
    // A failed ASSERT here makes gtest skip the test body but still run TearDown, so the context
    // is closed either way.
    void SetUp() override {
        path_ = dir_.file("framing.mp4");
        ctx_ = CreateMP4OutputContext(path_.c_str(), nullptr, MP4_OUTPUT_GENERIC, 176, 144, 176, 144);
        ASSERT_EQ(MP4AddVideoStream(ctx_, MP4_CODEC_MPEG4, 128000, 30, 1), 0);
        ASSERT_EQ(MP4AddAudioStream(ctx_, MP4_CODEC_AAC, 44100, 96000, 2), 0);
        MP4SetInputFPS(ctx_, 30, 1);
        ASSERT_EQ(MP4WriteHeader(ctx_), 0);
    }
    void TearDown() override { CloseMP4OutputContext(ctx_); }
    // Hands in the given number of bytes in one call and returns how many whole 1024-sample frames
    // went to the encoder during it. The count comes from the difference in samplesSent, so frames
    // of earlier calls do not show.
    int put(int bytes) {
        // Just sizes the buffer; the tone replaces the zeros. The 2 extra values round up to a
        // whole sample frame beyond any odd count: 4003 bytes give 2003 values, so 1001 sample
        // frames or 4004 bytes, and the call never reads past the end.
        std::vector<int16_t> audio(static_cast<size_t>(bytes) / 2 + 2, 0);
        audio = tone_.next(static_cast<int>(audio.size() / 2));
        // Which call a frame came from, and what waits in the FIFO, no file shows.
        const int64_t before = ctx_->soundIntake().inspect().samplesSent;
        MP4PutFrameData(ctx_, audio.data(), bytes);
        return static_cast<int>((ctx_->soundIntake().inspect().samplesSent - before) / 1024);
    }
    // Four bytes per sample frame holds for this fixture's 16-bit stereo alone. Bytes of an
    // incomplete sample frame are not in the FIFO and so not counted: after 4003 bytes this gives
    // 4000.
    int fifoBytes() const { return ctx_->soundIntake().inspect().fifoSamples * 4; }

    TempDir dir_;
    std::string path_;
    MP4OutputContext* ctx_ = nullptr;
    ToneSource tone_{44100, 1000.0};
};

// Each call brings 5880 bytes and a frame takes 4096, so the remainder grows until a call yields
// two: 5880 leaves 1784; 1784 + 5880 leaves 3568; 3568 + 5880 = 9448 gives two frames and leaves
// 1256; 1256 + 5880 leaves 3040.
TEST_F(AudioFraming, CallsOf5880BytesEncode1_1_2_1Frames) {
    std::vector<int> frames;
    std::vector<int> left;
    for (int i = 0; i < 4; ++i) {
        frames.push_back(put(5880));
        left.push_back(fifoBytes());
    }
    EXPECT_EQ(frames, (std::vector<int>{1, 1, 2, 1}));
    EXPECT_EQ(left, (std::vector<int>{1784, 3568, 1256, 3040}));
}

TEST_F(AudioFraming, ShortCallsWaitForAWholeFrameAndTrailingBytesAreKept) {
    EXPECT_EQ(put(4003), 0);  // 1000 whole sample frames, 3 bytes held
    EXPECT_EQ(fifoBytes(), 4000);
    EXPECT_EQ(put(3), 0);  // completes the held frame, 2 bytes held
    EXPECT_EQ(fifoBytes(), 4004);
    // The 2 bytes held and these 94 make 24 whole sample frames, 96 bytes. 4004 + 96 = 4100, so
    // one frame of 4096 goes out and 4 bytes stay.
    EXPECT_EQ(put(94), 1);
    EXPECT_EQ(fifoBytes(), 4);
    // Zero and negative counts are ignored; a null pointer with 0 bytes is fine.
    EXPECT_EQ(MP4PutFrameData(ctx_, nullptr, 0), 1);
    std::vector<int16_t> audio(16, 0);
    // A negative count returns success like a zero one and must not touch the FIFO, which the next
    // line checks.
    EXPECT_EQ(MP4PutFrameData(ctx_, audio.data(), -4096), 1);
    EXPECT_EQ(fifoBytes(), 4);
}

// Reads the file in binary, so that no byte is translated. A file that cannot be opened gives an
// empty vector.
std::vector<char> fileBytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// One byte stream of sound cut into calls of callBytes (the last call takes the rest).
std::string writeSplitSound(const TempDir& dir, const std::string& name, int profile,
                            const std::vector<int16_t>& sound, int callBytes) {
    const std::string path = dir.file(name);
    MP4OutputContext* ctx = CreateMP4OutputContext(path.c_str(), nullptr, profile, 176, 144, 176, 144);
    EXPECT_EQ(MP4AddVideoStream(ctx, MP4_CODEC_MPEG4, 128000, 30, 1), 0);
    EXPECT_EQ(MP4AddAudioStream(ctx, MP4_CODEC_AAC, 44100, 96000, 2), 0);
    EXPECT_EQ(MP4WriteHeader(ctx), 0);
    // A byte pointer, because a call may start at any offset, even between the two bytes of one
    // 16-bit value.
    const auto* bytes = reinterpret_cast<const uint8_t*>(sound.data());
    const int total = static_cast<int>(sound.size() * 2);
    // No picture is written, so the cutting of the sound is all that differs between two files of
    // one profile.
    for (int at = 0; at < total; at += callBytes) {
        EXPECT_EQ(MP4PutFrameData(ctx, bytes + at, std::min(callBytes, total - at)), 1);
    }
    CloseMP4OutputContext(ctx);
    return path;
}

// A host whose sound is one byte stream may cut it anywhere: every split reads the
// stream exactly, so the file is the one that whole sample frames give.
TEST(AudioSplits, AnySplitOfTheByteStreamWritesTheSameFile) {
    TempDir dir;
    ToneSource tone(44100, 1000.0);
    const std::vector<int16_t> sound = tone.next(44100);  // 1 s, 176400 bytes
    // Generic keeps 44100 Hz and PSP converts to 24000 Hz, so the splits are tried both with and
    // without a rate change, where the converter carries state from call to call.
    for (const int profile : {MP4_OUTPUT_GENERIC, MP4_OUTPUT_PSP}) {
        // 4408 is a multiple of 4, so each call holds 1102 whole stereo sample frames and nothing
        // is carried over; the last call takes the remaining 80 bytes.
        const std::string whole = writeSplitSound(dir, "whole.mp4", profile, sound, 4408);
        const auto reference = testing_support::decodeAudio(whole);
        // At least the full second must decode, or equal files below would prove little.
        // Multiplying first keeps the division exact, and 44100 * 44100 still fits a 32-bit int.
        ASSERT_GT(reference.frames(), 44100 * (profile == MP4_OUTPUT_PSP ? 24000 : 44100) / 44100 - 1);
        // The sizes leave every possible remainder of a 4-byte sample frame: 4411 leaves 3, 4409
        // leaves 1, 4410 leaves 2. Calls of 1 and 3 bytes hold no whole sample frame at all, so
        // one has to be put together from several calls.
        for (const int callBytes : {4411, 4409, 4410, 1, 3, 5, 6}) {
            SCOPED_TRACE(testing::Message() << "profile " << profile << ", calls of " << callBytes << " bytes");
            const std::string split = writeSplitSound(dir, "split.mp4", profile, sound, callBytes);
            EXPECT_EQ(testing_support::decodeAudio(split).samples, reference.samples);
            // Comparing inside EXPECT_TRUE keeps the files' bytes out of the failure message.
            EXPECT_TRUE(fileBytes(split) == fileBytes(whole));
        }
    }
}

TEST_F(AudioFraming, EveryAudioPacketIsAKeyPacket) {
    // 30 calls of 5880 bytes are 176400 bytes, or 43 whole frames of 4096, which satisfies the
    // check for more than 40 packets.
    for (int i = 0; i < 30; ++i) put(5880);
    // Closes the context early, as the file must be finished before it is read. Clearing the
    // pointer afterwards keeps gtest's own TearDown from closing the same context twice.
    TearDown();
    ctx_ = nullptr;
    const auto info = testing_support::readMedia(path_);
    const auto packets = info.packetsOf(info.firstStreamOf(AVMEDIA_TYPE_AUDIO));
    ASSERT_GT(packets.size(), 40u);
    for (const auto& p : packets) EXPECT_TRUE(p.key);
}

TEST(AudioFramingMono, StereoToMonoCountsTwoBytesPerSampleFrame) {
    TempDir dir;
    const std::string path = dir.file("mono.3gp");
    MP4OutputContext* ctx = CreateMP4OutputContext(path.c_str(), nullptr, MP4_OUTPUT_NARROWBAND, 176, 144, 176, 144);
    ASSERT_EQ(MP4AddVideoStream(ctx, MP4_CODEC_H263, 128000, 15, 1), 0);
    ASSERT_EQ(MP4AddAudioStream(ctx, MP4_CODEC_AMRNB, 8000, 12200, 2), 0);
    ASSERT_EQ(MP4WriteHeader(ctx), 0);
    ToneSource tone(8000, 1000.0);
    // The rate is 8000 Hz on both sides, so just the mix to mono changes the data: 500 stereo
    // sample frames become 500 mono ones.
    const auto samples = tone.next(500);  // 2000 bytes of host audio
    MP4PutFrameData(ctx, samples.data(), 2000);
    // After the call, what no file shows: three whole 160-sample frames handed on and
    // the rest waiting.
    EXPECT_EQ(ctx->soundIntake().inspect().samplesSent, 480);
    // 500 - 480 leaves 20 sample frames, at 2 bytes and one channel 40 bytes. Counted as stereo it
    // would be 80.
    EXPECT_EQ(ctx->soundIntake().inspect().fifoSamples * 2 * ctx->soundIntake().inspect().channels, 40);
    CloseMP4OutputContext(ctx);
}

// Files of a few seconds in each profile: rate and channels, length, tone.
struct FileCase {
    // Serves as the file's name and, passed through testName, as the name of the test.
    const char* name;
    int profile;
    int videoCodec;
    int width, height;
    int rateNum, rateDen;
    int audioCodec;
    int inputRate;
    int bitRate;
    AVCodecID expectedCodec;
    int expectedRate;
    int expectedChannels;
};

class AudioFiles : public testing::TestWithParam<FileCase> {};

TEST_P(AudioFiles, DecodeToWhatWasHandedIn) {
    const FileCase& c = GetParam();
    TempDir dir;
    AvJob job;
    job.name = c.name;
    job.profile = c.profile;
    job.videoCodec = c.videoCodec;
    job.width = c.width;
    job.height = c.height;
    job.rateNum = c.rateNum;
    job.rateDen = c.rateDen;
    job.audioCodec = c.audioCodec;
    job.sampleRate = c.inputRate;
    job.audioBitRate = c.bitRate;
    // The host's rate stays at AvJob's 30 fps in every case, whatever the output rate, so 90
    // pictures are always 3 s.
    job.pictures = 90;  // 3 s
    const AvResult result = writeAv(dir, job);

    const auto info = testing_support::readMedia(result.path);
    ASSERT_TRUE(info.opened);
    // Fatal, because streams 0 and 1 are indexed directly from here on.
    ASSERT_EQ(info.streams.size(), 2u);
    const auto& audio = info.streams[1];
    EXPECT_EQ(audio.codecId, c.expectedCodec);
    EXPECT_EQ(audio.sampleRate, c.expectedRate);
    EXPECT_EQ(audio.channels, c.expectedChannels);
    for (const auto& p : info.packetsOf(1)) EXPECT_TRUE(p.key);

    const auto decoded = testing_support::decodeAudio(result.path);
    ASSERT_EQ(decoded.sampleRate, c.expectedRate);
    ASSERT_EQ(decoded.channels, c.expectedChannels);
    // Nothing lost: as long as what was handed in, to within one frame of padding.
    const double handedIn = static_cast<double>(result.hostFrames) / c.inputRate;
    // The length of one coded frame sets the tolerance: 1024 / 24000 is about 43 ms for PSP, 160 /
    // 8000 is 20 ms for AMR-NB, and 1024 / 8000 is 128 ms for narrowband AAC.
    const double frameSeconds = (c.audioCodec == MP4_CODEC_AAC ? 1024.0 : 160.0) / c.expectedRate;
    const double decodedSeconds = static_cast<double>(decoded.frames()) / decoded.sampleRate;
    // The lower limit allows just 2 ms of loss, while the upper one adds a whole frame, since the
    // encoder's last frame may be filled up.
    EXPECT_GE(decodedSeconds, handedIn - 0.002);
    EXPECT_LE(decodedSeconds, handedIn + frameSeconds + 0.002);
    // Still a 1 kHz tone after conversion and coding.
    EXPECT_NEAR(testing_support::estimateFrequency(decoded.samples, decoded.channels, 0, decoded.sampleRate,
                                                   decoded.sampleRate / 10),
                1000.0, 5.0);

    // Sound and picture start within one video frame and end within one audio frame.
    const auto& video = info.streams[0];
    const double videoFrame = static_cast<double>(c.rateDen) / c.rateNum;
    EXPECT_LE(std::fabs(video.startSeconds - audio.startSeconds), videoFrame + 1e-6);
    const double videoEnd = video.startSeconds + video.durationSeconds;
    const double audioEnd = audio.startSeconds + audio.durationSeconds;
    // Each track ends on a boundary of its own frames, so the two tolerances add up: for PSP about
    // 43 ms + 33 ms. The 1e-6 absorbs floating-point rounding.
    EXPECT_LE(std::fabs(videoEnd - audioEnd), frameSeconds + videoFrame + 1e-6)
        << "video ends " << videoEnd << ", audio " << audioEnd;
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, AudioFiles,
    testing::Values(
        FileCase{"psp44100.mp4", MP4_OUTPUT_PSP, MP4_CODEC_MPEG4, 320, 240, 30000, 1001, MP4_CODEC_AAC, 44100, 96000,
                 AV_CODEC_ID_AAC, 24000, 2},
        FileCase{"psp24000.mp4", MP4_OUTPUT_PSP, MP4_CODEC_MPEG4, 320, 240, 30000, 1001, MP4_CODEC_AAC, 24000, 96000,
                 AV_CODEC_ID_AAC, 24000, 2},
        FileCase{"nb44100.3gp", MP4_OUTPUT_NARROWBAND, MP4_CODEC_H263, 176, 144, 15, 1, MP4_CODEC_AMRNB, 44100, 12200,
                 AV_CODEC_ID_AMR_NB, 8000, 1},
        FileCase{"nb24000.3gp", MP4_OUTPUT_NARROWBAND, MP4_CODEC_H263, 176, 144, 15, 1, MP4_CODEC_AMRNB, 24000, 12200,
                 AV_CODEC_ID_AMR_NB, 8000, 1},
        FileCase{"nb8000.3gp", MP4_OUTPUT_NARROWBAND, MP4_CODEC_H263, 176, 144, 15, 1, MP4_CODEC_AMRNB, 8000, 12200,
                 AV_CODEC_ID_AMR_NB, 8000, 1},
        FileCase{"nbaac.mp4", MP4_OUTPUT_NARROWBAND, MP4_CODEC_MPEG4, 176, 144, 15, 1, MP4_CODEC_AAC, 44100, 32000,
                 AV_CODEC_ID_AAC, 8000, 1},
        FileCase{"generic.mp4", MP4_OUTPUT_GENERIC, MP4_CODEC_MPEG4, 320, 240, 30, 1, MP4_CODEC_AAC, 44100, 128000,
                 AV_CODEC_ID_AAC, 44100, 2},
        FileCase{"generic.mov", MP4_OUTPUT_GENERIC, MP4_CODEC_MPEG4, 320, 240, 25, 1, MP4_CODEC_AAC, 48000, 128000,
                 AV_CODEC_ID_AAC, 48000, 2}),
    [](const testing::TestParamInfo<FileCase>& info) { return testing_support::testName(info.param.name); });

TEST(AudioFiles, PspFileHasTheMsnvBrand) {
    TempDir dir;
    AvJob job;
    job.name = "brand.mp4";
    job.pictures = 30;
    const AvResult result = writeAv(dir, job);
    std::ifstream file(result.path, std::ios::binary);
    // Zeroed, so that a file too short to fill it fails the comparison. The first 4 bytes are the
    // box's size and are skipped; the box type and the major brand follow, 4 characters each.
    char head[12] = {};
    file.read(head, sizeof head);
    EXPECT_EQ(std::string(head + 4, 8), "ftypMSNV");
}

// More audio in one call than the fixed buffers hold is taken whole.
TEST(AudioFiles, OneHugeCallIsTakenWhole) {
    TempDir dir;
    const std::string path = dir.file("huge.mp4");
    MP4OutputContext* ctx = CreateMP4OutputContext(path.c_str(), nullptr, MP4_OUTPUT_PSP, 176, 144, 176, 144);
    ASSERT_EQ(MP4AddVideoStream(ctx, MP4_CODEC_MPEG4, 128000, 30, 1), 0);
    ASSERT_EQ(MP4AddAudioStream(ctx, MP4_CODEC_AAC, 8000, 64000, 2), 0);  // 8000 -> 24000: 3x the samples
    ASSERT_EQ(MP4WriteHeader(ctx), 0);
    ToneSource tone(8000, 1000.0);
    const auto samples = tone.next(8000 * 12);  // 12 s: 384000 bytes in, 2.3 MB converted
    HostPicture picture(176, 144, 1);
    MP4GenVideoFrame(ctx, picture.planes(), 176, 1);
    MP4PutFrameData(ctx, samples.data(), static_cast<int>(samples.size() * 2));
    CloseMP4OutputContext(ctx);
    const auto decoded = testing_support::decodeAudio(path);
    ASSERT_EQ(decoded.sampleRate, 24000);
    // 12 s at 24000 Hz are 288000 samples, or 281.25 frames of 1024. The last frame is partly
    // padding, so the decoded length may differ by up to one frame.
    EXPECT_NEAR(static_cast<double>(decoded.frames()) / 24000, 12.0, 1024.0 / 24000 + 0.002);
}

// Audio handed in with a refused picture is still encoded.
TEST(AudioFiles, AudioOfARefusedPictureIsEncoded) {
    TempDir dir;
    testing_support::MessageCapture capture;
    const std::string path = dir.file("refused.mp4");
    MP4OutputContext* ctx = CreateMP4OutputContext(path.c_str(), nullptr, MP4_OUTPUT_GENERIC, 176, 144, 176, 144);
    ASSERT_EQ(MP4AddVideoStream(ctx, MP4_CODEC_MPEG4, 128000, 30, 1), 0);
    ASSERT_EQ(MP4AddAudioStream(ctx, MP4_CODEC_AAC, 44100, 64000, 2), 0);
    ASSERT_EQ(MP4WriteHeader(ctx), 0);
    HostPicture picture(176, 144, 1);
    // Same planes and line size as in the accepted calls of the other tests; the last argument of
    // 0 in place of 1 gets the picture refused.
    EXPECT_EQ(MP4GenVideoFrame(ctx, picture.planes(), 176, 0), 0);
    ToneSource tone(44100, 1000.0);
    for (int i = 0; i < 10; ++i) {
        const auto samples = tone.next(1470);
        EXPECT_EQ(MP4PutFrameData(ctx, samples.data(), 5880), 1);
    }
    CloseMP4OutputContext(ctx);
    // The refused picture was not encoded: not one video packet in the file.
    const auto info = testing_support::readMedia(path);
    ASSERT_TRUE(info.opened);
    for (const auto& packet : info.packets) {
        // Looks at the packets, not the streams: the video stream was added before the header and
        // may be listed although it stayed empty.
        EXPECT_NE(info.streams[static_cast<size_t>(packet.streamIndex)].type, AVMEDIA_TYPE_VIDEO);
    }
    const auto decoded = testing_support::decodeAudio(path);
    // 10 calls of 1470 sample frames make 14700, which is 14.36 frames of 1024. Filled up to 15
    // frames that is 15360, 660 more and within the tolerance.
    EXPECT_NEAR(static_cast<double>(decoded.frames()), 14700.0, 1024.0);
}

}  // namespace
