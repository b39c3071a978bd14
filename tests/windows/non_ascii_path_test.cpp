// Windows hosts pass paths in the active code page; FFmpeg wants UTF-8. A name with a
// character outside ASCII must come out on disk as that character, not as mojibake.
#include <windows.h>

#include <filesystem>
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

// The wide name in the active code page, or "" when the code page cannot spell it.
std::string toActiveCodePage(const std::wstring& wide) {
    // Set when a character had to be replaced. WC_NO_BEST_FIT_CHARS makes that happen for e-acute
    // where the code page lacks it, instead of quietly turning it into a plain e.
    BOOL lossy = FALSE;
    // A length of -1 includes the terminator in the count, so "vidéo.mp4" measures 10 in code page
    // 1252; the resize below cuts the string back to 9.
    const int n = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.c_str(), -1, nullptr, 0,
                                      nullptr, &lossy);
    if (n <= 0 || lossy) return "";
    std::string text(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.c_str(), -1, text.data(), n, nullptr, &lossy);
    text.resize(static_cast<size_t>(n - 1));
    return lossy ? "" : text;
}

// E-acute takes two bytes here, so the same name comes out one byte longer than in code page 1252.
std::string toUtf8(const std::wstring& wide) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, text.data(), n, nullptr, nullptr);
    text.resize(static_cast<size_t>(n - 1));
    return text;
}

// Asks through the wide API, so no code page conversion can hide a misspelt name.
bool existsWide(const std::wstring& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The order of the listing is unspecified, so callers should compare a single name or just the
// count.
std::vector<std::wstring> namesIn(const std::filesystem::path& dir) {
    std::vector<std::wstring> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename().wstring());
    return names;
}

TEST(NonAsciiPath, AnsiNamesReachTheDiskAsTheirCharacters) {
    TempDir temp;
    // The folder name is accented too, so the directory part of the path is tested along with the
    // file name.
    const std::filesystem::path dir = temp.path() / L"dossier-\u00e9t\u00e9";
    std::filesystem::create_directories(dir);
    const std::wstring video = (dir / L"vid\u00e9o.mp4").wstring();
    const std::wstring cover = (dir / L"couverture-\u00e9.jpg").wstring();
    const std::string videoAnsi = toActiveCodePage(video);
    const std::string coverAnsi = toActiveCodePage(cover);
    if (videoAnsi.empty() || coverAnsi.empty())
        GTEST_SKIP() << "code page " << GetACP() << " has no e-acute";
    // If both spellings were the same bytes, a path passed on unconverted would work and the test
    // would prove nothing. In code page 1252 e-acute is E9, in UTF-8 it is C3 A9.
    ASSERT_NE(videoAnsi, toUtf8(video)) << "the test needs a non-UTF-8 code page, got " << GetACP();

    MessageCapture messages;
    MP4OutputContext* ctx = CreateMP4OutputContext(videoAnsi.c_str(), nullptr, MP4_OUTPUT_GENERIC,
                                                   176, 144, 176, 144);
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(MP4AddVideoStream(ctx, MP4_CODEC_MPEG4, 200000, 10, 1), 0);
    ASSERT_EQ(MP4WriteHeader(ctx), 0);
    HostPicture picture(176, 144, MP4_CHROMA_420);
    for (int n = 0; n < 20; ++n) {
        picture.fillPattern(n);
        ASSERT_EQ(MP4GenVideoFrame(ctx, picture.planes(), picture.lineSize(), picture.chroma()), 1);
        // No sound stream was added, so null and zero bytes are passed, and the call must still
        // return 1.
        ASSERT_EQ(MP4PutFrameData(ctx, nullptr, 0), 1);
    }
    CloseMP4OutputContext(ctx);
    // The front() call is evaluated only when the expectation fails, so it never runs on an empty
    // list.
    EXPECT_TRUE(messages.messages().empty()) << messages.messages().front();

    ASSERT_TRUE(existsWide(video)) << "code page " << GetACP();
    // Comparing the whole listing also catches a second file written under a garbled name.
    EXPECT_EQ(namesIn(dir), std::vector<std::wstring>{L"vid\u00e9o.mp4"});
    const testing_support::MediaInfo info = testing_support::readMedia(toUtf8(video));
    ASSERT_TRUE(info.opened);
    ASSERT_EQ(info.streams.size(), 1u);
    EXPECT_EQ(info.streams[0].codecId, AV_CODEC_ID_MPEG4);
    EXPECT_EQ(info.packetsOf(0).size(), 20u);

    // The cover takes both its paths from the host too.
    ASSERT_EQ(MP4GenPSPCoverPicture(videoAnsi.c_str(), 0, coverAnsi.c_str()), 0);
    EXPECT_TRUE(existsWide(cover));
    // Exactly the video and the cover: a third entry would mean a stray or misnamed file.
    EXPECT_EQ(namesIn(dir).size(), 2u);
}

}  // namespace
