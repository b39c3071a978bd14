// The process's helper threads, shared by every handle: at most one for each CPU the
// process may use, however many handles ask. A task takes idle helpers as it comes and
// gives them back when done; the helpers leave when the last handle that may ask has
// gone, so the library is not held loaded by idle threads.
//
// The helpers keep the rules of a crew (platform/thread_crew.h), whose work they take:
// they block every signal, are never joined, and where one was ended from outside
// (Windows ends every other thread of an exiting process first) the pool gives none and
// takes no lock it may have held.
#pragma once

#include <functional>

namespace mp4w::platform {

class HelperPool {
public:
    // The one of this process; never destroyed, so a helper may outlive every handle.
    static HelperPool& process();

    // A user that asks for up to helpers helpers at a time comes and goes: the pool
    // never has more threads than its users together ask for, nor than the CPUs. Once
    // the last user has gone, the idle helpers leave (and a later user starts new ones).
    void join(int helpers);
    void leave(int helpers);

    // Hands task to up to wanted idle helpers, starting threads while the process has
    // CPUs for more; each helper taken runs task once and is given back. Returns how
    // many took it: 0 when none is free. Helpers may run it a little later, after the
    // caller has done the work itself: task must then find nothing to do.
    int run(const std::function<void()>& task, int wanted);

    // Whether a helper was ended from outside while it was expected to run.
    bool helperGone() const;

    HelperPool(const HelperPool&) = delete;
    HelperPool& operator=(const HelperPool&) = delete;

private:
    HelperPool() = default;
    struct State;
    State& state() const;
};

}  // namespace mp4w::platform
