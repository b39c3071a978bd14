// The mp4writer program on sources like the ones people convert: rotated phone
// videos, variable frame rates and gaps, non-square pixels, interlaced pictures,
// still pictures with long sound, and sound at rates AAC cannot take. Each source is
// made in the test with FFmpeg's encoders; what the program writes is read back.
#include <gtest/gtest.h>

#ifdef MP4WRITER_CLI

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <sched.h>
#include <string>
#include <sys/wait.h>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavfilter/version.h>
#include <libavutil/channel_layout.h>
}

#include "ffmpeg/av_ptr.h"
#include "ffmpeg/ffmpeg_compat.h"
#include "support/cli_runner.h"
#include "support/fixture_writer.h"
#include "support/media_reader.h"
#include "support/test_media.h"
#include "support/test_env.h"

namespace {

using testing_support::runCli;
using testing_support::RunResult;
using testing_support::TempDir;
namespace fs = std::filesystem;

// ---- sources ----------------------------------------------------------------------

// Luma of the source picture at (x, y), for a picture that starts at `seconds`.
using Luma = std::function<uint8_t(int x, int y, double seconds)>;

struct Clip {
    std::string container = "matroska";
    std::string encoder = "mpeg4";
    int bFrames = 0;
    int width = 160;
    int height = 120;
    AVRational sampleAspect{1, 1};
    AVRational nominalRate{0, 1};  // the rate the container states; 0: none
    AVFieldOrder fieldOrder = AV_FIELD_UNKNOWN;
    // The display matrix's a, b, c, d (as in a QuickTime track header); none when empty.
    std::vector<int> matrix;
    std::vector<double> pictures;    // when each picture starts, in seconds
    double lastPictureSeconds = 0;   // how long the last one lasts; 0: not said
    int sampleRate = 0;              // 0: no sound
    double soundStart = 0;
    double soundSeconds = 0;
    std::string soundEncoder;     // empty: 16-bit PCM
    // Stamps from this time on jump ahead, as where a recording was cut.
    double jumpAt = 0;
    double jumpSeconds = 0;
    // The sound pauses this long once it has played until this time (of the source).
    double soundGapAt = 0;
    double soundGapSeconds = 0;
    // The picture that starts then carries the stamp of the one before.
    double repeatStampAt = -1;
    // An evenly bright picture, far from the black of added bands, so the shape tests can tell the
    // two apart by their mean luma.
    Luma luma = [](int, int, double) -> uint8_t { return 200; };
};

// Pictures at a steady rate from `from` (inclusive) to `to` (exclusive).
std::vector<double> steady(double fps, double from, double to) {
    // Each time is worked out from n and not by adding up, so no error builds up. The 1e-9 keeps
    // rounding from letting in a picture at `to` itself: 25 fps from 0 to 4 gives 100 pictures,
    // the last at 3.96.
    std::vector<double> times;
    for (int n = 0; from + n / fps < to - 1e-9; ++n) times.push_back(from + n / fps);
    return times;
}

// Luma that tells when a picture starts: 20 at 0 s, 15 more per second.
uint8_t timeLuma(double seconds) { return static_cast<uint8_t>(std::lround(20 + 15 * seconds)); }
// The inverse of timeLuma(): 65 reads as 3 s, and one step of luma is 1/15 s. The value fits in 8
// bits up to about 15.6 s, so sources that use it have to be shorter.
double secondsFromLuma(double luma) { return (luma - 20) / 15; }

// Deleter for a context that writes to a file. Freeing the context doesn't close its file, so that
// comes first, and it also happens when a failed ASSERT leaves the function early.
struct OutputCloser {
    void operator()(AVFormatContext* p) const {
        if (p->pb != nullptr) avio_closep(&p->pb);
        avformat_free_context(p);
    }
};

void writePackets(AVFormatContext* out, AVCodecContext* encoder, AVStream* stream, const AVFrame* frame,
                  const std::function<void(AVPacket&)>& adjust = {}) {
    ASSERT_GE(avcodec_send_frame(encoder, frame), 0);
    mp4w::PacketPtr packet(av_packet_alloc());
    while (avcodec_receive_packet(encoder, packet.get()) >= 0) {
        if (adjust) adjust(*packet);
        av_packet_rescale_ts(packet.get(), encoder->time_base, stream->time_base);
        packet->stream_index = stream->index;
        ASSERT_GE(av_interleaved_write_frame(out, packet.get()), 0);
    }
}

// Writes a Clip with FFmpeg's encoders: its streams and header, then its pictures in
// order, each after the sound that starts by then, then what the encoders hold back.
// A failed step stops the writing (the test fails with it).
class ClipWriter {
public:
    explicit ClipWriter(const Clip& clip) : clip_(clip) {}

    void open(const std::string& path) {
        AVFormatContext* raw = nullptr;
        ASSERT_GE(avformat_alloc_output_context2(&raw, nullptr, clip_.container.c_str(), path.c_str()), 0);
        out_.reset(raw);
        openVideo();
        if (::testing::Test::HasFatalFailure()) return;
        openSound();
        if (::testing::Test::HasFatalFailure()) return;
        ASSERT_GE(avio_open(&out_->pb, path.c_str(), AVIO_FLAG_WRITE), 0);
        ASSERT_GE(avformat_write_header(out_.get(), nullptr), 0);

        frame_.reset(av_frame_alloc());
        frame_->format = AV_PIX_FMT_YUV420P;
        frame_->width = clip_.width;
        frame_->height = clip_.height;
        ASSERT_GE(av_frame_get_buffer(frame_.get(), 0), 0);
        soundFrames_ = std::llround(clip_.soundSeconds * clip_.sampleRate);
        packet_.reset(av_packet_alloc());
        gapAfter_ = std::llround((clip_.soundGapAt - clip_.soundStart) * clip_.sampleRate);
    }

    // Picture N, after the sound that starts by its time.
    void writePicture(size_t n) {
        const double seconds = clip_.pictures[n];
        writeSoundUntil(seconds);
        ASSERT_GE(av_frame_make_writable(frame_.get()), 0);
        for (int y = 0; y < clip_.height; ++y)
            for (int x = 0; x < clip_.width; ++x)
                frame_->data[0][y * frame_->linesize[0] + x] = clip_.luma(x, y, seconds);
        for (int y = 0; y < clip_.height / 2; ++y) {
            std::fill_n(frame_->data[1] + y * frame_->linesize[1], clip_.width / 2, 128);
            std::fill_n(frame_->data[2] + y * frame_->linesize[2], clip_.width / 2, 128);
        }
        frame_->pts = std::llround(jumped(seconds) * 1000);
        mp4w::setFrameDuration(
            *frame_, n + 1 == clip_.pictures.size() ? std::llround(clip_.lastPictureSeconds * 1000) : 0);
        mp4w::setInterlacing(*frame_, clip_.fieldOrder != AV_FIELD_UNKNOWN && clip_.fieldOrder != AV_FIELD_PROGRESSIVE,
                             clip_.fieldOrder == AV_FIELD_TT);
        const bool repeat = n > 0 && std::fabs(seconds - clip_.repeatStampAt) < 1e-6;
        const int64_t before = n > 0 ? std::llround(jumped(clip_.pictures[n - 1]) * 1000) : 0;
        writePackets(out_.get(), encoder_.get(), video_, frame_.get(), [repeat, before](AVPacket& p) {
            if (repeat) p.pts = p.dts = before;
        });
    }

    // The encoders' last packets, the rest of the sound, and the trailer.
    void finish() {
        writePackets(out_.get(), encoder_.get(), video_, nullptr);
        if (::testing::Test::HasFatalFailure()) return;
        writeSoundUntil(1e9);
        if (soundEncoder_) {
            ASSERT_GE(avcodec_send_frame(soundEncoder_.get(), nullptr), 0);
            while (avcodec_receive_packet(soundEncoder_.get(), packet_.get()) >= 0) writeSound(packet_.get());
        }
        ASSERT_GE(av_write_trailer(out_.get()), 0);
    }

private:
    void openVideo() {
        const AVCodec* codec = avcodec_find_encoder_by_name(clip_.encoder.c_str());
        ASSERT_NE(codec, nullptr) << clip_.encoder;
        encoder_.reset(avcodec_alloc_context3(codec));
        encoder_->width = clip_.width;
        encoder_->height = clip_.height;
        encoder_->pix_fmt = AV_PIX_FMT_YUV420P;
        encoder_->time_base = {1, 1000};
        encoder_->sample_aspect_ratio = clip_.sampleAspect;
        encoder_->field_order = clip_.fieldOrder;
        encoder_->gop_size = 12;
        encoder_->max_b_frames = clip_.bFrames;
        encoder_->flags |= AV_CODEC_FLAG_QSCALE;
        encoder_->global_quality = FF_QP2LAMBDA * 2;
        if (out_->oformat->flags & AVFMT_GLOBALHEADER) encoder_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        ASSERT_GE(avcodec_open2(encoder_.get(), codec, nullptr), 0);

        video_ = avformat_new_stream(out_.get(), nullptr);
        ASSERT_GE(avcodec_parameters_from_context(video_->codecpar, encoder_.get()), 0);
        video_->time_base = encoder_->time_base;
        video_->sample_aspect_ratio = clip_.sampleAspect;
        if (clip_.nominalRate.num > 0) video_->avg_frame_rate = clip_.nominalRate;
        if (!clip_.matrix.empty()) {
            auto* matrix =
                reinterpret_cast<int32_t*>(mp4w::newStreamSideData(*video_, AV_PKT_DATA_DISPLAYMATRIX, 9 * 4));
            ASSERT_NE(matrix, nullptr);
            const int32_t values[9] = {clip_.matrix[0] << 16, clip_.matrix[1] << 16, 0, clip_.matrix[2] << 16,
                                       clip_.matrix[3] << 16, 0, 0, 0, 1 << 30};
            std::copy(values, values + 9, matrix);
        }
    }

    // Encoded sound when the clip names an encoder, else 16-bit PCM; none at rate 0.
    void openSound() {
        if (clip_.sampleRate > 0 && !clip_.soundEncoder.empty()) {
            const AVCodec* soundCodec = avcodec_find_encoder_by_name(clip_.soundEncoder.c_str());
            ASSERT_NE(soundCodec, nullptr) << clip_.soundEncoder;
            soundEncoder_.reset(avcodec_alloc_context3(soundCodec));
            soundEncoder_->sample_rate = clip_.sampleRate;
            soundEncoder_->sample_fmt = AV_SAMPLE_FMT_S16;
            soundEncoder_->bit_rate = 128000;
            soundEncoder_->ch_layout = AV_CHANNEL_LAYOUT_STEREO;
            soundEncoder_->time_base = {1, clip_.sampleRate};
            ASSERT_GE(avcodec_open2(soundEncoder_.get(), soundCodec, nullptr), 0);
            audio_ = avformat_new_stream(out_.get(), nullptr);
            ASSERT_GE(avcodec_parameters_from_context(audio_->codecpar, soundEncoder_.get()), 0);
            audio_->time_base = soundEncoder_->time_base;
        } else if (clip_.sampleRate > 0) {
            audio_ = testing_support::addStereoPcmStream(out_.get(), clip_.sampleRate);
            ASSERT_NE(audio_, nullptr);
        }
    }

