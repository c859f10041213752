// A call's kept threads: each parks between its tasks, under the crew's lock.
#include "tiles/system/crew.h"

#include <mutex>

namespace varnock {

namespace {

// Lends a crew's threads to tasks: startOn fills a free member's run and arg, runMember calls them
// and clears run, and joinTask waits for that and frees the member. The crew's lock guards these
// fields, while the tasks themselves run outside it.
void runMember(void* arg) {
    auto* member = static_cast<Crew::Member*>(arg);
    Crew* crew = member->crew;
    std::lock_guard<WaitLock> hold(crew->lock);
    for (;;) {
        waitForEnd(&member->forTask, &crew->lock, [&] { return member->run != nullptr || crew->ending; });
        // Reached only when the crew is ending; a task given before that is still run first.
        if (member->run == nullptr) return;
        void (*run)(void*) = member->run;
        crew->lock.unlock();
        run(member->arg);
        crew->lock.lock();
        member->run = nullptr;
        wakeAll(&member->forEnd);
    }
}

}  // namespace

Crew::~Crew() {
    {
        std::lock_guard<WaitLock> hold(lock);
        ending = true;
        for (Member& member : members) {
            if (member.alive) wakeAll(&member.forTask);
        }
    }
    // Joined without the lock, which a parked thread must take again to see ending and return.
    for (Member& member : members) {
        if (member.alive) joinThread(&member.thread);
    }
}

bool startOn(Crew* crew, CrewTask* task, void (*run)(void*), void* arg) {
    Crew::Member* member = nullptr;
    bool parked = false;
    {
        std::lock_guard<WaitLock> hold(crew->lock);
        // a parked thread first, else a place for a new one
        for (Crew::Member& each : crew->members) {
            if (each.busy) continue;
            if (each.alive) {
                member = &each;
                break;
            }
            // Remembers the first unstarted place but keeps looking: with member 0 busy, 1
            // unstarted and 2 parked, 2 is taken.
            if (member == nullptr) member = &each;
        }
        if (member == nullptr) return false;
        parked = member->alive;
        member->crew = crew;
        member->run = run;
        member->arg = arg;
        // Keeps other callers off this member once the lock is released, even before alive is set.
        member->busy = true;
        if (parked) wakeAll(&member->forTask);
    }
    // a new thread starts outside the lock: the others' tasks end meanwhile
    if (!parked) {
        bool started = startThread(&member->thread, runMember, member);
        std::lock_guard<WaitLock> hold(crew->lock);
        member->alive = started;
        if (!started) {
            member->run = nullptr;
            member->busy = false;
            return false;
        }
    }
    task->crew = crew;
    task->member = static_cast<int>(member - crew->members);
    return true;
}

void joinTask(CrewTask* task) {
    Crew* crew = task->crew;
    Crew::Member& member = crew->members[task->member];
    std::lock_guard<WaitLock> hold(crew->lock);
    // Returns at once if the task is already over, since run is null by then.
    waitForEnd(&member.forEnd, &crew->lock, [&] { return member.run == nullptr; });
    member.busy = false;
    task->member = -1;
}

}  // namespace varnock
