// Whether a file already written holds the whole of its source as the settings at hand
// would write it: read back to its last packet, never trusted by its name.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "commands/settings.h"
#include "source/source.h"

namespace cli {

enum class Written { Complete, Missing, Damaged, Different };

struct WrittenState {
    Written kind = Written::Missing;
    std::string why;  // what is missing or wrong; empty for a complete file
};

// Compares OUTPUT with what SETTINGS make of SOURCE: the container, each stream's codec,
// size, rate and channels, the title, every packet readable and inside the file, and a
// length that covers the source's. The bit rate, the crop and the fit are not in the
// file and are not compared. With a cover time, the cover next to OUTPUT must read too.
WrittenState inspectWritten(const std::string& output, const EncodeSettings& settings, const SourceInfo& source,
                            bool wantsCover);

// `mp4writer check`: the words of an encode; lists each output and exits 0 only when
// every one is complete.
int runCheck(const std::vector<std::string>& words);

}  // namespace cli
