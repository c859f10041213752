// The split's threads and their waits, on each system's own primitives:
// on Windows an SRW lock with condition variables, process-local, so that a
// wait costs no kernel object (and under Wine no round trip to its server),
// and threads of the C runtime's _beginthreadex; elsewhere the standard
// library's. Nothing above this file knows which.
//
//   WaitLock        a lock; lock() and unlock(), for std::lock_guard
//   WaitCondition   what a thread waits for, under a WaitLock, named for reports
//   waitUntil(s, c, l, ready)  with l held: until ready() holds, woken by wakeAll(c),
//                            or until sign s is set; true when ready() holds
//   waitForEnd(c, l, ready)  with l held: until ready() holds, for threads that end
//                            their work at the abandonment on their own
//   waitAWhile(c, l, ms)     with l held: until woken, or ms milliseconds have passed
//   wakeAll(c), wakeOne(c)   every thread that waits on c, or one of them
//   startThread(t, run, arg) runs run(arg) on a new thread; false when none starts
//   joinThread(t)            waits for its end
//   usableCores()            the processors this process may run on
//
// The abandonment of a call: one sign (a StopSign, made by the call and
// handed to every room of it), set once by whichever thread meets a stop, a
// failed open or a failed read, and seen by every waitUntil on it. Setting
// it wakes every condition watched by that sign, under that condition's
// lock, so that no wait of the call outlasts it, whichever room the wait is
// in. A sign is one call's alone: setting it ends no other call's waits.
//   watchCondition(s, c, l)  a room's condition, before any thread waits on it
//   forgetCondition(s, c)    at the room's end, once no thread waits on it
//   abandon(s)               from any thread that holds no WaitLock
//   abandoned(s)             whether it is set
//   describeWaits(s)         the sign and the threads waiting on each condition, for a report
#pragma once

#include <atomic>
#include <string>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#endif

namespace varnock {

#if defined(_WIN32)
using SystemCondition = CONDITION_VARIABLE;  // zeroed, as CONDITION_VARIABLE_INIT is
#else
using SystemCondition = std::condition_variable;
#endif

struct WaitCondition {
    explicit WaitCondition(const char* what) : name(what) {}
    SystemCondition condition{};
    const char* name;
    bool watched = false;  // known to a stop sign, which wakes it
    std::atomic<int> waiting{0};
};

#if defined(_WIN32)

struct WaitLock {
    SRWLOCK lock_ = SRWLOCK_INIT;
    void lock() { AcquireSRWLockExclusive(&lock_); }
    void unlock() { ReleaseSRWLockExclusive(&lock_); }
};

inline void sleepOn(WaitCondition* condition, WaitLock* held) {
    SleepConditionVariableSRW(&condition->condition, &held->lock_, INFINITE, 0);
}

inline void waitAWhile(WaitCondition* condition, WaitLock* held, unsigned milliseconds) {
    SleepConditionVariableSRW(&condition->condition, &held->lock_, milliseconds, 0);
}

inline void wakeAll(WaitCondition* condition) { WakeAllConditionVariable(&condition->condition); }
inline void wakeOne(WaitCondition* condition) { WakeConditionVariable(&condition->condition); }

struct Thread {
    HANDLE handle = nullptr;
};

bool startThread(Thread* thread, void (*run)(void*), void* arg);

inline void joinThread(Thread* thread) {
    WaitForSingleObject(thread->handle, INFINITE);
    CloseHandle(thread->handle);
    thread->handle = nullptr;
}

inline unsigned usableCores() {
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system) || process == 0) return 1;
    unsigned count = 0;
    for (; process != 0; process &= process - 1) ++count;
    return count;
}

#else

struct WaitLock {
    std::mutex mutex;
    void lock() { mutex.lock(); }
    void unlock() { mutex.unlock(); }
};

inline void sleepOn(WaitCondition* condition, WaitLock* held) {
    std::unique_lock<std::mutex> hold(held->mutex, std::adopt_lock);
    condition->condition.wait(hold);
    hold.release();  // the caller still holds it
}

inline void waitAWhile(WaitCondition* condition, WaitLock* held, unsigned milliseconds) {
    std::unique_lock<std::mutex> hold(held->mutex, std::adopt_lock);
    condition->condition.wait_for(hold, std::chrono::milliseconds(milliseconds));
    hold.release();  // the caller still holds it
}

inline void wakeAll(WaitCondition* condition) { condition->condition.notify_all(); }
inline void wakeOne(WaitCondition* condition) { condition->condition.notify_one(); }

struct Thread {
    std::thread thread;
};

inline bool startThread(Thread* thread, void (*run)(void*), void* arg) {
    try {
        thread->thread = std::thread(run, arg);
        return true;
    } catch (...) {
        return false;
    }
}

inline void joinThread(Thread* thread) { thread->thread.join(); }

inline unsigned usableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return std::max(1u, std::thread::hardware_concurrency());
    return static_cast<unsigned>(CPU_COUNT(&set));
}

#endif

// Conditions a sign can wake, at most; one more is looked in on now and then.
constexpr int maxWatched = 16;

struct StopSign {
    struct Watched {
        WaitCondition* condition;
        WaitLock* lock;
    };
    std::atomic<bool> set{false};
    WaitLock watchLock;
    Watched watched[maxWatched]{};
    int watchedCount = 0;
};

void watchCondition(StopSign* sign, WaitCondition* condition, WaitLock* lock);
void forgetCondition(StopSign* sign, WaitCondition* condition);
void abandon(StopSign* sign);
inline bool abandoned(const StopSign& sign) { return sign.set.load(); }
// Clears the sign: before a pass starts its threads, with none of them waiting.
inline void clearStop(StopSign* sign) { sign->set = false; }
std::string describeWaits(StopSign* sign);

// A room's condition watched by the sign for as long as the room lasts.
struct WatchedCondition {
    WatchedCondition(StopSign* sign, WaitLock* lock, const char* what) : condition(what), stop(sign) {
        watchCondition(sign, &condition, lock);
    }
    ~WatchedCondition() { forgetCondition(stop, &condition); }
    WatchedCondition(const WatchedCondition&) = delete;
    WatchedCondition& operator=(const WatchedCondition&) = delete;
    WaitCondition condition;
    StopSign* stop;
};

template <typename Ready>
bool waitUntil(StopSign* sign, WaitCondition* condition, WaitLock* held, Ready ready) {
    if (ready()) return true;
    ++condition->waiting;
    while (!ready() && !abandoned(*sign)) {
        // a condition that the sign could not take on looks in now and then
        if (condition->watched) {
            sleepOn(condition, held);
        } else {
            waitAWhile(condition, held, 10);
        }
    }
    --condition->waiting;
    return ready();
}

template <typename Ready>
void waitForEnd(WaitCondition* condition, WaitLock* held, Ready ready) {
    ++condition->waiting;
    while (!ready()) sleepOn(condition, held);
    --condition->waiting;
}

}  // namespace varnock
