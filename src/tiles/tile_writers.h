// The writers of a batch's tile files: threads that write each shared block
// into their share of the files while the reader fills the next, and the
// ring of blocks they take turns on. With no writer thread the same calls
// write each block on the reader's thread. The reader knows nothing of
// threads: it takes a free block, fills it and publishes it.
//
// One batch at a time in the process (the split's lock sees to that); the
// calls below are the reader's, all from one thread.
#pragma once

#include "shared_block.h"
#include "tile_file.h"

namespace varnock {

// Writer threads of a batch, at most: beyond this many the writes of tile
// files to one disk gain little, and each costs a block and a stack.
constexpr int maxTileWriters = 8;

struct TileWriters;

// How many writer threads a batch of the given number of files starts:
// wanted (-1: one a file, as far as the processor has cores besides the
// reader's), at most maxTileWriters; where some must write more files than
// one, no more than keep the busiest one's share. 0: the reader writes.
int tileWriterCount(int files, int wanted);

// Starts writing files[0, count), file k by writer k % threads, with up to
// threads threads, as many as the system lets it start. The files stay the
// caller's; a file that cannot be written in full is dropped (tile_file.h).
TileWriters* startTileWriters(TileFile* files, int count, int threads);

// The block to fill next, once every writer is done with what it held
// before. Its own-line chains are cleared; its text is as it was left.
SharedBlock* nextFreeBlock(TileWriters* writers);

// Hands the block that nextFreeBlock gave last, with its size set, to the
// writers: each file gets its tile's text of it, in the order the blocks
// were published. With no writer thread it is written before this returns.
// The block must not change until nextFreeBlock gives it again.
void publishBlock(TileWriters* writers);

// Waits until every published block is in every file and ends the threads.
// Each writer then settles its own files, so that their replacements run at
// once: where the walk was complete, closes each and puts it in place
// (closeTileFile), else drops it (dropTileFile).
void stopTileWriters(TileWriters* writers, bool complete);

}  // namespace varnock
