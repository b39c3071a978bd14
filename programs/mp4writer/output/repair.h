// mp4writer repair: rebuilds a recording whose writer never closed it from the packets
// its recovery file lists, into a whole file of the same container.
#pragma once

#include <optional>
#include <string>

#include "output/output_guard.h"

namespace cli {

// Repairs FILE in place, or writes the repaired file to OUTPUT and leaves FILE as it
// is. Only FILE and its recovery file are read. Returns the line that says what was
// recovered; throws CliError when nothing could be (Input) or the result could not be
// written (Output), leaving FILE and its recovery file as they were.
std::string repairRecording(const std::string& file, const std::optional<std::string>& output, Overwrite policy);

// Whether PATH still needs a repair: its recovery file is there.
bool needsRepair(const std::string& path);

// Removes PATH's recovery file when it is one (its first bytes say so); for an encode
// told to overwrite a recording that still needed repair.
void removeStaleRecovery(const std::string& path);

}  // namespace cli
