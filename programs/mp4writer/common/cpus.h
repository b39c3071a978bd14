// The CPUs the program's work shares.
#pragma once

namespace cli {

// The CPUs this process may run on (taskset, cgroup cpusets), not all the machine has.
int usableCpus();

}  // namespace cli
