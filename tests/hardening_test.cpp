// Hostile hosts and hostile names: every name stays one local file, refused set-ups
// leave nothing behind, nothing is encoded before the header, a null handle is refused,
// containers that cannot carry a stream are refused, titles fit their container, and
// the stream says what it is (frame rate) with the level bytes FFmpeg writes.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <cstdarg>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

extern "C" {
#include <libavutil/log.h>
}

#include "mp4writer.h"
#include "support/media_reader.h"
#include "support/test_env.h"
#include "support/test_media.h"

using testing_support::HostPicture;
using testing_support::MessageCapture;
using testing_support::TempDir;
using testing_support::ToneSource;
namespace fs = std::filesystem;

namespace {

// Every regular file under a folder, as paths relative to it.
std::vector<std::string> filesUnder(const fs::path& folder) {
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) files.push_back(fs::relative(entry.path(), folder).string());
    }
    std::sort(files.begin(), files.end());
    return files;
}

std::vector<uint8_t> readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Whether the FFmpeg linked in lacks a muxer for this name (a build may leave some out, and
// the library refuses a name it has none for); says so when it does.
bool noMuxerFor(const std::string& name) {
    if (av_guess_format(nullptr, name.c_str(), nullptr) != nullptr) return false;
    std::printf("%s skipped: this FFmpeg has no muxer for it\n", name.c_str());
    return true;
}

// A UTF-8 text as a host hands it to the library: Windows hosts use the active code page.
// Empty when that code page cannot hold it.
std::string hostText(const std::string& utf8) {
#ifdef _WIN32
    const int wideLength = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.c_str(), -1, nullptr, 0);
    if (wideLength <= 0) return std::string();
    std::wstring wide(static_cast<size_t>(wideLength), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, wide.data(), wideLength);
    BOOL lossy = FALSE;
    const int length = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.c_str(), -1, nullptr, 0, nullptr, &lossy);
    if (length <= 0 || lossy) return std::string();
    std::string text(static_cast<size_t>(length), '\0');
    WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.c_str(), -1, text.data(), length, nullptr, nullptr);
    text.pop_back();  // the terminator
    return text;
#else
    return utf8;
#endif
}

// A video-only run of a few pictures; returns the header's result.
// Hands COUNT patterned pictures with 2940 sample frames of tone each, expecting
// MP4PutFrameData to give RESULT for every one.
void putPictures(MP4OutputContext* ctx, HostPicture& picture, ToneSource& tone, int count,
                 int result) {
    for (int n = 0; n < count; ++n) {
        picture.fillPattern(n);
        const auto sound = tone.next(2940);
        MP4GenVideoFrame(ctx, picture.planes(), picture.lineSize(), MP4_CHROMA_420);
        EXPECT_EQ(MP4PutFrameData(ctx, sound.data(), static_cast<int>(sound.size() * 2)), result)
            << "picture " << n;
    }
}

// refused: the name is refused at creation, so no stream can be added.
int writeFewPictures(const std::string& name, int pictures = 3, const char* title = nullptr,
                     bool refused = false) {
    MP4OutputContext* ctx = CreateMP4OutputContext(name.c_str(), title, MP4_OUTPUT_GENERIC,
                                                   176, 144, 176, 144);
    if (ctx == nullptr) return -1;
    EXPECT_EQ(MP4AddVideoStream(ctx, MP4_CODEC_MPEG4, 200000, 15, 1), refused ? -1 : 0);
    const int header = MP4WriteHeader(ctx);
    HostPicture picture(176, 144, MP4_CHROMA_420);
    for (int n = 0; n < pictures; ++n) {
        picture.fillPattern(n);
        MP4GenVideoFrame(ctx, picture.planes(), picture.lineSize(), MP4_CHROMA_420);
        MP4PutFrameData(ctx, nullptr, 0);
    }
    CloseMP4OutputContext(ctx);
    return header;
}

