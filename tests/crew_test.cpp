// A call's kept threads: each task run once, threads kept from pass to pass,
// a crew shared by callers side by side, and a full crew refusing more.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "tiles/system/crew.h"

namespace {

// What the tasks of record leave behind: one thread id per run, repeats kept, so the distinct ids
// show how many threads shared the work.
struct Ran {
    std::mutex lock;
    std::multiset<std::thread::id> threads;
    std::atomic<int> count{0};
};

void record(void* arg) {
    auto* ran = static_cast<Ran*>(arg);
    std::lock_guard<std::mutex> hold(ran->lock);
    ran->threads.insert(std::this_thread::get_id());
    ++ran->count;
}

// Starts tasks of run(arg) on the crew, then joins them; how many started.
int runTasks(varnock::Crew* crew, int tasks, void (*run)(void*), void* arg) {
    // Sized in full before the first start: joinTask needs the same addresses startOn was given,
    // so the elements must not move.
    std::vector<varnock::CrewTask> started(static_cast<std::size_t>(tasks));
    int count = 0;
    while (count < tasks && varnock::startOn(crew, &started[static_cast<std::size_t>(count)], run, arg)) ++count;
    // A refused start ends the loop above without being counted, so only tasks that did start are
    // joined.
    for (int k = 0; k < count; ++k) varnock::joinTask(&started[static_cast<std::size_t>(k)]);
    return count;
}

TEST(Crew, KeepsItsThreadsFromOnePassToTheNext) {
    varnock::Crew crew;
    Ran ran;
    for (int pass = 0; pass < 5; ++pass) ASSERT_EQ(runTasks(&crew, 8, record, &ran), 8);
    EXPECT_EQ(ran.count, 40);
    std::set<std::thread::id> distinct(ran.threads.begin(), ran.threads.end());
    // Each pass is joined before the next starts, so at most 8 of the 40 tasks are ever in flight.
    EXPECT_LE(distinct.size(), 8u) << "the later passes run on the first one's threads";
    EXPECT_EQ(distinct.count(std::this_thread::get_id()), 0u);
}

TEST(Crew, CallersSideBySideShareOneCrew) {
    varnock::Crew crew;
    Ran ran;
    std::vector<std::thread> callers;
    for (int c = 0; c < 4; ++c) {
        callers.emplace_back([&] {
            for (int pass = 0; pass < 20; ++pass) EXPECT_EQ(runTasks(&crew, 6, record, &ran), 6);
        });
    }
    for (std::thread& caller : callers) caller.join();
    EXPECT_EQ(ran.count, 4 * 20 * 6);
    std::set<std::thread::id> distinct(ran.threads.begin(), ran.threads.end());
    // Four callers with six tasks each have at most 4 * 6 = 24 in flight at once.
    EXPECT_LE(distinct.size(), 24u);
}

// Keeps tasks busy until the test lets go: go is read and written under lock, while running is
// atomic because it is raised before the lock is taken.
struct Held {
    varnock::WaitLock lock;
    varnock::WaitCondition released{"the test's release"};
    bool go = false;
    std::atomic<int> running{0};
};

void waitForRelease(void* arg) {
    auto* held = static_cast<Held*>(arg);
    ++held->running;
    std::lock_guard<varnock::WaitLock> hold(held->lock);
    varnock::waitForEnd(&held->released, &held->lock, [&] { return held->go; });
}

TEST(Crew, AFullCrewRefusesMoreAndTakesThemOnceFree) {
    varnock::Crew crew;
    Held held;
    // One slot beyond the limit, so the start that should be refused still gets a valid element,
    // at index maxCrew.
    std::vector<varnock::CrewTask> tasks(varnock::maxCrew + 1);
    int started = 0;
    while (started <= varnock::maxCrew && varnock::startOn(&crew, &tasks[static_cast<std::size_t>(started)], waitForRelease, &held)) {
        ++started;
    }
    EXPECT_EQ(started, varnock::maxCrew) << "every thread busy: the next task is refused";
    {
        // Setting go under the lock keeps a task from missing the wake between testing go and
        // starting to wait.
        std::lock_guard<varnock::WaitLock> hold(held.lock);
        held.go = true;
    }
    varnock::wakeAll(&held.released);
    for (int k = 0; k < started; ++k) varnock::joinTask(&tasks[static_cast<std::size_t>(k)]);
    EXPECT_EQ(held.running, varnock::maxCrew);
    Ran ran;
    EXPECT_EQ(runTasks(&crew, 3, record, &ran), 3) << "the threads are free again";
}

}  // namespace
