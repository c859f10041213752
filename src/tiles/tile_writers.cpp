// The writer threads of a split and the ring of shared blocks they take
// turns on; with no thread, the reader writes each block itself.
#include "tile_writers.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "thread_wait.h"

namespace varnock {

namespace {

constexpr int ringSize = 3;
SharedBlock ring[ringSize];

// Where each writer puts a tile's text together apart from the shared block.
char tileBlocks[maxTileWriters][tileTextSize];

using Clock = std::chrono::steady_clock;

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

struct TileWriters {
    WaitLock lock;
    WaitCondition started;  // a batch begins, or the split is over
    WaitCondition ready;    // a block is published, or the batch's walk is over
    WaitCondition freed;    // a writer is done with a block, or has settled its files
    int threads;            // started for the split
    bool quitting;
    std::uint64_t batch;    // batches begun
    int active;             // writers of the batch; 0: the reader writes
    TileFile* files;
    int fileCount;
    bool over;              // no block follows the published ones
    bool complete;          // with over: the blocks hold the whole source
    std::size_t handedOut;  // blocks of the batch that nextFreeBlock gave
    std::size_t published;  // blocks of the batch handed to the writers
    std::size_t done[maxTileWriters];  // blocks of the batch each writer has written
    int settled;                       // writers that have settled the batch's files
    int writersWaiting;                // on ready
    bool readerWaiting;                // on freed
    std::size_t carried[maxBatchTiles];  // what each file's text took of the next block
    Thread threadOf[maxTileWriters];
    TileWriterCounts counts;
    Clock::time_point start;
};

namespace {

TileWriters crew;

struct WriterSlot {
    TileWriters* writers;
    int index;
};
WriterSlot slots[maxTileWriters];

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

// Wakes the reader where it waits; with the lock held.
bool readerToWake(TileWriters* writers) {
    if (!writers->readerWaiting) return false;
    ++writers->counts.wakes;
    return true;
}

// One writer's part of a batch: every block into its files, then their settling.
void writeBatch(TileWriters* writers, int writer, int active) {
    char* out = tileBlocks[writer];
    for (std::size_t index = 0;; ++index) {
        bool end = false;
        bool complete = false;
        {
            std::lock_guard<WaitLock> hold(writers->lock);
            auto ready = [&] { return writers->published > index || writers->over; };
            if (!ready()) {
                ++writers->writersWaiting;
                waitUntil(&writers->ready, &writers->lock, ready);
                --writers->writersWaiting;
            }
            end = writers->published == index;
            complete = writers->complete;
        }
        Clock::time_point busy = Clock::now();
        if (end) settleFiles(writers, writer, active, complete);
        const SharedBlock& block = ring[index % ringSize];
        for (int k = writer; !end && k < writers->fileCount; k += active) writeBlock(writers, k, block, out);
        double seconds = since(busy);
        bool wake = false;
        {
            std::lock_guard<WaitLock> hold(writers->lock);
            writers->counts.writerBusy[writer] += seconds;
            if (end) {
                ++writers->settled;
            } else {
                writers->done[writer] = index + 1;
            }
            wake = readerToWake(writers);
        }
        if (wake) wakeAll(&writers->freed);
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
            waitUntil(&writers->started, &writers->lock, [&] { return writers->quitting || writers->batch > seen; });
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
        unsigned cores = std::thread::hardware_concurrency();
        wanted = cores <= 1 ? 0 : static_cast<int>(std::min(cores - 1, unsigned{maxTileWriters}));
    }
    wanted = std::min(wanted, maxTileWriters);
    if (wanted <= 0 || files <= 0) return 0;
    int filesEach = (files + wanted - 1) / wanted;
    return (files + filesEach - 1) / filesEach;
}

TileWriters* startTileWriters(int threads) {
    TileWriters* writers = &crew;
    writers->quitting = false;
    writers->batch = 0;
    writers->active = 0;
    writers->writersWaiting = 0;
    writers->readerWaiting = false;
    writers->counts = TileWriterCounts{};
    writers->start = Clock::now();
    int count = 0;
    for (; count < std::min(threads, maxTileWriters); ++count) {
        slots[count] = WriterSlot{writers, count};
        if (!startThread(&writers->threadOf[count], runWriter, &slots[count])) break;
    }
    writers->threads = count;
    writers->counts.threads = count;
    return writers;
}

void beginTileBatch(TileWriters* writers, TileFile* files, int count, int writerCount) {
    {
        std::lock_guard<WaitLock> hold(writers->lock);
        writers->active = std::min(writerCount, writers->threads);
        writers->files = files;
        writers->fileCount = count;
        writers->over = false;
        writers->complete = false;
        writers->handedOut = 0;
        writers->published = 0;
        writers->settled = 0;
        std::fill(std::begin(writers->done), std::end(writers->done), std::size_t{0});
        std::fill(std::begin(writers->carried), std::end(writers->carried), std::size_t{0});
        ++writers->batch;
    }
    wakeAll(&writers->started);
}

// Waits, with the lock held, until ready() holds; the time goes to no one's busy share.
template <typename Ready>
void readerWait(TileWriters* writers, Ready ready) {
    if (ready()) return;
    Clock::time_point start = Clock::now();
    writers->readerWaiting = true;
    waitUntil(&writers->freed, &writers->lock, ready);
    writers->readerWaiting = false;
    writers->counts.readerBusy -= since(start);
}

SharedBlock* nextFreeBlock(TileWriters* writers) {
    std::size_t next = writers->handedOut++;
    if (writers->active != 0 && next >= ringSize) {
        std::lock_guard<WaitLock> hold(writers->lock);
        readerWait(writers, [&] {
            for (int w = 0; w < writers->active; ++w) {
                if (writers->done[w] + ringSize <= next) return false;
            }
            return true;
        });
    }
    SharedBlock* block = &ring[next % ringSize];
    std::fill(std::begin(block->firstOwn), std::end(block->firstOwn), noOwnLine);
    std::fill(std::begin(block->oddLength), std::end(block->oddLength), false);
    return block;
}

void publishBlock(TileWriters* writers) {
    std::size_t index = writers->handedOut - 1;
    ++writers->counts.blocks;
    if (writers->active == 0) {
        for (int k = 0; k < writers->fileCount; ++k) writeBlock(writers, k, ring[index % ringSize], tileBlocks[0]);
        return;
    }
    bool wake = false;
    {
        std::lock_guard<WaitLock> hold(writers->lock);
        writers->published = index + 1;
        wake = writers->writersWaiting != 0;
        if (wake) ++writers->counts.wakes;
    }
    if (wake) wakeAll(&writers->ready);
}

void endTileBatch(TileWriters* writers, bool complete) {
    if (writers->active == 0) {
        settleFiles(writers, 0, 1, complete);
        return;
    }
    {
        std::lock_guard<WaitLock> hold(writers->lock);
        writers->over = true;
        writers->complete = complete;
        ++writers->counts.wakes;
    }
    wakeAll(&writers->ready);
    std::lock_guard<WaitLock> hold(writers->lock);
    readerWait(writers, [&] { return writers->settled == writers->active; });
}

void stopTileWriters(TileWriters* writers) {
    {
        std::lock_guard<WaitLock> hold(writers->lock);
        writers->quitting = true;
    }
    wakeAll(&writers->started);
    for (int w = 0; w < writers->threads; ++w) joinThread(&writers->threadOf[w]);
    writers->threads = 0;
    writers->counts.seconds = since(writers->start);
    writers->counts.readerBusy += writers->counts.seconds;
}

TileWriterCounts lastTileWriterCounts() { return crew.counts; }

}  // namespace varnock
