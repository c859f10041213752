// The writers of a split's tile files: threads, started once for the whole
// write pass, that write each shared block of a batch into their share of
// its files while the reader fills the next, and the ring of blocks they
// take turns on. With no writer thread the same calls write each block on
// the reader's thread. The reader knows nothing of threads: it takes a free
// block, fills it and publishes it.
//
// One split at a time in the process (the split's lock sees to that); the
// calls below are the reader's, all from one thread.
#pragma once

#include <cstdint>

#include "shared_block.h"
#include "tile_file.h"

namespace varnock {

// Writer threads of a split, at most: beyond this many the writes of tile
// files to one disk gain little, and each costs a block and a stack.
constexpr int maxTileWriters = 8;

struct TileWriters;

// How many writer threads a batch of the given number of files takes:
// wanted (-1: one a file, as far as the processor has cores besides the
// reader's), at most maxTileWriters; where some must write more files than
// one, no more than keep the busiest one's share. 0: the reader writes.
int tileWriterCount(int files, int wanted);

// Starts up to threads writer threads, as many as the system lets it start,
// which wait for batches. 0: the reader writes every block itself.
TileWriters* startTileWriters(int threads);

// Hands the writers a batch: files[0, count), file k written by writer
// k % writers, writers at most the threads started (0: the reader writes).
// The files stay the caller's; a file that cannot be written in full is
// dropped (tile_file.h).
void beginTileBatch(TileWriters* writers, TileFile* files, int count, int writerCount);

// The block to fill next, once every writer is done with what it held
// before. Its own-line chains are cleared; its text is as it was left.
SharedBlock* nextFreeBlock(TileWriters* writers);

// Hands the block that nextFreeBlock gave last, with its size set, to the
// writers: each file gets its tile's text of it, in the order the blocks
// were published. With no writer thread it is written before this returns.
// The block must not change until nextFreeBlock gives it again.
void publishBlock(TileWriters* writers);

// Waits until every published block is in every file of the batch. Each
// writer then settles its own files, so that their replacements run side by
// side: where the walk was complete, closes each and puts it in place
// (closeTileFile), else drops it (dropTileFile).
void endTileBatch(TileWriters* writers, bool complete);

// Ends the threads.
void stopTileWriters(TileWriters* writers);

// What the writers of the last split did, for the bench: the blocks handed
// over, the wakes of a waiting thread, and each thread's time busy (the
// reader's outside its waits for a free block).
struct TileWriterCounts {
    std::uint64_t blocks;
    std::uint64_t wakes;
    int threads;
    double readerBusy;                   // seconds
    double writerBusy[maxTileWriters];   // seconds, writing
    double seconds;                      // from the start to the stop
};
TileWriterCounts lastTileWriterCounts();

}  // namespace varnock