#ifndef _WIN32
// A TCP listener on 127.0.0.1 that only counts who tried to connect.
class Listener {
public:
    Listener() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
            listen(fd_, 16) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            port_ = ntohs(address.sin_port);
        }
    }
    ~Listener() {
        if (fd_ >= 0) close(fd_);
    }
    int port() const { return port_; }
    // Whether anyone connected since the last call; takes and closes their connections.
    bool connected() const {
        bool any = false;
        pollfd waiting{fd_, POLLIN, 0};
        while (poll(&waiting, 1, 50) > 0) {
            const int peer = accept(fd_, nullptr, nullptr);
            if (peer < 0) break;
            close(peer);
            any = true;
        }
        return any;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

// Whatever the calls between start and the destructor write to the standard output.
class StdoutCapture {
public:
    explicit StdoutCapture(const std::string& path) {
        std::fflush(stdout);
        saved_ = dup(1);
        const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(file, 1);
        close(file);
    }
    ~StdoutCapture() {
        std::fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
    }

private:
    int saved_;
};

// Names that look like protocols, image sequences, playlists or tee lists: each is one
// local file at most, the one named, and nothing goes to another process or the network.
TEST(OutputNames, EveryNameStaysOneLocalFile) {
    Listener listener;
    ASSERT_GT(listener.port(), 0);
    const std::string http = "http://127.0.0.1:" + std::to_string(listener.port());
    struct Case {
        std::string name;
        bool written;  // the named file receives the pictures
        bool refused;  // at creation, as a name no muxer matches
    };
    const std::vector<Case> cases = {
        {"pipe:1.jpg", true, false},          // the image muxer: would write to standard output
        {"pipe:1.mp4", true, false},
        {http + "/clip.jpg", true, false},    // would POST the picture
        {http + "/clip.mp4", true, false},
        {http + "/list.m3u8", false, true},   // a playlist and its segments
        {"list.m3u8", false, true},
        {"frame%03d.jpg", false, true},       // an image sequence: frame001.jpg, ...
        {"clip.tee", false, true},            // the tee muxer, whose name lists outputs
        {"tee:[f=mp4]" + http + "/t.mp4|x.mp4", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // The folders a name implies exist, so that a local file can be made for it.
        fs::create_directories((dir.path() / c.name).parent_path());
        const fs::path previous = fs::current_path();
        fs::current_path(dir.path());
        MessageCapture messages;
        TempDir outside;
        const std::string captured = outside.file("stdout");
        {
            StdoutCapture capture(captured);
            writeFewPictures(c.name, 3, nullptr, c.refused);
        }
        if (c.refused) {
            ASSERT_FALSE(messages.messages().empty());
            EXPECT_EQ(messages.messages()[0], "Error!: Dont support this file format!");
        }
        fs::current_path(previous);
        EXPECT_EQ(fs::file_size(captured), 0u) << "the picture went to the standard output";
        EXPECT_FALSE(listener.connected()) << "the library connected to the network";
        const std::vector<std::string> files = filesUnder(dir.path());
        if (c.written) {
            EXPECT_EQ(files, std::vector<std::string>{fs::path(c.name).lexically_normal().string()});
            std::error_code missing;
            EXPECT_GT(fs::file_size(dir.path() / c.name, missing), 0u);
        } else {
            // At most the named file, empty or not, and nothing else.
            for (const std::string& file : files) {
                EXPECT_EQ(file, fs::path(c.name).lexically_normal().string());
            }
        }
    }
}
#endif

// A refused stream set-up leaves the record as it was: the host can try other
// parameters, or write the file without that stream, and the streams keep the order
// of the successful calls.
TEST(StreamSetUp, RefusedCallsLeaveNothingBehind) {
    TempDir dir;
    MessageCapture quiet;
    const std::string path = dir.file("retry.mp4");
    MP4OutputContext* ctx = CreateMP4OutputContext(path.c_str(), nullptr, MP4_OUTPUT_GENERIC,
                                                   320, 240, 320, 240);
    EXPECT_EQ(MP4AddVideoStream(ctx, MP4_CODEC_H263, 200000, 15, 1), -1);  // not an H.263 size
    ASSERT_EQ(MP4AddVideoStream(ctx, MP4_CODEC_MPEG4, 200000, 15, 1), 0);
    EXPECT_EQ(MP4AddAudioStream(ctx, MP4_CODEC_AMRNB, 44100, 12200, 2), -1);  // not narrowband
    EXPECT_EQ(MP4AddAudioStream(ctx, MP4_CODEC_AAC, 0, 64000, 2), -1);         // no converter
    ASSERT_EQ(MP4AddAudioStream(ctx, MP4_CODEC_AAC, 44100, 64000, 2), 0);
    ASSERT_EQ(MP4WriteHeader(ctx), 0);
    HostPicture picture(320, 240, MP4_CHROMA_420);
    ToneSource tone(44100, 440);
    putPictures(ctx, picture, tone, 15, 1);
    CloseMP4OutputContext(ctx);
    const auto info = testing_support::readMedia(path);
    ASSERT_TRUE(info.opened);
    ASSERT_EQ(info.streams.size(), 2u);
    EXPECT_EQ(info.streams[0].codecId, AV_CODEC_ID_MPEG4);
    EXPECT_EQ(info.streams[1].codecId, AV_CODEC_ID_AAC);
    EXPECT_EQ(info.packetsOf(0).size(), 15u);

    // A host that gets -1 for the sound goes on without it.
    const std::string silent = dir.file("silent.3gp");
    ctx = CreateMP4OutputContext(silent.c_str(), nullptr, MP4_OUTPUT_GENERIC, 176, 144, 176, 144);
    ASSERT_EQ(MP4AddVideoStream(ctx, MP4_CODEC_H263, 128000, 15, 1), 0);
    EXPECT_EQ(MP4AddAudioStream(ctx, MP4_CODEC_AMRNB, 44100, 12200, 2), -1);
    ASSERT_EQ(MP4WriteHeader(ctx), 0);
    HostPicture small(176, 144, MP4_CHROMA_420);
    std::vector<int16_t> sound(2 * 2940, 0);
    for (int n = 0; n < 5; ++n) {
        small.fillPattern(n);
        MP4GenVideoFrame(ctx, small.planes(), small.lineSize(), MP4_CHROMA_420);
        EXPECT_EQ(MP4PutFrameData(ctx, sound.data(), static_cast<int>(sound.size() * 2)), 1);
    }
    CloseMP4OutputContext(ctx);
    const auto videoOnly = testing_support::readMedia(silent);
    ASSERT_TRUE(videoOnly.opened);
    ASSERT_EQ(videoOnly.streams.size(), 1u);
    EXPECT_EQ(videoOnly.packetsOf(0).size(), 5u);
}

// Pictures and sound handed in before the header are refused (0) and change nothing:
// the file starts on a key picture and holds exactly what came after the header.
TEST(HeaderOrder, NothingIsEncodedBeforeTheHeader) {
    TempDir dir;
    const std::string path = dir.file("early.mp4");
    MP4OutputContext* ctx = CreateMP4OutputContext(path.c_str(), nullptr, MP4_OUTPUT_GENERIC,
                                                   176, 144, 176, 144);
    ASSERT_EQ(MP4AddVideoStream(ctx, MP4_CODEC_MPEG4, 200000, 15, 1), 0);
    ASSERT_EQ(MP4AddAudioStream(ctx, MP4_CODEC_AAC, 44100, 64000, 2), 0);
    MP4SetInputFPS(ctx, 15, 1);
    HostPicture picture(176, 144, MP4_CHROMA_420);
    ToneSource tone(44100, 440);
    putPictures(ctx, picture, tone, 7, 0);
    ASSERT_EQ(MP4WriteHeader(ctx), 0);
    putPictures(ctx, picture, tone, 30, 1);
    CloseMP4OutputContext(ctx);
    const auto info = testing_support::readMedia(path);
    ASSERT_TRUE(info.opened);
    const auto video = info.packetsOf(0);
    ASSERT_EQ(video.size(), 30u);
    EXPECT_TRUE(video[0].key);
    EXPECT_EQ(testing_support::decodeVideo(path).size(), 30u);
    // 30 pictures' worth of sound (2 s), not 37.
    const auto audio = testing_support::decodeAudio(path);
    EXPECT_NEAR(static_cast<double>(audio.frames()) / audio.sampleRate, 2.0, 0.05);
}

// What creation returns when memory runs out: every export refuses it.
TEST(NullHandle, EveryExportRefusesIt) {
    unsigned char plane[16] = {};
    unsigned char* planes[3] = {plane, plane, plane};
    const int16_t sound[4] = {};
    EXPECT_EQ(MP4AddVideoStream(nullptr, MP4_CODEC_MPEG4, 200000, 15, 1), -1);
    EXPECT_EQ(MP4AddAudioStream(nullptr, MP4_CODEC_AAC, 44100, 64000, 2), -1);
    EXPECT_EQ(MP4SetInputFPS(nullptr, 15, 1), 0);
    EXPECT_EQ(MP4CropVideoFrame(nullptr, 0, 0, 0, 0), -1);
    EXPECT_LT(MP4WriteHeader(nullptr), 0);
    EXPECT_EQ(MP4GenVideoFrame(nullptr, planes, 4, MP4_CHROMA_420), 0);
    EXPECT_EQ(MP4PutFrameData(nullptr, sound, 8), 0);
    CloseMP4OutputContext(nullptr);
}

// Output rates the encoder or the container cannot carry are refused at set-up, and the
// refusal leaves no stream: the host can go on with a rate that works.
TEST(StreamSetUp, TimeBasesThatCannotBeCarriedAreRefused) {
    struct Case {
        int codec, timeBaseDen, timeBaseNum;
        int result;
    };
    const Case cases[] = {
        {MP4_CODEC_MPEG4, 1, 1000000, -1},  // a frame every 11.6 days: beyond 32-bit durations
        {MP4_CODEC_H263, 1, 1000000, -1},
        {MP4_CODEC_MPEG4, 1, 3601, -1},     // just over an hour a frame
        {MP4_CODEC_MPEG4, 1, 3600, 0},
        {MP4_CODEC_MPEG4, 100000, 1, -1},   // the MPEG-4 encoder's clock has 16 bits
        {MP4_CODEC_MPEG4, 65535, 1, 0},
        {MP4_CODEC_MPEG4, 0, 1, -1},
        {MP4_CODEC_MPEG4, 15, 0, -1},
        {MP4_CODEC_MPEG4, -15, 1, -1},
        {MP4_CODEC_MPEG4, 30000, 1001, 0},
    };
    TempDir dir;
    MessageCapture quiet;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.timeBaseDen) + "/" + std::to_string(c.timeBaseNum));
        const std::string path = dir.file("rate.3gp");
        MP4OutputContext* ctx = CreateMP4OutputContext(path.c_str(), nullptr, MP4_OUTPUT_GENERIC,
                                                       176, 144, 176, 144);
        EXPECT_EQ(MP4AddVideoStream(ctx, c.codec, 128000, c.timeBaseDen, c.timeBaseNum), c.result);
        if (c.result != 0) {
            // Nothing left behind: a usable rate is taken next and the file is written.
            ASSERT_EQ(MP4AddVideoStream(ctx, c.codec, 128000, 15, 1), 0);
        }
        ASSERT_EQ(MP4WriteHeader(ctx), 0);
        HostPicture picture(176, 144, MP4_CHROMA_420);
        for (int n = 0; n < 3; ++n) {
            picture.fillPattern(n);
            MP4GenVideoFrame(ctx, picture.planes(), picture.lineSize(), MP4_CHROMA_420);
            EXPECT_EQ(MP4PutFrameData(ctx, nullptr, 0), 1);
        }
        CloseMP4OutputContext(ctx);
        EXPECT_TRUE(quiet.messages().empty());
        const auto info = testing_support::readMedia(path);
        ASSERT_TRUE(info.opened);
        ASSERT_EQ(info.streams.size(), 1u);
        EXPECT_EQ(info.packetsOf(0).size(), 3u);
    }
}

