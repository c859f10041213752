// The writer threads of a split and the ring of shared blocks they take
// turns on; with no thread, the reader writes each block itself.
#include "tiles/files/tile_writers.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include "tiles/system/thread_wait.h"

namespace varnock {

namespace {

// Blocks of each lane that take turns: room ahead of the writers for a
// stretch's text (split/side_passes.h) while they write the stretches before.
constexpr int ringSize = 4;
// Where a lane's reader puts what it fills once the call is abandoned: no
// writer takes it, so that the reader never waits for one to free a block.
// Two a lane, since each block starts with the tail of the one before it.
constexpr int discardedSize = 2;
constexpr int blocksPerLane = ringSize + discardedSize;

// Each writer's tile text starts half a page past a page's start, where the
// shared blocks' texts start at one: a copy between two places a multiple of
// 4 KiB apart runs into the processor's store-to-load checks (4K aliasing),
// which took a seventh of the twelve-tile split's time.
constexpr std::size_t pageSize = 4096;
constexpr std::size_t tileTextStride = (tileTextSize + pageSize / 2 + pageSize - 1) / pageSize * pageSize;
constexpr std::size_t tileTextsSize = maxTileWriters * tileTextStride + pageSize;

char* tileTexts(WriterBlocks* store) {
    auto at = reinterpret_cast<std::uintptr_t>(store->tileBlocks.get());
    return store->tileBlocks.get() + (pageSize - at % pageSize) % pageSize + pageSize / 2;
}

using Clock = std::chrono::steady_clock;

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

struct WriterSlot {
    TileWriters* writers;
    int index;
};

// The writers of one write pass, made by startTileWriters and gone at
// stopTileWriters, on blocks that may outlive them (WriterBlocks).
struct TileWriters {
    TileWriters(StopSign* sign, WriterBlocks* store) : stop(sign), blocks(store->blocks.get()), tileBlocks(tileTexts(store)) {
        for (WaitCondition* c : {&started, &ready, &freed, &settledAll}) watchCondition(stop, c, &lock);
    }
    ~TileWriters() {
        for (WaitCondition* c : {&started, &ready, &freed, &settledAll}) forgetCondition(stop, c);
    }
    TileWriters(const TileWriters&) = delete;
    TileWriters& operator=(const TileWriters&) = delete;
    SharedBlock& ring(int lane, std::size_t index) {
        return blocks[static_cast<std::size_t>(lane * blocksPerLane) + index % ringSize];
    }
    SharedBlock& discarded(int lane, std::size_t index) {
        return blocks[static_cast<std::size_t>(lane * blocksPerLane + ringSize) + index % discardedSize];
    }
    // where each writer puts a tile's text together apart from the shared block
    char* tileBlock(int writer) { return tileBlocks + static_cast<std::size_t>(writer) * tileTextStride; }
    StopSign* stop;
    SharedBlock* blocks;
    char* tileBlocks;
    WriterSlot slots[maxTileWriters]{};
    WaitLock lock;
    WaitCondition started{"a batch"};          // a batch begins, or the split is over
    WaitCondition ready{"a block to write"};   // a block is published, or the batch's walk is over
    WaitCondition freed{"a free block"};       // a writer is done with a block
    WaitCondition settledAll{"the writers to settle their files"};
    int threads;            // started for the split
    bool quitting;
    std::uint64_t batch;    // batches begun
    int active;             // writers of the batch; 0: the reader writes
    TileFile* files;
    int fileCount;
    int lanes;
    bool over;              // no block follows the published ones
    bool complete;          // with over: the blocks hold the whole source
    std::atomic<bool> givenUp{false};  // the batch's walk: its lanes' blocks go to no writer
    std::size_t handedOut[maxFillLanes];  // blocks of each lane that nextFreeBlock gave
    SharedBlock* filling[maxFillLanes];   // the one it gave last
    std::size_t published[maxFillLanes];  // blocks of each lane handed to the writers
    std::size_t done[maxTileWriters][maxFillLanes];  // blocks of each lane each writer is done with
    int settled;                       // writers that have settled the batch's files
    int writersWaiting;                // on ready
    int readersWaiting;                // on freed
    std::size_t carried[maxBatchTiles];  // what each file's text took of the next block
    CrewTask threadOf[maxTileWriters];
    TileWriterCounts counts;
    Clock::time_point start;
};

namespace {

void writeBlock(TileWriters* writers, int k, const SharedBlock& block, char* out) {
    TileFile* file = &writers->files[k];
    if (file->failed) return;
    tileText(block, k, &writers->carried[k], out,
             [file](const char* data, std::size_t size) { writeTileFile(file, data, size); });
}

// Closes and puts in place, or drops, the files of one writer.
void settleFiles(TileWriters* writers, int writer, int step, bool complete) {
    for (int k = writer; k < writers->fileCount; k += step) {
        if (complete) {
            closeTileFile(&writers->files[k]);
        } else {
            dropTileFile(&writers->files[k]);
        }
    }
}

// Whether a reader waits to be woken; with the lock held.
bool readerToWake(TileWriters* writers) {
    if (writers->readersWaiting == 0) return false;
    ++writers->counts.wakes;
    return true;
}

// One writer's part of a batch: every block into its files, stretch by
// stretch, then their settling.
void writeBatch(TileWriters* writers, int writer, int active) {
    char* out = writers->tileBlock(writer);
    std::size_t taken[maxFillLanes] = {};
    for (int stretch = 0;;) {
        int lane = stretch % writers->lanes;
        std::size_t index = taken[lane];
        bool end = false;
        bool complete = false;
        {
            std::lock_guard<WaitLock> hold(writers->lock);
            auto ready = [&] { return writers->published[lane] > index || writers->over; };
            if (!ready()) {
                ++writers->writersWaiting;
                waitUntil(writers->stop, &writers->ready, &writers->lock, ready);
                --writers->writersWaiting;
            }
            // the batch's walk is over once endTileBatch says so, even after the
            // last stretch: a read that failed in it is known only then; an
            // abandoned call ends it at once, and its readers need no block freed
            bool given = abandoned(*writers->stop);
            end = given || writers->published[lane] == index;
            complete = writers->complete && !given;
        }
        Clock::time_point busy = Clock::now();
        const SharedBlock& block = writers->ring(lane, index);
        if (end) {
            settleFiles(writers, writer, active, complete);
        } else {
            for (int k = writer; k < writers->fileCount; k += active) writeBlock(writers, k, block, out);
            taken[lane] = index + 1;
            if (block.endsStretch) ++stretch;
        }
        double seconds = since(busy);
        bool wake = false;
        {
            std::lock_guard<WaitLock> hold(writers->lock);
            writers->counts.writerBusy[writer] += seconds;
            if (end) {
                ++writers->settled;
            } else {
                writers->done[writer][lane] = index + 1;
            }
            wake = readerToWake(writers);
        }
        if (wake) wakeAll(&writers->freed);
        if (end) wakeAll(&writers->settledAll);
        if (end) return;
    }
}

void runWriter(void* slot) {
    TileWriters* writers = static_cast<WriterSlot*>(slot)->writers;
    int writer = static_cast<WriterSlot*>(slot)->index;
    std::uint64_t seen = 0;
    for (;;) {
        int active = 0;
        {
            std::lock_guard<WaitLock> hold(writers->lock);
            // an abandoned split begins no batch with writers (beginTileBatch)
            waitUntil(writers->stop, &writers->started, &writers->lock, [&] { return writers->quitting || writers->batch > seen; });
            if (writers->batch == seen) return;
            seen = writers->batch;
            active = writers->active;
        }
        if (writer < active) writeBatch(writers, writer, active);
    }
}

}  // namespace

int tileWriterCount(int files, int wanted) {
    if (wanted < 0) {
        // by the processors this process may use (not the machine's: an affinity mask, a build
        // agent's share): one for each but the reading thread's, and two on two processors,
        // where one writer alone was the slowest (bench/README.md)
        unsigned cores = usableCores();
        wanted = cores <= 1 ? 0 : static_cast<int>(std::min(std::max(cores - 1, 2u), unsigned{maxTileWriters}));
    }
    wanted = std::min(wanted, maxTileWriters);
    if (wanted <= 0 || files <= 0) return 0;
    int filesEach = (files + wanted - 1) / wanted;
    return (files + filesEach - 1) / filesEach;
}

TileWriters* startTileWriters(int threads, StopSign* stop, WriterBlocks* blocks, Crew* crew) {
    // left unset where made, so that only the lanes a pass fills take memory
    if (blocks->blocks == nullptr) blocks->blocks.reset(new SharedBlock[maxFillLanes * blocksPerLane]);
    if (blocks->tileBlocks == nullptr) blocks->tileBlocks.reset(new char[tileTextsSize]);
    auto* writers = new TileWriters(stop, blocks);
    writers->quitting = false;
    writers->batch = 0;
    writers->active = 0;
    writers->writersWaiting = 0;
    writers->readersWaiting = 0;
    writers->counts = TileWriterCounts{};
    writers->start = Clock::now();
    int count = 0;
    for (; count < std::min(threads, maxTileWriters); ++count) {
        writers->slots[count] = WriterSlot{writers, count};
        if (!startOn(crew, &writers->threadOf[count], runWriter, &writers->slots[count])) break;
    }
    writers->threads = count;
    writers->counts.threads = count;
    return writers;
}

void beginTileBatch(TileWriters* writers, TileFile* files, int count, int writerCount, int lanes) {
    {
        std::lock_guard<WaitLock> hold(writers->lock);
        // a writer may have ended at the abandonment: the reader settles the files then
        writers->active = abandoned(*writers->stop) ? 0 : std::min(writerCount, writers->threads);
        writers->files = files;
        writers->fileCount = count;
        writers->lanes = std::max(1, std::min(lanes, maxFillLanes));
        if (writers->lanes > 1) writers->counts.fillers = std::max(writers->counts.fillers, writers->lanes);
        writers->over = false;
        writers->givenUp = false;
        writers->complete = false;
        writers->settled = 0;
        std::fill(std::begin(writers->handedOut), std::end(writers->handedOut), std::size_t{0});
        std::fill(std::begin(writers->published), std::end(writers->published), std::size_t{0});
        for (auto& lanesDone : writers->done) std::fill(std::begin(lanesDone), std::end(lanesDone), std::size_t{0});
        std::fill(std::begin(writers->carried), std::end(writers->carried), std::size_t{0});
        ++writers->batch;
    }
    wakeAll(&writers->started);
}

// Waits on condition, with the lock held, until ready() holds; also until
// the split is abandoned where endsAtAbandonment (a wait for a free block,
// not for the writers' ends). The time is taken off the waiting thread's
// busy share. True when ready() holds.
template <typename Ready>
bool readerWait(TileWriters* writers, WaitCondition* condition, bool endsAtAbandonment, Ready ready,
                double* busy) {
    if (ready()) return true;
    Clock::time_point start = Clock::now();
    ++writers->readersWaiting;
    bool readyNow = true;
    if (endsAtAbandonment) {
        readyNow = waitUntil(writers->stop, condition, &writers->lock, ready);
    } else {
        waitForEnd(condition, &writers->lock, ready);
    }
    --writers->readersWaiting;
    *busy -= since(start);
    return readyNow;
}

SharedBlock* nextFreeBlock(TileWriters* writers, int lane) {
    std::size_t next = writers->handedOut[lane]++;
    bool discard = abandoned(*writers->stop) || writers->givenUp;
    if (!discard && writers->active != 0 && next >= ringSize) {
        std::lock_guard<WaitLock> hold(writers->lock);
        bool ready = readerWait(
            writers, &writers->freed, true,
            [&] {
                if (writers->givenUp) return true;
                for (int w = 0; w < writers->active; ++w) {
                    if (writers->done[w][lane] + ringSize <= next) return false;
                }
                return true;
            },
            writers->lanes == 1 ? &writers->counts.readerBusy : &writers->counts.fillerBusy[lane]);
        discard = !ready || writers->givenUp;
    }
    SharedBlock* block = discard ? &writers->discarded(lane, next) : &writers->ring(lane, next);
    writers->filling[lane] = block;
    std::fill(std::begin(block->firstOwn), std::end(block->firstOwn), noOwnLine);
    std::fill(std::begin(block->oddLength), std::end(block->oddLength), false);
    block->endsStretch = false;
    return block;
}

void publishBlock(TileWriters* writers, int lane, bool endsStretch) {
    std::size_t index = writers->handedOut[lane] - 1;
    SharedBlock& block = writers->ring(lane, index);
    if (writers->filling[lane] != &block) return;  // discarded
    block.endsStretch = endsStretch;
    if (writers->active == 0) {
        ++writers->counts.blocks;
        for (int k = 0; k < writers->fileCount; ++k) {
            writeBlock(writers, k, block, writers->tileBlock(0));
        }
        return;
    }
    bool wake = false;
    {
        std::lock_guard<WaitLock> hold(writers->lock);
        ++writers->counts.blocks;
        writers->published[lane] = index + 1;
        wake = writers->writersWaiting != 0;
        if (wake) ++writers->counts.wakes;
    }
    if (wake) wakeAll(&writers->ready);
}

void giveUpTileBatch(TileWriters* writers) {
    {
        std::lock_guard<WaitLock> hold(writers->lock);
        writers->givenUp = true;
    }
    wakeAll(&writers->freed);
}

void endTileBatch(TileWriters* writers, bool complete) {
    if (writers->active == 0) {
        settleFiles(writers, 0, 1, complete && !abandoned(*writers->stop));
        return;
    }
    {
        std::lock_guard<WaitLock> hold(writers->lock);
        writers->over = true;
        writers->complete = complete;
        ++writers->counts.wakes;
    }
    wakeAll(&writers->ready);
    // each writer ends its part once the walk is over or the split abandoned
    std::lock_guard<WaitLock> hold(writers->lock);
    readerWait(writers, &writers->settledAll, false, [&] { return writers->settled == writers->active; },
               &writers->counts.readerBusy);
}

TileWriterCounts stopTileWriters(TileWriters* writers) {
    {
        std::lock_guard<WaitLock> hold(writers->lock);
        writers->quitting = true;
    }
    wakeAll(&writers->started);
    for (int w = 0; w < writers->threads; ++w) joinTask(&writers->threadOf[w]);
    writers->threads = 0;
    writers->counts.seconds = since(writers->start);
    writers->counts.readerBusy += writers->counts.seconds;
    TileWriterCounts counts = writers->counts;
    delete writers;
    return counts;
}

void countFillerBusy(TileWriters* writers, int lane, double seconds) {
    std::lock_guard<WaitLock> hold(writers->lock);
    writers->counts.fillerBusy[lane] += seconds;
}

}  // namespace varnock
