// The split's threads and their waits, on each system's own primitives:
// on Windows an SRW lock with condition variables, process-local, so that a
// wait costs no kernel object (and under Wine no round trip to its server),
// and threads of the C runtime's _beginthreadex; elsewhere the standard
// library's. Nothing above this file knows which.
//
//   WaitLock        a lock; lock() and unlock(), for std::lock_guard
//   WaitCondition   what a thread waits for, under a WaitLock, named for reports
//   waitUntil(c, l, ready)   with l held: until ready() holds, woken by wakeAll(c),
//                            or until the split is abandoned; true when ready() holds
//   waitForEnd(c, l, ready)  with l held: until ready() holds, for threads that end
//                            their work at the abandonment on their own
//   waitAWhile(c, l, ms)     with l held: until woken, or ms milliseconds have passed
//   wakeAll(c), wakeOne(c)   every thread that waits on c, or one of them
//   startThread(t, run, arg) runs run(arg) on a new thread; false when none starts
//   joinThread(t)            waits for its end
//   usableCores()            the processors this process may run on
//
// The abandonment of a split: one sign, set once by whichever thread meets a
// stop, a failed open or a failed read, and seen by every waitUntil. Setting
// it wakes every condition that any thread has waited on, under that
// condition's lock, so that no wait of the split outlasts it, whichever
// room the wait is in.
//   clearAbandoned()   before a pass starts its threads, with none of them waiting
//   abandonSplit()     from any thread that holds no WaitLock
//   splitAbandoned()   whether it is set
//   describeWaits()    the sign and the threads waiting on each condition, for a report
#pragma once

#include <atomic>
#include <string>

#if defined(_WIN32)
#include <process.h>
#include <windows.h>

#include <cstdint>
#include <new>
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
    bool watched = false;  // known to the abandonment; under the lock it is waited on with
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

struct ThreadStart {
    void (*run)(void*);
    void* arg;
};

inline unsigned __stdcall runThread(void* start) {
    auto* what = static_cast<ThreadStart*>(start);
    what->run(what->arg);
    delete what;
    return 0;
}

inline bool startThread(Thread* thread, void (*run)(void*), void* arg) {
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

void clearAbandoned();
void abandonSplit();
bool splitAbandoned();
std::string describeWaits();

// Makes the condition one that abandonSplit wakes; with held locked.
void watchCondition(WaitCondition* condition, WaitLock* held);

template <typename Ready>
bool waitUntil(WaitCondition* condition, WaitLock* held, Ready ready) {
    if (ready()) return true;
    if (!condition->watched) watchCondition(condition, held);
    ++condition->waiting;
    while (!ready() && !splitAbandoned()) {
        // a condition that the abandonment could not take on looks in now and then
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