// A container that cannot carry a stream is refused at the header instead of written
// into a file no reader decodes; what it carries is written as before.
TEST(HeaderOrder, ContainersThatCannotCarryAStreamAreRefused) {
    struct Case {
        const char* name;
        int profile, video, audio;
        bool accepted;
    };
    const Case cases[] = {
        {"h263.ts", MP4_OUTPUT_GENERIC, MP4_CODEC_H263, -1, false},
        {"amr.ts", MP4_OUTPUT_NARROWBAND, MP4_CODEC_MPEG4, MP4_CODEC_AMRNB, false},
        {"mpeg4.rm", MP4_OUTPUT_GENERIC, MP4_CODEC_MPEG4, MP4_CODEC_AAC, false},
        {"h263.mkv", MP4_OUTPUT_GENERIC, MP4_CODEC_H263, -1, false},
        {"mpeg4.ogv", MP4_OUTPUT_GENERIC, MP4_CODEC_MPEG4, -1, false},
        {"mpeg4.ts", MP4_OUTPUT_GENERIC, MP4_CODEC_MPEG4, MP4_CODEC_AAC, true},
        {"mpeg4.mpg", MP4_OUTPUT_GENERIC, MP4_CODEC_MPEG4, -1, true},
        {"h263.mpg", MP4_OUTPUT_GENERIC, MP4_CODEC_H263, -1, false},
        {"mpeg4.mkv", MP4_OUTPUT_GENERIC, MP4_CODEC_MPEG4, MP4_CODEC_AAC, true},
        {"h263.avi", MP4_OUTPUT_GENERIC, MP4_CODEC_H263, MP4_CODEC_AAC, true},
        {"both.3gp", MP4_OUTPUT_NARROWBAND, MP4_CODEC_H263, MP4_CODEC_AMRNB, true},
        {"psp.mp4", MP4_OUTPUT_PSP, MP4_CODEC_MPEG4, MP4_CODEC_AAC, true},
    };
    TempDir dir;
    MessageCapture quiet;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (noMuxerFor(c.name)) continue;
        const std::string path = dir.file(c.name);
        MP4OutputContext* ctx = CreateMP4OutputContext(path.c_str(), nullptr, c.profile, 176, 144, 176, 144);
        ASSERT_EQ(MP4AddVideoStream(ctx, c.video, 128000, 15, 1), 0);
        if (c.audio >= 0) {
            ASSERT_EQ(MP4AddAudioStream(ctx, c.audio, 44100, 12200, 2), 0);
        }
        const int header = MP4WriteHeader(ctx);
        EXPECT_EQ(header == 0, c.accepted) << header;
        HostPicture picture(176, 144, MP4_CHROMA_420);
        std::vector<int16_t> sound(2 * 2940, 0);
        for (int n = 0; n < 5; ++n) {
            picture.fillPattern(n);
            MP4GenVideoFrame(ctx, picture.planes(), picture.lineSize(), MP4_CHROMA_420);
            EXPECT_EQ(MP4PutFrameData(ctx, sound.data(), static_cast<int>(sound.size() * 2)),
                      c.accepted ? 1 : 0);
        }
        CloseMP4OutputContext(ctx);
        if (c.accepted) {
            const auto info = testing_support::readMedia(path);
            ASSERT_TRUE(info.opened);
            EXPECT_EQ(info.streams.size(), c.audio >= 0 ? 2u : 1u);
            EXPECT_EQ(testing_support::decodeVideo(path).size(), 5u);
        } else {
            EXPECT_EQ(fs::file_size(path), 0u);
        }
    }
}

