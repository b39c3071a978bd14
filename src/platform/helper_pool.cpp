#include "platform/helper_pool.h"

#include <algorithm>
#include <array>
#include <atomic>

#include "common/thread_annotations.h"
#include "platform/locks.h"
#include "platform/process.h"
#include "platform/worker_thread.h"

namespace mp4w::platform {
namespace {

// More helpers than this gain nothing for the bands one picture is cut into.
constexpr int kMostHelpers = 64;

}  // namespace

struct HelperPool::State {
    Mutex mutex;
    struct Slot {
        WorkerThread thread;
        // A thread lives in this slot: set under the lock, read without it by gone().
        std::atomic<bool> running{false};
        bool idle = false;           // it waits for a task
        std::function<void()> task;  // given, not yet run
        ConditionVariable wake;
    };
    int users GUARDED_BY(mutex) = 0;
    int asked GUARDED_BY(mutex) = 0;  // the helpers all users together ask for at most
    std::array<Slot, kMostHelpers> slots GUARDED_BY(mutex);

    // The body of the helper of slot: it runs each task given, then waits for the next,
    // until no user is left.
    void serve(Slot& slot) {
        UniqueLock lock(mutex);
        for (;;) {
            while (slot.task == nullptr && users != 0) slot.wake.wait(mutex);
            if (slot.task == nullptr) {
                slot.idle = false;
                slot.running = false;
                // The pool outlives the DLL: a handle kept here would stay open per load.
                slot.thread.forget();
                return;
            }
            std::function<void()> task = std::move(slot.task);
            slot.task = nullptr;
            {
                Unlocked unlocked(mutex);
                task();
                task = nullptr;  // what it holds goes outside the lock
            }
            slot.idle = true;
        }
    }

    // Whether a helper that may hold the lock was ended: asked without the lock, which
    // that helper may hold, so it reads only the atomic flag and the thread's handle.
    bool gone() const NO_THREAD_SAFETY_ANALYSIS {
        for (const Slot& slot : slots) {
            if (slot.running && slot.thread.gone()) return true;
        }
        return false;
    }
};

HelperPool& HelperPool::process() {
    static HelperPool* pool = new HelperPool;
    return *pool;
}

HelperPool::State& HelperPool::state() const {
    // Never torn down: a helper on its way out still reaches it after the host's exit.
    static State* state = new State;
    return *state;
}

void HelperPool::join(int helpers) {
    State& s = state();
    UniqueLock lock(s.mutex, std::defer_lock);
    if (!lock.lockUnlessGone(s)) return;
    ++s.users;
    s.asked += helpers;
}

void HelperPool::leave(int helpers) {
    State& s = state();
    UniqueLock lock(s.mutex, std::defer_lock);
    if (!lock.lockUnlessGone(s)) return;
    s.asked -= helpers;
    if (s.users > 0 && --s.users == 0) {
        for (State::Slot& slot : s.slots) {
            if (slot.running) slot.wake.notify_one();
        }
    }
}

int HelperPool::run(const std::function<void()>& task, int wanted) {
    if (wanted <= 0) return 0;
    State& s = state();
    UniqueLock lock(s.mutex, std::defer_lock);
    if (!lock.lockUnlessGone(s)) return 0;
    if (s.users == 0) return 0;
    // The budget follows the CPUs the process may use now, less one for each user's
    // own thread, which scales its share itself; a helper beyond what the users ask
    // for would only take over from one that is still on its way.
    const int budget = std::min({usableCpuCount() - s.users, s.asked, kMostHelpers});
    int running = 0, busy = 0;
    for (const State::Slot& slot : s.slots) {
        if (!slot.running) continue;
        ++running;
        if (!slot.idle) ++busy;
    }
    // Helpers at work count against the budget, idle ones only when taken.
    wanted = std::min(wanted, budget - busy);
    int taken = 0;
    try {
        for (State::Slot& slot : s.slots) {
            if (taken >= wanted) break;
            if (slot.running && slot.idle && slot.task == nullptr) {
                slot.task = task;
                slot.idle = false;
                slot.wake.notify_one();
                ++taken;
            }
        }
        for (State::Slot& slot : s.slots) {
            if (taken >= wanted || running >= budget) break;
            if (slot.running) continue;
            slot.task = task;
            slot.running = true;
            // The thread waits for the lock held here before it looks at its task.
            if (slot.thread.start([&s, &slot] { s.serve(slot); }, "mp4w-scale") != 0) {
                slot.running = false;
                slot.task = nullptr;
                break;
            }
            ++running;
            ++taken;
        }
    } catch (...) {
        // Out of memory for a copy of the task: the helpers taken so far have theirs.
    }
    return taken;
}

bool HelperPool::helperGone() const { return state().gone(); }

}  // namespace mp4w::platform
