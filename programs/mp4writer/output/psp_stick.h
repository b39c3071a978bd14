// Writing straight onto a PSP's memory stick: the folders, names and thumbnails
// the PSP's video player looks for.
#pragma once

#include <string>
#include <vector>

namespace cli {

// MpRoot: MP_ROOT/100MNV01/M4Vnnnnn.MP4, which every firmware plays.
// Video: VIDEO/NAME.MP4, which later firmware plays under any name.
enum class StickLayout { MpRoot, Video };

// Where one file and its thumbnail go: FOLDER/STEM.MP4 and FOLDER/STEM.THM.
struct StickPlace {
    std::string folder;
    std::string stem;
    std::string video() const;
    std::string thumbnail() const;
};

// The folder of LAYOUT under the stick's root.
std::string stickFolder(const std::string& root, StickLayout layout);

// One place per input, in order, in the layout's folders (found in any case, as FAT
// sees names, else made). MpRoot: the lowest numbers that neither an MP4 nor a THM of
// the folder has (in any case too); what a file gets is settled by placePair. Video: the input's own name,
// with the characters FAT cannot hold replaced. Throws CliError(Usage) when two inputs
// would get the same name or the folder has no free number left.
std::vector<StickPlace> planStick(const std::string& root, StickLayout layout,
                                  const std::vector<std::string>& inputs);

// Moves a finished pair of temporary files to PLANNED. MpRoot takes the lowest number
// free by then (another run may have written meanwhile, a file before it may have
// failed), not necessarily PLANNED's. Video replaces an existing pair (the user agreed before the start).
// The thumbnail is placed first, so the MP4 never stands without one. Returns where
// the pair went; throws CliError(Output) and removes both files when it cannot.
StickPlace placePair(const std::string& video, const std::string& thumbnail, StickPlace planned,
                     StickLayout layout);

// Where the thumbnail is cut from a file of this length: a tenth of the way in, in
// whole seconds, at least 1 s in (0 s only for files under 2 s), so a film's black first
// picture or fade-in is passed.
int thumbnailSeconds(double durationSeconds);

}  // namespace cli
