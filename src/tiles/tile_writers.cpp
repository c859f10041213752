// The writer threads of a batch and the ring of shared blocks they take
// turns on; with no thread, the reader writes each block itself.
#include "tile_writers.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace varnock {

namespace {

constexpr int ringSize = 3;
SharedBlock ring[ringSize];

// Where each writer puts a tile's text together apart from the shared block.
char tileBlocks[maxTileWriters][tileTextSize];

}  // namespace

struct TileWriters {
    std::mutex lock;
    std::condition_variable ready;  // a block is published, or the walk is over
    std::condition_variable freed;  // a writer is done with a block
    int count;                      // writer threads; 0: the reader writes
    bool started;                   // count is final
    bool over;                      // no block follows the published ones
    bool complete;                  // with over: the blocks hold the whole source
    std::size_t handedOut;          // blocks that nextFreeBlock gave
    std::size_t published;          // blocks handed to the writers
    std::size_t done[maxTileWriters];  // blocks each writer has written
    TileFile* files;
    int fileCount;
    std::size_t carried[maxBatchTiles];  // what each file's text took of the next block
    std::thread threads[maxTileWriters];
};

namespace {

TileWriters crew;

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

void runWriter(TileWriters* writers, int writer) {
    char* out = tileBlocks[writer];
    for (std::size_t index = 0;; ++index) {
        {
            std::unique_lock<std::mutex> hold(writers->lock);
            writers->ready.wait(hold, [&] {
                return writers->started && (writers->published > index || writers->over);
            });
            if (writers->published == index) {
                bool complete = writers->complete;
                hold.unlock();
                settleFiles(writers, writer, writers->count, complete);
                return;
            }
        }
        const SharedBlock& block = ring[index % ringSize];
        for (int k = writer; k < writers->fileCount; k += writers->count) writeBlock(writers, k, block, out);
        {
            std::lock_guard<std::mutex> hold(writers->lock);
            writers->done[writer] = index + 1;
        }
        writers->freed.notify_one();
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

TileWriters* startTileWriters(TileFile* files, int count, int threads) {
    TileWriters* writers = &crew;
    writers->count = 0;
    writers->started = false;
    writers->over = false;
    writers->complete = false;
    writers->handedOut = 0;
    writers->published = 0;
    std::fill(std::begin(writers->done), std::end(writers->done), std::size_t{0});
    std::fill(std::begin(writers->carried), std::end(writers->carried), std::size_t{0});
    writers->files = files;
    writers->fileCount = count;
    int started = 0;
    try {
        for (; started < threads; ++started) writers->threads[started] = std::thread(runWriter, writers, started);
    } catch (...) {
    }
    {
        std::lock_guard<std::mutex> hold(writers->lock);
        writers->count = started;
        writers->started = true;
    }
    writers->ready.notify_all();
    return writers;
}

SharedBlock* nextFreeBlock(TileWriters* writers) {
    std::size_t next = writers->handedOut++;
    if (writers->count != 0 && next >= ringSize) {
        std::unique_lock<std::mutex> hold(writers->lock);
        writers->freed.wait(hold, [&] {
            for (int w = 0; w < writers->count; ++w) {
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
    if (writers->count == 0) {
        for (int k = 0; k < writers->fileCount; ++k) writeBlock(writers, k, ring[index % ringSize], tileBlocks[0]);
        return;
    }
    {
        std::lock_guard<std::mutex> hold(writers->lock);
        writers->published = index + 1;
    }
    writers->ready.notify_all();
}

void stopTileWriters(TileWriters* writers, bool complete) {
    {
        std::lock_guard<std::mutex> hold(writers->lock);
        writers->over = true;
        writers->complete = complete;
    }
    writers->ready.notify_all();
    if (writers->count == 0) settleFiles(writers, 0, 1, complete);
    for (int w = 0; w < writers->count; ++w) writers->threads[w].join();
}

}  // namespace varnock
