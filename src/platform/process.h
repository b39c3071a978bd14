// What the host's process gives the library: its CPUs and its environment.
#pragma once

#include <string>

namespace mp4w::platform {

// The CPUs this process may run on (its affinity mask, not the calling thread's), at
// least 1.
int usableCpuCount();

// Whether the environment variable name is set to value. On Windows this is the
// process environment, as the host changes it at any time.
bool environmentIs(const char* name, const char* value);
// The text of the environment variable name, from the same environment; empty when it
// is unset, and on Windows when it is longer than 31 characters.
std::string environmentText(const char* name);

}  // namespace mp4w::platform
