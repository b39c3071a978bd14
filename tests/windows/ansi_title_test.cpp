// Windows hosts pass the title in the active code page, like the paths; the containers
// store UTF-8. Run once per code page (CTest sets the locale wine takes it from), so each
// case runs where its code page is the active one.
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mp4writer.h"
#include "title_boxes.h"
#include "support/media_reader.h"
#include "support/test_env.h"
#include "support/test_media.h"

using testing_support::HostPicture;
using testing_support::MessageCapture;
using testing_support::TempDir;

namespace {

struct TitleCase {
    const char* name;
    unsigned codePage;
    const char* hostBytes;  // the title as the host has it, in that code page
    const char* utf8;       // what the file must hold
};

// The Shift-JIS title has trail bytes equal to '\' (0x5C) and '|' (0x7C) and to ASCII
// letters, which a byte-wise conversion or a path-like treatment would break.
const TitleCase kTitles[] = {
    {"cp1252_latin", 1252, "Caf\xe9 \xfc" "ber \x80 \x93quoted\x94", "Caf\xc3\xa9 \xc3\xbc" "ber \xe2\x82\xac \xe2\x80\x9cquoted\xe2\x80\x9d"},
    {"cp932_japanese", 932, "\x93\xfa\x96\x7b\x8c\xea\x82\xcc\x83\x5c\x83\x74\x83\x67 \x95\x5c",
     "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xae\xe3\x82\xbd\xe3\x83\x95\xe3\x83\x88 \xe8\xa1\xa8"},
};

struct Container {
    const char* name;
    const char* extension;
    int profile;
};
const Container kContainers[] = {
    {"psp", ".mp4", MP4_OUTPUT_PSP},
    {"mp4", ".mp4", MP4_OUTPUT_GENERIC},
    {"mov", ".mov", MP4_OUTPUT_GENERIC},
    {"3gp", ".3gp", MP4_OUTPUT_GENERIC},
};

// The code page CTest meant this run to have; 0 when the run sets none.
// A short file with sound (the PSP muxer wants both streams) and the given title.
void writeFile(const std::string& path, const char* title, int profile) {
    MessageCapture messages;
    MP4OutputContext* ctx = CreateMP4OutputContext(path.c_str(), title, profile, 176, 144, 176, 144);
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(MP4AddVideoStream(ctx, MP4_CODEC_MPEG4, 200000, 10, 1), 0);
    ASSERT_EQ(MP4AddAudioStream(ctx, MP4_CODEC_AAC, 44100, 64000, 2), 0);
    ASSERT_EQ(MP4WriteHeader(ctx), 0);
    HostPicture picture(176, 144, MP4_CHROMA_420);
    const std::vector<int16_t> sound(2 * 4410, 0);
    for (int n = 0; n < 5; ++n) {
        picture.fillPattern(n);
        ASSERT_EQ(MP4GenVideoFrame(ctx, picture.planes(), picture.lineSize(), picture.chroma()), 1);
        ASSERT_EQ(MP4PutFrameData(ctx, sound.data(), static_cast<int>(sound.size() * 2)), 1);
    }
    CloseMP4OutputContext(ctx);
    EXPECT_TRUE(messages.messages().empty());
}

// The title as the file holds it: in the PSP metadata box, the 3GP title box, or the
// container's tag that FFmpeg reads back.
std::string storedTitle(const std::string& path, int profile) {
    if (path.ends_with(".3gp")) return title_boxes::threeGppTitle(path).value_or("<no titl box>");
    if (profile != MP4_OUTPUT_PSP) return testing_support::readMedia(path).title;
    const auto metadata = title_boxes::pspMetadata(path);
    if (!metadata) return "<no metadata box>";
    EXPECT_EQ(metadata->declaredEntries, metadata->entries) << "the box must count what it holds";
    return metadata->title.value_or("<no title entry>");
}

unsigned expectedCodePage() {
    const char* text = std::getenv("MP4WRITER_EXPECT_ACP");
    return text != nullptr ? static_cast<unsigned>(std::atoi(text)) : 0;
}

TEST(AnsiTitle, RunsUnderTheCodePageItWasStartedFor) {
    if (expectedCodePage() == 0) GTEST_SKIP() << "no code page asked for";
    EXPECT_EQ(GetACP(), expectedCodePage())
        << "wine did not take the code page from the locale (LANG, LOCPATH)";
}

TEST(AnsiTitle, IsStoredAsUtf8InEveryContainer) {
    int checked = 0;
    for (const TitleCase& title : kTitles) {
        if (GetACP() != title.codePage) continue;
        for (const Container& container : kContainers) {
            SCOPED_TRACE(std::string(title.name) + " in " + container.name);
            TempDir temp;
            const std::string path = temp.file(std::string("title") + container.extension);
            writeFile(path, title.hostBytes, container.profile);
            if (HasFatalFailure()) return;
            EXPECT_EQ(storedTitle(path, container.profile), title.utf8);
            EXPECT_EQ(testing_support::readMedia(path).streams.size(), 2u);
            ++checked;
        }
    }
    if (checked == 0) GTEST_SKIP() << "no title case for code page " << GetACP();
}

// Plain ASCII is the same in every code page and stays byte for byte what it was.
TEST(AnsiTitle, AsciiTitleIsUnchanged) {
    TempDir temp;
    for (const Container& container : kContainers) {
        SCOPED_TRACE(container.name);
        const std::string path = temp.file(std::string("ascii_") + container.name + container.extension);
        writeFile(path, "Holiday 2024 \\ part 1/2", container.profile);
        if (HasFatalFailure()) return;
        EXPECT_EQ(storedTitle(path, container.profile), "Holiday 2024 \\ part 1/2");
    }
}

}  // namespace
