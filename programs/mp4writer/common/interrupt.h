// The stop the user asks for: a signal sets it, and whatever waits or works checks it.
#pragma once

#include <atomic>

namespace cli {

// Set on SIGINT, SIGTERM and SIGHUP; every job stops at its next picture, and a
// question waiting for an answer ends.
extern std::atomic<bool> interruptRequested;

}  // namespace cli
