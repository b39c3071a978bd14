// `mp4writer encode ... --psp-stick DIR`: files land where a PSP's video player looks,
// each with its thumbnail, numbered without touching what the stick already holds.
#include <gtest/gtest.h>

#ifdef MP4WRITER_CLI

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "support/cli_runner.h"
#include "support/fixture_writer.h"
#include "support/media_reader.h"
#include "support/test_env.h"
#include "windows/title_boxes.h"

namespace {

using testing_support::quoted;
using testing_support::runCli;
using testing_support::RunResult;
using testing_support::TempDir;
namespace fs = std::filesystem;

// Reads the whole file in binary, so not a byte is translated. A file that can't be opened gives
// an empty string and no error, which is why expectThumbnail checks the size first.
std::string fileBytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Every name in FOLDER (hidden ones too), sorted.
std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code error;
    // The error_code overload turns a missing folder into an empty list instead of an exception.
    // The iteration order is unspecified, hence the sort. It goes by byte value, so "M4V00006.THM"
    // comes before "m4v00003.thm", and expected lists must be written in that order.
    for (const auto& entry : fs::directory_iterator(folder, error)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Missing metadata and metadata without a title both give the placeholder, so a comparison fails
// with a readable value instead of dereferencing an empty optional.
std::string pspTitle(const std::string& path) {
    const auto metadata = title_boxes::pspMetadata(path);
    return metadata && metadata->title ? *metadata->title : "<no title>";
}

// A thumbnail the PSP shows: one 160x120 JPEG picture with a JFIF header.
void expectThumbnail(const std::string& path) {
    const std::string bytes = fileBytes(path);
    // The JFIF check below reads bytes 6 to 10, so at least 11 bytes must be there. A failed
    // ASSERT leaves only this helper; the calling test goes on.
    ASSERT_GT(bytes.size(), 10u) << path;
    EXPECT_EQ(bytes.substr(0, 2), "\xFF\xD8") << path;
    // The length 5 keeps the closing zero byte of the identifier. Without it the string would end
    // after "JFIF" and never equal the five bytes read.
    EXPECT_EQ(bytes.substr(6, 5), std::string("JFIF\0", 5)) << path;
    const auto pictures = testing_support::decodeVideo(path);
    ASSERT_EQ(pictures.size(), 1u) << path;
    EXPECT_EQ(pictures[0].width, 160);
    EXPECT_EQ(pictures[0].height, 120);
}

// The source clips are made once per suite and shared through a static pointer, while each test
// gets a dir of its own, so no stick carries files over from another test.
class PspStickTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        fixtures = new TempDir();
        testing_support::FixtureRecipe clip;
        clip.frames = 30;  // 3 s at 10 fps
        clip.audio = testing_support::FixtureAudio::First;
        // An empty string means the fixture was written; anything else appears in the failure
        // message.
        ASSERT_EQ(testing_support::writeFixture(fixture("plain.mp4"), clip), "");
        // The same pictures with a title of the file's own.
        const std::string command = "ffmpeg -v error -y -i " + quoted(fixture("plain.mp4")) +
                                    " -c copy -metadata title='Own title' " + quoted(fixture("titled.mp4"));
        ASSERT_EQ(std::system(command.c_str()), 0);
    }
    static void TearDownTestSuite() {
        delete fixtures;
        // PspStickRefusalTest is a suite of its own that inherits this set-up and the same static
        // pointer, so the pointer must not be left dangling between the two.
        fixtures = nullptr;
    }
    static std::string fixture(const std::string& name) { return fixtures->file(name); }

    static inline TempDir* fixtures = nullptr;
    TempDir dir;
};

