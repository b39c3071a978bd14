// The picture path against hostile hosts: planes read only inside the rows the layout
// describes, time stamps of the first picture, rate bounds, crop replacement and the
// rate-conversion counters over their whole range.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <numeric>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "handle/output_context.h"
#include "mp4writer.h"
#include "video/rate_conversion.h"
#include "support/media_reader.h"
#include "support/test_env.h"
#include "support/test_media.h"

using testing_support::HostPicture;
using testing_support::MessageCapture;
using testing_support::TempDir;

namespace {

constexpr const char* kLayoutRefused = "Error!: Dont support chroma format currently!";

// A block of exactly size bytes that ends where a page the process may not touch
// begins: a read past it stops the program in any code, also inside FFmpeg's own
// (uninstrumented) scaler, where AddressSanitizer sees nothing.
class GuardedBlock {
public:
    explicit GuardedBlock(size_t size) {
#ifdef _WIN32
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        page_ = info.dwPageSize;
#else
        page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
#endif
        total_ = (size + page_ - 1) / page_ * page_ + page_;
#ifdef _WIN32
        base_ = static_cast<uint8_t*>(VirtualAlloc(nullptr, total_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        DWORD old = 0;
        if (base_ != nullptr) VirtualProtect(base_ + total_ - page_, page_, PAGE_NOACCESS, &old);
#else
        void* base = mmap(nullptr, total_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        base_ = base == MAP_FAILED ? nullptr : static_cast<uint8_t*>(base);
        if (base_ != nullptr) mprotect(base_ + total_ - page_, page_, PROT_NONE);
#endif
        if (base_ == nullptr) throw std::bad_alloc();
        data_ = base_ + total_ - page_ - size;
    }
    ~GuardedBlock() {
#ifdef _WIN32
        VirtualFree(base_, 0, MEM_RELEASE);
#else
        munmap(base_, total_);
#endif
    }
    GuardedBlock(const GuardedBlock&) = delete;
    GuardedBlock& operator=(const GuardedBlock&) = delete;
    uint8_t* data() { return data_; }

private:
    size_t page_ = 0, total_ = 0;
    uint8_t* base_ = nullptr;
    uint8_t* data_ = nullptr;
};

enum class Memory { Heap, Guarded };

// One block per plane holding exactly the rows the layout describes: |stride| bytes
// from row to row, and the last row as many bytes as the stride gives it (at least
// one). Heap blocks let AddressSanitizer report a read past either end of a plane in
// our code and in the copies FFmpeg makes; guarded blocks catch a read past the end
// anywhere. A negative line size stores the rows bottom-up: the plane pointer is the
// top row, at the block's end.
class ExactPlanes {
public:
    ExactPlanes(int width, int height, int chroma, int lineSize, Memory memory = Memory::Heap)
        : lineSize_(lineSize) {
        const bool sub = chroma == MP4_CHROMA_420;
        for (int i = 0; i < 3; ++i) {
            const int w = i == 0 || !sub ? width : (width + 1) / 2;
            const int h = i == 0 || !sub ? height : (height + 1) / 2;
            const int stride = i == 0 || !sub ? lineSize : lineSize / 2;
            const size_t step = static_cast<size_t>(std::abs(stride));
            const size_t lastRow = std::clamp<size_t>(step, 1, static_cast<size_t>(w));
            const size_t size = step * (h - 1) + lastRow;
            uint8_t* block;
            if (memory == Memory::Heap) {
                heap_[i] = std::make_unique<uint8_t[]>(size);
                block = heap_[i].get();
            } else {
                guarded_[i] = std::make_unique<GuardedBlock>(size);
                block = guarded_[i]->data();
            }
            width_[i] = w;
            height_[i] = h;
            stride_[i] = stride;
            pointers_[i] = block + (stride < 0 ? step * (h - 1) : 0);
        }
    }

    // Fills every byte the layout describes with value(plane, x, y).
    template <typename Value>
    void fill(Value&& value) {
        for (int i = 0; i < 3; ++i) {
            const int have = std::clamp(std::abs(stride_[i]), 1, width_[i]);
            for (int y = 0; y < height_[i]; ++y)
                for (int x = 0; x < have; ++x)
                    pointers_[i][static_cast<ptrdiff_t>(y) * stride_[i] + x] = value(i, x, y);
        }
    }

    unsigned char** planes() { return pointers_; }
    int lineSize() const { return lineSize_; }

private:
    int lineSize_;
    std::unique_ptr<uint8_t[]> heap_[3];
    std::unique_ptr<GuardedBlock> guarded_[3];
    unsigned char* pointers_[3] = {};
    int width_[3] = {}, height_[3] = {}, stride_[3] = {};
};

// A file of the given sizes (MPEG-4, 25 fps) whose handle the caller drives.
MP4OutputContext* openVideo(const std::string& path, int inW, int inH, int outW, int outH,
                            int rateNum = 25, int rateDen = 1) {
    MP4OutputContext* ctx = CreateMP4OutputContext(path.c_str(), nullptr, MP4_OUTPUT_GENERIC, inW, inH, outW, outH);
    EXPECT_EQ(MP4AddVideoStream(ctx, MP4_CODEC_MPEG4, 2000000, rateNum, rateDen), 0);
    return ctx;
}

struct LayoutCase {
    const char* what;
    int chroma;
    int inW, inH, outW, outH;
    int lineSize;
    int top, bottom, left, right;
};

std::vector<std::pair<LayoutCase, Memory>> withBothMemories(const std::vector<LayoutCase>& cases) {
    std::vector<std::pair<LayoutCase, Memory>> out;
    for (const auto& c : cases) {
        out.emplace_back(c, Memory::Heap);
        out.emplace_back(c, Memory::Guarded);
    }
    return out;
}

// Pictures the library takes, through every path: the host's planes, the row copy that
// completes short chroma rows, the 4:4:4 conversion and the scaler, with top-down and
// bottom-up rows. Top half dark, bottom half bright; U low on the left, high on the right.
TEST(PicturePlanes, EveryPathReadsOnlyInsideThePlanes) {
    const std::vector<LayoutCase> cases = {
        {"4:2:0 as is", 1, 176, 144, 176, 144, 176, 0, 0, 0, 0},
        {"4:2:0 odd width, line = width", 1, 177, 145, 177, 145, 177, 0, 0, 0, 0},
        {"4:2:0 odd width, line = width, scaled", 1, 177, 145, 176, 144, 177, 0, 0, 0, 0},
        {"4:2:0 odd width, line = width, cropped", 1, 177, 145, 176, 144, 177, 1, 2, 3, 0},
        {"4:2:0 odd width, line = width + 1", 1, 177, 145, 177, 145, 178, 0, 0, 0, 0},
        {"4:2:0 bottom-up", 1, 176, 144, 176, 144, -176, 0, 0, 0, 0},
        {"4:2:0 bottom-up, padded, scaled", 1, 176, 144, 320, 240, -181, 0, 0, 0, 0},
        {"4:2:0 bottom-up, odd width", 1, 177, 145, 177, 145, -177, 0, 0, 0, 0},
        {"4:2:0 bottom-up, odd width, cropped", 1, 177, 145, 176, 144, -177, 4, 0, 0, 1},
        {"4:4:4 converted", 3, 175, 143, 175, 143, 175, 0, 0, 0, 0},
        {"4:4:4 scaled", 3, 175, 143, 176, 144, 175, 0, 0, 0, 0},
        {"4:4:4 bottom-up, converted", 3, 176, 144, 176, 144, -176, 0, 0, 0, 0},
        {"4:4:4 bottom-up, cropped", 3, 176, 144, 160, 128, -180, 6, 2, 4, 2},
        // Large enough to be scaled in bands on several threads.
        {"HD 4:2:0 bottom-up, cropped, scaled", 1, 1281, 721, 480, 272, -1281, 3, 6, 5, 2},
        {"HD 4:4:4 converted", 3, 1280, 720, 1280, 720, 1280, 0, 0, 0, 0},
        {"HD 4:4:4 bottom-up, scaled", 3, 1280, 720, 320, 240, -1280, 0, 0, 0, 0},
    };
    TempDir dir;
    for (const auto& [c, memory] : withBothMemories(cases)) {
        SCOPED_TRACE(testing::Message() << c.what << (memory == Memory::Heap ? ", heap" : ", guarded"));
        const std::string path = dir.file("planes.mp4");
        MP4OutputContext* ctx = openVideo(path, c.inW, c.inH, c.outW, c.outH);
        ASSERT_EQ(MP4CropVideoFrame(ctx, c.top, c.bottom, c.left, c.right), 0);
        ASSERT_EQ(MP4WriteHeader(ctx), 0);
        ExactPlanes picture(c.inW, c.inH, c.chroma, c.lineSize, memory);
        const int chromaW = c.chroma == 1 ? (c.inW + 1) / 2 : c.inW;
        const int chromaH = c.chroma == 1 ? (c.inH + 1) / 2 : c.inH;
        // A named copy: clang 14 cannot capture a structured binding.
        picture.fill([&, inH = c.inH](int plane, int x, int y) -> uint8_t {
            if (plane == 0) return y < inH / 2 ? 40 : 200;
            if (plane == 1) return x < chromaW / 2 ? 70 : 190;
            return y < chromaH / 2 ? 100 : 150;
        });
        for (int i = 0; i < 2; ++i) {
            ASSERT_EQ(MP4GenVideoFrame(ctx, picture.planes(), picture.lineSize(), c.chroma), 1);
            EXPECT_EQ(MP4PutFrameData(ctx, nullptr, 0), 1);
        }
        CloseMP4OutputContext(ctx);
        const auto pictures = testing_support::decodeVideo(path);
        ASSERT_EQ(pictures.size(), 2u);
        const auto& p = pictures[1];
        // Rows in their order, columns to the right edge (the repeated last chroma column).
        EXPECT_NEAR(p.at(0, p.width / 2, 2), 40, 12);
        EXPECT_NEAR(p.at(0, p.width / 2, p.height - 3), 200, 12);
        EXPECT_NEAR(p.at(1, 1, p.planeHeight[1] / 2), 70, 12);
        EXPECT_NEAR(p.at(1, p.planeWidth[1] - 1, p.planeHeight[1] / 2), 190, 12);
        EXPECT_NEAR(p.at(2, p.planeWidth[2] - 1, 1), 100, 12);
        EXPECT_NEAR(p.at(2, p.planeWidth[2] - 1, p.planeHeight[2] - 2), 150, 12);
    }
}

enum class Fit { AsIs, Scaled, CroppedToTheRightEdge };

struct NarrowCase {
    const char* what;
    int chroma;
    Fit fit;
};

// In the child: pictures of every width from 1 to 16, each plane of every picture ending
// where a page the process may not touch begins. Exit status 0 when every file holds its
// two pictures; a read past a plane ends the child with SIGSEGV.
[[noreturn]] void writeNarrowPictures(const TempDir& dir, const NarrowCase& c) {
    for (int w = 1; w <= 16; ++w) {
        // Cropped: the last w columns of a 320 x 24 picture, scaled to 32 x 24.
        const int inW = c.fit == Fit::CroppedToTheRightEdge ? 320 : w, inH = c.fit == Fit::AsIs ? 12 : 24;
        const int outW = c.fit == Fit::AsIs ? w : c.fit == Fit::Scaled ? 24 : 32, outH = c.fit == Fit::AsIs ? 12 : 18;
        const std::string path = dir.file("narrow" + std::to_string(w) + ".mp4");
        std::fprintf(stderr, "width %d\n", w);
        MP4OutputContext* ctx = openVideo(path, inW, inH, outW, outH);
        if (MP4CropVideoFrame(ctx, 0, 0, inW - w, 0) != 0 || MP4WriteHeader(ctx) != 0) std::_Exit(2);
        for (const int lineSize : {inW, -inW}) {
            ExactPlanes picture(inW, inH, c.chroma, lineSize, Memory::Guarded);
            picture.fill([](int plane, int x, int y) { return static_cast<uint8_t>(60 + plane * 40 + x + y); });
            if (MP4GenVideoFrame(ctx, picture.planes(), lineSize, c.chroma) != 1 ||
                MP4PutFrameData(ctx, nullptr, 0) != 1) {
                std::_Exit(3);
            }
        }
        CloseMP4OutputContext(ctx);
        if (testing_support::readMedia(path).packetsOf(0).size() != 2) std::_Exit(4);
    }
    std::_Exit(0);
}

// The scaler reads whole filter widths: for narrow pictures and narrow crops it would
// read past a plane's end. Every width from 1 to 16 of both layouts, as it is, scaled,
// and cropped to the right edge, top-down and bottom-up, is read only inside its planes.
TEST(PicturePlanesDeathTest, NarrowPicturesAreReadOnlyInsideThePlanes) {
    const NarrowCase cases[] = {
        {"4:2:0 as is", 1, Fit::AsIs},
        {"4:2:0 scaled", 1, Fit::Scaled},
        {"4:2:0 cropped to the right edge", 1, Fit::CroppedToTheRightEdge},
        {"4:4:4 as is", 3, Fit::AsIs},
        {"4:4:4 scaled", 3, Fit::Scaled},
        {"4:4:4 cropped to the right edge", 3, Fit::CroppedToTheRightEdge},
    };
    TempDir dir;
    for (const NarrowCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EXIT(writeNarrowPictures(dir, c), testing::ExitedWithCode(0), "");
    }
}

struct RefusedLayout {
    const char* what;
    int chroma;
    int lineSize;   // for a 177 x 145 picture
    int nullPlane;  // -1: all three given; 3: planes itself null
};

// Registrations that would make the library read outside the host's memory are refused
// like an unknown layout: result 0, the message, and no picture encoded until a good one.
TEST(PicturePlanes, RowsShorterThanThePictureAndMissingPlanesAreRefused) {
    const std::vector<RefusedLayout> cases = {
        {"4:2:0 line one short", 1, 176, -1},
        {"4:4:4 line one short", 3, 176, -1},
        {"line 0", 1, 0, -1},
        {"bottom-up line one short", 1, -176, -1},
        {"null planes", 1, 177, 3},
        {"null Y", 1, 177, 0},
        {"null U", 1, 177, 1},
        {"null V", 3, 177, 2},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MessageCapture capture;
        const std::string path = dir.file("refused.mp4");
        MP4OutputContext* ctx = openVideo(path, 177, 145, 177, 145);
        ASSERT_EQ(MP4CropVideoFrame(ctx, 0, 0, 2, 0), 0);  // the scaler would read the planes too
        ASSERT_EQ(MP4WriteHeader(ctx), 0);
        ExactPlanes good(177, 145, c.chroma, 177);
        good.fill([](int, int, int) { return uint8_t{128}; });
        ASSERT_EQ(MP4GenVideoFrame(ctx, good.planes(), 177, c.chroma), 1);
        MP4PutFrameData(ctx, nullptr, 0);

        ExactPlanes bad(177, 145, c.chroma, c.lineSize);
        unsigned char* pointers[3] = {bad.planes()[0], bad.planes()[1], bad.planes()[2]};
        if (c.nullPlane >= 0 && c.nullPlane < 3) pointers[c.nullPlane] = nullptr;
        EXPECT_EQ(MP4GenVideoFrame(ctx, c.nullPlane == 3 ? nullptr : pointers, c.lineSize, c.chroma), 0);
        EXPECT_THAT(capture.messages(), testing::ElementsAre(kLayoutRefused));
        EXPECT_EQ(MP4PutFrameData(ctx, nullptr, 0), 1);
        EXPECT_EQ(MP4PutFrameData(ctx, nullptr, 0), 1);
        CloseMP4OutputContext(ctx);
        EXPECT_EQ(testing_support::readMedia(path).packetsOf(0).size(), 1u);  // the good picture only
    }
}

// Rows that together span more than the scaler can address (it steps from row to row in
// int) are refused at registration; a plane just inside that is scaled as any other.
TEST(PicturePlanes, LineSizesBeyondWhatTheScalerAddressesAreRefused) {
    TempDir dir;
    const int height = 145;
    const int widest = INT_MAX / height;  // |lineSize| x height still fits
    MessageCapture capture;
    const std::string path = dir.file("wide.mp4");
    MP4OutputContext* ctx = openVideo(path, 177, height, 176, 144);
    ASSERT_EQ(MP4CropVideoFrame(ctx, 0, 0, 0, 0), 0);
    ASSERT_EQ(MP4WriteHeader(ctx), 0);
    static uint8_t plane[16];
    unsigned char* planes[3] = {plane, plane, plane};
    for (const int lineSize : {widest + 1, -(widest + 1), INT_MAX, INT_MIN}) {
        SCOPED_TRACE(lineSize);
        for (const int chroma : {MP4_CHROMA_420, MP4_CHROMA_444}) {
            EXPECT_EQ(MP4GenVideoFrame(ctx, planes, lineSize, chroma), 0);
        }
    }
    EXPECT_EQ(capture.messages(), std::vector<std::string>(8, kLayoutRefused));
    EXPECT_EQ(MP4PutFrameData(ctx, nullptr, 0), 1);
#ifndef _WIN32
    // Rows widest bytes apart: the address space is reserved, only the rows are touched.
    const size_t span = static_cast<size_t>(widest) * (height - 1) + 177;
    void* block = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(block, MAP_FAILED);
    auto* base = static_cast<uint8_t*>(block);
    for (int y = 0; y < height; ++y) std::memset(base + static_cast<size_t>(y) * widest, y < height / 2 ? 40 : 200, 177);
    unsigned char* wide[3] = {base, base, base};
    EXPECT_EQ(MP4GenVideoFrame(ctx, wide, widest, MP4_CHROMA_444), 1);
    EXPECT_EQ(MP4PutFrameData(ctx, nullptr, 0), 1);
    CloseMP4OutputContext(ctx);
    munmap(block, span);
    const auto pictures = testing_support::decodeVideo(path);
    ASSERT_EQ(pictures.size(), 1u);
    EXPECT_NEAR(pictures[0].at(0, 88, 10), 40, 12);
    EXPECT_NEAR(pictures[0].at(0, 88, 130), 200, 12);
#else
    CloseMP4OutputContext(ctx);
#endif
}

// An output size no encoder takes is refused before anything is worked out from it.
TEST(PictureSizes, OutputSizesNoEncoderTakesAreRefused) {
    TempDir dir;
    for (const auto& [w, h] : std::vector<std::pair<int, int>>{{INT_MAX, 240}, {320, INT_MAX}, {INT_MAX, INT_MAX}, {65536, 65536}}) {
        SCOPED_TRACE(testing::Message() << w << " x " << h);
        const std::string path = dir.file("huge.mp4");
        MP4OutputContext* ctx = CreateMP4OutputContext(path.c_str(), nullptr, MP4_OUTPUT_GENERIC, 320, 240, w, h);
        ASSERT_NE(ctx, nullptr);
        EXPECT_EQ(MP4AddVideoStream(ctx, MP4_CODEC_MPEG4, 500000, 25, 1), -1);
        EXPECT_EQ(MP4AddVideoStream(ctx, MP4_CODEC_H263, 500000, 25, 1), -1);
        CloseMP4OutputContext(ctx);
    }
}

struct StampCase {
    int outNum, outDen;  // output frames per second = outNum / outDen
    int inNum, inDen;
    int pictures;
    int64_t firstStamp;  // in output frames
    size_t packets;
};

// The file's first picture is stamped with its own time on the output grid: at once
// when it is encoded at once, else where the conversion put it; stamps then run on.
TEST(TimeStamps, FirstPictureKeepsItsOwnTime) {
    const std::vector<StampCase> cases = {
        {25, 1, 25, 1, 10, 0, 10},          // 25 to 25
        {30, 1, 24, 1, 8, 0, 10},           // repeats: 1, 1, 1, 2
        {25, 1, 10, 1, 4, 0, 10},           // repeats: 2, 3
        {30000, 1001, 30, 1, 10, 1, 9},     // the first picture dropped
        {15, 1, 30, 1, 10, 1, 5},           // every other picture dropped
        {10, 1, 30, 1, 9, 1, 3},            // two in three dropped
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.outNum << "/" << c.outDen << " from " << c.inNum << "/" << c.inDen);
        const std::string path = dir.file("stamps.mp4");
        MP4OutputContext* ctx = openVideo(path, 64, 48, 64, 48, c.outNum, c.outDen);
        MP4SetInputFPS(ctx, c.inNum, c.inDen);
        ASSERT_EQ(MP4WriteHeader(ctx), 0);
        HostPicture picture(64, 48, MP4_CHROMA_420);
        for (int n = 0; n < c.pictures; ++n) {
            picture.fillPattern(n);
            MP4GenVideoFrame(ctx, picture.planes(), picture.lineSize(), MP4_CHROMA_420);
            MP4PutFrameData(ctx, nullptr, 0);
        }
        CloseMP4OutputContext(ctx);
        const auto info = testing_support::readMedia(path);
        ASSERT_EQ(info.streams.size(), 1u);
        const auto packets = info.packetsOf(0);
        ASSERT_EQ(packets.size(), c.packets);
        for (size_t i = 0; i < packets.size(); ++i) {
            EXPECT_EQ(av_rescale_q(packets[i].pts, info.streams[0].timeBase, AVRational{c.outDen, c.outNum}),
                      c.firstStamp + static_cast<int64_t>(i));
        }
    }
}

struct RateBoundCase {
    int outNum, outDen;  // output frames per second = outNum / outDen
    int inNum, inDen;
    bool accepted;
};

// Every host rate down to one picture an hour is taken, however often it repeats a
// picture; a slower one is refused (0) like a non-positive one, and the conversion
// stays as it was.
TEST(InputRate, RatesDownToOnePictureAnHourAreTaken) {
    const std::vector<RateBoundCase> cases = {
        {25, 1, 1, INT_MAX, false},
        {25, 1, 1, 3601, false},
        {1, 3600, 1, 3601, false},
        {30000, 1, 25, 1, true},
        {1000, 1, 1000, 1001, true},
        {1000, 1, 1, 1, true},
        {1, 1, 1, 3600, true},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.outNum << "/" << c.outDen << " from " << c.inNum << "/" << c.inDen);
        const std::string path = dir.file("bound.mp4");
        MP4OutputContext* ctx = openVideo(path, 16, 16, 16, 16, c.outNum, c.outDen);
        EXPECT_EQ(MP4SetInputFPS(ctx, c.inNum, c.inDen), c.accepted ? 1 : 0);
        EXPECT_EQ(ctx->pictureIntake().inspect().frameRateRatio == 1.0, !c.accepted);
        CloseMP4OutputContext(ctx);
    }
}

// MP4WRITER_THREADS as the library reads it at the header; null: unset.
void setThreadsVariable(const char* value) {
#ifdef _WIN32
    _putenv_s("MP4WRITER_THREADS", value != nullptr ? value : "");
#else
    if (value != nullptr) {
        setenv("MP4WRITER_THREADS", value, 1);
    } else {
        unsetenv("MP4WRITER_THREADS");
    }
#endif
}

struct SlideshowCase {
    int inNum, inDen;    // one picture every inDen / inNum seconds
    int outNum, outDen;  // output frames per second = outNum / outDen
    int pictures;
    size_t frames;       // in the file
    double seconds;      // the video's length
};

// A slideshow keeps its length however often each picture is repeated: one picture a
// minute into an NTSC-rate file, one an hour into a file of one frame a second; with the
// encoders on their threads and on the host's.
TEST(InputRate, SlideshowsKeepTheirLength) {
    const SlideshowCase cases[] = {
        {1, 60, 30000, 1001, 3, 5394, 180.0},  // 1798 repeats each
        {1, 3600, 1, 1, 2, 7200, 7200.0},
    };
    TempDir dir;
    for (const bool threaded : {true, false}) {
        for (const SlideshowCase& c : cases) {
            SCOPED_TRACE(testing::Message() << c.inNum << "/" << c.inDen << (threaded ? " threaded" : " one thread"));
            if (!threaded) setThreadsVariable("1");
            const std::string path = dir.file("slides.mp4");
            MP4OutputContext* ctx = openVideo(path, 16, 16, 16, 16, c.outNum, c.outDen);
            ASSERT_EQ(MP4SetInputFPS(ctx, c.inNum, c.inDen), 1);
            ASSERT_EQ(MP4WriteHeader(ctx), 0);
            setThreadsVariable(nullptr);
            EXPECT_EQ(ctx->encodersThreaded(), threaded);
            HostPicture picture(16, 16, MP4_CHROMA_420);
            for (int n = 0; n < c.pictures; ++n) {
                picture.fillPattern(n);
                ASSERT_EQ(MP4GenVideoFrame(ctx, picture.planes(), 16, MP4_CHROMA_420), 1);
                EXPECT_EQ(MP4PutFrameData(ctx, nullptr, 0), 1);
            }
            CloseMP4OutputContext(ctx);
            const auto media = testing_support::readMedia(path);
            ASSERT_TRUE(media.opened);
            EXPECT_EQ(media.packetsOf(0).size(), c.frames);
            EXPECT_NEAR(media.streams[0].durationSeconds, c.seconds, 0.1);
            // The pictures follow one another: the second starts where the first ends.
            const auto decoded = testing_support::decodeVideo(path);
            ASSERT_EQ(decoded.size(), c.frames);
        }
    }
}

// A rate given before the video stream that the stream's output rate cannot convert
// (more output frames a picture than the conversion counts) is not dropped: the stream
// is refused, and a stream at another rate takes it.
TEST(InputRate, AnEarlyRateTheStreamCannotConvertRefusesTheStream) {
    TempDir dir;
    const std::string path = dir.file("early.3gp");
    MP4OutputContext* ctx = CreateMP4OutputContext(path.c_str(), nullptr, MP4_OUTPUT_GENERIC, 176, 144, 176, 144);
    ASSERT_EQ(MP4SetInputFPS(ctx, 1, 2), 1);
    // 2^31 - 1 frames a second: each picture would be 4294967294 frames.
    EXPECT_EQ(MP4AddVideoStream(ctx, MP4_CODEC_H263, 64000, INT_MAX, 1), -1);
    ASSERT_EQ(MP4AddVideoStream(ctx, MP4_CODEC_H263, 64000, 10, 1), 0);
    ASSERT_EQ(MP4WriteHeader(ctx), 0);
    HostPicture picture(176, 144, MP4_CHROMA_420);
    for (int n = 0; n < 2; ++n) {
        picture.fillPattern(n);
        ASSERT_EQ(MP4GenVideoFrame(ctx, picture.planes(), 176, MP4_CHROMA_420), 1);
        EXPECT_EQ(MP4PutFrameData(ctx, nullptr, 0), 1);
    }
    CloseMP4OutputContext(ctx);
    EXPECT_EQ(testing_support::readMedia(path).packetsOf(0).size(), 40u);  // 20 frames a picture
}

struct RecropCase {
    const char* what;
    int inW, inH, outW, outH;
    int first[4];   // top, bottom, left, right
    int second[4];
    int secondResult;
    bool cropInForce;  // the first bands still apply to the picture
};

// Each MP4CropVideoFrame replaces the bands of the one before; a refused call keeps them.
// The picture's top rows are bright, the rest dark: a top band of 40 cuts the bright rows off.
TEST(CropSetup, ALaterCallReplacesTheBands) {
    const std::vector<RecropCase> cases = {
        {"zero bands remove the crop", 176, 144, 176, 144, {40, 0, 0, 0}, {0, 0, 0, 0}, 0, false},
        {"zero bands, scaled", 352, 288, 176, 144, {80, 0, 0, 0}, {0, 0, 0, 0}, 0, false},
        {"other bands", 176, 144, 176, 144, {40, 0, 0, 0}, {0, 0, 8, 0}, 0, false},
        {"a refused call keeps the bands", 176, 144, 176, 144, {40, 0, 0, 0}, {-1, 0, 0, 0}, -1, true},
        {"bands of the whole height refused", 176, 144, 176, 144, {40, 0, 0, 0}, {100, 44, 0, 0}, -1, true},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.file("recrop.mp4");
        MP4OutputContext* ctx = openVideo(path, c.inW, c.inH, c.outW, c.outH);
        ASSERT_EQ(MP4CropVideoFrame(ctx, c.first[0], c.first[1], c.first[2], c.first[3]), 0);
        MessageCapture capture;
        EXPECT_EQ(MP4CropVideoFrame(ctx, c.second[0], c.second[1], c.second[2], c.second[3]), c.secondResult);
        EXPECT_EQ(capture.messages().size(), c.secondResult == 0 ? 0u : 1u);
        ASSERT_EQ(MP4WriteHeader(ctx), 0);
        HostPicture picture(c.inW, c.inH, MP4_CHROMA_420);
        const int brightRows = c.inH * 40 / 144;
        picture.fill([&](int, int y) { return static_cast<uint8_t>(y < brightRows ? 220 : 30); });
        MP4GenVideoFrame(ctx, picture.planes(), picture.lineSize(), MP4_CHROMA_420);
        MP4PutFrameData(ctx, nullptr, 0);
        CloseMP4OutputContext(ctx);
        const auto pictures = testing_support::decodeVideo(path);
        ASSERT_EQ(pictures.size(), 1u);
        EXPECT_NEAR(pictures[0].at(0, c.outW / 2, 2), c.cropInForce ? 30 : 220, 15);
    }
}

struct CounterCase {
    const char* what;
    int64_t outputFrames, inputPictures;  // the ratio as a fraction
    int64_t startPicture;                 // pictures already counted in the run
    int steps;
};

// Whole output frames due after n pictures, exactly.
int64_t exactDue(const CounterCase& c, int64_t n) { return n * c.outputFrames / c.inputPictures; }

// The counters of the conversion are 32 bits wide; a run that outgrows them goes on
// exactly, the counters moved back by whole periods of the pattern.
TEST(RateConversionCounters, StayExactWhereTheyWouldOverflow) {
    const std::vector<CounterCase> cases = {
        {"NTSC from 30, pictures overflow", 1000, 1001, INT32_MAX - 3000LL, 6000},
        {"half, pictures overflow", 1, 2, INT32_MAX - 5LL, 20},
        {"equal, pictures overflow", 1, 1, INT32_MAX - 5LL, 20},
        {"2.5, frames overflow", 5, 2, UINT32_MAX / 5 * 2 - 100LL, 300},
        {"1000, frames overflow", 1000, 1, UINT32_MAX / 1000 - 10LL, 30},
        {"7/3, frames overflow", 7, 3, UINT32_MAX / 7 * 3 - 50LL, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const double ratio = static_cast<double>(c.outputFrames) / static_cast<double>(c.inputPictures);
        const int64_t period = c.inputPictures / std::gcd(c.outputFrames, c.inputPictures);
        auto count = static_cast<int32_t>(c.startPicture);
        auto total = static_cast<uint32_t>(exactDue(c, c.startPicture));
        int rebased = 0;
        for (int64_t n = c.startPicture + 1; n <= c.startPicture + c.steps; ++n) {
            const int32_t before = count;
            const int due = mp4w::dueOutputFrames(ratio, period, count, total);
            ASSERT_EQ(due, exactDue(c, n) - exactDue(c, n - 1)) << "picture " << n;
            rebased += count < before;
        }
        EXPECT_EQ(rebased, 1);
    }
}

// A pattern too long for the counters to move back by a period restarts the run: the
// pictures still give the ratio's frames, to within one frame.
TEST(RateConversionCounters, APeriodLongerThanTheCountersRestartsTheRun) {
    const int64_t period = 4294967291;  // a prime: the pattern never repeats within the counters
    const double ratio = 3000000001.0 / static_cast<double>(period);
    int32_t count = INT32_MAX - 10;
    auto total = static_cast<uint32_t>((INT32_MAX - 10) * ratio);
    int64_t frames = 0;
    for (int i = 0; i < 1000; ++i) frames += mp4w::dueOutputFrames(ratio, period, count, total);
    EXPECT_LT(count, 1000);
    EXPECT_NEAR(static_cast<double>(frames), 1000 * ratio, 1.0);
}

}  // namespace
