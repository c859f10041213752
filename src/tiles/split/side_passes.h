// The split's passes read side by side, on the chunk walk (chunk_walk.h):
// a chunk is a stretch of the source, from a line start to a line start.
//
// The scan marks each stretch's tiles into a grid of its worker's and joins
// the grids; the write pass fills each stretch into a lane of the writers'
// blocks: worker w of n reads stretches w, w + n, ... (ownLanes) into lane
// w, so that no lane is filled by two workers and each gets its stretches in
// order, which the writers take in turn (stretch j from lane j % n). Either
// serves only a source whose texture-coordinate lines all set both values,
// so that no stretch depends on the lines before it: the tile files are then
// byte for byte those of one reader.
#pragma once

#include <cstdint>

#include "tiles/files/tile_writers.h"
#include "tiles/split/batch_sink.h"
#include "tiles/text/tex_coord.h"
#include "tiles/walk/chunk_walk.h"

namespace varnock {

// Threads that scan side by side, at most.
constexpr int maxScanReaders = 4;

// Raw bytes of the source a stretch holds, about: its text then fills two
// of the writers' blocks (tile_writers.h), the second not quite, so that a
// lane's ring holds two stretches and its worker goes on to the next while
// the writers write the ones before.
constexpr std::size_t stretchBytes = std::size_t{15} << 16;

// One side-by-side read of the source.
struct SideRead {
    const char* path;  // opened again by each worker
    std::uint64_t size;  // the file's, as measured when it was opened
    // raw bytes of its text: the size, or where the scan found a Ctrl-Z
    // (textToCtrlZ: a Ctrl-Z gives the read up)
    std::uint64_t textEnd;
    PassProgress* pass;  // the call and its progress
    int threads;         // 2 to maxScanReaders (the scan), to maxFillLanes (the write pass)
    ChunkBlocks* blocks;  // the workers' read blocks, kept by the caller
};

struct StretchScan {
    ChunkOutcome outcome;  // done: grid and last hold the scan's result; else grid is untouched
    TexCoord last;         // the last texture-coordinate line's values, or start where there is none
};

// Marks the tiles of the source's texture coordinates in grid (tilesPerAxis
// squared cells, as scanSourceTiles sets them). laneGrids: one zeroed grid
// of the same size for each of read.threads, which the call leaves marked.
// Not made where a line sets fewer than both values or a Ctrl-Z ends the
// text: the scan is then left to one reader, from the start.
StretchScan scanStretches(const SideRead& read, std::uint8_t* grid, int tilesPerAxis, std::uint8_t* const* laneGrids,
                          const TexCoord& start);

struct SideFill {
    ChunkOutcome outcome;
    bool begun;  // the batch was begun, and is ended: complete where done, else its files are dropped
};

// Begins the writers' batch of files[0, count) with writerCount writers and
// a lane for each worker (beginTileBatch) once the workers have started,
// fills it from the stretches for the tiles [0, count) and ends it
// (endTileBatch). Not made: no two workers started (the batch was not
// begun), or a line too long for a stretch's read (its files are dropped,
// for the caller to open again).
SideFill fillStretches(const SideRead& read, const TileState* tiles, TileFile* files, int count, int writerCount,
                       TileWriters* writers);

}  // namespace varnock
