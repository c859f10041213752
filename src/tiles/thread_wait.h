// The split's threads and their waits, on each system's own primitives:
// on Windows an SRW lock with condition variables, process-local, so that a
// wait costs no kernel object (and under Wine no round trip to its server),
// and threads of the C runtime's _beginthreadex; elsewhere the standard
// library's. Nothing above this file knows which.
//
//   WaitLock        a lock; lock() and unlock(), for std::lock_guard
//   WaitCondition   what a thread waits for, under a WaitLock
//   waitUntil(c, l, ready)   with l held: until ready() holds, woken by wakeAll(c)
//   waitAWhile(c, l, ms)     with l held: until woken, or ms milliseconds have passed
//   startThread(t, run, arg) runs run(arg) on a new thread; false when none starts
//   joinThread(t)            waits for its end
//   usableCores()            the processors this process may run on
#pragma once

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

struct WaitLock {
    SRWLOCK lock_ = SRWLOCK_INIT;
    void lock() { AcquireSRWLockExclusive(&lock_); }
    void unlock() { ReleaseSRWLockExclusive(&lock_); }
};

struct WaitCondition {
    CONDITION_VARIABLE condition = CONDITION_VARIABLE_INIT;
};

template <typename Ready>
void waitUntil(WaitCondition* condition, WaitLock* held, Ready ready) {
    while (!ready()) SleepConditionVariableSRW(&condition->condition, &held->lock_, INFINITE, 0);
}

inline void waitAWhile(WaitCondition* condition, WaitLock* held, unsigned milliseconds) {
    SleepConditionVariableSRW(&condition->condition, &held->lock_, milliseconds, 0);
}

inline void wakeAll(WaitCondition* condition) { WakeAllConditionVariable(&condition->condition); }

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

struct WaitCondition {
    std::condition_variable condition;
};

template <typename Ready>
void waitUntil(WaitCondition* condition, WaitLock* held, Ready ready) {
    std::unique_lock<std::mutex> hold(held->mutex, std::adopt_lock);
    condition->condition.wait(hold, ready);
    hold.release();  // the caller still holds it
}

inline void waitAWhile(WaitCondition* condition, WaitLock* held, unsigned milliseconds) {
    std::unique_lock<std::mutex> hold(held->mutex, std::adopt_lock);
    condition->condition.wait_for(hold, std::chrono::milliseconds(milliseconds));
    hold.release();  // the caller still holds it
}

inline void wakeAll(WaitCondition* condition) { condition->condition.notify_all(); }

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

}  // namespace varnock