// Titles are kept to what the container's title field holds, cut before a character.
TEST(OutputCreation, TitlesAreCutToWhatTheContainerHolds) {
    // 40,000 characters of two bytes each, then an ASCII tail.
    std::string title;
    for (int i = 0; i < 40000; ++i) title += "\xc3\xa9";
    title += "tail";
    const std::string host = hostText(title);
    if (host.empty()) GTEST_SKIP() << "the active code page cannot hold the test title";
    TempDir dir;
    // PSP: (characters + 1) x 2 + 10 must fit in 16 bits, so at most 32,761 characters.
    {
        const std::string path = dir.file("title.mp4");
        MP4OutputContext* ctx = CreateMP4OutputContext(path.c_str(), host.c_str(), MP4_OUTPUT_PSP,
                                                       176, 144, 176, 144);
        ASSERT_EQ(MP4AddVideoStream(ctx, MP4_CODEC_MPEG4, 200000, 15, 1), 0);
        ASSERT_EQ(MP4AddAudioStream(ctx, MP4_CODEC_AAC, 24000, 64000, 2), 0);
        ASSERT_EQ(MP4WriteHeader(ctx), 0);
        CloseMP4OutputContext(ctx);
        // The title entry: 16-bit size, type 1, language, 1, then the UTF-16 text and 0.
        const std::vector<uint8_t> bytes = readBytes(path);
        const uint8_t utf16[] = {0x00, 0xe9, 0x00, 0xe9, 0x00, 0xe9, 0x00, 0xe9};
        const auto text = std::search(bytes.begin(), bytes.end(), std::begin(utf16), std::end(utf16));
        ASSERT_NE(text, bytes.end());
        ASSERT_GE(text - bytes.begin(), 10);
        ASSERT_GE(bytes.end() - text, 32762 * 2);
        const auto field = [&](long offset) { return text[offset] << 8 | text[offset + 1]; };
        EXPECT_EQ(field(-10), 32762 * 2 + 10);  // the entry's size, not wrapped
        EXPECT_EQ(field(-8) << 16 | field(-6), 1);
        EXPECT_EQ(field(32760 * 2), 0xe9);      // the last character kept
        EXPECT_EQ(field(32761 * 2), 0);         // and the terminator after it
        EXPECT_TRUE(testing_support::readMedia(path).opened);
    }
    // MOV: the title's byte count must fit in 16 bits; the cut falls before a character.
    {
        const std::string path = dir.file("title.mov");
        MP4OutputContext* ctx = CreateMP4OutputContext(path.c_str(), host.c_str(), MP4_OUTPUT_GENERIC,
                                                       176, 144, 176, 144);
        ASSERT_EQ(MP4AddVideoStream(ctx, MP4_CODEC_MPEG4, 200000, 15, 1), 0);
        ASSERT_EQ(MP4WriteHeader(ctx), 0);
        CloseMP4OutputContext(ctx);
        const auto info = testing_support::readMedia(path);
        ASSERT_TRUE(info.opened);
        EXPECT_EQ(info.title, title.substr(0, 65534));
    }
    // ASF counts UTF-16 bytes in 16 bits, MPEG-TS its service name in 8 bits, and FFmpeg's
    // NUT reader takes values up to 1023 bytes.
    struct Cut {
        const char* name;
        size_t bytes;  // of the title read back
    };
    for (const Cut c : {Cut{"title.asf", 32766 * 2}, Cut{"title.nut", 1022}}) {
        SCOPED_TRACE(c.name);
        if (noMuxerFor(c.name)) continue;
        const std::string path = dir.file(c.name);
        ASSERT_EQ(writeFewPictures(path, 3, host.c_str()), 0);
        const auto info = testing_support::readMedia(path);
        ASSERT_TRUE(info.opened);
        EXPECT_EQ(info.title, title.substr(0, c.bytes));
    }
    {
        const std::string path = dir.file("title.ts");
        ASSERT_EQ(writeFewPictures(path, 3, host.c_str()), 0);
        EXPECT_EQ(testing_support::decodeVideo(path).size(), 3u);
    }
    // MP4 stores any length.
    {
        const std::string path = dir.file("title-whole.mp4");
        MP4OutputContext* ctx = CreateMP4OutputContext(path.c_str(), host.c_str(), MP4_OUTPUT_GENERIC,
                                                       176, 144, 176, 144);
        ASSERT_EQ(MP4AddVideoStream(ctx, MP4_CODEC_MPEG4, 200000, 15, 1), 0);
        ASSERT_EQ(MP4WriteHeader(ctx), 0);
        CloseMP4OutputContext(ctx);
        EXPECT_EQ(testing_support::readMedia(path).title, title);
    }
}

