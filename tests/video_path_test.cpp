// Video stream set-up, picture registration, crop and scale, rate conversion and
// encoding, checked by reading the written files back.
#include <cmath>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "handle/output_context.h"
#include "video/rate_conversion.h"
#include "mp4writer.h"
#include "support/media_reader.h"
#include "support/test_env.h"
#include "support/test_media.h"

using testing_support::HostPicture;
using testing_support::MessageCapture;
using testing_support::TempDir;

namespace {

// The defaults shrink the picture to half size and convert 30 pictures a second to 30000/1001, so
// a test that leaves the rates alone loses its first picture. Tests that count one packet for each
// picture set the output rate to 30/1.
struct VideoJob {
    std::string name = "out.mp4";
    int profile = 0;
    int inputWidth = 640, inputHeight = 480;
    int outputWidth = 320, outputHeight = 240;
    int codec = MP4_CODEC_MPEG4;
    int outputRateNum = 30000, outputRateDen = 1001;  // frames per second = Num / Den
    int inputFpsNum = 30, inputFpsDen = 1;
    int chroma = MP4_CHROMA_420;
    int pictures = 30;
};

// Pictures told apart in the file: picture n is flat grey greyOf(n), and picturesShown
// gives, for each decoded frame in order, the n of the grey it shows.
constexpr int kGreyPictures = 16;
uint8_t greyOf(int n) { return static_cast<uint8_t>(16 + 13 * (n % kGreyPictures)); }
void fillGrey(HostPicture& picture, int n) {
    picture.fill([n](int, int) { return greyOf(n); });
}
std::vector<int> picturesShown(const std::string& path) {
    std::vector<int> shown;
    for (const auto& picture : testing_support::decodeVideo(path)) {
        double sum = 0;
        for (const uint8_t v : picture.planes[0]) sum += v;
        const double mean = sum / static_cast<double>(picture.planes[0].size());
        shown.push_back(static_cast<int>(std::lround((mean - 16.0) / 13.0)));
    }
    return shown;
}
// How many frames of the file show each of the first count pictures.
std::vector<int> framesPerPicture(const std::string& path, size_t count) {
    std::vector<int> frames(count, 0);
    for (const int n : picturesShown(path)) {
        if (n >= 0 && static_cast<size_t>(n) < count) ++frames[static_cast<size_t>(n)];
    }
    return frames;
}

// Writes job.pictures moving-pattern pictures; returns the path.
std::string writeVideo(const TempDir& dir, const VideoJob& job) {
    const std::string path = dir.file(job.name);
    MP4OutputContext* ctx = CreateMP4OutputContext(path.c_str(), nullptr, job.profile, job.inputWidth,
                                                   job.inputHeight, job.outputWidth, job.outputHeight);
    EXPECT_EQ(MP4AddVideoStream(ctx, job.codec, 400000, job.outputRateNum, job.outputRateDen), 0);
    EXPECT_EQ(MP4CropVideoFrame(ctx, 0, 0, 0, 0), 0);
    MP4SetInputFPS(ctx, job.inputFpsNum, job.inputFpsDen);
    EXPECT_EQ(MP4WriteHeader(ctx), 0);
    // One picture serves the whole loop. MP4GenVideoFrame registers its plane pointers and
    // MP4PutFrameData does the encoding step, so the planes must stay alive and unchanged between
    // the two calls; the next fillPattern comes only after both.
    HostPicture picture(job.inputWidth, job.inputHeight, job.chroma);
    for (int n = 0; n < job.pictures; ++n) {
        picture.fillPattern(n);
        EXPECT_EQ(MP4GenVideoFrame(ctx, picture.planes(), picture.lineSize(), job.chroma), 1);
        // Null sound of length 0 still moves the picture along, which is how a file without an
        // audio stream is written.
        EXPECT_EQ(MP4PutFrameData(ctx, nullptr, 0), 1);
    }
    CloseMP4OutputContext(ctx);
    return path;
}

TEST(VideoStream, TenSecondsAtNtscRateMakeAPlayableFile) {
    TempDir dir;
    VideoJob job;
    job.pictures = 300;
    const std::string path = writeVideo(dir, job);
    const auto info = testing_support::readMedia(path);
    ASSERT_TRUE(info.opened);
    ASSERT_EQ(info.streams.size(), 1u);
    const auto& video = info.streams[0];
    EXPECT_EQ(video.codecId, AV_CODEC_ID_MPEG4);
    EXPECT_EQ(video.profile, FF_PROFILE_MPEG4_SIMPLE);
    EXPECT_EQ(video.width, 320);
    EXPECT_EQ(video.height, 240);
    EXPECT_GT(video.extradataSize, 0);  // global header in the stream description
    const auto packets = info.packetsOf(0);
    // The ratio is 30000/30030, so after n pictures the whole part of n x 1000/1001 is due. That
    // is 0 for the first picture and n - 1 up to picture 1001, hence 299 for 300.
    EXPECT_EQ(packets.size(), 299u);  // one picture in 1001 dropped, the first one
    // 299 pictures of 1001/30000 s each last 9.977 s, which is inside the tolerance.
    EXPECT_NEAR(info.durationSeconds, 10.0, 0.05);
    EXPECT_EQ(testing_support::decodeVideo(path).size(), 299u);
}

TEST(VideoStream, ParameterSetOfTheEncoder) {
    TempDir dir;
    const std::string path = dir.file("p.mov");
    MP4OutputContext* ctx = CreateMP4OutputContext(path.c_str(), nullptr, 0, 176, 144, 176, 144);
    ASSERT_EQ(MP4AddVideoStream(ctx, MP4_CODEC_H263, 128000, 15, 1), 0);
    // The encoder's settings that no file records: its target rate, its clock, its flags
    // and its decisions.
    const AVCodecContext* cc = ctx->videoEncoder().inspect().encoder;
    EXPECT_EQ(cc->bit_rate, 128000);
    EXPECT_EQ(cc->time_base.num, 1);
    EXPECT_EQ(cc->time_base.den, 15);
    EXPECT_EQ(cc->flags & (AV_CODEC_FLAG_GLOBAL_HEADER | AV_CODEC_FLAG_BITEXACT),
              AV_CODEC_FLAG_GLOBAL_HEADER | AV_CODEC_FLAG_BITEXACT);
    EXPECT_EQ(cc->mb_decision, FF_MB_DECISION_RD);
    EXPECT_EQ(cc->pix_fmt, AV_PIX_FMT_YUV420P);
    EXPECT_EQ(cc->max_b_frames, 0);
    EXPECT_EQ(ctx->muxer().context()->streams[0]->id, 0);
    ASSERT_EQ(MP4WriteHeader(ctx), 0);
    HostPicture picture(176, 144, 1);
    MP4GenVideoFrame(ctx, picture.planes(), 176, 1);
    MP4PutFrameData(ctx, nullptr, 0);
    CloseMP4OutputContext(ctx);
    // The rest shows in the file: the one stream, its codec and size.
    const auto info = testing_support::readMedia(path);
    ASSERT_EQ(info.streams.size(), 1u);
    EXPECT_EQ(info.firstStreamOf(AVMEDIA_TYPE_VIDEO), 0);
    EXPECT_EQ(info.streams[0].codecId, AV_CODEC_ID_H263);
    EXPECT_EQ(info.streams[0].width, 176);
    EXPECT_EQ(info.streams[0].height, 144);
    EXPECT_EQ(info.packetsOf(0).size(), 1u);
}

struct RefusalCase {
    int codec;
    int width, height;
};

TEST(VideoStream, RefusalsReturnMinusOneAndCloseCleanly) {
    TempDir dir;
    for (const RefusalCase c : {RefusalCase{0, 176, 144}, RefusalCase{3, 176, 144}, RefusalCase{4, 176, 144},
                                RefusalCase{-1, 176, 144}, RefusalCase{MP4_CODEC_H263, 320, 240}}) {
        const std::string path = dir.file("r.mp4");
        MP4OutputContext* ctx = CreateMP4OutputContext(path.c_str(), nullptr, 0, c.width, c.height, c.width, c.height);
        EXPECT_EQ(MP4AddVideoStream(ctx, c.codec, 128000, 15, 1), -1) << c.codec;
        // A refused call, also by the encoder, leaves no stream and no codec context.
        EXPECT_EQ(ctx->muxer().context()->nb_streams, 0u);
        EXPECT_FALSE(ctx->videoEncoder().exists());
        CloseMP4OutputContext(ctx);
    }
}

TEST(VideoStream, SecondVideoStreamIsRefused) {
    TempDir dir;
    const std::string path = dir.file("twice.mp4");
    MP4OutputContext* ctx = CreateMP4OutputContext(path.c_str(), nullptr, 0, 176, 144, 176, 144);
    ASSERT_EQ(MP4AddVideoStream(ctx, MP4_CODEC_MPEG4, 128000, 15, 1), 0);
    // The codec and size would be accepted on a fresh context, so the refusal can only come from
    // the stream that is already there. That first stream must survive it.
    EXPECT_EQ(MP4AddVideoStream(ctx, MP4_CODEC_H263, 128000, 15, 1), -1);
    EXPECT_EQ(ctx->muxer().context()->nb_streams, 1u);
    CloseMP4OutputContext(ctx);
}

struct ContainerHeaderCase {
    const char* name;
    bool extradata;
};

TEST(VideoStream, GlobalHeadersOnlyForTheMp4Family) {
    TempDir dir;
    for (const auto c : {ContainerHeaderCase{"g.mp4", true}, ContainerHeaderCase{"g.mov", true},
                         ContainerHeaderCase{"g.3gp", true}, ContainerHeaderCase{"g.avi", false}}) {
        VideoJob job;
        job.name = c.name;
        // With 30/1 over the default input rate of 30/1 the ratio is exactly 1, so the five
        // pictures give five packets in each container and only the extradata differs.
        job.outputRateNum = 30;
        job.outputRateDen = 1;
        job.inputWidth = job.outputWidth = 176;
        job.inputHeight = job.outputHeight = 144;
        job.pictures = 5;
        const auto info = testing_support::readMedia(writeVideo(dir, job));
        ASSERT_EQ(info.streams.size(), 1u) << c.name;
        EXPECT_EQ(info.streams[0].extradataSize > 0, c.extradata) << c.name;
        EXPECT_EQ(info.packetsOf(0).size(), 5u) << c.name;
    }
}

// One pair of rates and the number of times each input picture is expected to be encoded: 0 drops
// it, 2 or 3 repeat it.
struct RateCase {
    int outNum, outDen;  // output frames per second = outNum / outDen
    int inNum, inDen;
    std::vector<int> encodes;  // for pictures 1, 2, 3, ...
};

// Cycles the pattern until length entries exist, cutting the last round short if length is not a
// multiple. The pattern must not be empty, since its size is the divisor.
std::vector<int> repeatPattern(std::vector<int> pattern, size_t length) {
    std::vector<int> out;
    while (out.size() < length) out.push_back(pattern[out.size() % pattern.size()]);
    return out;
}

// The rate conversion through the real export path: count the packets that each
// picture adds to the encoder's output.
TEST(RateConversion, WorkedValues) {
    const std::vector<RateCase> cases = {
        {15, 1, 30, 1, repeatPattern({0, 1}, 12)},
        {30, 1, 30, 1, repeatPattern({1}, 12)},
        {10, 1, 30, 1, repeatPattern({0, 0, 1}, 12)},
        {15, 1, 25, 1, repeatPattern({0, 1, 0, 1, 1}, 15)},
        {30, 1, 24, 1, repeatPattern({1, 1, 1, 2}, 12)},
        {25, 1, 10, 1, repeatPattern({2, 3}, 12)},
    };
    TempDir dir;
    for (const auto& c : cases) {
        const std::string path = dir.file("rate.mp4");
        MP4OutputContext* ctx = CreateMP4OutputContext(path.c_str(), nullptr, 0, 176, 144, 176, 144);
        ASSERT_EQ(MP4AddVideoStream(ctx, MP4_CODEC_MPEG4, 128000, c.outNum, c.outDen), 0);
        EXPECT_EQ(MP4SetInputFPS(ctx, c.inNum, c.inDen), 1);
        ASSERT_EQ(MP4WriteHeader(ctx), 0);
        HostPicture picture(176, 144, 1);
        ASSERT_LE(c.encodes.size(), static_cast<size_t>(kGreyPictures));
        for (size_t n = 0; n < c.encodes.size(); ++n) {
            fillGrey(picture, static_cast<int>(n));
            MP4GenVideoFrame(ctx, picture.planes(), 176, 1);
            MP4PutFrameData(ctx, nullptr, 0);
        }
        CloseMP4OutputContext(ctx);
        EXPECT_EQ(framesPerPicture(path, c.encodes.size()), c.encodes)
            << c.outNum << "/" << c.outDen << " over " << c.inNum;
        // Time stamps are consecutive from 1 whatever was dropped or repeated.
        const auto packets = testing_support::readMedia(path).packetsOf(0);
        int total = 0;
        for (int e : c.encodes) total += e;
        ASSERT_EQ(static_cast<int>(packets.size()), total);
        for (size_t i = 1; i < packets.size(); ++i) EXPECT_GT(packets[i].pts, packets[i - 1].pts);
    }
}

TEST(RateConversion, NtscOverThirtyDropsOneInEvery1001) {
    MP4OutputContext* ctx = nullptr;
    TempDir dir;
    const std::string path = dir.file("ntsc.mp4");
    ctx = CreateMP4OutputContext(path.c_str(), nullptr, 0, 16, 16, 16, 16);
    ASSERT_EQ(MP4AddVideoStream(ctx, MP4_CODEC_MPEG4, 64000, 30000, 1001), 0);
    MP4SetInputFPS(ctx, 30, 1);
    // The ratio and counters the conversion starts from: a file would take 3100 pictures.
    const auto track = ctx->pictureIntake().inspect();
    EXPECT_DOUBLE_EQ(track.frameRateRatio, 30000.0 / 30030.0);
    std::vector<int> dropped;
    // The conversion the picture path runs, without encoding 3100 pictures.
    int32_t count = track.inputFrameCount;
    uint32_t total = track.emittedFrameTotal;
    for (int n = 1; n <= 3100; ++n) {
        if (mp4w::dueOutputFrames(track.frameRateRatio, 1001, count, total) == 0) dropped.push_back(n);
    }
    EXPECT_EQ(dropped, (std::vector<int>{1, 1002, 2003, 3004}));
    CloseMP4OutputContext(ctx);
}

TEST(RateConversion, RestartKeepsTimeStampsRunning) {
    TempDir dir;
    const std::string path = dir.file("restart.mp4");
    MP4OutputContext* ctx = CreateMP4OutputContext(path.c_str(), nullptr, 0, 176, 144, 176, 144);
    ASSERT_EQ(MP4AddVideoStream(ctx, MP4_CODEC_MPEG4, 128000, 15, 1), 0);
    ASSERT_EQ(MP4WriteHeader(ctx), 0);
    HostPicture picture(176, 144, 1);
    int pictures = 0;
    auto put = [&] {
        fillGrey(picture, pictures++);
        MP4GenVideoFrame(ctx, picture.planes(), 176, 1);
        MP4PutFrameData(ctx, nullptr, 0);
    };
    // Before any rate: every picture once.
    put();
    put();
    EXPECT_EQ(MP4SetInputFPS(ctx, 30, 1), 1);
    // The new rate starts its counters afresh: what the file shows only as the same
    // drop pattern, so they are read from the intake.
    EXPECT_EQ(ctx->pictureIntake().inspect().inputFrameCount, 0);
    EXPECT_EQ(ctx->pictureIntake().inspect().emittedFrameTotal, 0u);
    for (int i = 0; i < 4; ++i) put();  // ratio 0.5: the second and fourth encoded
    // Zero and negative rates are refused and change nothing.
    for (auto [num, den] : {std::pair{0, 1}, std::pair{30, 0}, std::pair{-30, 1}, std::pair{30, -1}}) {
        EXPECT_EQ(MP4SetInputFPS(ctx, num, den), 0);
        EXPECT_EQ(ctx->pictureIntake().inspect().inputFrameCount, 4);  // as above
    }
    for (int i = 0; i < 2; ++i) put();  // still 0.5: the second encoded
    EXPECT_EQ(MP4SetInputFPS(ctx, 10, 1), 1);  // ratio 1.5: 1, 2, 1, 2
    for (int i = 0; i < 4; ++i) put();
    CloseMP4OutputContext(ctx);
    EXPECT_EQ(picturesShown(path), (std::vector<int>{0, 1, 3, 5, 7, 8, 9, 9, 10, 11, 11}));
    const auto packets = testing_support::readMedia(path).packetsOf(0);
    ASSERT_EQ(packets.size(), 11u);
    const AVRational tb = testing_support::readMedia(path).streams[0].timeBase;
    for (size_t i = 0; i < packets.size(); ++i) {
        // pts 0, 1, ..., 10 in frames of 1/15 s: the first picture was encoded at once
        EXPECT_EQ(av_rescale_q(packets[i].pts, tb, AVRational{1, 15}), static_cast<int64_t>(i));
    }
}

TEST(VideoStream, KeyFlagsFollowTheEncoder) {
    TempDir dir;
    VideoJob job;
    job.inputWidth = job.outputWidth = 176;
    job.inputHeight = job.outputHeight = 144;
    job.outputRateNum = 30;
    job.outputRateDen = 1;
    job.pictures = 30;
    const auto info = testing_support::readMedia(writeVideo(dir, job));
    const auto packets = info.packetsOf(0);
    ASSERT_EQ(packets.size(), 30u);
    EXPECT_TRUE(packets[0].key);
    // The default group of pictures is 12 long.
    int keys = 0;
    for (const auto& p : packets) keys += p.key;
    // Key pictures fall at indexes 0, 12 and 24 of the 30 packets; the next would be 36.
    EXPECT_EQ(keys, 3);
    EXPECT_TRUE(packets[12].key);
    EXPECT_FALSE(packets[1].key);
}

// A chroma value and host line size, with the line sizes of the three planes and the pixel format
// that registering them must give.
struct ChromaCase {
    int chroma;
    int lineSize;
    int expected[3];
    int format;
};

TEST(PictureRegistration, LayoutsAndLineSizes) {
    TempDir dir;
    MessageCapture capture;
    const std::string path = dir.file("reg.mp4");
    MP4OutputContext* ctx = CreateMP4OutputContext(path.c_str(), nullptr, 0, 640, 480, 640, 480);
    uint8_t a = 0, b = 0, c = 0;
    unsigned char* planes[3] = {&a, &b, &c};
    for (const ChromaCase k : {ChromaCase{1, 720, {720, 360, 360}, AV_PIX_FMT_YUV420P},
                               ChromaCase{1, 721, {721, 360, 360}, AV_PIX_FMT_YUV420P},
                               ChromaCase{3, 640, {640, 640, 640}, AV_PIX_FMT_YUV444P}}) {
        EXPECT_EQ(MP4GenVideoFrame(ctx, planes, k.lineSize, k.chroma), 1);
        // The planes and line sizes taken: a file shows only the pixels read through them.
        EXPECT_EQ(ctx->pictureIntake().inspect().inputPixelFormat, k.format);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(ctx->pictureIntake().inspect().inputPicture.linesize[i], k.expected[i]);
        EXPECT_EQ(ctx->pictureIntake().inspect().inputPicture.data[0], &a);
        EXPECT_EQ(ctx->pictureIntake().inspect().inputPicture.data[2], &c);
        EXPECT_EQ(ctx->pictureIntake().inspect().inputPicture.data[3], nullptr);
        EXPECT_EQ(ctx->pictureIntake().inspect().inputPicture.linesize[3], 0);
    }
    EXPECT_TRUE(capture.messages().empty());
    uint8_t other = 0;
    unsigned char* otherPlanes[3] = {&other, &other, &other};
    for (int chroma : {0, 2, 4}) {
        EXPECT_EQ(MP4GenVideoFrame(ctx, otherPlanes, 100, chroma), 0);
        EXPECT_EQ(ctx->pictureIntake().inspect().inputPixelFormat, -1);
        EXPECT_EQ(ctx->pictureIntake().inspect().inputPicture.data[0], &a);  // the previous planes stay
        EXPECT_EQ(ctx->pictureIntake().inspect().inputPicture.linesize[0], 640);
    }
    EXPECT_THAT(capture.messages(), testing::Each("Error!: Dont support chroma format currently!"));
    EXPECT_EQ(capture.messages().size(), 3u);
    CloseMP4OutputContext(ctx);
}

TEST(PictureRegistration, NoPictureEncodedBeforeRegistrationOrAfterARefusal) {
    TempDir dir;
    MessageCapture capture;
    const std::string path = dir.file("refused.mp4");
    MP4OutputContext* ctx = CreateMP4OutputContext(path.c_str(), nullptr, 0, 176, 144, 176, 144);
    ASSERT_EQ(MP4AddVideoStream(ctx, MP4_CODEC_MPEG4, 128000, 15, 1), 0);
    MP4SetInputFPS(ctx, 15, 1);
    ASSERT_EQ(MP4WriteHeader(ctx), 0);
    EXPECT_EQ(MP4PutFrameData(ctx, nullptr, 0), 1);  // nothing registered yet
    HostPicture picture(176, 144, 1);
    fillGrey(picture, 1);
    MP4GenVideoFrame(ctx, picture.planes(), 176, 1);
    MP4PutFrameData(ctx, nullptr, 0);
    fillGrey(picture, 2);
    MP4GenVideoFrame(ctx, picture.planes(), 176, 2);
    MP4PutFrameData(ctx, nullptr, 0);
    // The refused picture is not counted: at this rate that shows in no file.
    EXPECT_EQ(ctx->pictureIntake().inspect().inputFrameCount, 1);
    fillGrey(picture, 3);
    MP4GenVideoFrame(ctx, picture.planes(), 176, 1);
    MP4PutFrameData(ctx, nullptr, 0);
    CloseMP4OutputContext(ctx);
    EXPECT_EQ(picturesShown(path), (std::vector<int>{1, 3}));
}

// Sizes and crop bands in source pixels, with the return value, the message and whether scaling is
// on afterwards.
struct CropCase {
    int inW, inH, outW, outH;
    int top, bottom, left, right;
    int result;
    const char* message;  // nullptr: none
    bool scaler;
};

TEST(CropSetup, ChecksAndScaler) {
    const std::vector<CropCase> cases = {
        {320, 240, 320, 240, 0, 0, 0, 0, 0, nullptr, false},
        {320, 240, 320, 240, 8, 8, 0, 0, 0, nullptr, true},
        {640, 480, 320, 240, 0, 0, 0, 0, 0, nullptr, true},
        {320, 240, 320, 240, 0, 0, -1, 0, -1, "Error!: All the parameters must be bigger than zero!", false},
        {320, 240, 320, 240, 0, -5, 0, 0, -1, "Error!: All the parameters must be bigger than zero!", false},
        {320, 240, 320, 240, 0, 0, 200, 121, -1, "Error!: Parameters are error", false},
        {320, 240, 160, 120, 0, 0, 200, 120, -1, "Error!: Parameters are error", false},  // nothing left
        {320, 240, 320, 240, 120, 120, 0, 0, -1, "Error!: Parameters are error", false},
        {320, 240, 160, 120, 0, 0, 200, 119, 0, nullptr, true},
        {320, 240, 320, 240, 120, 121, 0, 0, -1, "Error!: Parameters are error", false},
        {320, 240, 320, 240, 2147483647, 2147483647, 0, 0, -1, "Error!: Parameters are error", false},
        {320, 240, 320, 240, 0, 0, 2147483647, 1, -1, "Error!: Parameters are error", false},
    };
    TempDir dir;
    for (const auto& c : cases) {
        MessageCapture capture;
        const std::string path = dir.file("crop.mp4");
        MP4OutputContext* ctx = CreateMP4OutputContext(path.c_str(), nullptr, 0, c.inW, c.inH, c.outW, c.outH);
        EXPECT_EQ(MP4CropVideoFrame(ctx, c.top, c.bottom, c.left, c.right), c.result)
            << c.top << "," << c.bottom << "," << c.left << "," << c.right;
        if (c.message != nullptr) {
            EXPECT_THAT(capture.messages(), testing::ElementsAre(c.message));
        } else {
            EXPECT_TRUE(capture.messages().empty());
        }
        // Whether the bands made a scaler: no file shows it, since a picture of another
        // size is scaled all the same.
        EXPECT_EQ(ctx->pictureIntake().inspect().hasScaler && c.result == 0, c.scaler);
        EXPECT_EQ(ctx->pictureIntake().inspect().scaling, c.scaler);
        CloseMP4OutputContext(ctx);
    }
}

// Content after crop and scale: the left half of the source is dark, the right
// half bright, and the crop bands move the edge.
struct ContentCase {
    int chroma;
    int inW, inH, outW, outH;
    int top, bottom, left, right;
    int edge;             // source column where the bright half starts
    double expectedEdge;  // output column of the edge
};

TEST(CropAndScale, PixelsLandWhereExpected) {
    // The expected edge is (edge - left) / (source width - left - right) x output width. In the
    // fourth case this is 240 / 480 x 320 = 160.
    const std::vector<ContentCase> cases = {
        {1, 640, 480, 320, 240, 0, 0, 0, 0, 320, 160},
        {3, 640, 480, 320, 240, 0, 0, 0, 0, 320, 160},
        {1, 640, 480, 320, 240, 0, 0, 160, 0, 340, 120},  // (340 - 160) / 480 * 320
        {3, 640, 480, 320, 240, 40, 40, 0, 160, 240, 160},
        {1, 320, 240, 320, 240, 0, 0, 0, 0, 100, 100},  // no scaler: host planes directly
        {3, 320, 240, 320, 240, 0, 0, 0, 0, 100, 100},  // 4:4:4 converted, no scaler
    };
    TempDir dir;
    for (const auto& c : cases) {
        const std::string path = dir.file("content.mp4");
        MP4OutputContext* ctx = CreateMP4OutputContext(path.c_str(), nullptr, 0, c.inW, c.inH, c.outW, c.outH);
        // A high bit rate for one small picture keeps coding errors within the tolerance of 12
        // used below.
        ASSERT_EQ(MP4AddVideoStream(ctx, MP4_CODEC_MPEG4, 2000000, 25, 1), 0);
        ASSERT_EQ(MP4CropVideoFrame(ctx, c.top, c.bottom, c.left, c.right), 0);
        ASSERT_EQ(MP4WriteHeader(ctx), 0);
        HostPicture picture(c.inW, c.inH, c.chroma);
        // Bright right half; the top band rows are bright too, so a crop that misses
        // them shows. Chroma: U marks the right half too.
        picture.fill([&](int x, int y) { return static_cast<uint8_t>(x >= c.edge || y < c.top ? 220 : 30); });
        const int chromaW = c.chroma == 1 ? c.inW / 2 : c.inW;
        // Written after fill, which sets the whole U plane to 128. In 4:2:0 a chroma sample covers
        // two source columns, so sample x is compared as 2x: edge 340 starts the bright part at
        // sample 170.
        for (int y = 0; y < picture.chromaHeight(); ++y)
            for (int x = 0; x < chromaW; ++x)
                picture.plane(1)[static_cast<size_t>(y) * picture.chromaLineSize() + x] =
                    (c.chroma == 1 ? 2 * x : x) >= c.edge ? 200 : 60;
        MP4GenVideoFrame(ctx, picture.planes(), picture.lineSize(), c.chroma);
        MP4PutFrameData(ctx, nullptr, 0);
        CloseMP4OutputContext(ctx);
        const auto pictures = testing_support::decodeVideo(path);
        // No input rate was set, so the single picture is encoded exactly once.
        ASSERT_EQ(pictures.size(), 1u);
        const auto& p = pictures[0];
        SCOPED_TRACE(testing::Message() << "chroma " << c.chroma << " " << c.inW << "x" << c.inH << " bands "
                                        << c.top << "," << c.bottom << "," << c.left << "," << c.right);
        ASSERT_EQ(p.width, c.outW);
        ASSERT_EQ(p.height, c.outH);
        const int row = c.outH / 2;
        const int margin = 6;
        // Sampling six columns to either side, 154 and 166 for an edge at 160, keeps clear of the
        // blur that scaling and coding leave at the edge itself.
        EXPECT_NEAR(p.at(0, static_cast<int>(c.expectedEdge) - margin, row), 30, 12);
        EXPECT_NEAR(p.at(0, static_cast<int>(c.expectedEdge) + margin, row), 220, 12);
        EXPECT_NEAR(p.at(0, static_cast<int>(c.expectedEdge) + margin, 1), 220, 12);  // top band gone
        // The encoded picture is 4:2:0 whatever the source was, so plane 1 is read at half the
        // coordinates: for an edge at 160, columns 74 and 86.
        EXPECT_NEAR(p.at(1, static_cast<int>(c.expectedEdge) / 2 - margin, row / 2), 60, 12);
        EXPECT_NEAR(p.at(1, static_cast<int>(c.expectedEdge) / 2 + margin, row / 2), 200, 12);
    }
}

// Without MP4CropVideoFrame the picture is scaled all the same instead of being
// handed to the encoder at the wrong size.
TEST(CropAndScale, DifferentSizesWithoutCropCallAreScaled) {
    TempDir dir;
    const std::string path = dir.file("nocrop.3gp");
    MP4OutputContext* ctx = CreateMP4OutputContext(path.c_str(), nullptr, 0, 352, 288, 176, 144);
    ASSERT_EQ(MP4AddVideoStream(ctx, MP4_CODEC_H263, 256000, 15, 1), 0);
    ASSERT_EQ(MP4WriteHeader(ctx), 0);
    HostPicture picture(352, 288, 1);
    picture.fill([](int x, int) { return static_cast<uint8_t>(x < 176 ? 40 : 210); });
    for (int i = 0; i < 3; ++i) {
        MP4GenVideoFrame(ctx, picture.planes(), 352, 1);
        MP4PutFrameData(ctx, nullptr, 0);
    }
    CloseMP4OutputContext(ctx);
    const auto pictures = testing_support::decodeVideo(path);
    ASSERT_EQ(pictures.size(), 3u);
    EXPECT_EQ(pictures[0].width, 176);
    EXPECT_EQ(pictures[0].height, 144);
    EXPECT_NEAR(pictures[0].at(0, 40, 72), 40, 12);
    EXPECT_NEAR(pictures[0].at(0, 130, 72), 210, 12);
}

// Host planes exactly as large as the picture, with padded and odd line sizes:
// AddressSanitizer reports any read past them.
TEST(CropAndScale, ExactSizePlanesAreNotOverread) {
    struct Case { int chroma, inW, inH, lineSize, outW, outH, top, bottom, left, right; };
    TempDir dir;
    // The second case has padding and one-pixel bands: 178x146 leaves 176x144, with chroma rows 90
    // apart but 89 samples wide. The fourth has an odd width in 4:4:4 and leaves 316x240 after its
    // bands, so it is cropped and scaled together.
    for (const Case c : {Case{1, 176, 144, 176, 176, 144, 0, 0, 0, 0}, Case{1, 178, 146, 181, 176, 144, 1, 1, 1, 1},
                         Case{3, 176, 144, 176, 176, 144, 0, 0, 0, 0}, Case{3, 321, 243, 321, 176, 144, 3, 0, 5, 0},
                         Case{1, 642, 482, 642, 320, 240, 1, 1, 1, 1}}) {
        const std::string path = dir.file("exact.mp4");
        MP4OutputContext* ctx = CreateMP4OutputContext(path.c_str(), nullptr, 0, c.inW, c.inH, c.outW, c.outH);
        ASSERT_EQ(MP4AddVideoStream(ctx, MP4_CODEC_MPEG4, 256000, 25, 1), 0);
        ASSERT_EQ(MP4CropVideoFrame(ctx, c.top, c.bottom, c.left, c.right), 0);
        ASSERT_EQ(MP4WriteHeader(ctx), 0);
        // The planes must be built with the same line size that is passed to MP4GenVideoFrame, or
        // the rows would be read at the wrong distance and past the end.
        HostPicture picture(c.inW, c.inH, c.chroma, c.lineSize);
        for (int i = 0; i < 2; ++i) {
            picture.fillPattern(i);
            MP4GenVideoFrame(ctx, picture.planes(), c.lineSize, c.chroma);
            MP4PutFrameData(ctx, nullptr, 0);
        }
        CloseMP4OutputContext(ctx);
        // Two decoded pictures show that the planes were really read and encoded; a dropped
        // picture would pass the memory check without testing anything.
        EXPECT_EQ(testing_support::decodeVideo(path).size(), 2u);
    }
}

}  // namespace