    double jumped(double seconds) const {
        return seconds + (clip_.jumpSeconds != 0 && seconds >= clip_.jumpAt ? clip_.jumpSeconds : 0);
    }

    // Where the sound after DONE sample frames starts, its gap included.
    int64_t soundStartOf(int64_t done) const {
        const double gap = clip_.soundGapSeconds > 0 && done >= gapAfter_ ? clip_.soundGapSeconds : 0;
        return std::llround((clip_.soundStart + gap) * clip_.sampleRate) + done;
    }

    void writeSound(AVPacket* p) {
        p->stream_index = audio_->index;
        const double seconds = double(p->pts) / clip_.sampleRate;
        p->pts = p->dts = std::llround(jumped(seconds) * clip_.sampleRate);
        av_packet_rescale_ts(p, {1, clip_.sampleRate}, audio_->time_base);
        ASSERT_GE(av_interleaved_write_frame(out_.get(), p), 0);
    }

    // A 440 Hz tone in blocks of 40 ms (or the encoder's frames), written before the
    // pictures of the same time.
    void writeSoundUntil(double seconds) {
        while (audio_ != nullptr && soundDone_ < soundFrames_ &&
               double(soundStartOf(soundDone_)) / clip_.sampleRate <= seconds) {
            const int block = soundEncoder_ ? soundEncoder_->frame_size : clip_.sampleRate / 25;
            int n = static_cast<int>(std::min<int64_t>(block, soundFrames_ - soundDone_));
            if (clip_.soundGapSeconds > 0 && soundDone_ < gapAfter_)
                n = static_cast<int>(std::min<int64_t>(n, gapAfter_ - soundDone_));
            mp4w::FramePtr tone(av_frame_alloc());
            tone->format = AV_SAMPLE_FMT_S16;
            tone->nb_samples = n;
            tone->sample_rate = clip_.sampleRate;
            tone->ch_layout = AV_CHANNEL_LAYOUT_STEREO;
            ASSERT_GE(av_frame_get_buffer(tone.get(), 0), 0);
            auto* samples = reinterpret_cast<int16_t*>(tone->data[0]);
            for (int i = 0; i < n; ++i) {
                const double t = double(soundDone_ + i) / clip_.sampleRate;
                samples[2 * i] = samples[2 * i + 1] =
                    static_cast<int16_t>(std::lround(8000 * std::sin(2 * M_PI * 440 * t)));
            }
            const int64_t start = soundStartOf(soundDone_);
            soundDone_ += n;
            if (soundEncoder_) {
                tone->pts = start;
                ASSERT_GE(avcodec_send_frame(soundEncoder_.get(), tone.get()), 0);
                while (avcodec_receive_packet(soundEncoder_.get(), packet_.get()) >= 0) writeSound(packet_.get());
                continue;
            }
            ASSERT_GE(av_new_packet(packet_.get(), n * 4), 0);
            std::copy_n(tone->data[0], n * 4, packet_->data);
            packet_->pts = start;
            packet_->duration = n;
            writeSound(packet_.get());
        }
    }

    const Clip& clip_;
    std::unique_ptr<AVFormatContext, OutputCloser> out_;
    mp4w::CodecContextPtr encoder_;
    mp4w::CodecContextPtr soundEncoder_;
    AVStream* video_ = nullptr;
    AVStream* audio_ = nullptr;  // none when the clip has no sound
    mp4w::FramePtr frame_;
    mp4w::PacketPtr packet_;
    int64_t soundFrames_ = 0;  // the whole sound
    int64_t soundDone_ = 0;    // sample frames written so far
    int64_t gapAfter_ = 0;     // sample frames before the gap
};

void writeClip(const std::string& path, const Clip& clip) {
    ClipWriter writer(clip);
    writer.open(path);
    for (size_t n = 0; n < clip.pictures.size() && !::testing::Test::HasFatalFailure(); ++n) writer.writePicture(n);
    if (!::testing::Test::HasFatalFailure()) writer.finish();
}

// A broadcast-style source whose AC-3 sound goes from 5.1 to stereo halfway, each
// half a little under 1 s (frames of 1536 samples at 48 kHz), with 2 s of pictures.
constexpr int kChangeBlocks = 31;
// Both encoders write into one stream that is described by the 5.1 encoder's parameters. The
// header therefore never mentions the change; it shows only in the AC-3 frames themselves.
void writeChannelChange(const std::string& path) {
    AVFormatContext* raw = nullptr;
    ASSERT_GE(avformat_alloc_output_context2(&raw, nullptr, "matroska", path.c_str()), 0);
    std::unique_ptr<AVFormatContext, OutputCloser> out(raw);
    // Opens an encoder after the caller has filled in its settings, since they have to be in place
    // before avcodec_open2(). The lambda returns a value, so it checks with EXPECT.
    auto openEncoder = [&](const char* name, auto&& configure) {
        const AVCodec* codec = avcodec_find_encoder_by_name(name);
        mp4w::CodecContextPtr encoder(avcodec_alloc_context3(codec));
        configure(encoder.get());
        encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        EXPECT_GE(avcodec_open2(encoder.get(), codec, nullptr), 0) << name;
        return encoder;
    };
    auto video = openEncoder("mpeg4", [](AVCodecContext* c) {
        c->width = 160;
        c->height = 120;
        c->pix_fmt = AV_PIX_FMT_YUV420P;
        c->time_base = {1, 25};
    });
    auto sound = [&](int channels) {
        return openEncoder("ac3", [channels](AVCodecContext* c) {
            c->sample_rate = 48000;
            c->sample_fmt = AV_SAMPLE_FMT_FLTP;
            c->bit_rate = 192000;
            // FFmpeg's usual layout for the count: 5.1 for 6 channels and stereo for 2.
            av_channel_layout_default(&c->ch_layout, channels);
            c->time_base = {1, 48000};
        });
    };
    mp4w::CodecContextPtr surround = sound(6), stereo = sound(2);
    AVStream* videoStream = avformat_new_stream(out.get(), nullptr);
    ASSERT_GE(avcodec_parameters_from_context(videoStream->codecpar, video.get()), 0);
    AVStream* soundStream = avformat_new_stream(out.get(), nullptr);
    ASSERT_GE(avcodec_parameters_from_context(soundStream->codecpar, surround.get()), 0);
    ASSERT_GE(avio_open(&out->pb, path.c_str(), AVIO_FLAG_WRITE), 0);
    ASSERT_GE(avformat_write_header(out.get(), nullptr), 0);

    mp4w::FramePtr picture(av_frame_alloc());
    picture->format = AV_PIX_FMT_YUV420P;
    picture->width = 160;
    picture->height = 120;
    ASSERT_GE(av_frame_get_buffer(picture.get(), 0), 0);
    // 50 pictures at 25 fps give the 2 s. All are the same, as only the sound matters here.
    for (int n = 0; n < 50; ++n) {
        ASSERT_GE(av_frame_make_writable(picture.get()), 0);
        for (int i = 0; i < 3; ++i)
            std::fill_n(picture->data[i], picture->linesize[i] * (i == 0 ? 120 : 60), i == 0 ? 200 : 128);
        picture->pts = n;
        writePackets(out.get(), video.get(), videoStream, picture.get());
    }
    writePackets(out.get(), video.get(), videoStream, nullptr);
    // Runs on through both encoders. The stereo half starts at 31 * 1536 = 47616, so neither the
    // stamps nor the tone break at the change.
    int64_t done = 0;
    for (AVCodecContext* encoder : {surround.get(), stereo.get()}) {
        for (int block = 0; block < kChangeBlocks; ++block) {
            mp4w::FramePtr frame(av_frame_alloc());
            frame->format = encoder->sample_fmt;
            frame->nb_samples = encoder->frame_size;
            frame->sample_rate = 48000;
            ASSERT_GE(av_channel_layout_copy(&frame->ch_layout, &encoder->ch_layout), 0);
            ASSERT_GE(av_frame_get_buffer(frame.get(), 0), 0);
            // The sample format is planar: each channel has its own array, so the tone is written
            // once per channel and not interleaved.
            for (int ch = 0; ch < encoder->ch_layout.nb_channels; ++ch) {
                auto* samples = reinterpret_cast<float*>(frame->data[ch]);
                for (int i = 0; i < frame->nb_samples; ++i)
                    samples[i] = 0.3f * static_cast<float>(std::sin(2 * M_PI * 440 * double(done + i) / 48000));
            }
            frame->pts = done;
            done += frame->nb_samples;
            writePackets(out.get(), encoder, soundStream, frame.get());
        }
        // Each encoder is emptied before the next one starts, so that its late packets stay ahead
        // of the following half in the stream.
        writePackets(out.get(), encoder, soundStream, nullptr);
    }
    ASSERT_GE(av_write_trailer(out.get()), 0);
}

// ---- reading back -----------------------------------------------------------------

struct Written {
    int width = 0, height = 0;
    double videoSeconds = 0;  // the container's video track
    int64_t pictures = 0;
    int sampleRate = 0;
    double soundSeconds = 0;  // decoded, after the edit list
};

// Measures a finished file. Fields of a track that isn't there stay 0, so a missing track shows up
// as a wrong length or size in the caller's checks.
Written readBack(const std::string& path) {
    Written w;
    const auto media = testing_support::readMedia(path);
    EXPECT_TRUE(media.opened) << path;
    const int v = media.firstStreamOf(AVMEDIA_TYPE_VIDEO);
    if (v >= 0) {
        w.width = media.streams[v].width;
        w.height = media.streams[v].height;
        w.videoSeconds = media.streams[v].durationSeconds;
        // Counts packets without decoding, one for each coded picture.
        w.pictures = static_cast<int64_t>(media.packetsOf(v).size());
    }
    if (media.firstStreamOf(AVMEDIA_TYPE_AUDIO) >= 0) {
        const auto sound = testing_support::decodeAudio(path);
        w.sampleRate = sound.sampleRate;
        // Guards the division for a file whose sound track gave nothing when decoded.
        if (sound.sampleRate > 0) w.soundSeconds = double(sound.frames()) / sound.sampleRate;
    }
    return w;
}

// Mean brightness of a rectangle. x1 and y1 are outside it, as in (0, 0, width, height) for the
// whole picture, and it must not be empty because the sum is divided by its area.
double meanLuma(const testing_support::Picture& p, int x0, int y0, int x1, int y1) {
    double sum = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) sum += p.at(0, x, y);
    return sum / (double(x1 - x0) * (y1 - y0));
}

