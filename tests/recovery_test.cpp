// The recovery file, through the exports: asked for by the call or the environment,
// kept while the file is written, gone at a clean close, which writes the same bytes
// as without it; and what it lists while writing is what the file holds.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#endif

#include "journal_format.h"
#include "mp4writer.h"
#include "recovery_greys.h"
#include "support/test_env.h"

namespace {

using testing_support::TempDir;
namespace fs = std::filesystem;
namespace journal = mp4w::journal;

// A file that cannot be opened gives an empty vector and no error, so two missing files would
// compare equal. Callers check the size before they compare bytes or index into them.
std::vector<uint8_t> bytesOf(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// A null value removes the variable on both platforms, which is not the same as setting it to an
// empty string.
void setEnvironment(const char* name, const char* value) {
#if defined(_WIN32)
    SetEnvironmentVariableA(name, value);  // the process environment, which the library reads
#else
    if (value != nullptr) setenv(name, value, 1);
    else unsetenv(name);
#endif
}

// Sets an environment variable while alive (null: unsets it).
class ScopedEnvironment {
public:
    // The old value is copied into a string because the pointer getenv returns may stop being
    // valid once the variable is changed. had_ tells a variable that was unset from one that was
    // set but empty.
    ScopedEnvironment(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old, had_ = true;
        setEnvironment(name, value);
    }
    // Runs on every way out of the scope, including the early return of a failed ASSERT, so later
    // tests see the environment as it was.
    ~ScopedEnvironment() { setEnvironment(name_, had_ ? old_.c_str() : nullptr); }

private:
    // Only the pointer is kept, so the name must outlive this object; the tests pass string
    // literals.
    const char* name_;
    std::string old_;
    bool had_ = false;
};

// The name doubles as the output file's name, and its extension matters: kMov and kAvi differ in
// nothing else, yet the tests expect a recovery file for the first kind and none for the second.
struct Recording {
    const char* name;
    int mode;
    int videoCodec, audioCodec;
    int width, height;
};
constexpr Recording kPsp{"psp.mp4", MP4_OUTPUT_PSP, MP4_CODEC_MPEG4, MP4_CODEC_AAC, 320, 240};
constexpr Recording kMov{"generic.mov", MP4_OUTPUT_GENERIC, MP4_CODEC_MPEG4, MP4_CODEC_AAC, 320, 240};
constexpr Recording k3gp{"narrowband.3gp", MP4_OUTPUT_NARROWBAND, MP4_CODEC_H263, MP4_CODEC_AMRNB, 176, 144};
constexpr Recording kAvi{"generic.avi", MP4_OUTPUT_GENERIC, MP4_CODEC_MPEG4, MP4_CODEC_AAC, 320, 240};

// Writes PICTURES pictures with their sound; intervalMs < 0 leaves the call out.
// beforeClose runs with the handle still open; paced: a host that waits 2 ms a picture.
void record(const std::string& path, const Recording& r, int intervalMs, int pictures,
            const std::function<void()>& beforeClose = {}, bool paced = false) {
    // The ASSERT lines below return from this helper only; the calling test goes on, so callers
    // check afterwards what the recording left behind.
    MP4OutputContext* handle = CreateMP4OutputContext(path.c_str(), "title", r.mode, r.width, r.height, r.width, r.height);
    ASSERT_NE(handle, nullptr);
    // The interval has to be set before the header, after which it is refused. Zero still makes
    // the call, which is how a test says "no recovery" explicitly instead of leaving the choice to
    // the environment.
    if (intervalMs >= 0) {
        ASSERT_EQ(MP4SetRecoveryInterval(handle, intervalMs), 0);
    }
    ASSERT_EQ(MP4AddVideoStream(handle, r.videoCodec, 400000, recovery_test::kFps, 1), 0);
    ASSERT_EQ(MP4AddAudioStream(handle, r.audioCodec, 44100, r.audioCodec == MP4_CODEC_AMRNB ? 12200 : 64000, 2), 0);
    ASSERT_EQ(MP4WriteHeader(handle), 0);
    // The chroma planes have a quarter of the luma's size, as 4:2:0 needs: 76800 and 19200 bytes
    // at 320x240. Their value 128 is neutral, so the pictures are pure grey. y must be declared
    // first, since u and v take their size from it.
    std::vector<unsigned char> y(static_cast<size_t>(r.width) * r.height), u(y.size() / 4, 128), v(y.size() / 4, 128);
    unsigned char* planes[3] = {y.data(), u.data(), v.data()};
    // Exactly one picture's worth of stereo sound: 44100 / 15 = 2940 samples for each channel,
    // 5880 shorts in all, so sound and pictures advance together.
    std::vector<short> sound(44100 / recovery_test::kFps * 2);
    for (int n = 0; n < pictures; ++n) {
        // Picture 30, for example, has a top of 16 + 8 * 2 = 32 and a bottom of 16 + 8 * 1 = 24.
        const auto [top, bottom] = recovery_test::pictureGreys(n);
        std::fill(y.begin(), y.begin() + static_cast<std::ptrdiff_t>(y.size() / 2), static_cast<unsigned char>(top));
        std::fill(y.begin() + static_cast<std::ptrdiff_t>(y.size() / 2), y.end(), static_cast<unsigned char>(bottom));
        // The phase counts on from picture to picture through n * sound.size(), so the tone has no
        // jump where one buffer ends and the next begins. Both channels get the same sample.
        for (size_t i = 0; i < sound.size(); i += 2)
            sound[i] = sound[i + 1] = static_cast<short>(6000 * std::sin(0.05 * static_cast<double>(n * sound.size() + i)));
        ASSERT_EQ(MP4GenVideoFrame(handle, planes, r.width, MP4_CHROMA_420), 1);
        ASSERT_EQ(MP4PutFrameData(handle, sound.data(), static_cast<int>(sound.size() * sizeof(short))), 1);
        // Without the pause the whole recording could be over before a short interval has passed.
        // With it, 90 pictures take at least 180 ms, several times the 20 ms interval that test
        // asks for.
        if (paced) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Must come before the close, which removes the recovery file the callbacks look at.
    if (beforeClose) beforeClose();
    CloseMP4OutputContext(handle);
}

TEST(RecoveryInterval, RefusesWhatCannotBeTaken) {
    EXPECT_EQ(MP4SetRecoveryInterval(nullptr, 100), -1);
    const testing_support::MessageCapture messages;
    TempDir dir;
    // The directory does not exist, so the output cannot be opened. A handle is returned all the
    // same; it refuses the interval and still has to be closed.
    MP4OutputContext* failed =
        CreateMP4OutputContext((dir.path() / "missing" / "x.mp4").string().c_str(), nullptr, MP4_OUTPUT_PSP, 320, 240, 320, 240);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(MP4SetRecoveryInterval(failed, 100), -1);
    CloseMP4OutputContext(failed);

    MP4OutputContext* handle = CreateMP4OutputContext(dir.file("a.mp4").c_str(), nullptr, MP4_OUTPUT_PSP, 320, 240, 320, 240);
    EXPECT_EQ(MP4SetRecoveryInterval(handle, -1), -1);
    EXPECT_EQ(MP4SetRecoveryInterval(handle, 0), 0);
    // The last accepted call counts: after the 0 above, this one turns recovery back on, as the
    // file found after the header shows.
    EXPECT_EQ(MP4SetRecoveryInterval(handle, 250), 0);
    ASSERT_EQ(MP4AddVideoStream(handle, MP4_CODEC_MPEG4, 400000, 15, 1), 0);
    ASSERT_EQ(MP4AddAudioStream(handle, MP4_CODEC_AAC, 44100, 64000, 2), 0);
    ASSERT_EQ(MP4WriteHeader(handle), 0);
    EXPECT_TRUE(fs::exists(dir.file("a.mp4.recovery")));
    EXPECT_EQ(MP4SetRecoveryInterval(handle, 100), -1);  // after the header
    CloseMP4OutputContext(handle);
    EXPECT_FALSE(fs::exists(dir.file("a.mp4.recovery")));
}

// A clean close gives the bytes of a recording without recovery, and leaves no other file.
TEST(RecoveryInterval, CleanCloseWritesTheSameBytes) {
    for (const bool inlineThreads : {false, true}) {
        // Null unsets the variable, so the threaded round does not depend on what the test run's
        // own environment holds.
        const ScopedEnvironment threads("MP4WRITER_THREADS", inlineThreads ? "1" : nullptr);
        for (const Recording& r : {kPsp, kMov, k3gp}) {
            SCOPED_TRACE(std::string(r.name) + (inlineThreads ? ", MP4WRITER_THREADS=1" : ", threaded"));
            TempDir off, on;
            // An explicit 0, not a negative value, keeps recovery off even when MP4WRITER_RECOVERY
            // is set outside the test.
            record(off.file(r.name), r, 0, 60);
            bool listedWhileWriting = false;
            record(on.file(r.name), r, 50, 60, [&] {
                listedWhileWriting = fs::exists(on.file(std::string(r.name) + ".recovery"));
            });
            // Shows that recovery was really on; otherwise the byte comparison would compare two
            // plain recordings and prove nothing.
            EXPECT_TRUE(listedWhileWriting);
            const std::vector<uint8_t> expected = bytesOf(off.file(r.name));
            ASSERT_GT(expected.size(), 1000u);
            EXPECT_TRUE(bytesOf(on.file(r.name)) == expected);
            EXPECT_EQ(std::distance(fs::directory_iterator(on.path()), fs::directory_iterator()), 1);
        }
    }
}

// What the recovery file lists while the file is being written is exactly there: each
// packet's bytes at its offset, in order, back to back from where the data starts.
TEST(RecoveryInterval, ListsThePacketsTheFileHolds) {
    for (const Recording& r : {kPsp, k3gp}) {
        SCOPED_TRACE(r.name);
        TempDir dir;
        const std::string path = dir.file(r.name);
        journal::Contents contents;
        std::vector<uint8_t> data;
        record(path, r, 20, 90, [&] {
            // Both files are read while the handle is open. The data's size goes to the reader
            // because it ends the list at the first packet that reaches past the data.
            data = bytesOf(path);
            const std::vector<uint8_t> listed = bytesOf(path + ".recovery");
            contents = journal::read(listed.data(), listed.size(), data.size());
        }, true);
        ASSERT_TRUE(contents.hasHeader) << contents.stop;
        EXPECT_EQ(contents.stop, "");
        EXPECT_EQ(contents.header.muxer, r.mode == MP4_OUTPUT_PSP ? "psp" : "3gp");
        EXPECT_EQ(contents.header.profile, r.mode);
        ASSERT_EQ(contents.header.streams.size(), 2u);
        // Only MPEG-4 must list extradata, where its decoder setup is kept; H.263 may leave it
        // empty.
        EXPECT_FALSE(contents.header.streams[0].extradata.empty() && r.videoCodec == MP4_CODEC_MPEG4);
        ASSERT_GT(contents.packets.size(), 40u);
        // Holds where the next packet must start. With data starting at 40 and packets of 100 and
        // 60 bytes, the offsets must be 40 and 140, and next ends at 200; a gap, overlap or swap
        // fails.
        uint64_t next = contents.header.dataStart;
        int pictures = 0;
        for (const journal::Packet& p : contents.packets) {
            ASSERT_EQ(p.offset, next);
            // Has to precede the checksum, which would otherwise read beyond the end of data.
            ASSERT_LE(p.offset + p.size, data.size());
            EXPECT_EQ(journal::crc32(data.data() + p.offset, p.size), p.crc);
            next += p.size;
            // Stream 0 is the video, because record adds it first.
            pictures += p.stream == 0;
        }
        EXPECT_GT(pictures, 30);
        // The closed file holds the same bytes there.
        const std::vector<uint8_t> closed = bytesOf(path);
        ASSERT_GE(closed.size(), next);
        EXPECT_TRUE(std::equal(data.begin() + static_cast<std::ptrdiff_t>(contents.header.dataStart),
                               data.begin() + static_cast<std::ptrdiff_t>(next),
                               closed.begin() + static_cast<std::ptrdiff_t>(contents.header.dataStart)));
    }
}

// A host that never calls the export gets the environment's interval; containers
// readable without an index get no recovery file.
TEST(RecoveryInterval, EnvironmentAsksForHostsThatDoNotCall) {
    const ScopedEnvironment recovery("MP4WRITER_RECOVERY", "100");
    for (const Recording& r : {kPsp, kAvi}) {
        SCOPED_TRACE(r.name);
        TempDir dir;
        bool there = false;
        record(dir.file(r.name), r, -1, 30, [&] { there = fs::exists(dir.file(std::string(r.name) + ".recovery")); });
        EXPECT_EQ(there, r.mode == MP4_OUTPUT_PSP);
        EXPECT_FALSE(fs::exists(dir.file(std::string(r.name) + ".recovery")));
    }
    // The host's own 0 wins over the environment.
    TempDir dir;
    // Starts as true so that the test fails if the callback never runs.
    bool there = true;
    record(dir.file("psp.mp4"), kPsp, 0, 10, [&] { there = fs::exists(dir.file("psp.mp4.recovery")); });
    EXPECT_FALSE(there);
}

// A file of the recovery file's name that is something else is never replaced: the
// header is refused and nothing is written.
TEST(RecoveryInterval, NeverReplacesAnotherFile) {
    TempDir dir;
    const std::string path = dir.file("a.mp4");
    { std::ofstream(path + ".recovery") << "the user's notes"; }
    MP4OutputContext* handle = CreateMP4OutputContext(path.c_str(), nullptr, MP4_OUTPUT_PSP, 320, 240, 320, 240);
    ASSERT_EQ(MP4SetRecoveryInterval(handle, 100), 0);
    ASSERT_EQ(MP4AddVideoStream(handle, MP4_CODEC_MPEG4, 400000, 15, 1), 0);
    ASSERT_EQ(MP4AddAudioStream(handle, MP4_CODEC_AAC, 44100, 64000, 2), 0);
    // The interval itself was accepted above; the foreign file is noticed only here, when the
    // recovery file would be created.
    EXPECT_LT(MP4WriteHeader(handle), 0);
    CloseMP4OutputContext(handle);
    // Read after the close, since a close normally removes a file of this name.
    std::ifstream notes(path + ".recovery");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(notes), {}), "the user's notes");
    EXPECT_EQ(fs::file_size(path), 0u);
}

// Hostile recovery files: a table of damage, each read without a fault, each giving a
// prefix of what was listed.
TEST(RecoveryFormat, DamageEndsTheJournalWhereItStarts) {
    journal::Header header;
    header.muxer = "psp";
    header.dataStart = 40;
    journal::Stream video;
    video.codecId = 12;
    video.width = 320;
    video.height = 240;
    video.timeBase = {1, 15};
    // One picture lasts 15360 / 15 = 1024 ticks of this time base, the step used for the packets
    // below.
    video.muxerTimeBase = {1, 15360};
    header.streams.push_back(video);
    std::vector<uint8_t> bytes = journal::Writer::start(header);
    const size_t headerEnd = bytes.size();
    journal::Writer writer;
    std::vector<journal::Packet> list;
    // Packet i covers bytes 40 + 100 * i up to 140 + 100 * i, so the tenth ends at 1040. No real
    // data is needed, as the reader is given only the data file's size.
    for (int i = 0; i < 10; ++i) list.push_back({0, i == 0, 40u + 100u * i, 100, 1024 * i, 1024 * i, 1024, 7});
    // Two records of five packets, made in order by one writer. Their end times are those of 5 and
    // 10 pictures at 15 a second, in microseconds.
    const std::vector<uint8_t> first = writer.packets({list.begin(), list.begin() + 5}, 333333);
    const std::vector<uint8_t> second = writer.packets({list.begin() + 5, list.end()}, 666666);
    bytes.insert(bytes.end(), first.begin(), first.end());
    bytes.insert(bytes.end(), second.begin(), second.end());

    const journal::Contents whole = journal::read(bytes.data(), bytes.size(), 2000);
    ASSERT_EQ(whole.packets.size(), 10u);
    EXPECT_EQ(whole.stop, "");
    EXPECT_EQ(whole.packets[7].dts, 7 * 1024);
    EXPECT_EQ(whole.handedEndMicros, 666666);

    struct Case {
        const char* what;
        size_t cutAt;       // journal bytes kept
        size_t flipAt;      // a byte changed (0: none)
        uint64_t dataSize;  // the data file's size
        size_t packets;
    };
    // A damaged record is lost whole, with everything after it, so record damage leaves 0 or 5
    // packets. A short data file cuts between packets instead: at 690 bytes the sixth, ending at
    // 640, fits, and the seventh, ending at 740, does not.
    const Case cases[] = {
        {"cut inside the header", headerEnd - 3, 0, 2000, 0},
        {"cut inside the second record", headerEnd + first.size() + 5, 0, 2000, 5},
        {"a flipped byte in the first record", bytes.size(), headerEnd + 12, 2000, 0},
        {"a flipped byte in the second record", bytes.size(), headerEnd + first.size() + 12, 2000, 5},
        {"a data file cut in the seventh packet", bytes.size(), 0, 40 + 650, 6},
        {"a data file shorter than the header says", bytes.size(), 0, 39, 0},
        {"only the magic", 8, 0, 2000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> damaged(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(c.cutAt));
        if (c.flipAt != 0) damaged[c.flipAt] ^= 0x40;
        const journal::Contents read = journal::read(damaged.data(), damaged.size(), c.dataSize);
        EXPECT_EQ(read.packets.size(), c.packets);
        // The count alone would not show which packets survived; the offsets prove they are the
        // first ones, in order.
        for (size_t i = 0; i < read.packets.size(); ++i) EXPECT_EQ(read.packets[i].offset, list[i].offset);
    }
}

}  // namespace
