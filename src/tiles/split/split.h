// The full split: which tiles a mesh's texture coordinates occupy (the
// scan), and one copy of the mesh per occupied tile with the other tiles'
// coordinates collapsed to 0 0 (the write pass).
//
// A split is one SplitCall, made by its caller and handed to both passes:
// everything the passes need while they run, and what the scan hands the
// write pass, lives in it. Within a pass, writer threads of its own write
// the tile files and readers of its own read the source side by side;
// they end before the pass returns. Calls on other threads, each with its
// own SplitCall, run side by side.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "tiles/files/tile_writers.h"
#include "tiles/text/tex_coord.h"
#include "tiles/walk/chunk_walk.h"
#include "tiles/walk/job.h"
#include "tiles/walk/source_pass.h"

namespace varnock {

// What the scan found that the write pass reads its source by: set by the
// scan, read by the write pass.
struct ScannedText {
    // a texture-coordinate line that keeps values of the one before it comes
    // before the source's first line that sets both: only then does the
    // coordinate that a tile's pass starts from make a difference, and the
    // tiles are written one at a time, each from where the last one ended
    bool startMatters = true;
    // what a batch needs to read its source in stretches side by side: only
    // where no line keeps a value of the one before
    bool partialLines = true;   // some texture-coordinate line sets fewer than both values
    std::uint64_t textEnd = 0;  // raw bytes up to the first Ctrl-Z, or the file's end
    std::uint64_t size = 0;     // the file's size
    TexCoord last{};            // the last line's values: each tile's pass ends with them or 0 0
};

// What a split's passes hand one another, and a caller may keep from one
// call to the next.
struct SplitState {
    // one byte per tile, indexed [u][v] (byte u * 512 + v): 1 occupied, 0 not
    std::vector<std::uint8_t> grid = std::vector<std::uint8_t>(std::size_t{uvTileCount} * uvTileCount, 0);
    // the last texture coordinate parsed or collapsed, by either pass: where
    // a line that sets fewer than both values takes the others from
    TexCoord last{0.0f, 0.0f, 0, 0};
    ScannedText scanned{};
};

// The blocks a split's passes read and write through, made at the first
// pass that needs them: a caller that splits again and again may keep them
// from one call to the next (the host's calls do), so that their pages are
// there already. A workspace serves one call at a time.
struct SplitWorkspace {
    WriterBlocks writers;
    ChunkBlocks sideBlocks;                // the read blocks of the workers that read side by side
    std::vector<std::uint8_t> laneGrids;   // the side-by-side scan's grid of each worker
    std::unique_ptr<char[]> readBlock;
};

struct SplitCall {
    // A split of the job, from the state given, on the workspace given or on
    // one of its own.
    explicit SplitCall(const SplitJob& job, SplitState given = SplitState{}, SplitWorkspace* kept = nullptr)
        : call(job), state(std::move(given)), workspace(kept != nullptr ? kept : &ownWorkspace) {
        call.readBlock = &workspace->readBlock;
    }
    SplitCall(const SplitCall&) = delete;
    SplitCall& operator=(const SplitCall&) = delete;
    Call call;
    SplitState state;
    SplitWorkspace ownWorkspace;
    SplitWorkspace* workspace;
    TileWriterCounts writerCounts{};  // of the last write pass, for the bench
};

// Clears the grid, then marks the tile of every texture coordinate of the
// source. Coordinates outside the grid mark nothing. Reports opened, or
// failed(cannotOpen) and returns false when the source cannot be opened
// (anything but a regular file included). A read that fails before the end
// of the file (failed(cannotRead)) or a stop leaves the grid empty and
// returns false.
bool scanUvTiles(SplitCall* split);

// Writes a tile file for every marked tile, u outer and v inner, each a copy
// of the source with the coordinates of other tiles collapsed. The tiles
// are taken in batches of up to the job's tuning.batch in that order, each
// batch in one pass over the source whose files writer threads write as it
// reads on (a tile whose name another of the batch has waits for the next,
// so that its file replaces the other's); the files, the reports and the
// state's last are those of one pass per tile. A large source whose lines allow it is
// read by several threads side by side (tuning.readers), with the same
// files. A file under a tile's name is always whole (tile_file.h): the old
// one until the new one is complete and put in its place. A tile file is
// complete or absent:
// - one that cannot be created or put in place of a file held open gets
//   failed(cannotCreate), one that cannot be written in full (a write, its
//   close or its replacement fails) is removed with the file at its name and
//   gets failed(cannotWrite); the pass goes on with the next tile;
// - when the source cannot be opened (cannotOpen) or a read of it fails
//   (the tile file is removed; cannotRead), the pass returns false and
//   visits no further tile; so does a stop, after failed(interrupted) for
//   each file of the batch, which is removed.
bool writeUvTiles(SplitCall* split);

}  // namespace varnock
