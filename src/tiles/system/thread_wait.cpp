// The abandonment of a call: its sign, and the conditions it wakes.
#include "tiles/system/thread_wait.h"

#include <mutex>

namespace varnock {

void watchCondition(StopSign* sign, WaitCondition* condition, WaitLock* lock) {
    std::lock_guard<WaitLock> hold(sign->watchLock);
    if (sign->watchedCount == maxWatched) return;
    sign->watched[sign->watchedCount++] = StopSign::Watched{condition, lock};
    condition->watched = true;
}

void forgetCondition(StopSign* sign, WaitCondition* condition) {
    std::lock_guard<WaitLock> hold(sign->watchLock);
    for (int i = 0; i < sign->watchedCount; ++i) {
        if (sign->watched[i].condition != condition) continue;
        sign->watched[i] = sign->watched[--sign->watchedCount];
        break;
    }
    condition->watched = false;
}

void abandon(StopSign* sign) {
    if (sign->set.exchange(true)) return;
    // a waiter checks the sign under its lock before it sleeps: taking that
    // lock here once the sign is set means it either saw the sign or sleeps
    // now. The watch lock is held throughout, so that no room ends meanwhile;
    // no thread takes it while it holds a condition's lock.
    std::lock_guard<WaitLock> hold(sign->watchLock);
    for (int i = 0; i < sign->watchedCount; ++i) {
        { std::lock_guard<WaitLock> held(*sign->watched[i].lock); }
        wakeAll(sign->watched[i].condition);
    }
}

std::string describeWaits(StopSign* sign) {
    std::string text = abandoned(*sign) ? "abandoned" : "not abandoned";
    std::lock_guard<WaitLock> hold(sign->watchLock);
    for (int i = 0; i < sign->watchedCount; ++i) {
        const WaitCondition* condition = sign->watched[i].condition;
        text += "; " + std::to_string(condition->waiting.load()) + " waiting for " + condition->name;
    }
    return text;
}

}  // namespace varnock