// Base of the tests that run the program: make() writes a source, encode() converts it, and both
// work in a directory that belongs to one test, so names like out.mp4 can be used again in others.
class SourcesTest : public ::testing::Test {
protected:
    std::string make(const std::string& name, const Clip& clip) {
        const std::string path = dir.file(name);
        writeClip(path, clip);
        return path;
    }
    // The output is a bare name inside dir, and options go after the two paths. The result is
    // returned unchecked, since some tests expect the run to fail.
    RunResult encode(const std::string& source, const std::string& output,
                     const std::vector<std::string>& options = {}) {
        std::vector<std::string> args = {"encode", source, dir.file(output)};
        args.insert(args.end(), options.begin(), options.end());
        return runCli(args, dir);
    }
    TempDir dir;
};

// ---- picture and sound end together, whatever the timing --------------------------

struct TimingCase {
    const char* label;
    // A function and not a finished Clip, so the picture list is built when the test runs and not
    // when the cases are registered.
    std::function<Clip()> clip;
    std::vector<std::string> options;
    double seconds;  // how long picture and sound both last in the file
};

// Takes the helpers from SourcesTest and the case from googletest's parameter interface. The other
// parameterised suites below are built the same way.
class TimingTest : public SourcesTest, public ::testing::WithParamInterface<TimingCase> {};

TEST_P(TimingTest, PictureAndSoundLastAsLongAsTheSource) {
    const TimingCase& c = GetParam();
    const RunResult run = encode(make("source.mkv", c.clip()), "out.mp4", c.options);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const Written w = readBack(dir.file("out.mp4"));
    // 33.4 ms. Lengths may be off by one and a half frames, about 50 ms, and the number of
    // pictures by 1.5: 4 s give 119.9 frames, so 119 to 121 pass.
    const double frame = 1001 / 30000.0;  // the PSP profile's rate
    EXPECT_NEAR(w.videoSeconds, c.seconds, 1.5 * frame);
    EXPECT_NEAR(w.soundSeconds, c.seconds, 1.5 * frame);
    EXPECT_NEAR(double(w.pictures), c.seconds / frame, 1.5);
}

// Adds 44100 Hz stereo PCM to a list of picture times. The PSP profile writes 24000 Hz, so these
// clips also go through resampling.
Clip withSound(std::vector<double> pictures, double soundSeconds, double soundStart = 0) {
    Clip clip;
    clip.pictures = std::move(pictures);
    clip.sampleRate = 44100;
    clip.soundSeconds = soundSeconds;
    clip.soundStart = soundStart;
    return clip;
}

// 90 pictures in 3 s, then 90 more in 9 s. A program that went by their number would make 6 s of
// them at 30 fps instead of 12.
std::vector<double> thirtyThenTen() {
    std::vector<double> times = steady(30, 0, 3);
    for (const double t : steady(10, 3, 12)) times.push_back(t);
    return times;
}

// The length expected is that of the longer track, counted from 0. Sound that starts at 1 s and
// lasts 2 s gives 3 s, and so do pictures that only begin at 1 s, where the first second has no
// picture of its own.
INSTANTIATE_TEST_SUITE_P(
    Timings, TimingTest,
    ::testing::Values(
        TimingCase{"constant_rate", [] { return withSound(steady(25, 0, 4), 4); }, {}, 4},
        TimingCase{"thirty_then_ten_fps", [] { return withSound(thirtyThenTen(), 12); }, {}, 12},
        TimingCase{"gap_in_the_pictures",
                   [] {
                       std::vector<double> times = steady(25, 0, 1);
                       for (const double t : steady(25, 3, 4)) times.push_back(t);
                       return withSound(times, 4);
                   },
                   {}, 4},
        TimingCase{"still_picture_with_long_sound", [] { return withSound({0}, 6); }, {}, 6},
        TimingCase{"one_picture_with_sound", [] { return withSound({0}, 1); }, {}, 1},
        TimingCase{"sound_after_the_last_picture", [] { return withSound(steady(30, 0, 2), 5); }, {}, 5},
        TimingCase{"pictures_after_the_sound", [] { return withSound(steady(30, 0, 4), 1); }, {}, 4},
        TimingCase{"sound_starts_late", [] { return withSound(steady(25, 0, 3), 2, 1); }, {}, 3},
        TimingCase{"sound_starts_early", [] { return withSound(steady(25, 1, 3), 3); }, {}, 3}),
    [](const auto& info) { return std::string(info.param.label); });