// The stream's frame rate and the first bytes of its global header, read from the file.
struct VideoDescription {
    AVRational averageRate{0, 1};
    int mpeg4Level = -1;  // profile_and_level_indication of the visual object sequence
};

VideoDescription describeVideo(const std::string& path) {
    VideoDescription d;
    AVFormatContext* input = nullptr;
    if (avformat_open_input(&input, path.c_str(), nullptr, nullptr) < 0) return d;
    if (avformat_find_stream_info(input, nullptr) >= 0 && input->nb_streams > 0) {
        const AVStream* stream = input->streams[0];
        d.averageRate = stream->avg_frame_rate;
        const uint8_t* data = stream->codecpar->extradata;
        const int size = stream->codecpar->extradata_size;
        for (int i = 0; i + 4 < size; ++i) {
            if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && data[i + 3] == 0xb0) {
                d.mpeg4Level = data[i + 4];
                break;
            }
        }
    }
    avformat_close_input(&input);
    return d;
}

// The PSP box and every other reader get the output rate. The MPEG-4 level byte is the
// one FFmpeg's encoder writes, Simple Profile level 1, whatever the stream: the byte every
// such file has carried, which players and phones have always been given.
TEST(StreamDescription, FrameRateAndFfmpegsMpeg4Level) {
    struct Case {
        const char* name;
        int profile, width, height, bitRate, rateDen, rateNum;
    };
    const Case cases[] = {
        {"qcif.mp4", MP4_OUTPUT_GENERIC, 176, 144, 64000, 15, 1},
        {"qcif-fast.mp4", MP4_OUTPUT_GENERIC, 176, 144, 64000, 30, 1},
        {"cif.mov", MP4_OUTPUT_GENERIC, 352, 288, 128000, 15, 1},
        {"cif-30.mov", MP4_OUTPUT_GENERIC, 352, 288, 384000, 30, 1},
        {"psp.mp4", MP4_OUTPUT_PSP, 320, 240, 768000, 30000, 1001},  // the PSP defaults
        {"vga.mp4", MP4_OUTPUT_GENERIC, 640, 480, 2000000, 30, 1},
        {"d1.mp4", MP4_OUTPUT_GENERIC, 720, 576, 6000000, 25, 1},
        {"hd.mp4", MP4_OUTPUT_GENERIC, 1280, 720, 8000000, 30, 1},
    };
    constexpr int kSimpleProfileLevel1 = 0x01;
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(c.name);
        MP4OutputContext* ctx = CreateMP4OutputContext(path.c_str(), nullptr, c.profile, c.width,
                                                       c.height, c.width, c.height);
        ASSERT_EQ(MP4AddVideoStream(ctx, MP4_CODEC_MPEG4, c.bitRate, c.rateDen, c.rateNum), 0);
        if (c.profile == MP4_OUTPUT_PSP) {
            ASSERT_EQ(MP4AddAudioStream(ctx, MP4_CODEC_AAC, 24000, 64000, 2), 0);
        }
        ASSERT_EQ(MP4WriteHeader(ctx), 0);
        HostPicture picture(c.width, c.height, MP4_CHROMA_420);
        picture.fillPattern(0);
        MP4GenVideoFrame(ctx, picture.planes(), picture.lineSize(), MP4_CHROMA_420);
        MP4PutFrameData(ctx, nullptr, 0);
        CloseMP4OutputContext(ctx);
        const VideoDescription d = describeVideo(path);
        EXPECT_EQ(av_cmp_q(d.averageRate, AVRational{c.rateDen, c.rateNum}), 0)
            << d.averageRate.num << "/" << d.averageRate.den;
        EXPECT_EQ(d.mpeg4Level, kSimpleProfileLevel1);
        if (c.profile == MP4_OUTPUT_PSP) {
            // The PSP profile box holds the frame rate twice, 16.16 fixed point: 29.97.
            const uint32_t rate = static_cast<uint32_t>(int64_t{30000} * 0x10000 / 1001);
            const uint8_t twice[] = {uint8_t(rate >> 24), uint8_t(rate >> 16), uint8_t(rate >> 8), uint8_t(rate),
                                     uint8_t(rate >> 24), uint8_t(rate >> 16), uint8_t(rate >> 8), uint8_t(rate)};
            const std::vector<uint8_t> bytes = readBytes(path);
            EXPECT_NE(std::search(bytes.begin(), bytes.end(), std::begin(twice), std::end(twice)), bytes.end());
        }
    }
}

}  // namespace