// Numbers 1, 3 and 4 are taken, so the three inputs must get 2, 5 and 6. A number counts as used
// even if only its MP4 or only its THM exists.
TEST_F(PspStickTest, NumbersAroundWhatTheStickHolds) {
    const std::string stick = dir.file("stick");
    const std::string folder = stick + "/MP_ROOT/100MNV01";
    fs::create_directories(folder);
    // Numbers in use by either half of a pair, in any case, and a file of another kind.
    for (const char* name : {"M4V00001.MP4", "m4v00003.thm", "M4V00004.mp4", "notes.txt"})
        std::ofstream(folder + "/" + name) << name;

    // Three jobs let the files finish in any order, yet the numbers must still follow the order of
    // the inputs.
    const RunResult run =
        runCli({"encode", fixture("titled.mp4"), fixture("plain.mp4"), fixture("plain.mp4"), "--psp-stick", stick,
                "--jobs", "3"},
               dir);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(namesIn(folder), (std::vector<std::string>{"M4V00001.MP4", "M4V00002.MP4", "M4V00002.THM",
                                                         "M4V00004.mp4", "M4V00005.MP4", "M4V00005.THM",
                                                         "M4V00006.MP4", "M4V00006.THM", "m4v00003.thm",
                                                         "notes.txt"}));
    // Each of these files was filled with its own name, so comparing the content with the name
    // shows whether it was overwritten.
    for (const char* name : {"M4V00001.MP4", "m4v00003.thm", "M4V00004.mp4", "notes.txt"})
        EXPECT_EQ(fileBytes(folder + "/" + name), name) << "an existing file was touched";
    // In the order given: the first input has the lowest free number.
    EXPECT_EQ(pspTitle(folder + "/M4V00002.MP4"), "Own title");
    // This input has no title of its own, so the title comes from its file name without the
    // extension.
    EXPECT_EQ(pspTitle(folder + "/M4V00005.MP4"), "plain");
    for (const char* stem : {"M4V00002", "M4V00005", "M4V00006"}) {
        SCOPED_TRACE(stem);
        const auto media = testing_support::readMedia(folder + "/" + stem + ".MP4");
        ASSERT_TRUE(media.opened);
        ASSERT_EQ(media.streams.size(), 2u);
        // 30 pictures at 10 fps make 3 s; the tolerance of 0.15 s is one and a half pictures.
        EXPECT_NEAR(media.streams[0].durationSeconds, 3, 0.15);
        expectThumbnail(folder + "/" + stem + ".THM");
    }
    // The summary says what went where.
    EXPECT_NE(run.out.find("MP_ROOT/100MNV01/M4V00002.MP4 + M4V00002.THM"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("3 files: 3 written, 0 failed"), std::string::npos) << run.out;
}

TEST_F(PspStickTest, ASecondRunGoesOnWithTheNextNumbersAndTakesTheTitleGiven) {
    const std::string stick = dir.file("stick");
    const std::string folder = stick + "/MP_ROOT/100MNV01";
    ASSERT_EQ(runCli({"encode", fixture("plain.mp4"), "--psp-stick", stick, "-q"}, dir).exitCode, 0);
    // Taken before the second run, to show later that the first file kept its bytes.
    const std::string first = fileBytes(folder + "/M4V00001.MP4");
    const RunResult run =
        runCli({"encode", fixture("titled.mp4"), "--psp-stick", stick, "--title", "Ferien \xC3\xBC", "-q"}, dir);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(namesIn(folder),
              (std::vector<std::string>{"M4V00001.MP4", "M4V00001.THM", "M4V00002.MP4", "M4V00002.THM"}));
    EXPECT_EQ(fileBytes(folder + "/M4V00001.MP4"), first);
    // The input carries "Own title", so this shows that --title wins over it. The two escaped
    // bytes are one UTF-8 letter.
    EXPECT_EQ(pspTitle(folder + "/M4V00002.MP4"), "Ferien \xC3\xBC");
}

// A folder meant for copying onto the stick later may tell cases apart: its lower-case
// folders are the stick's folders all the same. A file that fails keeps no number: the
// files after it go on with the lowest free ones, in the inputs' order.
TEST_F(PspStickTest, FailedFileLeavesNoGapAndFoldersMatchInAnyCase) {
    const std::string stick = dir.file("stick");
    const std::string folder = stick + "/mp_root/100mnv01";
    fs::create_directories(folder);
    // An MP4 without a THM is enough to take number 1. The titled clip then gets 2, the broken one
    // fails, and the plain one gets 3 instead of 4.
    std::ofstream(folder + "/M4V00001.MP4") << "old";
    std::ofstream(dir.file("broken.mp4")) << "not a video";
    const RunResult run = runCli({"encode", fixture("titled.mp4"), dir.file("broken.mp4"), fixture("plain.mp4"),
                                  "--psp-stick", stick, "--jobs", "3"},
                                 dir);
    EXPECT_EQ(run.exitCode, 2) << run.err;
    // Where the file system tells cases apart, a newly made MP_ROOT would show up here as a second
    // entry.
    EXPECT_EQ(namesIn(stick), std::vector<std::string>{"mp_root"});
    EXPECT_EQ(namesIn(stick + "/mp_root"), std::vector<std::string>{"100mnv01"});
    EXPECT_EQ(namesIn(folder), (std::vector<std::string>{"M4V00001.MP4", "M4V00002.MP4", "M4V00002.THM",
                                                         "M4V00003.MP4", "M4V00003.THM"}));
    EXPECT_EQ(pspTitle(folder + "/M4V00002.MP4"), "Own title");
    EXPECT_EQ(pspTitle(folder + "/M4V00003.MP4"), "plain");
    EXPECT_NE(run.out.find("mp_root/100mnv01/M4V00003.MP4 + M4V00003.THM"), std::string::npos) << run.out;

    // The comma expression makes the lower-case folder just before the run, so the result can
    // still be const.
    const RunResult video =
        (fs::create_directories(stick + "/video"),
         runCli({"encode", fixture("plain.mp4"), "--psp-stick", stick, "--psp-layout", "video", "-q"}, dir));
    ASSERT_EQ(video.exitCode, 0) << video.err;
    EXPECT_EQ(namesIn(stick), (std::vector<std::string>{"mp_root", "video"}));
    EXPECT_EQ(namesIn(stick + "/video"), (std::vector<std::string>{"plain.MP4", "plain.THM"}));
}

TEST_F(PspStickTest, VideoLayoutKeepsTheNamesWithSpacesAndNonAscii) {
    const std::string stick = dir.file("stick");
    const std::string named = dir.file("Mein Film \xC3\xA9t\xC3\xA9: 2.mp4");  // ':' is no FAT name
    fs::copy_file(fixture("plain.mp4"), named);
    const RunResult run = runCli({"encode", named, "--psp-stick", stick, "--psp-layout", "video"}, dir);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // Only the colon is replaced, by an underscore; spaces and the UTF-8 letters stay as they
    // were.
    const std::string stem = stick + "/VIDEO/Mein Film \xC3\xA9t\xC3\xA9_ 2";
    EXPECT_EQ(namesIn(stick + "/VIDEO"), (std::vector<std::string>{"Mein Film \xC3\xA9t\xC3\xA9_ 2.MP4",
                                                                    "Mein Film \xC3\xA9t\xC3\xA9_ 2.THM"}));
    EXPECT_TRUE(testing_support::readMedia(stem + ".MP4").opened);
    expectThumbnail(stem + ".THM");
    EXPECT_FALSE(fs::exists(stick + "/MP_ROOT"));
    // The same name again is an existing file: the usual rules (-n keeps it).
    const std::string before = fileBytes(stem + ".MP4");
    const RunResult again = runCli({"encode", named, "--psp-stick", stick, "--psp-layout", "video", "-n"}, dir);
    EXPECT_EQ(again.exitCode, 1) << again.err;
    EXPECT_EQ(fileBytes(stem + ".MP4"), before);
}

// A stick that fills up midway keeps whole pairs only: no MP4 without its THM, no
// temporary file. Needs a small file system of its own (a tmpfs in a mount namespace).
TEST_F(PspStickTest, AFullStickLeavesNoHalfPair) {
    // Tries out whether a mount namespace can be made at all; without that right the test is
    // skipped, not failed.
    if (std::system("unshare -m true 2>/dev/null") != 0) GTEST_SKIP() << "no mount namespaces here";
    // Room for nothing, and room for one pair and a half.
    const std::string measured = dir.file("measured");
    // A run without a size limit measures one pair, so the limit below follows the encoder's real
    // output.
    ASSERT_EQ(runCli({"encode", fixture("plain.mp4"), "--psp-stick", measured, "-q"}, dir).exitCode, 0);
    const std::string pair = measured + "/MP_ROOT/100MNV01/M4V00001";
    const auto pairBytes = fs::file_size(pair + ".MP4") + fs::file_size(pair + ".THM");
    const std::string size = std::to_string(pairBytes * 3 / 2);
    for (const char* sizeText : {"16k", size.c_str()}) {
        SCOPED_TRACE(sizeText);
        const std::string stick = dir.file(std::string("stick-") + sizeText);
        fs::create_directories(stick);
        const std::string listing = dir.file("listing.txt");
        // With one job the pairs are written one after another, so the space runs out during a
        // later pair and not in several at once.
        const std::string program = testing_support::commandLine(
            {"encode", fixture("plain.mp4"), fixture("plain.mp4"), fixture("plain.mp4"), "--psp-stick", stick,
             "--jobs", "1", "-q"});
        // The tmpfs exists only inside the namespace, so it must be listed before that shell ends,
        // into a file outside the mount. The program's exit code is echoed into the same listing.
        const std::string inside = "mount -t tmpfs -o size=" + std::string(sizeText) + " tmpfs " + quoted(stick) +
                                   " && { " + program + " >/dev/null 2>&1; echo exit $?; " +
                                   "cd " + quoted(stick) + " && find . | sort; } >" + quoted(listing);
        // This status covers the mount and the listing only, since the group ends with sort; the
        // program's own code is looked up in the text.
        ASSERT_EQ(std::system(("unshare -m sh -c " + quoted(inside)).c_str()), 0);
        const std::string text = testing_support::readText(listing);
        EXPECT_NE(text.find("exit 3"), std::string::npos) << text;
        std::set<std::string> mp4, thm;
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            const std::string name = fs::path(line).filename().string();
            // rfind with position 0 can match only at the start, so a result of 0 would mean the
            // name has the temporary prefix.
            EXPECT_NE(name.rfind(".mp4writer", 0), 0u) << "a temporary file stayed: " << line;
            if (name.ends_with(".MP4")) mp4.insert(name.substr(0, name.size() - 4));
            if (name.ends_with(".THM")) thm.insert(name.substr(0, name.size() - 4));
        }
        EXPECT_EQ(mp4, thm) << text;
        // Fewer than three pairs proves that the stick really filled up; otherwise equal sets
        // would say nothing about a full one.
        EXPECT_LT(mp4.size(), 3u) << text;
    }
}

