// The abandonment of a split: the sign, and the conditions it wakes.
#include "thread_wait.h"

#include <mutex>

namespace varnock {
namespace {

struct Watched {
    WaitCondition* condition;
    WaitLock* lock;
};

// Every condition of the split's rooms, with room to spare; one past them
// is left to look in now and then (waitUntil).
constexpr int maxWatched = 16;

std::atomic<bool> abandoned{false};
WaitLock watchLock;
Watched watched[maxWatched];
int watchedCount = 0;

}  // namespace

void watchCondition(WaitCondition* condition, WaitLock* held) {
    std::lock_guard<WaitLock> hold(watchLock);
    if (watchedCount == maxWatched) return;
    watched[watchedCount++] = Watched{condition, held};
    condition->watched = true;
}

void clearAbandoned() { abandoned = false; }

bool splitAbandoned() { return abandoned.load(); }

void abandonSplit() {
    if (abandoned.exchange(true)) return;
    Watched all[maxWatched];
    int count = 0;
    {
        std::lock_guard<WaitLock> hold(watchLock);
        count = watchedCount;
        for (int i = 0; i < count; ++i) all[i] = watched[i];
    }
    // a waiter checks the sign under its lock before it sleeps: taking that
    // lock here once the sign is set means it either saw the sign or sleeps now
    for (int i = 0; i < count; ++i) {
        { std::lock_guard<WaitLock> hold(*all[i].lock); }
        wakeAll(all[i].condition);
    }
}

std::string describeWaits() {
    std::string text = abandoned ? "abandoned" : "not abandoned";
    std::lock_guard<WaitLock> hold(watchLock);
    for (int i = 0; i < watchedCount; ++i) {
        text += "; " + std::to_string(watched[i].condition->waiting.load()) + " waiting for " +
                watched[i].condition->name;
    }
    return text;
}

}  // namespace varnock
