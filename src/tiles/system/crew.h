// A call's threads, kept for all its passes: started at the first pass that
// asks for one, parked between passes and ended with the crew, so that a
// call of several passes starts each of its threads once (under Wine a
// thread's start and end cost about half a millisecond).
//
//   startOn(crew, task, run, arg)  runs run(arg) on a parked thread of the crew,
//                                  or on a new one; false when none starts
//   joinTask(task)                  waits for its end; the thread is free again
//
// A parked thread waits for a task or for its crew's end: the crew's owner
// joins every task it started, then destroys the crew, which ends and joins
// its threads. A crew serves the threads of one call: it is made and
// destroyed by that call, so that no thread outlives it.
#pragma once

#include "tiles/system/thread_wait.h"

namespace varnock {

// Threads of one crew, at most: the walk's workers, the writers beside them, and more.
constexpr int maxCrew = 64;

struct Crew {
    struct Member {
        Crew* crew = nullptr;
        Thread thread;
        WaitCondition forTask{"a task for a parked thread"};
        WaitCondition forEnd{"a parked thread's task to end"};
        void (*run)(void*) = nullptr;  // the task given and not yet run to its end
        void* arg = nullptr;
        bool alive = false;  // its thread started
        bool busy = false;   // given a task that is not yet joined
    };
    Crew() = default;
    ~Crew();
    Crew(const Crew&) = delete;
    Crew& operator=(const Crew&) = delete;
    WaitLock lock;
    Member members[maxCrew];
    bool ending = false;
};

struct CrewTask {
    Crew* crew = nullptr;
    int member = -1;
};

bool startOn(Crew* crew, CrewTask* task, void (*run)(void*), void* arg);
void joinTask(CrewTask* task);

}  // namespace varnock