namespace {

// The H.263 level in the 3GP and MOV sample description (d263) is the one FFmpeg's muxer
// writes, 10, whatever the stream; the finished file is not patched afterwards.
TEST(StreamDescription, H263LevelIsFfmpegs) {
    struct Case {
        const char* name;
        int profile, width, height, bitRate, rateDen, rateNum;
    };
    const Case cases[] = {
        {"qcif.3gp", MP4_OUTPUT_GENERIC, 176, 144, 64000, 15000, 1001},
        {"narrowband.3gp", MP4_OUTPUT_NARROWBAND, 176, 144, 128000, 15, 1},  // the narrowband defaults
        {"qcif-30.mov", MP4_OUTPUT_GENERIC, 176, 144, 128000, 30000, 1001},
        {"cif-30.3gp", MP4_OUTPUT_GENERIC, 352, 288, 384000, 30000, 1001},
        {"cif-fast.3gp", MP4_OUTPUT_GENERIC, 352, 288, 1000000, 25, 1},
        {"cif-50.3g2", MP4_OUTPUT_GENERIC, 352, 288, 3000000, 50, 1},
        {"4cif.mov", MP4_OUTPUT_GENERIC, 704, 576, 8000000, 25, 1},
    };
    constexpr int kFfmpegsLevel = 10;
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (noMuxerFor(c.name)) continue;
        const std::string path = dir.file(c.name);
        MP4OutputContext* ctx = CreateMP4OutputContext(path.c_str(), nullptr, c.profile, c.width,
                                                       c.height, c.width, c.height);
        ASSERT_EQ(MP4AddVideoStream(ctx, MP4_CODEC_H263, c.bitRate, c.rateDen, c.rateNum), 0);
        ASSERT_EQ(MP4WriteHeader(ctx), 0);
        HostPicture picture(c.width, c.height, MP4_CHROMA_420);
        for (int n = 0; n < 3; ++n) {
            picture.fillPattern(n);
            MP4GenVideoFrame(ctx, picture.planes(), picture.lineSize(), MP4_CHROMA_420);
            EXPECT_EQ(MP4PutFrameData(ctx, nullptr, 0), 1);
        }
        CloseMP4OutputContext(ctx);
        // size 15, "d263", vendor, decoder version, level, profile 0
        const std::vector<uint8_t> bytes = readBytes(path);
        const uint8_t box[] = {0, 0, 0, 15, 'd', '2', '6', '3', 'F', 'F', 'M', 'P', 0};
        const auto found = std::search(bytes.begin(), bytes.end(), std::begin(box), std::end(box));
        ASSERT_NE(found, bytes.end());
        EXPECT_EQ(found[13], kFfmpegsLevel);
        EXPECT_EQ(found[14], 0);
        EXPECT_EQ(testing_support::decodeVideo(path).size(), 3u);
    }
}

}  // namespace

