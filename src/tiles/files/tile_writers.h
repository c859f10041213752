// The writers of a split's tile files: threads, started once for the whole
// write pass, that write each shared block of a batch into their share of
// its files while the reader fills the next, and the ring of blocks they
// take turns on. With no writer thread the same calls write each block on
// the reader's thread. The reader knows nothing of threads: it takes a free
// block, fills it and publishes it.
//
// Each write pass starts writers of its own; the calls below are the
// reader's, all from one thread.
#pragma once

#include <cstdint>
#include <memory>

#include "tiles/files/shared_block.h"
#include "tiles/files/tile_file.h"
#include "tiles/system/crew.h"
#include "tiles/system/thread_wait.h"

namespace varnock {

// Writer threads of a split, at most: a thread a tile file up to twelve
// files (a mesh's usual tiles) wrote them faster than fewer threads of two
// files each; each costs a block and a stack.
constexpr int maxTileWriters = 12;

// Readers that fill a batch's blocks side by side, at most, each in a lane
// of blocks of its own (split/side_passes.h); a lone reader fills lane 0.
constexpr int maxFillLanes = 4;

struct TileWriters;

// The blocks the writers of a pass take turns on, about 50 MB of address
// room of which a pass touches the lanes it fills: made by the first pass
// that is handed them empty, and kept by the caller for the next, which
// then finds their pages already there (a fresh allocation of that size is
// new pages from the system at every call).
struct WriterBlocks {
    std::unique_ptr<SharedBlock[]> blocks;
    std::unique_ptr<char[]> tileBlocks;
};

// How many writer threads a batch of the given number of files takes:
// wanted (-1: one a file, as far as the processor has cores besides the
// reader's), at most maxTileWriters; where some must write more files than
// one, no more than keep the busiest one's share. 0: the reader writes.
int tileWriterCount(int files, int wanted);

// Starts up to threads writer threads, as many as the system lets it start,
// which wait for batches. 0: the reader writes every block itself. Every
// wait of theirs ends once stop is set; stop and blocks outlive them.
TileWriters* startTileWriters(int threads, StopSign* stop, WriterBlocks* blocks, Crew* crew);

// Hands the writers a batch: files[0, count), file k written by writer
// k % writers, writers at most the threads started (0: the reader writes).
// The files stay the caller's; a file that cannot be written in full is
// dropped (tile_file.h). The blocks come in stretches of the source, in
// order: stretch j from lane j % lanes, each ended by a block published
// with endsStretch (one lane: a single stretch, which needs no end); only
// endTileBatch ends the batch.
void beginTileBatch(TileWriters* writers, TileFile* files, int count, int writerCount, int lanes);

// The block of the lane to fill next, once every writer is done with what
// it held before. Its own-line chains are cleared; its text is as it was
// left. One thread a lane. Once the split is abandoned (thread_wait.h) it
// waits for no writer: what is filled then goes to no file.
SharedBlock* nextFreeBlock(TileWriters* writers, int lane);

// Hands the block that nextFreeBlock gave the lane last, with its size set,
// to the writers: each file gets its tile's text of it, in the order of the
// stretches and of the blocks within each. With no writer thread it is
// written before this returns (one lane only). The block must not change
// until nextFreeBlock gives it again.
void publishBlock(TileWriters* writers, int lane, bool endsStretch);

// The batch's walk side by side is given up (split/side_passes.h): the lanes
// fill no more blocks for the writers, as after an abandonment, so that none
// waits for a writer that waits for a stretch that never comes. From any
// thread that holds no WaitLock; endTileBatch still ends the batch.
void giveUpTileBatch(TileWriters* writers);

// Waits until every published block is in every file of the batch, or the
// split is abandoned (the files are dropped then). Each
// writer then settles its own files, so that their replacements run side by
// side: where the walk was complete (and the batch not given up), closes
// each and puts it in place (closeTileFile), else drops it (dropTileFile).
void endTileBatch(TileWriters* writers, bool complete);

// What the writers of a pass did, for the bench: the blocks handed
// over, the wakes of a waiting thread, and each thread's time busy (the
// reader's outside its waits for a free block).
struct TileWriterCounts {
    std::uint64_t blocks;
    std::uint64_t wakes;
    int threads;
    double readerBusy;                   // seconds
    double writerBusy[maxTileWriters];   // seconds, writing
    int fillers;                         // readers side by side, at most, in a batch
    double fillerBusy[maxFillLanes];     // seconds, walking
    double seconds;                      // from the start to the stop
};

// Ends the threads and lets the writers go; what they did.
TileWriterCounts stopTileWriters(TileWriters* writers);

// Counts a reader of lane's time walking (split/side_passes.h).
void countFillerBusy(TileWriters* writers, int lane, double seconds);

}  // namespace varnock