// One refused command line. The label becomes part of the test's name, so it may hold only
// letters, digits and underscores; message is a fragment expected on standard error.
struct StickRefusal {
    const char* label;
    std::vector<std::string> options;
    const char* message;
};

class PspStickRefusalTest : public PspStickTest, public ::testing::WithParamInterface<StickRefusal> {};

TEST_P(PspStickRefusalTest, RefusesBeforeWritingAnything) {
    std::vector<std::string> args{"encode", fixture("plain.mp4")};
    // The parameters are built before any test has its dir, so "{stick}" stands in for the path
    // until here.
    for (const std::string& option : GetParam().options)
        args.push_back(option == "{stick}" ? dir.file("stick") : option);
    const RunResult run = runCli(args, dir);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find(GetParam().message), std::string::npos) << run.err;
    // Not even the stick's folder may be created, so the options must be checked before any output
    // is prepared.
    EXPECT_FALSE(fs::exists(dir.file("stick")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PspStickRefusalTest,
    ::testing::Values(
        StickRefusal{"other_profile", {"--psp-stick", "{stick}", "--profile", "narrowband"}, "writes PSP files"},
        StickRefusal{"with_output_dir", {"--psp-stick", "{stick}", "--output-dir", "x"}, "choose one"},
        StickRefusal{"layout_alone", {"out.mp4", "--psp-layout", "video"}, "--psp-layout needs --psp-stick"},
        StickRefusal{"unknown_layout", {"--psp-stick", "{stick}", "--psp-layout", "root"}, "not mp_root or video"}),
    [](const ::testing::TestParamInfo<StickRefusal>& info) { return std::string(info.param.label); });

}  // namespace

#else
// Keeps the suite visible as skipped in builds where all the tests above are compiled out.
TEST(PspStickTest, NeedsTheProgram) { GTEST_SKIP() << "built without the command-line program"; }
#endif