namespace {

// Nothing reaches the file by its name after the header: a file renamed while it is
// written is finished whole under its new name, and the close reports no failure.
TEST(StreamDescription, AFileRenamedWhileWrittenIsFinishedWhole) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows does not rename a file another program holds open";
#endif
    TempDir dir;
    const std::string path = dir.file("clip.3gp");
    const std::string moved = dir.file("moved.3gp");
    MessageCapture capture;
    MP4OutputContext* ctx = CreateMP4OutputContext(path.c_str(), nullptr, MP4_OUTPUT_NARROWBAND, 176, 144, 176, 144);
    ASSERT_EQ(MP4AddVideoStream(ctx, MP4_CODEC_H263, 128000, 15, 1), 0);
    ASSERT_EQ(MP4WriteHeader(ctx), 0);
    HostPicture picture(176, 144, MP4_CHROMA_420);
    for (int n = 0; n < 6; ++n) {
        if (n == 3) fs::rename(path, moved);
        picture.fillPattern(n);
        MP4GenVideoFrame(ctx, picture.planes(), picture.lineSize(), MP4_CHROMA_420);
        EXPECT_EQ(MP4PutFrameData(ctx, nullptr, 0), 1);
    }
    CloseMP4OutputContext(ctx);
    EXPECT_TRUE(capture.messages().empty()) << capture.messages()[0];
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(testing_support::decodeVideo(moved).size(), 6u);
}

struct EarlyRateCase {
    int inNum, inDen;    // given before the video stream
    int outNum, outDen;  // the stream's output rate
    int pictures;
    int result;          // of MP4SetInputFPS
    size_t packets;
};

// A rate given before the video stream is kept and converts the pictures once the stream
// is there; a refused rate says 0.
TEST(InputRate, ARateGivenBeforeTheVideoStreamIsUsed) {
    const EarlyRateCase cases[] = {
        {30, 1, 15, 1, 60, 1, 30},     // every other picture dropped
        {10, 1, 30, 1, 20, 1, 60},     // each picture three times
        {0, 1, 15, 1, 10, 0, 10},      // refused: every picture once
        {30, -1, 15, 1, 10, 0, 10},
        {1, 2, 1000, 1, 2, 1, 4000},   // each picture 2000 times
    };
    TempDir dir;
    for (const EarlyRateCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.inNum << "/" << c.inDen << " into " << c.outNum << "/" << c.outDen);
        const std::string path = dir.file("early.mp4");
        MP4OutputContext* ctx = CreateMP4OutputContext(path.c_str(), nullptr, MP4_OUTPUT_GENERIC, 16, 16, 16, 16);
        EXPECT_EQ(MP4SetInputFPS(ctx, c.inNum, c.inDen), c.result);
        ASSERT_EQ(MP4AddVideoStream(ctx, MP4_CODEC_MPEG4, 64000, c.outNum, c.outDen), 0);
        ASSERT_EQ(MP4WriteHeader(ctx), 0);
        HostPicture picture(16, 16, MP4_CHROMA_420);
        for (int n = 0; n < c.pictures; ++n) {
            picture.fillPattern(n);
            MP4GenVideoFrame(ctx, picture.planes(), picture.lineSize(), MP4_CHROMA_420);
            ASSERT_EQ(MP4PutFrameData(ctx, nullptr, 0), 1);
        }
        CloseMP4OutputContext(ctx);
        EXPECT_EQ(testing_support::readMedia(path).packetsOf(0).size(), c.packets);
    }
}

