// What one output is written with, once the profile's defaults and the source fill the
// gaps in what the user asked for: ready for the library's calls.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "source/source.h"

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

// The bands the summary shows: cut off the source, and for --fit pad the black ones
// added around the picture in the output; empty when there are none.
std::string bandsText(const EncodeSettings& settings);

// The muxer name the library will pick for this output (null: none matches).
const char* containerFor(const std::string& output, const Profile& profile);

// Why the container of OUTPUT would refuse these streams at the header, in the
// program's words; nothing when it takes them. sampleRate 0: no sound track.
std::optional<std::string> containerProblem(const std::string& output, const EncodeSettings& settings,
                                            int sampleRate);

// The name the library is given for OUTPUT: ".m4v" names FFmpeg's raw MPEG-4
// stream there, so such a file is written under a ".mp4" name and renamed.
bool needsMp4Name(const std::string& output, const Profile& profile);

const char* videoCodecName(int codec);
const char* audioCodecName(int codec);

}  // namespace cli
