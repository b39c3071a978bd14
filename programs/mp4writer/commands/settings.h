// What the user asked for on the command line, and how it becomes the settings of
// one output once the profile's defaults and the source fill the gaps.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "output/encode_settings.h"
#include "output/output_guard.h"
#include "output/psp_stick.h"
#include "source/source.h"

namespace cli {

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

// The title a file on a PSP's stick gets: --title, else the source's own, else the
// input's file name.
std::string stickTitle(const EncodeOptions& options, const SourceInfo& source, const std::string& input);

// The largest width or height an output may have.
inline constexpr int kMaxSide = 4096;
// The rates FFmpeg's AAC encoder takes, which the library uses for generic files; ascending.
std::vector<int> aacSampleRates();

// Parses the words after `encode` (encode_options.cpp). Throws CliError(Usage) for anything wrong.
EncodeOptions parseEncodeOptions(const std::vector<std::string>& words);

// A time for a cover: 0 to 86400 seconds, whole or with a fraction (2.5); none when the
// text is not one.
std::optional<double> parseSeconds(const std::string& text);

// Fills the gaps from the profile and the source. Throws CliError(Usage) when an
// option does not fit this source (crop larger than the picture, cover past the end).
EncodeSettings resolveSettings(const EncodeOptions& options, const SourceInfo& source);

// Where a batch writes INPUT: DIR/NAME with the profile's extension.
std::string batchOutputPath(const std::string& input, const std::string& dir, const Profile& profile);

}  // namespace cli
