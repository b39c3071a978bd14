// What the user asked for on the command line, and what the library is given
// once the profile's defaults and the source fill the gaps.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "output_guard.h"
#include "psp_stick.h"
#include "source.h"

namespace cli {

using Crop = Bands;

// How the picture meets an output of another shape: black bands, cut, or stretched.
enum class Fit { Pad, Crop, Stretch };

struct Profile {
    const char* name;
    int outputMode;            // MP4_OUTPUT_*
    int width, height;         // 0: the source's size
    AVRational fps;            // {0, 0}: the source's rate
    int videoCodec;            // MP4_CODEC_*
    int videoBitRate;          // 0: from the picture size
    int audioCodec;            // MP4_CODEC_*
    int audioBitRate;
};

const std::vector<Profile>& profiles();
// Any case: "PSP" is "psp".
const Profile* findProfile(const std::string& name);

// The options of `encode`, as given.
struct EncodeOptions {
    std::string input;   // one file: INPUT OUTPUT
    std::string output;
    std::vector<std::string> inputs;       // a batch: INPUT... --output-dir DIR
    std::optional<std::string> outputDir;
    std::optional<int> jobs;
    std::optional<std::string> pspStick;   // a batch onto a PSP's memory stick: INPUT... --psp-stick DIR
    StickLayout pspLayout = StickLayout::MpRoot;
    const Profile* profile = nullptr;
    std::optional<int> width, height;
    std::optional<AVRational> fps;
    std::optional<int> videoCodec;
    std::optional<int> audioCodec;  // kNoAudio for none
    std::optional<int> videoBitRate;
    std::optional<int> audioBitRate;
    Crop crop;
    Fit fit = Fit::Pad;
    Deinterlace deinterlace = Deinterlace::Auto;
    std::optional<int> audioRate;
    std::optional<std::string> title;
    std::optional<double> coverSeconds;
    bool chosenCover = false;  // --cover without a time: the program picks it
    bool quiet = false;
    bool verbose = false;
    bool skipExisting = false;  // an output already whole with these settings is left as it is
    Overwrite overwrite = Overwrite::Ask;
    bool pspLayoutGiven = false;  // --psp-layout needs --psp-stick
    bool exactDecode = false;     // every picture decoded in full, even for a small output
};

inline constexpr int kNoAudio = -1;

// Everything one output needs, ready for the library's calls.
struct EncodeSettings {
    const Profile* profile = nullptr;
    int width = 0, height = 0;
    AVRational fps{0, 1};
    int videoCodec = 0;
    int videoBitRate = 0;
    int audioCodec = kNoAudio;
    int audioBitRate = 0;
    Crop crop;  // what the library cuts off
    SourceSetup source;  // what the program does to the pictures and sound first
    std::string title;  // empty: none
};

// The title a file on a PSP's stick gets: --title, else the source's own, else the
// input's file name.
std::string stickTitle(const EncodeOptions& options, const SourceInfo& source, const std::string& input);

// The bands the summary shows: cut off the source, and for --fit pad the black ones
// added around the picture in the output; empty when there are none.
std::string bandsText(const EncodeSettings& settings);

// The largest width or height an output may have.
inline constexpr int kMaxSide = 4096;
// Lower case, for the words of options given in any case.
std::string lowerCase(std::string text);
// The rates FFmpeg's AAC encoder takes, which the library uses for generic files; ascending.
std::vector<int> aacSampleRates();

// Parses the words after `encode` (encode_options.cpp). Throws CliError(Usage) for anything wrong.
EncodeOptions parseEncodeOptions(const std::vector<std::string>& words);

// A time for a cover: 0 to 86400 seconds, whole or with a fraction (2.5); none when the
// text is not one.
std::optional<double> parseSeconds(const std::string& text);
// Seconds as a user writes them: "5", "2.5".
std::string secondsWritten(double seconds);

// Fills the gaps from the profile and the source. Throws CliError(Usage) when an
// option does not fit this source (crop larger than the picture, cover past the end).
EncodeSettings resolveSettings(const EncodeOptions& options, const SourceInfo& source);

// The muxer name the library will pick for this output (null: none matches).
const char* containerFor(const std::string& output, const Profile& profile);

// Why the container of OUTPUT would refuse these streams at the header, in the
// program's words; nothing when it takes them. sampleRate 0: no sound track.
std::optional<std::string> containerProblem(const std::string& output, const EncodeSettings& settings,
                                            int sampleRate);

// Where a batch writes INPUT: DIR/NAME with the profile's extension.
std::string batchOutputPath(const std::string& input, const std::string& dir, const Profile& profile);

// The name the library is given for OUTPUT: ".m4v" names FFmpeg's raw MPEG-4
// stream there, so such a file is written under a ".mp4" name and renamed.
bool needsMp4Name(const std::string& output, const Profile& profile);

const char* videoCodecName(int codec);
const char* audioCodecName(int codec);

}  // namespace cli
