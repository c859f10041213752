// The abandonment of a call: its sign and the conditions it wakes; and on
// Windows, threads of the C runtime.
#include "tiles/system/thread_wait.h"

#include <mutex>

#if defined(_WIN32)
#include <process.h>

#include <cstdint>
#include <new>
#endif

namespace varnock {

#if defined(_WIN32)
namespace {

struct ThreadStart {
    void (*run)(void*);
    void* arg;
};

unsigned __stdcall runThread(void* start) {
    auto* what = static_cast<ThreadStart*>(start);
    what->run(what->arg);
    delete what;
    return 0;
}

}  // namespace

bool startThread(Thread* thread, void (*run)(void*), void* arg) {
    auto* start = new (std::nothrow) ThreadStart{run, arg};
    if (start == nullptr) return false;
    std::uintptr_t handle = _beginthreadex(nullptr, 0, runThread, start, 0, nullptr);
    if (handle == 0) {
        delete start;
        return false;
    }
    thread->handle = reinterpret_cast<HANDLE>(handle);
    return true;
}
#endif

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
