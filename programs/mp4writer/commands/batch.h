// `encode A B C --output-dir DIR`: several files at once, each its own library handle.
#pragma once

#include "commands/settings.h"

namespace cli {

// Converts every input of OPTIONS into its folder, options.jobs (default: the
// number of cores) at a time, with one progress line and a final table. One file
// that fails does not stop the others. Returns the exit status of the worst.
int runBatch(const EncodeOptions& options);

}  // namespace cli
