// The chunks: workers that read, count and walk them, and the order they keep.
#include "tiles/walk/chunk_walk.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>

#include "tiles/system/crew.h"
#include "tiles/system/thread_wait.h"
#include "tiles/walk/chunk_read.h"

namespace varnock {

namespace {

enum class SlotState { free, claimed, counted, settled, walked };

struct Walk;

struct WorkerStart {
    Walk* walk;
    int worker;
};

// One walk over the chunks, made by walkChunks and gone when it returns.
struct Walk {
    explicit Walk(StopSign* sign) : stop(sign) {
        watchCondition(stop, &forTurn, &lock);
        watchCondition(stop, &forSettled, &lock);
        watchCondition(stop, &forFinish, &lock);
    }
    ~Walk() {
        forgetCondition(stop, &forTurn);
        forgetCondition(stop, &forSettled);
        forgetCondition(stop, &forFinish);
    }
    Walk(const Walk&) = delete;
    Walk& operator=(const Walk&) = delete;
    StopSign* stop;
    WaitLock lock;
    WaitCondition forTurn{"a chunk to claim"};
    WaitCondition forSettled{"the chunks before one's own settled"};
    WaitCondition forFinish{"the next chunk walked"};
    WorkerStart starts[maxChunkWorkers]{};
    const ChunkWork* work;
    const char* path;
    std::uint64_t size;
    std::uint64_t end;  // of the text the chunks hold: the size, or the text end the caller gave
    char* blocks;       // a read block a worker, of blockSize each
    std::size_t blockSize;
    std::uint64_t chunkCount;
    std::size_t bytes;  // of a chunk
    Chunk chunks[chunkSlots];
    SlotState states[chunkSlots];
    std::uint64_t window;  // chunks claimed and not yet finished, at most
    std::uint64_t nextClaim;
    std::uint64_t nextSettle;
    std::uint64_t nextFinish;
    std::uint64_t laneNext[maxChunkLanes];  // each lane's next chunk to finish
    bool laneBusy[maxChunkLanes];           // a worker finishes the lane's chunks
    int started;  // workers
    bool hears;   // the job has a progress: the calling thread is woken at each chunk done
    bool go;      // every worker started, and begin heard of them (ownLanes)
    bool gaveUp;
    bool failed;
    bool quit;
    // the first exception that a pass's callback threw (out of memory): the
    // walk failed, and walkChunks throws it on once every worker has ended
    std::exception_ptr thrown;
};

// With the lock held: the walk failed by thrown, which is kept if it is the
// first; every thread that waits on the walk wakes to find it failed.
void failBy(Walk* w, std::exception_ptr thrown) {
    if (!w->thrown) w->thrown = thrown;
    w->failed = true;
    wakeAll(&w->forTurn);
    wakeAll(&w->forSettled);
    wakeAll(&w->forFinish);
}

// Whether the thread that runs a pass's callback holds the walk's lock.
enum class Held { lock, none };

// A pass's callback, run by a thread that holds the walk's lock or none:
// true where it returned. What it throws fails the walk and is kept for the
// calling thread: thrown on a worker, it would end the process; on the
// calling thread, leave the workers on a walk that is gone.
template <typename Call>
bool guardedCall(Walk* w, Held held, Call call) {
    try {
        call();
        return true;
    } catch (...) {
        std::exception_ptr thrown = std::current_exception();
        if (held == Held::none) w->lock.lock();
        failBy(w, thrown);
        if (held == Held::none) w->lock.unlock();
        return false;
    }
}

// A chunk's place among those in memory: its number modulo the window, so
// that a pass's own data of its chunks stays in the same few slots.
int slotOf(const Walk* w, std::uint64_t index) { return static_cast<int>(index % w->window); }

// What a chunk's read needs of the walk.
ChunkSpan spanOf(const Walk* w) {
    ChunkSpan span{};
    span.bytes = w->bytes;
    span.end = w->end;
    span.size = w->size;
    span.ctrlZFails = w->work->textEnd != textToCtrlZ;
    span.window = w->window;
    return span;
}

// With the lock held: every counted chunk whose turn it is, in order.
void settleInOrder(Walk* w) {
    for (;;) {
        int slot = slotOf(w, w->nextSettle);
        if (w->nextSettle >= w->nextClaim || w->states[slot] != SlotState::counted) return;
        const ChunkWork& work = *w->work;
        auto settle = [&] { work.settle(work.context, w->chunks[slot]); };
        if (work.settle != nullptr && !guardedCall(w, Held::lock, settle)) return;
        w->states[slot] = SlotState::settled;
        ++w->nextSettle;
        bool givesUp = false;
        auto asked = [&] { givesUp = work.givesUp(work.context); };
        if (work.givesUp != nullptr && !guardedCall(w, Held::lock, asked)) return;
        if (givesUp) w->gaveUp = true;
    }
}

bool stopsLanes(const Walk* w) { return w->quit || w->gaveUp || w->failed; }

// With the lock held: whether every lane finished chunk index.
bool lanesPast(const Walk* w, std::uint64_t index) {
    for (int lane = 0; lane < w->work->lanes; ++lane) {
        if (w->laneNext[lane] <= index) return false;
    }
    return true;
}

// With the lock held: each lane that no other worker finishes, over its
// walked chunks in order. Whoever walks a chunk or finishes one of a lane
// looks again, so that no lane is left with walked chunks and no worker.
void finishLanes(Walk* w) {
    const ChunkWork& work = *w->work;
    for (int lane = 0; lane < work.lanes; ++lane) {
        if (w->laneBusy[lane]) continue;
        for (;;) {
            std::uint64_t index = w->laneNext[lane];
            int slot = slotOf(w, index);
            if (stopsLanes(w) || index >= w->nextClaim || w->states[slot] != SlotState::walked) break;
            w->laneBusy[lane] = true;
            w->lock.unlock();
            bool finished = guardedCall(w, Held::none, [&] { work.finishLane(work.context, w->chunks[slot], lane); });
            w->lock.lock();
            w->laneBusy[lane] = false;
            if (!finished) return;
            ++w->laneNext[lane];
            if (index == w->nextFinish && lanesPast(w, index)) wakeAll(&w->forFinish);
        }
    }
}

// With the lock held, where the workers finish: every walked chunk whose
// turn it is, freed in order; the calling thread hears of it for the
// progress, and the workers that wait for room, beyond the caller's own next
// claim, of the room.
void freeWalked(Walk* w) {
    std::uint64_t before = w->nextFinish;
    while (w->nextFinish < w->nextClaim && w->states[slotOf(w, w->nextFinish)] == SlotState::walked) {
        w->states[slotOf(w, w->nextFinish)] = SlotState::free;
        ++w->nextFinish;
    }
    if (w->nextFinish == before) return;
    // only where a progress hears of it: each wake is a switch of threads
    if (w->hears || w->nextFinish >= w->chunkCount) wakeAll(&w->forFinish);
    if (w->nextFinish > before + 1) wakeAll(&w->forTurn);
}

// With the lock held: whether the chunk was read; else the walk is given up
// or has failed, as the read says.
bool readWhole(Walk* w, Read read) {
    w->gaveUp = w->gaveUp || read == Read::givesUp;
    w->failed = w->failed || read == Read::failed;
    return read == Read::ok;
}

// A worker's chunks claimed in turn, with the lock held: the next unclaimed
// chunk each time, counted, settled in order, walked and finished.
void claimChunks(Walk* w, int worker, std::FILE* file, char* buffer) {
    const ChunkWork& work = *w->work;
    for (;;) {
        bool ready = waitUntil(w->stop, &w->forTurn, &w->lock, [&] {
            // chunks in memory: those being walked and a few walked ahead of the one to finish
            bool room = w->nextClaim < w->nextFinish + w->window;
            return w->quit || w->gaveUp || w->failed || w->nextClaim >= w->chunkCount || room;
        });
        if (!ready || w->quit || w->gaveUp || w->failed || w->nextClaim >= w->chunkCount) return;
        std::uint64_t index = w->nextClaim++;
        int slot = slotOf(w, index);
        w->states[slot] = SlotState::claimed;
        w->lock.unlock();
        Chunk chunk{};
        Read read = readChunk(spanOf(w), file, index, buffer, &chunk);
        bool counted = read != Read::ok || work.count == nullptr ||
                       guardedCall(w, Held::none, [&] { work.count(work.context, chunk, worker); });
        w->lock.lock();
        if (!counted || !readWhole(w, read)) return;
        w->chunks[slot] = chunk;
        w->states[slot] = SlotState::counted;
        std::uint64_t settledBefore = w->nextSettle;
        settleInOrder(w);
        if (w->nextSettle != settledBefore) wakeAll(&w->forSettled);
        ready = waitUntil(w->stop, &w->forSettled, &w->lock, [&] { return w->nextSettle > index || w->gaveUp || w->failed; });
        if (!ready || w->gaveUp || w->failed) return;
        w->lock.unlock();
        bool walked = guardedCall(w, Held::none, [&] { work.walk(work.context, chunk, worker); });
        w->lock.lock();
        if (!walked) return;
        w->states[slot] = SlotState::walked;
        // the calling thread waits for the next chunk to finish only
        if (index == w->nextFinish && work.lanes == 0) wakeAll(&w->forFinish);
        finishLanes(w);
    }
}

// A worker's own lane of chunks, with the lock held: worker, worker +
// workers, ... each counted, walked, and freed in order with the others'.
void walkOwnLane(Walk* w, int worker, std::FILE* file, char* buffer) {
    const ChunkWork& work = *w->work;
    // the first chunks once every worker has started and begin has heard of them
    if (!waitUntil(w->stop, &w->forTurn, &w->lock, [&] { return w->go || w->quit || w->gaveUp; })) return;
    for (std::uint64_t index = static_cast<std::uint64_t>(worker);; index += static_cast<std::uint64_t>(w->started)) {
        bool ready = waitUntil(w->stop, &w->forTurn, &w->lock, [&] {
            return w->quit || w->gaveUp || w->failed || index >= w->chunkCount || index < w->nextFinish + w->window;
        });
        if (!ready || w->quit || w->gaveUp || w->failed || index >= w->chunkCount || abandoned(*w->stop)) return;
        int slot = slotOf(w, index);
        w->states[slot] = SlotState::claimed;
        w->nextClaim = std::max(w->nextClaim, index + 1);
        w->lock.unlock();
        Chunk chunk{};
        Read read = readChunk(spanOf(w), file, index, buffer, &chunk);
        bool walked = read != Read::ok || guardedCall(w, Held::none, [&] {
            if (work.count != nullptr) work.count(work.context, chunk, worker);
            if (work.walk != nullptr) work.walk(work.context, chunk, worker);
        });
        w->lock.lock();
        if (!walked || !readWhole(w, read)) return;
        bool givesUp = false;
        auto asked = [&] { givesUp = work.givesUp(work.context); };
        if (work.givesUp != nullptr && !guardedCall(w, Held::lock, asked)) return;
        if (givesUp) {
            w->gaveUp = true;
            return;
        }
        w->states[slot] = SlotState::walked;
        freeWalked(w);
    }
}

void runWorker(void* arg) {
    Walk* w = static_cast<WorkerStart*>(arg)->walk;
    int worker = static_cast<WorkerStart*>(arg)->worker;
    const ChunkWork& work = *w->work;
    char* buffer = w->blocks + static_cast<std::size_t>(worker) * w->blockSize;
    std::FILE* file = fileCalls.open(w->path, "rb");
    if (file != nullptr) std::setvbuf(file, nullptr, _IONBF, 0);
    w->lock.lock();
    if (file == nullptr) w->failed = true;
    if (work.ownLanes) {
        walkOwnLane(w, worker, file, buffer);
    } else {
        claimChunks(w, worker, file, buffer);
    }
    bool failed = w->failed;
    bool gaveUp = w->gaveUp && !failed;
    wakeAll(&w->forTurn);
    wakeAll(&w->forSettled);
    wakeAll(&w->forFinish);
    w->lock.unlock();
    auto givenUp = [&] { work.gaveUp(work.context); };
    if (gaveUp && work.gaveUp != nullptr && !guardedCall(w, Held::none, givenUp)) failed = true;
    auto done = [&] { work.workerDone(work.context, worker); };
    if (work.workerDone != nullptr && !failed && !guardedCall(w, Held::none, done)) failed = true;
    if (file != nullptr) fileCalls.close(file);
    if (failed) abandon(w->stop);
}

std::size_t chunkSize(std::size_t chunkBytes) { return std::max(chunkBytes, std::size_t{2} * maxPieceRaw); }

// The progress once chunks [0, finished) are done; false: the job asked to
// stop, and the call is abandoned.
bool progressAfter(Walk* w, PassProgress* pass, std::uint64_t finished) {
    pass->progress.bytesRead = std::min(w->end, finished * w->bytes);
    bool goesOn = false;
    if (guardedCall(w, Held::none, [&] { goesOn = goOn(pass->call->job, pass->progress); }) && goesOn) return true;
    abandon(w->stop);
    return false;
}

// How long the calling thread waits for the workers before it reports the
// progress again: a stop meets a slow read too, as with one reader.
constexpr unsigned pollMilliseconds = 100;

enum class Waited { ready, ended, stopped };

// With the lock held: waits until ready, the walk's abandonment or a stop;
// while it waits, the progress of chunks [0, *reported) again a few times a
// second, where the job hears of it.
template <typename Ready>
Waited waitReporting(Walk* w, PassProgress* pass, const std::uint64_t* reported, Ready ready) {
    if (!w->hears) return waitUntil(w->stop, &w->forFinish, &w->lock, ready) ? Waited::ready : Waited::ended;
    while (!ready()) {
        if (abandoned(*w->stop)) return Waited::ended;
        waitAWhile(&w->forFinish, &w->lock, pollMilliseconds);
        if (ready() || abandoned(*w->stop)) continue;
        std::uint64_t finished = *reported;  // read under the lock
        w->lock.unlock();
        bool stopped = !progressAfter(w, pass, finished);
        w->lock.lock();
        if (stopped) return Waited::stopped;
    }
    return Waited::ready;
}

// The calling thread's part, with the lock held: each chunk finished in
// order, then the progress. Whether a stop came.
bool finishInOrder(Walk* w, PassProgress* pass) {
    const ChunkWork& work = *w->work;
    for (;;) {
        int slot = slotOf(w, w->nextFinish);
        Waited waited = waitReporting(w, pass, &w->nextFinish, [&] {
            bool walked = w->nextFinish < w->nextClaim && w->states[slot] == SlotState::walked &&
                          lanesPast(w, w->nextFinish);
            return walked || w->gaveUp || w->failed || w->nextFinish >= w->chunkCount;
        });
        if (waited == Waited::stopped) return true;
        if (waited == Waited::ended || w->gaveUp || w->failed || w->nextFinish >= w->chunkCount) return false;
        w->lock.unlock();
        auto finish = [&] { work.finish(work.context, w->chunks[slot]); };
        bool finished = work.finish == nullptr || guardedCall(w, Held::none, finish);
        bool stopped = finished && !progressAfter(w, pass, w->nextFinish + 1);
        w->lock.lock();
        if (!finished) return false;
        if (stopped) return true;
        w->states[slot] = SlotState::free;
        ++w->nextFinish;
        // room for one more claim: one worker to take it
        if (w->nextClaim < w->chunkCount) wakeOne(&w->forTurn);
    }
}

// The calling thread's part where the workers finish, with the lock held:
// the progress each time they have finished more. Whether a stop came.
bool reportFinished(Walk* w, PassProgress* pass) {
    std::uint64_t reported = 0;
    for (;;) {
        Waited waited = waitReporting(w, pass, &reported, [&] {
            return w->nextFinish != reported || w->gaveUp || w->failed || w->nextFinish >= w->chunkCount;
        });
        if (waited == Waited::stopped) return true;
        if (waited == Waited::ended || w->gaveUp || w->failed || w->nextFinish == reported) return false;
        reported = w->nextFinish;
        w->lock.unlock();
        bool stopped = !progressAfter(w, pass, reported);
        w->lock.lock();
        if (stopped) return true;
    }
}

// The workers' read blocks of blockSize each (a multiple of
// blockAlignment), in the caller's kept blocks where it keeps them (made
// larger where they are too small), else in own; the first aligned.
char* readBlocks(const ChunkWork& work, int workers, std::size_t blockSize, std::unique_ptr<char[]>* own) {
    std::size_t bytes = static_cast<std::size_t>(workers) * blockSize + blockAlignment;
    std::unique_ptr<char[]>* data = own;
    if (work.blocks != nullptr) {
        data = &work.blocks->data;
        if (work.blocks->size < bytes) work.blocks->data.reset();
    }
    if (*data == nullptr) {
        data->reset(new char[bytes]);
        if (work.blocks != nullptr) work.blocks->size = bytes;
    }
    auto at = reinterpret_cast<std::uintptr_t>(data->get());
    return data->get() + (blockAlignment - at % blockAlignment) % blockAlignment;
}

}  // namespace

std::uint64_t chunkCount(std::uint64_t size, std::size_t chunkBytes) {
    return (size + chunkSize(chunkBytes) - 1) / chunkSize(chunkBytes);
}

TextSource chunkSource(const Chunk& chunk) {
    TextSource source = openTextSource(nullptr, chunk.data, chunk.size + slack);
    source.end = chunk.size;
    source.bytesRead = chunk.size;
    source.exhausted = true;
    return source;
}

ChunkResult walkChunks(const char* path, std::uint64_t size, PassProgress* pass, int workers, const ChunkWork& work) {
    workers = std::min(workers, maxChunkWorkers);
    std::unique_ptr<Walk> walk(new Walk(&pass->call->stop));
    Walk* w = walk.get();
    std::size_t chunkBytes = work.chunkBytes > 0 ? work.chunkBytes : pass->call->job.tuning.chunkBytes;
    w->work = &work;
    w->path = path;
    w->size = size;
    w->end = std::min(size, work.textEnd);
    w->bytes = chunkSize(chunkBytes);
    w->chunkCount = chunkCount(w->end, chunkBytes);
    w->blockSize = (w->bytes + overlap + 2 + slack + 2 * blockAlignment - 1) / blockAlignment * blockAlignment;
    std::unique_ptr<char[]> ownBlocks;
    w->blocks = readBlocks(work, std::max(workers, 0), w->blockSize, &ownBlocks);
    for (SlotState& slot : w->states) slot = SlotState::free;
    w->window = static_cast<std::uint64_t>(std::min(work.window > 0 ? work.window : workers + 2, chunkSlots));
    w->nextClaim = 0;
    w->nextSettle = 0;
    w->nextFinish = 0;
    for (std::uint64_t& next : w->laneNext) next = 0;
    for (bool& busy : w->laneBusy) busy = false;
    w->started = 0;
    w->hears = pass->call->job.receiver.progress != nullptr;
    w->go = false;
    w->gaveUp = false;
    w->failed = false;
    w->quit = false;
    CrewTask threads[maxChunkWorkers];
    int started = 0;
    for (; started < workers; ++started) {
        w->starts[started] = WorkerStart{w, started};
        if (!startOn(pass->call->crew, &threads[started], runWorker, &w->starts[started])) break;
    }

    w->lock.lock();
    if (started < 2) w->gaveUp = true;
    w->started = started;
    if (work.ownLanes && !w->gaveUp) {
        // the workers wait for it under the lock: none reads before it returns
        bool begun = true;
        auto begin = [&] { begun = work.begin(work.context, started); };
        if (work.begin != nullptr && guardedCall(w, Held::lock, begin)) w->gaveUp = !begun;
        w->go = true;
        wakeAll(&w->forTurn);
    }
    bool stopped = work.ownLanes ? reportFinished(w, pass) : finishInOrder(w, pass);
    w->quit = true;
    wakeAll(&w->forTurn);
    w->lock.unlock();
    for (int k = 0; k < started; ++k) joinTask(&threads[k]);
    if (w->thrown) std::rethrow_exception(w->thrown);

    ChunkResult result{ChunkOutcome::done, w->end};
    if (w->failed) {
        result.outcome = ChunkOutcome::failed;
    } else if (stopped || abandoned(*w->stop)) {
        result.outcome = ChunkOutcome::stopped;
    } else if (w->gaveUp) {
        result.outcome = ChunkOutcome::notMade;
    }
    return result;
}

}  // namespace varnock
