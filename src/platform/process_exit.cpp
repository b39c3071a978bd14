/*
 * Ends the process, running exit handlers but not destroying callers' locals.
 */
#include "platform/platform.h"

#include <cstdlib>

namespace mp4w::platform {

void exitProcess(int status) { std::exit(status); }

}  // namespace mp4w::platform
