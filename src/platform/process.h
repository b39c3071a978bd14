// What the host's process gives the library: its CPUs and its environment.
#pragma once

namespace mp4w::platform {

// The CPUs this process may run on (its affinity mask, not the calling thread's), at
// least 1.
int usableCpuCount();

// Whether the environment variable name is set to value. On Windows this is the
// process environment, as the host changes it at any time.
bool environmentIs(const char* name, const char* value);

}  // namespace mp4w::platform