// A still picture with sound in a generic file: its container's rate (1 fps, or the
// time base's 1000) is no picture rate. The file is at 25 fps and ends with the sound.
TEST_F(SourcesTest, StillPictureGetsAPictureRate) {
    struct Case {
        const char* label;
        const char* container;
        AVRational nominalRate;
    };
    const Case cases[] = {{"mkv_at_1_fps", "matroska", {1, 1}}, {"mkv_without_rate", "matroska", {0, 1}},
                          {"nut_at_1_fps", "nut", {1, 1}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Clip clip = withSound({0}, 2.03);
        clip.container = c.container;
        clip.nominalRate = c.nominalRate;
        const RunResult run = encode(make("still.mkv", clip), "still.mp4", {"--profile", "generic", "-y"});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const Written w = readBack(dir.file("still.mp4"));
        EXPECT_NEAR(w.soundSeconds, 2.03, 0.03);
        EXPECT_NEAR(w.videoSeconds, 2.03, 1 / 25.0);
        EXPECT_NEAR(double(w.pictures), 2.03 * 25, 1.5);
    }
}

// A recording cut and joined (an MPEG transport stream whose stamps jump ahead by a
// minute halfway) plays its 4 s straight through, pictures and sound together.
TEST_F(SourcesTest, CutInATransportStreamIsNoPause) {
    Clip clip = withSound(steady(25, 0, 4), 4);
    clip.container = "mpegts";
    // The transport stream gets coded sound instead of the default PCM, so this clip also runs
    // through the sound encoder's part of writeClip().
    clip.soundEncoder = "mp2";
    clip.jumpAt = 2;
    clip.jumpSeconds = 60;
    // The luma follows the time before the jump. The picture stamped 63 s therefore still says 3
    // s, and the check at the end can tell which one is shown.
    clip.luma = [](int, int, double seconds) { return timeLuma(seconds); };
    const RunResult run = encode(make("cut.ts", clip), "cut.mp4");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const Written w = readBack(dir.file("cut.mp4"));
    // Were the jump kept as a pause, the file would last 64 s.
    EXPECT_NEAR(w.videoSeconds, 4, 0.1);
    EXPECT_NEAR(w.soundSeconds, 4, 0.1);
    const auto pictures = testing_support::decodeVideo(dir.file("cut.mp4"));
    ASSERT_GT(pictures.size(), 90u);
    const auto& p = pictures[90];  // 3.0 s
    EXPECT_NEAR(secondsFromLuma(meanLuma(p, 0, 0, p.width, p.height)), 3.0, 0.15);
}

// Frames show the source picture of their own time, not the n-th one.
TEST_F(SourcesTest, VariableRatePicturesAreChosenByTime) {
    Clip clip = withSound(thirtyThenTen(), 12);
    clip.luma = [](int, int, double seconds) { return timeLuma(seconds); };
    ASSERT_EQ(encode(make("vfr.mkv", clip), "vfr.mp4").exitCode, 0);
    const auto pictures = testing_support::decodeVideo(dir.file("vfr.mp4"));
    ASSERT_NEAR(double(pictures.size()), 12 * 30000 / 1001.0, 1.5);
    // Frame 15 lies in the 30 fps part and the others in the 10 fps part. There a choice by number
    // would fail: frame 150 is due at 5.0 s, but source picture 150 starts at 3 + 60 / 10 = 9 s.
    for (const size_t k : {size_t{15}, size_t{150}, size_t{240}, pictures.size() - 1}) {
        SCOPED_TRACE(k);
        const double frameSeconds = k * 1001 / 30000.0;
        const auto& p = pictures[k];
        const double shown = secondsFromLuma(meanLuma(p, 0, 0, p.width, p.height));
        // After 3 s a source picture lasts 0.1 s: the one shown started at most that long ago.
        EXPECT_LE(shown, frameSeconds + 0.1);
        // 0.1 s for the length of a source picture and another 0.1 s, one and a half steps of
        // luma, for rounding and coding.
        EXPECT_GE(shown, frameSeconds - 0.2);
    }
}

// A gap in the pictures holds the picture before it; the sound goes on.
TEST_F(SourcesTest, GapHoldsThePictureBeforeIt) {
    // The pictures stop at 0.96 s and go on at 3 s, while the sound runs the whole 4 s.
    std::vector<double> times = steady(25, 0, 1);
    for (const double t : steady(25, 3, 4)) times.push_back(t);
    Clip clip = withSound(times, 4);
    clip.luma = [](int, int, double seconds) { return timeLuma(seconds); };
    ASSERT_EQ(encode(make("gap.mkv", clip), "gap.mp4").exitCode, 0);
    const auto pictures = testing_support::decodeVideo(dir.file("gap.mp4"));
    ASSERT_GT(pictures.size(), 100u);
    const auto& inGap = pictures[60];  // 2.0 s
    // The picture from 0.96 s has luma 34.4, stored as 34, which reads back as 0.93 s. The
    // tolerance is a little over two steps of luma.
    EXPECT_NEAR(secondsFromLuma(meanLuma(inGap, 0, 0, inGap.width, inGap.height)), 0.96, 0.15);
    const auto& after = pictures[100];  // 3.34 s
    EXPECT_NEAR(secondsFromLuma(meanLuma(after, 0, 0, after.width, after.height)), 3.32, 0.15);
}

// ---- honest lengths and warnings --------------------------------------------------

// A screen recording that ends on a still picture: Theora codes it as zero-length
// "unchanged" packets, which the demuxer drops. The last picture stays to the end the
// file states, with no warning, as players show it.
TEST_F(SourcesTest, OggEndingOnAStillPictureKeepsItsLength) {
    testing_support::FixtureRecipe recipe;
    recipe.container = "ogg";
    recipe.fps = 25;
    recipe.frames = 100;
    recipe.unchangedFrom = 50;
    recipe.video[0].encoders = {"libtheora"};
    const std::string source = dir.file("still-end.ogv");
    ASSERT_EQ(testing_support::writeFixture(source, recipe), "");
    const auto media = testing_support::readMedia(source);
    ASSERT_EQ(media.packetsOf(0).size(), 50u) << "the demuxer keeps the empty packets";
    // The muxer's last page ends a few pictures before the last empty packet. FFmpeg 7.1's
    // muxer states only the pictures that changed, so the case cannot be made with it.
    const double stated = media.durationSeconds;
    if (stated < 2.5) GTEST_SKIP() << "this FFmpeg's Ogg muxer states " << stated << " s: no still end to keep";
    ASSERT_GT(stated, 3.5);
    const RunResult run = encode(source, "out.mp4", {"-q"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err.find("warning"), std::string::npos) << run.err;
    const Written w = readBack(dir.file("out.mp4"));
    EXPECT_NEAR(w.videoSeconds, stated, 0.1);
    EXPECT_NEAR(w.soundSeconds, stated, 0.1);
    const auto pictures = testing_support::decodeVideo(dir.file("out.mp4"));
    ASSERT_FALSE(pictures.empty());
    const auto& last = pictures.back();
    EXPECT_EQ(testing_support::fixtureFrameFromFullRange(
                  testing_support::toFullRangeLuma(meanLuma(last, last.width / 2, 0, last.width, last.height))),
              49);
}

// Garbage over the middle of a file: the decoders patch the pictures up and lose sound
// frames; the run says from where, alone and in the batch's row.
TEST_F(SourcesTest, DamageInsideTheFileIsReported) {
    Clip clip = withSound(steady(25, 0, 3), 3);
    clip.soundEncoder = "mp2";
    // Noise: large pictures, so that the damage lands in several of them.
    clip.luma = [](int x, int y, double seconds) -> uint8_t {
        return static_cast<uint8_t>((x * 7919 + y * 104729 + int(seconds * 25) * 1299709) % 200 + 20);
    };
    for (const char* container : {"matroska", "mpeg"}) {
        SCOPED_TRACE(container);
        clip.container = container;
        const std::string whole = make(std::string("whole.") + container, clip);
        std::ifstream in(whole, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_GT(bytes.size(), 3u * 65536) << "too small to damage in several places";
        // 4 KiB of garbage every 64 KiB, from the second on.
        uint32_t noise = 12345;
        for (size_t at = 2 * 65536; at < bytes.size(); at += 65536)
            for (size_t i = at; i < std::min(bytes.size(), at + 4096); ++i)
                bytes[i] = static_cast<char>((noise = noise * 1103515245 + 12345) >> 24);
        const std::string damaged = dir.file(std::string("damaged.") + container);
        std::ofstream(damaged, std::ios::binary) << bytes;

        const RunResult clean = encode(whole, "clean.mp4", {"-q", "-y"});
        ASSERT_EQ(clean.exitCode, 0) << clean.err;
        EXPECT_EQ(clean.err.find("warning"), std::string::npos) << clean.err;
        const RunResult run = encode(damaged, "damaged.mp4", {"-q", "-y"});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_NE(run.err.find("decoding errors from "), std::string::npos) << run.err;
        const RunResult batch = runCli({"encode", damaged, "--output-dir", dir.file("out"), "-y"}, dir);
        EXPECT_EQ(batch.exitCode, 0) << batch.err;
        EXPECT_NE(batch.out.find("warning  " + damaged), std::string::npos) << batch.out;
    }
}

// ---- thumbnails that show the clip ------------------------------------------------

struct OpeningCase {
    const char* label;
    double seconds;  // the clip's length
    double until;    // the opening ends here; the picture is a gradient from then on
    bool logo;       // a small white logo on black, else black
    double fromAtLeast, fromAtMost;  // where the thumbnail may be cut
};

class OpeningTest : public SourcesTest, public ::testing::WithParamInterface<OpeningCase> {};

// A clip that opens on black or a logo on black gets its thumbnail and its cover from
// the first key picture after the opening, not from the opening; a clip that shows
// something at a tenth of the way in keeps that time.
TEST_P(OpeningTest, ThumbnailShowsTheClip) {
    const OpeningCase& c = GetParam();
    Clip clip = withSound(steady(25, 0, c.seconds), c.seconds);
    clip.luma = [c](int x, int y, double seconds) -> uint8_t {
        if (seconds >= c.until) return static_cast<uint8_t>(16 + x * 219 / 159);
        return c.logo && std::abs(x - 80) < 16 && std::abs(y - 60) < 10 ? 235 : 16;
    };
    const std::string source = make("opening.mkv", clip);
    auto thumbnailShows = [](const std::string& jpeg) {
        const auto pictures = testing_support::decodeVideo(jpeg);
        EXPECT_EQ(pictures.size(), 1u) << jpeg;
        if (pictures.size() != 1) return false;
        const auto& p = pictures[0];
        // The gradient: dark on the left, bright on the right.
        return meanLuma(p, 5, 20, 30, 100) < 80 && meanLuma(p, 130, 20, 155, 100) > 170;
    };
    auto takenFrom = [](const std::string& text, const std::string& before) {
        const size_t at = text.find(before);
        return at == std::string::npos ? -1.0 : std::stod(text.substr(at + before.size()));
    };

    const std::string stick = dir.file("stick");
    const RunResult run = runCli({"encode", source, "--psp-stick", stick}, dir);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(thumbnailShows(stick + "/MP_ROOT/100MNV01/M4V00001.THM"));
    const double thm = takenFrom(run.out, "M4V00001.THM (");
    EXPECT_GE(thm, c.fromAtLeast) << run.out;
    EXPECT_LE(thm, c.fromAtMost) << run.out;

    const RunResult cover = encode(source, "out.mp4", {"--cover"});
    ASSERT_EQ(cover.exitCode, 0) << cover.err;
    EXPECT_TRUE(thumbnailShows(dir.file("out.jpg")));
    const double jpg = takenFrom(cover.out, "(from ");
    EXPECT_GE(jpg, c.fromAtLeast) << cover.out;
    EXPECT_LE(jpg, c.fromAtMost) << cover.out;
}

INSTANTIATE_TEST_SUITE_P(
    Openings, OpeningTest,
    ::testing::Values(OpeningCase{"nothing_to_pass", 10, 0, false, 1, 1},
                      OpeningCase{"black", 10, 1.5, false, 1.5, 2},
                      OpeningCase{"logo_on_black", 10, 2.5, true, 2.5, 3},
                      OpeningCase{"long_black", 30, 3.2, false, 3.2, 3.7}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- the source's time line, guarded on the written file --------------------------

// Luma that tells a picture from its neighbours at 25 fps: 20 + 4 per picture.
uint8_t pictureLuma(double seconds) { return static_cast<uint8_t>(20 + 4 * (std::lround(seconds * 25) % 50)); }
int pictureFromLuma(double luma) { return static_cast<int>(std::lround((luma - 20) / 4)); }

// The first time from `from` on where the sound is loud (the 440 Hz tone's peaks).
double loudFrom(const testing_support::DecodedAudio& sound, double from) {
    for (int64_t i = std::llround(from * sound.sampleRate); i < sound.frames(); ++i)
        if (std::fabs(sound.samples[size_t(i) * sound.channels]) > 0.1) return double(i) / sound.sampleRate;
    return -1;
}

// Sound that starts a second late, plays a second, pauses a second and plays again:
// each pause is silence once, so the tone comes back with the picture of its time.
TEST_F(SourcesTest, SecondGapInTheSoundKeepsItWithThePictures) {
    Clip clip = withSound(steady(25, 0, 4), 2, 1);
    clip.soundGapAt = 2;
    clip.soundGapSeconds = 1;
    clip.luma = [](int, int, double seconds) { return timeLuma(seconds); };
    const RunResult run = encode(make("gaps.mkv", clip), "gaps.mp4");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const auto sound = testing_support::decodeAudio(dir.file("gaps.mp4"));
    ASSERT_GT(sound.sampleRate, 0);
    EXPECT_NEAR(double(sound.frames()) / sound.sampleRate, 4, 0.05);
    EXPECT_NEAR(loudFrom(sound, 0), 1, 0.03);
    EXPECT_NEAR(loudFrom(sound, 2.1), 3, 0.03);
    // And the picture shown as the tone comes back is the one from 3 s.
    const auto pictures = testing_support::decodeVideo(dir.file("gaps.mp4"));
    const size_t at = static_cast<size_t>(std::lround(loudFrom(sound, 2.1) * 30000 / 1001));
    ASSERT_GT(pictures.size(), at);
    const auto& p = pictures[at];
    EXPECT_NEAR(secondsFromLuma(meanLuma(p, 0, 0, p.width, p.height)), 3, 0.1);
}

// Two pictures with one stamp (a muxer's rounding): the second is put one picture on,
// so each is shown in its own frame.
TEST_F(SourcesTest, RepeatedStampIsRepaired) {
    Clip clip = withSound(steady(25, 0, 2), 2);
    clip.repeatStampAt = 1.0;
    clip.luma = [](int, int, double seconds) { return pictureLuma(seconds); };
    const RunResult run = encode(make("repeat.mkv", clip), "repeat.mp4", {"--profile", "generic"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const auto pictures = testing_support::decodeVideo(dir.file("repeat.mp4"));
    ASSERT_GE(pictures.size(), 50u);
    for (const int n : {23, 24, 25, 26}) {
        SCOPED_TRACE(n);
        const auto& p = pictures[size_t(n)];
        EXPECT_EQ(pictureFromLuma(meanLuma(p, 0, 0, p.width, p.height)), n);
    }
}

// A cut in a transport stream, and the picture right after the first one past the cut
// missing: the time line goes on from the cut, the gap holds the picture before it.
TEST_F(SourcesTest, CutFollowedByAMissingPictureStaysInStep) {
    std::vector<double> times = steady(25, 0, 3);
    times.erase(std::find_if(times.begin(), times.end(), [](double t) { return std::fabs(t - 2.04) < 1e-6; }));
    Clip clip = withSound(times, 3);
    clip.container = "mpegts";
    clip.soundEncoder = "mp2";
    clip.jumpAt = 2;
    clip.jumpSeconds = 60;
    clip.luma = [](int, int, double seconds) { return pictureLuma(seconds); };
    const RunResult run = encode(make("cut.ts", clip), "cut.mp4", {"--profile", "generic"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const auto pictures = testing_support::decodeVideo(dir.file("cut.mp4"));
    ASSERT_GE(pictures.size(), 70u);
    // Frame n shows picture n; 51 (2.04 s, missing) holds 50.
    for (const auto& [frame, shown] : std::vector<std::pair<int, int>>{{49, 49}, {50, 0}, {51, 0}, {52, 2}, {70, 20}}) {
        SCOPED_TRACE(frame);
        const auto& p = pictures[size_t(frame)];
        EXPECT_EQ(pictureFromLuma(meanLuma(p, 0, 0, p.width, p.height)), shown);
    }
    EXPECT_NEAR(readBack(dir.file("cut.mp4")).videoSeconds, 3, 0.1);
}

// ---- very short sources always keep their picture ---------------------------------

struct ShortCase {
    const char* label;
    std::vector<std::string> options;
    const char* output;
    int sampleRate;  // of the source; 0: none
};

class ShortSourceTest : public SourcesTest, public ::testing::WithParamInterface<ShortCase> {};

// A single picture of 1/30 s must not be rounded away. At 15 fps it fills only half an output
// frame of 66.7 ms, yet exactly one picture has to come out.
TEST_P(ShortSourceTest, OnePictureGivesAFileWithThatPicture) {
    const ShortCase& c = GetParam();
    Clip clip;
    clip.pictures = {0};
    clip.lastPictureSeconds = 1 / 30.0;
    clip.sampleRate = c.sampleRate;
    clip.soundSeconds = c.sampleRate > 0 ? 1 / 30.0 : 0;
    const RunResult run = encode(make("one.mkv", clip), c.output, c.options);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const auto pictures = testing_support::decodeVideo(dir.file(c.output));
    ASSERT_EQ(pictures.size(), 1u);
    // The source is 200 all over, so a mean above 150 shows that it is the source's picture and
    // not a black one.
    EXPECT_GT(meanLuma(pictures[0], 0, 0, pictures[0].width, pictures[0].height), 150);
}

INSTANTIATE_TEST_SUITE_P(
    Short, ShortSourceTest,
    ::testing::Values(ShortCase{"psp_with_sound", {}, "one.mp4", 44100},
                      ShortCase{"psp_silent", {}, "one.mp4", 0},
                      ShortCase{"narrowband_silent", {"--profile", "narrowband"}, "one.3gp", 0},
                      ShortCase{"generic_at_15_fps", {"--profile", "generic", "--fps", "15"}, "one.mov",
                                44100}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(SourcesTest, SourceWithoutAnyPictureLeavesNoFile) {
    Clip clip;  // a video stream with no picture in it
    clip.sampleRate = 44100;
    clip.soundSeconds = 1;
    const RunResult run = encode(make("empty.mkv", clip), "empty.mp4");
    // Here the code is 2, while a wrong option value gives 1, as
    // AudioRateOptionIsCheckedAgainstTheProfile expects. A caller can tell a bad source from a bad
    // command.
    EXPECT_EQ(run.exitCode, 2) << run.err;
    EXPECT_NE(run.err.find("could be decoded"), std::string::npos) << run.err;
    // The failure is noticed only after the source has been read, so an output begun by then must
    // not be left behind.
    EXPECT_FALSE(fs::exists(dir.file("empty.mp4")));
}

// The converter follows the sound when its channels change midway.
TEST_F(SourcesTest, SoundChangingFromSurroundToStereoIsKept) {
    const std::string source = dir.file("broadcast.mkv");
    writeChannelChange(source);
    const RunResult run = encode(source, "broadcast.mp4");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const Written w = readBack(dir.file("broadcast.mp4"));
    // Each encoder's last frame carries its delay: up to 2 x 1536 samples more.
    EXPECT_GE(w.soundSeconds, 2 * kChangeBlocks * 1536 / 48000.0 - 0.01);
    // 62 frames of 1536 samples at 48000 Hz are 1.984 s. One more frame for each encoder makes
    // 2.048 s the upper limit.
    EXPECT_LE(w.soundSeconds, 2 * (kChangeBlocks + 1) * 1536 / 48000.0 + 0.01);
    EXPECT_NEAR(w.videoSeconds, 2, 0.05);
    // The tone is measured from 1.5 s on, well past the change at 0.992 s, so sound lost after the
    // change can't be hidden by the surround half.
    const auto sound = testing_support::decodeAudio(dir.file("broadcast.mp4"));
    // The stereo second still sounds: the 440 Hz tone, not silence.
    EXPECT_NEAR(testing_support::estimateFrequency(sound.samples, sound.channels, 0, sound.sampleRate,
                                                   sound.sampleRate * 3 / 2),
                440, 10);
}

// ---- sound rates --------------------------------------------------------------------

struct RateCase {
    const char* label;
    int sourceRate;
    std::vector<std::string> options;
    int fileRate;
};

class SoundRateTest : public SourcesTest, public ::testing::WithParamInterface<RateCase> {};

// Uses the generic profile because a PSP file's rate is fixed. The length and the pitch together
// show real resampling: 192000 Hz sound merely labelled 96000 Hz would last 4 s and sound at 220
// Hz.
TEST_P(SoundRateTest, SoundIsResampledToARateTheEncoderTakes) {
    const RateCase& c = GetParam();
    Clip clip;
    clip.pictures = steady(25, 0, 2);
    clip.sampleRate = c.sourceRate;
    clip.soundSeconds = 2;
    std::vector<std::string> options = {"--profile", "generic"};
    options.insert(options.end(), c.options.begin(), c.options.end());
    const RunResult run = encode(make("sound.mkv", clip), "sound.mp4", options);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const Written w = readBack(dir.file("sound.mp4"));
    EXPECT_EQ(w.sampleRate, c.fileRate);
    EXPECT_NEAR(w.soundSeconds, 2, 0.05);
    const auto sound = testing_support::decodeAudio(dir.file("sound.mp4"));
    EXPECT_NEAR(testing_support::estimateFrequency(sound.samples, sound.channels, 0, sound.sampleRate,
                                                   sound.sampleRate / 10),
                440, 5);
}

// 192000 Hz is above AAC's highest rate and comes down to 96000, 11024 is not in its list and goes
// to 11025 next to it, and 44100 is left alone unless the option asks for another rate.
INSTANTIATE_TEST_SUITE_P(
    Rates, SoundRateTest,
    ::testing::Values(RateCase{"rate_192000", 192000, {}, 96000},
                      RateCase{"rate_11024", 11024, {}, 11025},
                      RateCase{"rate_44100_kept", 44100, {}, 44100},
                      RateCase{"audio_rate_option", 44100, {"--audio-rate", "22050"}, 22050}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(SourcesTest, AudioRateOptionIsCheckedAgainstTheProfile) {
    Clip clip = withSound(steady(25, 0, 1), 1);
    const std::string source = make("clip.mkv", clip);
    struct Case {
        std::vector<std::string> options;
        const char* message;
    };
    // Three ways to be wrong: a rate the profile doesn't allow, a rate AAC doesn't have, and text
    // that is no number. Each has its own message, of which a part is looked for.
    const Case cases[] = {
        {{"--audio-rate", "48000"}, "--audio-rate: psp files have 24000 Hz sound"},
        {{"--profile", "generic", "--audio-rate", "12345"}, "--audio-rate: AAC takes 7350, 8000,"},
        {{"--profile", "generic", "--audio-rate", "fast"}, "is not a whole number"},
    };
    for (const Case& c : cases) {
        const RunResult run = encode(source, "out.mp4", c.options);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        // A wrong option has to be found before the output is created. As the cases share one
        // name, a file left by one would fail those after it too.
        EXPECT_FALSE(fs::exists(dir.file("out.mp4")));
    }
}

// ---- shape: pixel aspect, pad, crop ----------------------------------------------

struct ShapeCase {
    const char* label;
    int width, height;
    // Width to height of one pixel. The shown width is the coded width times this: 180 columns at
    // 64:45 are 256 wide on screen.
    AVRational sampleAspect;
    std::vector<std::string> options;
    int outWidth, outHeight;
    // Where the output shows black bands.
    bool bandsTopBottom, bandsLeftRight;
};

class ShapeTest : public SourcesTest, public ::testing::WithParamInterface<ShapeCase> {};

// The source is bright all over, so anything dark at the edges of the output was added by the
// program. Size, bands and a bright middle together tell padding, cropping and stretching apart.
TEST_P(ShapeTest, TheShownShapeIsKept) {
    const ShapeCase& c = GetParam();
    Clip clip;
    clip.width = c.width;
    clip.height = c.height;
    clip.sampleAspect = c.sampleAspect;
    clip.pictures = steady(25, 0, 0.4);
    const RunResult run = encode(make("shape.mkv", clip), "shape.mp4", c.options);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const auto pictures = testing_support::decodeVideo(dir.file("shape.mp4"), 1);
    ASSERT_EQ(pictures.size(), 1u);
    const auto& p = pictures[0];
    EXPECT_EQ(p.width, c.outWidth);
    EXPECT_EQ(p.height, c.outHeight);
    // Three rows at the top edge, taken from the middle half of the width so that side bands can't
    // darken them. The left edge is measured the same way.
    const double top = meanLuma(p, p.width / 4, 0, p.width * 3 / 4, 3);
    const double left = meanLuma(p, 0, p.height / 4, 3, p.height * 3 / 4);
    EXPECT_GT(meanLuma(p, p.width / 3, p.height / 3, p.width * 2 / 3, p.height * 2 / 3), 180);
    // Video black is about 16 and the picture 200, so 60 leaves room for coding errors on both
    // sides.
    EXPECT_EQ(top < 60, c.bandsTopBottom) << top;
    EXPECT_EQ(left < 60, c.bandsLeftRight) << left;
}

// The sizes follow from the shown shape. 144 * 16 / 15 = 153.6 gives 154 columns. A 16:9 picture
// 320 wide is 180 high, so 240 rows leave bands of 30, and a 4:3 one 272 high is about 363 wide,
// which leaves about 58 on each side of 480.
INSTANTIATE_TEST_SUITE_P(
    Shapes, ShapeTest,
    ::testing::Values(
        // A 4:3 DV picture (720x576 at 16:15, here a fifth of it) is 4:3 on screen.
        ShapeCase{"dv_4_3_generic", 144, 116, {16, 15}, {"--profile", "generic"}, 154, 116, false, false},
        ShapeCase{"dv_4_3_psp", 180, 144, {16, 15}, {}, 320, 240, false, false},
        ShapeCase{"dv_4_3_psp_crop", 180, 144, {16, 15}, {"--fit", "crop"}, 320, 240, false, false},
        // Anamorphic 16:9 in the same coded size.
        ShapeCase{"anamorphic_generic", 180, 144, {64, 45}, {"--profile", "generic"}, 256, 144, false, false},
        ShapeCase{"anamorphic_psp_letterbox", 180, 144, {64, 45}, {}, 320, 240, true, false},
        ShapeCase{"wide_psp_stretch", 320, 180, {1, 1}, {"--fit", "stretch"}, 320, 240, false, false},
        ShapeCase{"wide_psp_screen", 320, 180, {1, 1}, {"--size", "480x272"}, 480, 272, false, false},
        ShapeCase{"four_three_pillarbox", 160, 120, {1, 1}, {"--size", "480x272"}, 480, 272, false, true},
        ShapeCase{"portrait_pillarbox", 90, 160, {1, 1}, {}, 320, 240, false, true}),
    [](const auto& info) { return std::string(info.param.label); });

// --fit crop cuts by the shown shape: 180x144 coded is 16:9 with anamorphic pixels (a
// quarter of the width goes for 4:3), 4:3 with DV's pixels (nothing goes) and 5:4 with
// square ones (rows go).
TEST_F(SourcesTest, CropBandsFollowTheShownShape) {
    struct Case {
        AVRational sampleAspect;
        const char* bands;  // "": nothing is cut, and the summary says no "crop"
    };
    const Case cases[] = {{{64, 45}, "crop 0,0,22,23)"}, {{16, 15}, ""}, {{1, 1}, "crop 4,5,0,0)"}};
    for (const Case& c : cases) {
        Clip clip;
        clip.width = 180;
        clip.height = 144;
        clip.sampleAspect = c.sampleAspect;
        clip.pictures = steady(25, 0, 0.2);
        const RunResult run = encode(make("cut.mkv", clip), "cut.mp4", {"--fit", "crop", "-y"});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        if (*c.bands != '\0')
            EXPECT_NE(run.out.find(c.bands), std::string::npos) << run.out;
        else
            EXPECT_EQ(run.out.find("crop"), std::string::npos) << run.out;
    }
}

// The bands of --fit pad are in the summary, and what --crop keeps is what gets padded.
TEST_F(SourcesTest, PadComesAfterTheCropBands) {
    Clip clip;
    clip.width = 320;
    clip.height = 240;
    clip.pictures = steady(25, 0, 0.4);
    // Black columns at the sides that --crop takes off: what stays is 240x240.
    clip.luma = [](int x, int, double) -> uint8_t { return x < 40 || x >= 280 ? 16 : 200; };
    // The uncropped 320x240 is 4:3 already and would need no padding. Working out the pad before
    // the crop would therefore give none, and the 240x240 that stays would be pulled wide.
    const RunResult run = encode(make("square.mkv", clip), "square.mp4", {"--crop", "0,0,40,40"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // 240x240 to 4:3: 320x240 in the source's pixels, 40 black columns each side.
    EXPECT_NE(run.out.find("crop 0,0,40,40, pad 0,0,40,40)"), std::string::npos) << run.out;
    const auto pictures = testing_support::decodeVideo(dir.file("square.mp4"), 1);
    ASSERT_EQ(pictures.size(), 1u);
    const auto& p = pictures[0];
    // The bands end at column 40. Measuring up to 36, and the picture from 44, leaves out the
    // columns where coding blurs the edge.
    EXPECT_LT(meanLuma(p, 0, 0, 36, p.height), 30);
    EXPECT_GT(meanLuma(p, 44, 0, p.width - 44, p.height), 190);
    EXPECT_LT(meanLuma(p, p.width - 36, 0, p.width, p.height), 30);
}

// ---- the shape as shown, in the output's own pixels -------------------------------

struct ShownShapeCase {
    const char* label;
    int width, height;  // of the square-pixel source
    std::vector<std::string> options;
    const char* output;
    // Where the output has black bands (--fit pad only).
    bool bandsTopBottom, bandsLeftRight;
};

class ShownShapeTest : public SourcesTest, public ::testing::WithParamInterface<ShownShapeCase> {};

// A white disc on grey, shown as players show the file (stretched by its pixel
// aspect): round for pad and crop, and for stretch as wide as the output's shape makes
// it; black only where the bands are.
TEST_P(ShownShapeTest, DiscStaysRound) {
    const ShownShapeCase& c = GetParam();
    Clip clip;
    clip.width = c.width;
    clip.height = c.height;
    clip.pictures = steady(25, 0, 0.2);
    const double radius = 0.3 * std::min(c.width, c.height);
    clip.luma = [&c, radius](int x, int y, double) -> uint8_t {
        return std::hypot(x + 0.5 - c.width / 2.0, y + 0.5 - c.height / 2.0) < radius ? 235 : 110;
    };
    const std::string source = make("disc.mkv", clip);
    for (const char* fit : {"pad", "crop", "stretch"}) {
        SCOPED_TRACE(fit);
        std::vector<std::string> options = c.options;
        options.insert(options.end(), {"--fit", fit, "-y"});
        const RunResult run = encode(source, c.output, options);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const auto pictures = testing_support::decodeVideo(dir.file(c.output), 1);
        ASSERT_EQ(pictures.size(), 1u);
        const auto& p = pictures[0];
        const double sar = p.sampleAspect.num > 0 ? av_q2d(p.sampleAspect) : 1.0;
        int across = 0, down = 0;
        for (int x = 0; x < p.width; ++x) across += p.at(0, x, p.height / 2) > 172;
        for (int y = 0; y < p.height; ++y) down += p.at(0, p.width / 2, y) > 172;
        const double shown = across * sar / down;
        const double stretched = (p.width * sar / p.height) / (double(c.width) / c.height);
        EXPECT_NEAR(shown, std::string(fit) == "stretch" ? stretched : 1.0, 0.04)
            << across << " x " << down << " pixels at " << p.sampleAspect.num << ":" << p.sampleAspect.den;
        const bool pad = std::string(fit) == "pad";
        const double top = meanLuma(p, p.width / 4, 0, p.width * 3 / 4, 2);
        const double left = meanLuma(p, 0, p.height / 4, 2, p.height * 3 / 4);
        EXPECT_EQ(top < 60, pad && c.bandsTopBottom) << top;
        EXPECT_EQ(left < 60, pad && c.bandsLeftRight) << left;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Narrowband, ShownShapeTest,
    ::testing::Values(
        // H.263 at 176x144 has 12:11 pixels: 4:3 on screen, which a 4:3 source fills.
        ShownShapeCase{"four_three", 160, 120, {"--profile", "narrowband"}, "disc.3gp", false, false},
        ShownShapeCase{"sixteen_nine", 192, 108, {"--profile", "narrowband"}, "disc.3gp", true, false},
        ShownShapeCase{"portrait", 108, 192, {"--profile", "narrowband"}, "disc.3gp", false, true},
        ShownShapeCase{"cif", 192, 108, {"--profile", "generic", "--video", "h263", "--size", "352x288"},
                       "disc.3gp", true, false},
        // MPEG-4 pixels are square: 176x144 is narrower than 4:3.
        ShownShapeCase{"mpeg4_square_pixels", 160, 120, {"--profile", "narrowband", "--video", "mpeg4"},
                       "disc.3gp", true, false}),
    [](const auto& info) { return std::string(info.param.label); });

// The cover command keeps the shown shape too: a disc stays round on the 160x120
// cover, between black bands, from the key picture and the exact one; --fit stretch
// fills the cover as the library does.
struct CoverShapeCase {
    const char* label;
    int width, height;  // as stored
    AVRational sampleAspect;
    std::vector<int> matrix;
    double shown;  // width over height on screen
};

class CoverShapeTest : public SourcesTest, public ::testing::WithParamInterface<CoverShapeCase> {};

TEST_P(CoverShapeTest, DiscStaysRoundOnTheCover) {
    const CoverShapeCase& c = GetParam();
    Clip clip;
    clip.container = "mov";
    clip.width = c.width;
    clip.height = c.height;
    clip.sampleAspect = c.sampleAspect;
    clip.matrix = c.matrix;
    clip.pictures = steady(25, 0, 2);
    // Round on screen: in stored pixels an ellipse as wide as the pixel aspect makes it.
    const double sar = av_q2d(c.sampleAspect);
    const double radius = 0.3 * std::min(c.width * sar, double(c.height));
    clip.luma = [&c, radius, sar](int x, int y, double) -> uint8_t {
        return std::hypot((x + 0.5 - c.width / 2.0) * sar, y + 0.5 - c.height / 2.0) < radius ? 235 : 110;
    };
    const std::string source = make("disc.mov", clip);
    for (const std::vector<std::string>& mode :
         {std::vector<std::string>{}, {"--exact"}, {"--fit", "stretch"}, {"--exact", "--fit", "stretch"}}) {
        const bool stretch = std::find(mode.begin(), mode.end(), "stretch") != mode.end();
        std::vector<std::string> args{"cover", "-y"};
        args.insert(args.end(), mode.begin(), mode.end());
        args.insert(args.end(), {source, "1", dir.file("c.jpg")});
        SCOPED_TRACE(testing_support::commandLine(args));
        const RunResult run = runCli(args, dir);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const auto pictures = testing_support::decodeVideo(dir.file("c.jpg"));
        ASSERT_EQ(pictures.size(), 1u);
        const auto& p = pictures[0];
        ASSERT_EQ(p.width, 160);
        ASSERT_EQ(p.height, 120);
        int across = 0, down = 0;
        for (int x = 0; x < p.width; ++x) across += p.at(0, x, p.height / 2) > 172;
        for (int y = 0; y < p.height; ++y) down += p.at(0, p.width / 2, y) > 172;
        EXPECT_NEAR(double(across) / down, stretch ? (4.0 / 3) / c.shown : 1.0, 0.08) << across << " x " << down;
        const double top = meanLuma(p, p.width / 4, 0, p.width * 3 / 4, 3);
        const double left = meanLuma(p, 0, p.height / 4, 3, p.height * 3 / 4);
        EXPECT_EQ(top < 40, !stretch && c.shown > 1.4) << top;
        EXPECT_EQ(left < 40, !stretch && c.shown < 1.25) << left;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Covers, CoverShapeTest,
    ::testing::Values(CoverShapeCase{"four_three", 160, 120, {1, 1}, {}, 4.0 / 3},
                      CoverShapeCase{"sixteen_nine", 192, 108, {1, 1}, {}, 16.0 / 9},
                      CoverShapeCase{"wide_pixels", 144, 108, {4, 3}, {}, 16.0 / 9},
                      CoverShapeCase{"portrait", 108, 192, {1, 1}, {}, 9.0 / 16},
                      // A phone held upright: stored 16:9, shown turned a quarter.
                      CoverShapeCase{"turned_phone", 192, 108, {1, 1}, {0, 1, -1, 0}, 9.0 / 16}),
    [](const auto& info) { return std::string(info.param.label); });

// --fit pad's bands are exactly as wide as the summary says, and black to their edge,
// whether or not the picture between them is a multiple of 8 pixels wide.
struct BandCase {
    const char* label;
    int width, height;  // of the square-pixel source, bright all over
    std::vector<std::string> options;
    const char* output;
    int top, bottom, left, right;  // the bands the summary prints
};

class BandTest : public SourcesTest, public ::testing::WithParamInterface<BandCase> {};

TEST_P(BandTest, BandsAreBlackAndAsWideAsPrinted) {
    const BandCase& c = GetParam();
    Clip clip;
    clip.width = c.width;
    clip.height = c.height;
    clip.pictures = steady(25, 0, 0.2);
    std::vector<std::string> options = c.options;
    options.insert(options.end(), {"--video-bitrate", "4M"});
    const RunResult run = encode(make("bright.mkv", clip), c.output, options);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::string printed = "pad " + std::to_string(c.top) + "," + std::to_string(c.bottom) + "," +
                                std::to_string(c.left) + "," + std::to_string(c.right) + ")";
    EXPECT_NE(run.out.find(printed), std::string::npos) << run.out;
    const auto pictures = testing_support::decodeVideo(dir.file(c.output), 1);
    ASSERT_EQ(pictures.size(), 1u);
    const auto& p = pictures[0];
    // Every column and row of the output: black in a band, bright in the picture.
    for (int x = 0; x < p.width; ++x) {
        const bool band = x < c.left || x >= p.width - c.right;
        const double mean = meanLuma(p, x, c.top, x + 1, p.height - c.bottom);
        EXPECT_TRUE(band ? mean < 40 : mean > 170) << "column " << x << ": " << mean;
    }
    for (int y = 0; y < p.height; ++y) {
        const bool band = y < c.top || y >= p.height - c.bottom;
        const double mean = meanLuma(p, c.left, y, p.width - c.right, y + 1);
        EXPECT_TRUE(band ? mean < 40 : mean > 170) << "row " << y << ": " << mean;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Widths, BandTest,
    ::testing::Values(
        // 4:3 on the PSP's screen: 362 columns of picture, not a multiple of 8.
        BandCase{"four_three_on_480x272", 160, 120, {"--size", "480x272"}, "bands.mp4", 0, 0, 58, 60},
        // 480x272 is a little taller than 16:9: 2 rows at the bottom.
        BandCase{"sixteen_nine_on_480x272", 192, 108, {"--size", "480x272"}, "bands.mp4", 0, 2, 0, 0},
        // A square in 4:3: 240 columns, a multiple of 8.
        BandCase{"square_in_320x240", 160, 160, {}, "bands.mp4", 0, 0, 40, 40},
        // 16:9 in 4:3: bands above and below.
        BandCase{"wide_in_320x240", 192, 108, {}, "bands.mp4", 30, 30, 0, 0},
        // Portrait in 176x144 of 12:11 pixels: 74 columns.
        BandCase{"portrait_narrowband", 108, 192, {"--profile", "narrowband"}, "bands.3gp", 0, 0, 50, 52}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- rotation ---------------------------------------------------------------------

struct RotationCase {
    const char* label;
    // a, b, c, d: a coded point (x, y) is shown at (ax + cy, bx + dy). With 0, 1, -1, 0 that is
    // (-y, x), so the top-left corner ends up at the top right, a quarter turn clockwise. Empty
    // means that the file has no matrix.
    std::vector<int> matrix;
    bool quarterTurn;      // width and height trade places
    bool brightOnRight;    // where the bright top-left corner of the coded picture shows
    bool brightAtBottom;
};

class RotationTest : public SourcesTest, public ::testing::WithParamInterface<RotationCase> {};

// The size shows whether a quarter turn was made, but not which way or whether the picture was
// mirrored. The bright corner settles that.
TEST_P(RotationTest, PictureComesOutUpright) {
    const RotationCase& c = GetParam();
    Clip clip;
    clip.container = "mov";
    clip.width = 192;
    clip.height = 108;
    clip.matrix = c.matrix;
    clip.pictures = steady(25, 0, 0.4);
    // Left half and top third are bright, so in the coded picture two thirds of one quarter are
    // lit and nothing outside it. Its mean is about 157 against 30, and a turn or mirroring moves
    // it as a whole.
    clip.luma = [](int x, int y, double) -> uint8_t { return x < 96 && y < 36 ? 220 : 30; };
    const RunResult run = encode(make("phone.mov", clip), "phone.mp4", {"--profile", "generic"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const auto pictures = testing_support::decodeVideo(dir.file("phone.mp4"), 1);
    ASSERT_EQ(pictures.size(), 1u);
    const auto& p = pictures[0];
    EXPECT_EQ(p.width, c.quarterTurn ? 108 : 192);
    EXPECT_EQ(p.height, c.quarterTurn ? 192 : 108);
    // The brightest quarter of the picture is where the display matrix puts the corner.
    const int w = p.width / 2, h = p.height / 2;
    // Lower than any mean, so the first quarter is always taken and the brightest one wins from
    // there.
    double best = -1;
    int bestX = 0, bestY = 0;
    for (int qy = 0; qy < 2; ++qy)
        for (int qx = 0; qx < 2; ++qx) {
            const double mean = meanLuma(p, qx * w, qy * h, qx * w + w, qy * h + h);
            if (mean > best) best = mean, bestX = qx, bestY = qy;
        }
    EXPECT_EQ(bestX == 1, c.brightOnRight);
    EXPECT_EQ(bestY == 1, c.brightAtBottom);
}

// Besides the turns there are two mirrorings, which keep the size and move the corner along one
// side only. With half_turn, where it moves along both, they show that the two directions are
// handled separately.
INSTANTIATE_TEST_SUITE_P(
    Matrices, RotationTest,
    ::testing::Values(RotationCase{"none", {}, false, false, false},
                      RotationCase{"identity", {1, 0, 0, 1}, false, false, false},
                      // What a phone held upright writes: shown turned a quarter clockwise.
                      RotationCase{"clockwise_quarter", {0, 1, -1, 0}, true, true, false},
                      RotationCase{"anticlockwise_quarter", {0, -1, 1, 0}, true, false, true},
                      RotationCase{"half_turn", {-1, 0, 0, -1}, false, true, true},
                      RotationCase{"mirrored", {-1, 0, 0, 1}, false, true, false},
                      RotationCase{"upside_down_mirror", {1, 0, 0, -1}, false, false, true}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- interlaced sources -------------------------------------------------------------

struct InterlaceCase {
    const char* label;
    AVFieldOrder fieldOrder;
    std::vector<std::string> options;
    bool deinterlaced;
};

class InterlaceTest : public SourcesTest, public ::testing::WithParamInterface<InterlaceCase> {};

// An edge that moves between the two fields of each picture: woven together they
// comb, until the fields are taken apart again.
TEST_P(InterlaceTest, DeinterlacesWhenTheSourceSaysSo) {
    const InterlaceCase& c = GetParam();
    Clip clip;
    // FFV1 is lossless, so the sharp steps between neighbouring rows reach the program as they
    // were drawn.
    clip.encoder = "ffv1";
    clip.fieldOrder = c.fieldOrder;
    clip.width = 320;
    clip.pictures = steady(25, 0, 0.4);
    // 12 pixels further with each field; the top field is the earlier one.
    auto edge = [](double seconds) { return 40 + 24 * static_cast<int>(std::lround(seconds * 25)); };
    // Even rows belong to the top field and odd rows to the bottom one, whose edge is 12 columns
    // further right. Between the two edges bright and dark rows alternate.
    clip.luma = [edge](int x, int y, double seconds) -> uint8_t {
        return x < edge(seconds) + (y % 2 == 0 ? 0 : 12) ? 200 : 40;
    };
    // The generic profile is used because the rows and columns measured below are those of the
    // source, and the high bit rate keeps the encoder from smoothing the comb away by itself.
    std::vector<std::string> options = {"--profile", "generic", "--video-bitrate", "8M"};
    options.insert(options.end(), c.options.begin(), c.options.end());
    const RunResult run = encode(make("fields.mkv", clip), "fields.mp4", options);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const auto pictures = testing_support::decodeVideo(dir.file("fields.mp4"));
    ASSERT_GE(pictures.size(), 5u);
    const auto& p = pictures[3];
    // For picture 3 the top field's edge is at 40 + 24 * 3 = 112 and the bottom field's at 124.
    // Columns 114 to 121 lie between them, 2 away from either edge.
    const int from = edge(3 / 25.0) + 2, to = from + 8;
    double comb = 0;
    for (int y = 20; y < 100; ++y)
        for (int x = from; x < to; ++x) comb += std::abs(int(p.at(0, x, y)) - int(p.at(0, x, y + 1)));
    // The mean step from one row to the next over 80 rows and 8 columns. Woven fields give about
    // 200 - 40 = 160 and separated ones little, so limits of 30 and 80 leave a wide space between.
    comb /= 80.0 * (to - from);
    if (c.deinterlaced)
        EXPECT_LT(comb, 30) << "still combed";
    else
        EXPECT_GT(comb, 80) << "the fields were not woven";
}

INSTANTIATE_TEST_SUITE_P(
    Fields, InterlaceTest,
    ::testing::Values(InterlaceCase{"auto_interlaced", AV_FIELD_TT, {}, true},
                      InterlaceCase{"auto_bottom_first", AV_FIELD_BB, {}, true},
                      InterlaceCase{"auto_progressive", AV_FIELD_PROGRESSIVE, {}, false},
                      InterlaceCase{"off", AV_FIELD_TT, {"--deinterlace", "off"}, false},
                      InterlaceCase{"on_for_progressive", AV_FIELD_PROGRESSIVE, {"--deinterlace", "on"}, true}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- libavfilter only for the sources that need it --------------------------------

#define SOURCES_TEST_STR2(x) #x
#define SOURCES_TEST_STR(x) SOURCES_TEST_STR2(x)
const std::string kFilterSoname = "libavfilter.so." SOURCES_TEST_STR(LIBAVFILTER_VERSION_MAJOR);

Clip plainClip() {
    Clip clip;
    clip.pictures = steady(25, 0, 0.4);
    return clip;
}

Clip rotatedClip() {
    Clip clip = plainClip();
    clip.container = "mov";
    clip.matrix = {0, 1, -1, 0};
    return clip;
}

Clip interlacedClip() {
    Clip clip = plainClip();
    clip.encoder = "ffv1";
    clip.fieldOrder = AV_FIELD_TT;
    return clip;
}

struct LoadCase {
    const char* label;
    std::function<Clip()> clip;
    std::string container;           // the source's extension
    std::vector<std::string> words;  // SOURCE and OUT stand for the paths
    bool loadsFilters;
    int width, height;               // of the file written; 0: a cover
};

class FilterLoadTest : public SourcesTest, public ::testing::WithParamInterface<LoadCase> {};

// Which shared objects the dynamic linker loaded, as it logs them (LD_DEBUG=files).
TEST_P(FilterLoadTest, LoadsLibavfilterOnlyWhenTheSourceNeedsIt) {
    const LoadCase& c = GetParam();
    const std::string source = make("source." + c.container, c.clip());
    const std::string output = dir.file(c.width == 0 ? "cover.jpg" : "out.mp4");
    std::string command = "env LD_DEBUG=files LD_DEBUG_OUTPUT=" + testing_support::quoted(dir.file("ld")) + " ";
    std::vector<std::string> args;
    for (const std::string& word : c.words)
        args.push_back(word == "SOURCE" ? source : word == "OUT" ? output : word);
    command += testing_support::commandLine(args) + " </dev/null >/dev/null 2>" +
               testing_support::quoted(dir.file("stderr.txt"));
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << testing_support::readText(dir.file("stderr.txt"));
    std::string log;
    for (const auto& entry : fs::directory_iterator(dir.path()))
        if (entry.path().filename().string().rfind("ld.", 0) == 0) log += testing_support::readText(entry.path());
    ASSERT_NE(log.find("file=libavformat.so"), std::string::npos) << "no log of the loaded libraries";
    EXPECT_EQ(log.find("file=" + kFilterSoname) != std::string::npos, c.loadsFilters);

    ASSERT_GT(fs::file_size(output), 0u);
    if (c.width == 0) return;
    const auto pictures = testing_support::decodeVideo(output, 1);
    ASSERT_EQ(pictures.size(), 1u);
    EXPECT_EQ(pictures[0].width, c.width);
    EXPECT_EQ(pictures[0].height, c.height);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, FilterLoadTest,
    ::testing::Values(
        LoadCase{"plain_cover", plainClip, "mkv", {"cover", "SOURCE", "0", "OUT"}, false, 0, 0},
        LoadCase{"plain_exact_cover", plainClip, "mkv", {"cover", "--exact", "SOURCE", "0.2", "OUT"}, false, 0, 0},
        LoadCase{"plain_encode", plainClip, "mkv", {"encode", "SOURCE", "OUT", "--profile", "generic"}, false, 160, 120},
        LoadCase{"rotated_encode", rotatedClip, "mov", {"encode", "SOURCE", "OUT", "--profile", "generic"}, true, 120, 160},
        LoadCase{"interlaced_encode", interlacedClip, "mkv", {"encode", "SOURCE", "OUT", "--profile", "generic"}, true, 160, 120},
        LoadCase{"deinterlace_on", plainClip, "mkv",
                 {"encode", "SOURCE", "OUT", "--profile", "generic", "--deinterlace", "on"}, true, 160, 120}),
    [](const auto& info) { return std::string(info.param.label); });

// A libavfilter that cannot be loaded fails the sources that need it, with a message
// naming it; the batch's other sources are still converted.
TEST_F(SourcesTest, UnloadableLibavfilterFailsOnlyTheSourcesThatNeedIt) {
    const std::string plain = make("plain.mkv", plainClip());
    const std::string rotated = make("rotated.mov", rotatedClip());
    const fs::path libs = dir.path() / "libs";
    fs::create_directories(libs);
    std::ofstream(libs / kFilterSoname).put('\0');  // not a shared object
    const std::string command = "env LD_LIBRARY_PATH=" + testing_support::quoted(libs.string()) + " " +
                                testing_support::commandLine({"encode", rotated, plain, "--output-dir",
                                                              dir.file("out"), "--profile", "generic", "--jobs", "1"}) +
                                " </dev/null >/dev/null 2>" + testing_support::quoted(dir.file("stderr.txt"));
    const int status = std::system(command.c_str());
    const std::string err = testing_support::readText(dir.file("stderr.txt"));
    ASSERT_TRUE(WIFEXITED(status)) << err;
    EXPECT_EQ(WEXITSTATUS(status), 2) << err;
    EXPECT_NE(err.find("'" + rotated + "'"), std::string::npos) << err;
    EXPECT_NE(err.find(kFilterSoname), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(dir.path() / "out" / "rotated.mp4"));
    const auto pictures = testing_support::decodeVideo(dir.file("out/plain.mp4"), 1);
    ASSERT_EQ(pictures.size(), 1u) << err;
    EXPECT_EQ(pictures[0].width, 160);
}

// ---- the same file whatever the schedule ------------------------------------------

std::string bytesOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The pictures are decoded, scaled and encoded on threads of their own: the file must
// not show it. H.264 with B-pictures (its decoder's frame threads hand pictures on
// late and in bursts), moving detail for the scaler, sound at 48 kHz; one CPU (one decoder
// thread, every thread taking turns) against all of them, and a batch at once.
struct ScheduleCase {
    const char* label;
    int width, height;  // portrait pictures get side bands on the 4:3 output
};

class ScheduleTest : public SourcesTest, public ::testing::WithParamInterface<ScheduleCase> {};

TEST_P(ScheduleTest, FileIsTheSameOnOneCpuAndOnAll) {
    const ScheduleCase& c = GetParam();
    if (avcodec_find_encoder_by_name("libx264") == nullptr) GTEST_SKIP() << "no libx264 to make the source";
    Clip clip = withSound(steady(24000 / 1001.0, 0, 2), 2);
    clip.encoder = "libx264";
    clip.bFrames = 3;
    clip.width = c.width;
    clip.height = c.height;
    clip.sampleRate = 48000;
    clip.luma = [](int x, int y, double seconds) -> uint8_t {
        const int shift = static_cast<int>(seconds * 90);
        return static_cast<uint8_t>(40 + ((x + shift) * 7 ^ (y + shift / 2) * 5) % 160);
    };
    const std::string source = make("source.mkv", clip);

    cpu_set_t own;
    ASSERT_EQ(sched_getaffinity(0, sizeof own, &own), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &own)) {
            CPU_SET(cpu, &one);
            break;
        }
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);  // the program inherits it
    const RunResult single = encode(source, "one.mp4", {"-q"});
    ASSERT_EQ(sched_setaffinity(0, sizeof own, &own), 0);
    ASSERT_EQ(single.exitCode, 0) << single.err;
    const RunResult all = encode(source, "all.mp4", {"-q"});
    ASSERT_EQ(all.exitCode, 0) << all.err;
    const std::string written = bytesOf(dir.file("one.mp4"));
    ASSERT_FALSE(written.empty());
    EXPECT_TRUE(bytesOf(dir.file("all.mp4")) == written) << "the file depends on the CPUs";

    fs::copy_file(source, dir.file("again.mkv"));
    const RunResult batch = runCli({"encode", source, dir.file("again.mkv"), "--output-dir", dir.file("batch"),
                                    "--jobs", "2", "-q"},
                                   dir);
    ASSERT_EQ(batch.exitCode, 0) << batch.err;
    for (const char* name : {"batch/source.mp4", "batch/again.mp4"})
        EXPECT_TRUE(bytesOf(dir.file(name)) == written) << name << " differs in a batch";
}

INSTANTIATE_TEST_SUITE_P(Schedules, ScheduleTest,
                         ::testing::Values(ScheduleCase{"wide", 640, 360}, ScheduleCase{"side_bands", 272, 480}),
                         [](const auto& info) { return std::string(info.param.label); });

// Help is a success: exit code 0 and the text on standard output, where each option is looked for
// together with its choices.
TEST_F(SourcesTest, HelpListsTheSourceOptions) {
    const RunResult run = runCli({"--help"}, dir);
    ASSERT_EQ(run.exitCode, 0);
    for (const char* text : {"--fit pad|crop|stretch", "--deinterlace auto|on|off", "--audio-rate HZ"})
        EXPECT_NE(run.out.find(text), std::string::npos) << text;
}

// ---- the decoder's shortcut for small outputs ----------------------------------------

// Luma PSNR of the first video stream of two files, picture by picture.
double lumaPsnr(const std::string& a, const std::string& b) {
    const auto first = testing_support::decodeVideo(a), second = testing_support::decodeVideo(b);
    EXPECT_EQ(first.size(), second.size());
    double squared = 0, samples = 0;
    for (size_t n = 0; n < std::min(first.size(), second.size()); ++n) {
        const auto& p = first[n].planes[0];
        const auto& q = second[n].planes[0];
        if (p.size() != q.size()) return 0;
        for (size_t i = 0; i < p.size(); ++i) squared += double(p[i] - q[i]) * (p[i] - q[i]);
        samples += double(p.size());
    }
    return squared == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * samples / squared);
}

// A source at least twice the output each way skips decoding work the downscale hides,
// staying close to the whole decoding; --exact-decode decodes it whole, and a smaller
// source always is.
TEST_F(SourcesTest, ExactDecodeTurnsOffTheShortcutOfSmallOutputs) {
    if (avcodec_find_encoder_by_name("libx264") == nullptr) GTEST_SKIP() << "no libx264 to make the source";
    for (const bool large : {true, false}) {
        SCOPED_TRACE(large ? "twice the output" : "less than twice");
        Clip clip;
        clip.pictures = steady(24000 / 1001.0, 0, 2);
        clip.encoder = "libx264";
        clip.bFrames = 3;
        clip.width = large ? 640 : 480;
        clip.height = large ? 480 : 360;
        clip.luma = [](int x, int y, double seconds) -> uint8_t {
            const int shift = static_cast<int>(seconds * 90);
            return static_cast<uint8_t>(40 + ((x + shift) * 7 ^ (y + shift / 2) * 5) % 160);
        };
        const std::string source = make(large ? "large.mkv" : "small.mkv", clip);
        const RunResult quick = encode(source, "quick.mp4", {"-q", "-y"});
        ASSERT_EQ(quick.exitCode, 0) << quick.err;
        const RunResult exact = encode(source, "exact.mp4", {"-q", "-y", "--exact-decode"});
        ASSERT_EQ(exact.exitCode, 0) << exact.err;
        const bool same = bytesOf(dir.file("quick.mp4")) == bytesOf(dir.file("exact.mp4"));
        EXPECT_EQ(same, !large);
        // Two encodes whose rate control parts ways after the first changed picture: close,
        // not equal (33.5 dB on 2 and 4 CPUs, above 35 on 15: the source libx264 makes
        // differs with the CPUs it has).
        EXPECT_GT(lumaPsnr(dir.file("quick.mp4"), dir.file("exact.mp4")), 30);
    }
}

}  // namespace

#else

// Without MP4WRITER_CLI this is the suite's only test, so a run reports the skip instead of
// leaving the program's tests out without a word.
TEST(SourcesTest, NeedsTheProgram) { GTEST_SKIP() << "built without the command-line program"; }

#endif