#ifndef _WIN32
// What the library writes to the standard error of a host that leaves FFmpeg's log as it
// comes (level info): the encoders' statistics at close stay off it, their warnings show.
TEST(HostsStandardError, TheEncodersInfoLinesStayOff) {
    TempDir dir;
    const std::string captured = dir.file("stderr");
    const pid_t child = fork();
    if (child == 0) {
        av_log_set_level(AV_LOG_INFO);
        const int file = open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(file, 2);
        close(file);
        struct Run {
            int sampleFrames;  // of sound with each picture
            int audioBitRate;
        };
        // With sound; with a sound stream that gets none; an AAC bit rate above what the
        // encoder takes at 24000 Hz, which it warns about.
        for (const Run run : {Run{1470, 96000}, Run{0, 96000}, Run{1470, 900000}}) {
            const std::string path = dir.file("psp.mp4");
            MP4OutputContext* ctx = CreateMP4OutputContext(path.c_str(), nullptr, MP4_OUTPUT_PSP, 320, 240, 320, 240);
            MP4AddVideoStream(ctx, MP4_CODEC_MPEG4, 768000, 30000, 1001);
            MP4AddAudioStream(ctx, MP4_CODEC_AAC, 44100, run.audioBitRate, 2);
            MP4SetInputFPS(ctx, 30, 1);
            MP4WriteHeader(ctx);
            HostPicture picture(320, 240, MP4_CHROMA_420);
            ToneSource tone(44100, 440);
            for (int n = 0; n < 10; ++n) {
                picture.fillPattern(n);
                const auto sound = tone.next(run.sampleFrames);
                MP4GenVideoFrame(ctx, picture.planes(), picture.lineSize(), MP4_CHROMA_420);
                MP4PutFrameData(ctx, sound.data(), static_cast<int>(sound.size() * 2));
            }
            CloseMP4OutputContext(ctx);
        }
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::vector<uint8_t> bytes = readBytes(captured);
    const std::string text(bytes.begin(), bytes.end());
    EXPECT_NE(text.find("Too many bits"), std::string::npos) << text;
    // Nothing else: no statistics at close, no info line at an encoder's open.
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_NE(line.find("Too many bits"), std::string::npos) << "more than the AAC warning: " << line;
    }
}
#endif

// The lines a host's log callback takes: errors and warnings only, or up to info.
struct HostLog {
    static std::mutex mutex;
    static std::vector<std::pair<int, std::string>> lines;
    static int most;  // the least severe level taken
    static void take(void* context, int level, const char* format, va_list arguments) {
        if (level > most) return;
        char line[1024];
        int prefix = 1;
        av_log_format_line(context, level, format, arguments, line, sizeof line, &prefix);
        const std::lock_guard<std::mutex> lock(mutex);
        lines.emplace_back(level, line);
    }
    explicit HostLog(int mostLevel) {
        most = mostLevel;
        av_log_set_callback(&HostLog::take);
    }
    ~HostLog() {
        av_log_set_callback(av_log_default_callback);
        lines.clear();
    }
    static bool has(int level, const char* text) {
        const std::lock_guard<std::mutex> lock(mutex);
        return std::any_of(lines.begin(), lines.end(), [&](const auto& l) {
            return l.first == level && l.second.find(text) != std::string::npos;
        });
    }
};
std::mutex HostLog::mutex;
std::vector<std::pair<int, std::string>> HostLog::lines;
int HostLog::most = AV_LOG_ERROR;

// An encoder that fails: its error reaches a host whose callback takes errors only, as
// an error.
TEST(EncoderLog, AnEncoderErrorReachesTheHostAsAnError) {
    TempDir dir;
    const HostLog log(AV_LOG_ERROR);
    MP4OutputContext* ctx = CreateMP4OutputContext(dir.file("h263.mov").c_str(), nullptr, MP4_OUTPUT_GENERIC, 320, 240, 320, 240);
    ASSERT_NE(ctx, nullptr);
    // H.263 takes five picture sizes only; its encoder refuses this one.
    EXPECT_EQ(MP4AddVideoStream(ctx, MP4_CODEC_H263, 300000, 15, 1), -1);
    CloseMP4OutputContext(ctx);
    EXPECT_TRUE(HostLog::has(AV_LOG_ERROR, "not valid for the H.263 codec"));
}

// The encoders' statistics at close (the AAC encoder's "Qavg") stay below the info
// level, so a host at FFmpeg's default level does not see them.
TEST(EncoderLog, StatisticsAtCloseStayBelowInfo) {
    TempDir dir;
    const HostLog log(AV_LOG_VERBOSE);
    MP4OutputContext* ctx = CreateMP4OutputContext(dir.file("clip.psp").c_str(), nullptr, MP4_OUTPUT_PSP, 176, 144, 176, 144);
    ASSERT_EQ(MP4AddVideoStream(ctx, MP4_CODEC_MPEG4, 300000, 15, 1), 0);
    ASSERT_EQ(MP4AddAudioStream(ctx, MP4_CODEC_AAC, 44100, 64000, 2), 0);
    ASSERT_EQ(MP4WriteHeader(ctx), 0);
    HostPicture picture(176, 144, MP4_CHROMA_420);
    ToneSource tone(44100, 440);
    for (int n = 0; n < 10; ++n) {
        picture.fillPattern(n);
        const auto sound = tone.next(2940);
        MP4GenVideoFrame(ctx, picture.planes(), picture.lineSize(), MP4_CHROMA_420);
        ASSERT_EQ(MP4PutFrameData(ctx, sound.data(), static_cast<int>(sound.size() * 2)), 1);
    }
    CloseMP4OutputContext(ctx);
    EXPECT_TRUE(HostLog::has(AV_LOG_VERBOSE, "Qavg"));
    EXPECT_FALSE(HostLog::has(AV_LOG_INFO, "Qavg"));
}

}  // namespace
