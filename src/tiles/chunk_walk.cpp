// The chunks: workers that read, count and walk them, and the order they keep.
#include "chunk_walk.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "thread_wait.h"

namespace varnock {

// 256 KiB: the second pass holds each chunk in memory's texts for every file
// until they are written, and twice that held a mesh of twelve tiles' cut
// over its memory bound under Windows; smaller chunks cost the walk time.
std::size_t chunkBytes = std::size_t{256} << 10;

namespace {

// How far past its last byte a chunk reads to end its last line: a longer
// line makes the source one to read whole.
constexpr std::size_t overlap = std::size_t{256} << 10;
// Zeroed room past a chunk's bytes: the source's readers look a little ahead.
constexpr std::size_t slack = 1024;

enum class SlotState { free, claimed, counted, settled, walked };

// One walk at a time; the lock and the conditions live as long as the
// process, as the abandonment keeps them.
WaitLock walkLock;
WaitCondition forTurn("a chunk to claim");
WaitCondition forSettled("the chunks before one's own settled");
WaitCondition forFinish("the next chunk walked");

struct WalkState {
    const ChunkWork* work;
    const char* path;
    std::uint64_t size;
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
    bool gaveUp;
    bool failed;
    bool quit;
};
WalkState state;

// A chunk's place among those in memory: its number modulo the window, so
// that a pass's own data of its chunks stays in the same few slots.
int slotOf(std::uint64_t index) { return static_cast<int>(index % state.window); }

// With the lock held: every counted chunk whose turn it is, in order.
void settleInOrder() {
    for (;;) {
        int slot = slotOf(state.nextSettle);
        if (state.nextSettle >= state.nextClaim || state.states[slot] != SlotState::counted) return;
        if (state.work->settle != nullptr) state.work->settle(state.work->context, state.chunks[slot]);
        state.states[slot] = SlotState::settled;
        ++state.nextSettle;
        if (state.work->givesUp != nullptr && state.work->givesUp(state.work->context)) state.gaveUp = true;
    }
}

bool stopsLanes() { return state.quit || state.gaveUp || state.failed; }

// With the lock held: whether every lane finished chunk index.
bool lanesPast(std::uint64_t index) {
    for (int lane = 0; lane < state.work->lanes; ++lane) {
        if (state.laneNext[lane] <= index) return false;
    }
    return true;
}

// With the lock held: each lane that no other worker finishes, over its
// walked chunks in order. Whoever walks a chunk or finishes one of a lane
// looks again, so that no lane is left with walked chunks and no worker.
void finishLanes() {
    const ChunkWork& work = *state.work;
    for (int lane = 0; lane < work.lanes; ++lane) {
        if (state.laneBusy[lane]) continue;
        for (;;) {
            std::uint64_t index = state.laneNext[lane];
            int slot = slotOf(index);
            if (stopsLanes() || index >= state.nextClaim || state.states[slot] != SlotState::walked) break;
            state.laneBusy[lane] = true;
            walkLock.unlock();
            work.finishLane(work.context, state.chunks[slot], lane);
            walkLock.lock();
            state.laneBusy[lane] = false;
            ++state.laneNext[lane];
            if (index == state.nextFinish && lanesPast(index)) wakeAll(&forFinish);
        }
    }
}

enum class Read { ok, givesUp, failed };

// Reads chunk index into buffer: the lines that start in its stretch of
// chunk bytes, the last read to its end.
Read readChunk(std::FILE* file, std::uint64_t index, char* buffer, Chunk* chunk) {
    std::uint64_t from = index * state.bytes;
    std::uint64_t to = from + state.bytes;
    bool last = to >= state.size;
    // the byte before, to tell whether the stretch starts a line
    std::uint64_t readFrom = index == 0 ? 0 : from - 1;
    // the last chunk reads one byte more than the source holds: a source that grew is not the one measured
    std::uint64_t readTo = last ? state.size + 1 : std::min(state.size, to + overlap);
    auto want = static_cast<std::size_t>(readTo - readFrom);
    if (!seekTo(file, readFrom)) return Read::failed;
    // a little past the stretch first, where its last line most likely ends; more only where it does not
    auto lastByte = static_cast<std::size_t>(std::min(to, state.size) - 1 - readFrom);
    std::size_t have = 0;
    std::size_t part = last ? want : std::min(want, lastByte + 1 + 4096);
    for (;;) {
        bool failed = false;
        std::size_t got = fileCalls.read(buffer + have, part - have, file, &failed);
        have += got;
        if (failed) return Read::failed;
        bool ended = !last && findByte(buffer + lastByte, have - std::min(have, lastByte), '\n') != nullptr;
        if (got == 0 || (have == part && (part == want || ended))) break;
        if (have == part) part = want;
    }
    if (last ? have != want - 1 : have != part) return Read::failed;  // the source changed size
    std::size_t start = 0;
    if (index != 0) {
        const char* lineFeed = findByte(buffer, have, '\n');
        if (lineFeed == nullptr) return Read::givesUp;
        start = static_cast<std::size_t>(lineFeed - buffer) + 1;
    }
    std::size_t end = have;
    if (!last) {
        // the lines that start before the next chunk's stretch, each to its end
        const char* lineFeed = findByte(buffer + lastByte, have - lastByte, '\n');
        if (lineFeed == nullptr) return Read::givesUp;
        end = static_cast<std::size_t>(lineFeed - buffer) + 1;
    }
    start = std::min(start, end);
    // a Ctrl-Z ends the text there: the chunks after it are no text
    if (findEndOfFile(buffer + start, end - start) != nullptr) return Read::givesUp;
    std::memset(buffer + end, 0, slack);
    chunk->index = index;
    chunk->slot = slotOf(index);
    chunk->data = buffer + start;
    chunk->size = end - start;
    return Read::ok;
}

struct WorkerStart {
    int worker;
};
WorkerStart starts[maxChunkWorkers];

void runWorker(void* arg) {
    int worker = static_cast<WorkerStart*>(arg)->worker;
    const ChunkWork& work = *state.work;
    std::unique_ptr<char[]> buffer(new char[state.bytes + overlap + 2 + slack]);
    std::FILE* file = fileCalls.open(state.path, "rb");
    if (file != nullptr) std::setvbuf(file, nullptr, _IONBF, 0);
    walkLock.lock();
    if (file == nullptr) state.failed = true;
    for (;;) {
        bool ready = waitUntil(&forTurn, &walkLock, [&] {
            // chunks in memory: those being walked and a few walked ahead of the one to finish
            bool room = state.nextClaim < state.nextFinish + state.window;
            return state.quit || state.gaveUp || state.failed || state.nextClaim >= state.chunkCount || room;
        });
        if (!ready || state.quit || state.gaveUp || state.failed || state.nextClaim >= state.chunkCount) break;
        std::uint64_t index = state.nextClaim++;
        int slot = slotOf(index);
        state.states[slot] = SlotState::claimed;
        walkLock.unlock();
        Chunk chunk{};
        Read read = readChunk(file, index, buffer.get(), &chunk);
        if (read == Read::ok && work.count != nullptr) work.count(work.context, chunk, worker);
        walkLock.lock();
        if (read != Read::ok) {
            state.gaveUp = state.gaveUp || read == Read::givesUp;
            state.failed = state.failed || read == Read::failed;
            break;
        }
        state.chunks[slot] = chunk;
        state.states[slot] = SlotState::counted;
        std::uint64_t settledBefore = state.nextSettle;
        settleInOrder();
        if (state.nextSettle != settledBefore) wakeAll(&forSettled);
        ready = waitUntil(&forSettled, &walkLock, [&] { return state.nextSettle > index || state.gaveUp || state.failed; });
        if (!ready || state.gaveUp || state.failed) break;
        walkLock.unlock();
        work.walk(work.context, chunk, worker);
        walkLock.lock();
        state.states[slot] = SlotState::walked;
        // the calling thread waits for the next chunk to finish only
        if (index == state.nextFinish && work.lanes == 0) wakeAll(&forFinish);
        finishLanes();
    }
    bool failed = state.failed;
    wakeAll(&forTurn);
    wakeAll(&forSettled);
    wakeAll(&forFinish);
    walkLock.unlock();
    if (work.workerDone != nullptr && !failed) work.workerDone(work.context, worker);
    if (file != nullptr) fileCalls.close(file);
    if (failed) abandonSplit();
}

std::size_t chunkSize() { return std::max(chunkBytes, std::size_t{2} * maxPieceRaw); }

}  // namespace

std::uint64_t chunkCount(std::uint64_t size) { return (size + chunkSize() - 1) / chunkSize(); }

TextSource chunkSource(const Chunk& chunk) {
    TextSource source = openTextSource(nullptr, chunk.data, chunk.size + slack);
    source.end = chunk.size;
    source.bytesRead = chunk.size;
    source.exhausted = true;
    return source;
}

ChunkResult walkChunks(const char* path, std::uint64_t size, PassProgress* pass, int workers, const ChunkWork& work) {
    workers = std::min(workers, maxChunkWorkers);
    state.work = &work;
    state.path = path;
    state.size = size;
    state.bytes = chunkSize();
    state.chunkCount = chunkCount(size);
    for (SlotState& slot : state.states) slot = SlotState::free;
    state.window = static_cast<std::uint64_t>(std::min(work.window > 0 ? work.window : workers + 2, chunkSlots));
    state.nextClaim = 0;
    state.nextSettle = 0;
    state.nextFinish = 0;
    for (std::uint64_t& next : state.laneNext) next = 0;
    for (bool& busy : state.laneBusy) busy = false;
    state.gaveUp = false;
    state.failed = false;
    state.quit = false;
    Thread threads[maxChunkWorkers];
    int started = 0;
    for (; started < workers; ++started) {
        starts[started] = WorkerStart{started};
        if (!startThread(&threads[started], runWorker, &starts[started])) break;
    }

    bool stopped = false;
    walkLock.lock();
    if (started < 2) state.gaveUp = true;
    for (;;) {
        int slot = slotOf(state.nextFinish);
        bool ready = waitUntil(&forFinish, &walkLock, [&] {
            bool walked = state.nextFinish < state.nextClaim && state.states[slot] == SlotState::walked &&
                          lanesPast(state.nextFinish);
            return walked || state.gaveUp || state.failed || state.nextFinish >= state.chunkCount;
        });
        if (!ready || state.gaveUp || state.failed || state.nextFinish >= state.chunkCount) break;
        walkLock.unlock();
        if (work.finish != nullptr) work.finish(work.context, state.chunks[slot]);
        pass->progress.bytesRead = std::min(size, (state.nextFinish + 1) * state.bytes);
        stopped = !goOn(*pass->job, pass->progress);
        if (stopped) abandonSplit();
        walkLock.lock();
        if (stopped) break;
        state.states[slot] = SlotState::free;
        ++state.nextFinish;
        // room for one more claim: one worker to take it
        if (state.nextClaim < state.chunkCount) wakeOne(&forTurn);
    }
    state.quit = true;
    wakeAll(&forTurn);
    walkLock.unlock();
    for (int k = 0; k < started; ++k) joinThread(&threads[k]);

    ChunkResult result{ChunkOutcome::done, size};
    if (state.failed) {
        result.outcome = ChunkOutcome::failed;
    } else if (stopped || splitAbandoned()) {
        result.outcome = ChunkOutcome::stopped;
    } else if (state.gaveUp) {
        result.outcome = ChunkOutcome::notMade;
    }
    return result;
}

}  // namespace varnock
