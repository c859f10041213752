// The split's passes read side by side: the scan's stretches into its
// workers' grids, and the write pass's into the writers' lanes.
#include "tiles/split/side_passes.h"

#include <atomic>
#include <chrono>
#include <cstddef>

#include "tiles/split/scan_sink.h"

namespace varnock {
namespace {

struct LaneScan {
    bool any;           // a stretch of the worker's holds a line that set both values
    std::uint64_t latest;  // the latest such stretch
    TexCoord last;      // what that stretch ends with
};

struct Scan {
    std::uint8_t* const* laneGrids;
    int tilesPerAxis;
    LaneScan lanes[maxScanReaders];
    std::atomic<bool> partialLines;  // some stretch holds a line that set fewer than both values
};

// A worker's first look at a stretch is all the scan needs of it.
void scanStretch(void* context, const Chunk& chunk, int worker) {
    auto* s = static_cast<Scan*>(context);
    TextSource source = chunkSource(chunk);
    ScanResult result = scanSourceTiles(&source, s->laneGrids[worker], s->tilesPerAxis, TexCoord{0.0f, 0.0f, 0, 0});
    if (result.partialLines) s->partialLines = true;
    LaneScan& lane = s->lanes[worker];
    if (result.fullLines && (!lane.any || chunk.index > lane.latest)) lane = LaneScan{true, chunk.index, result.last};
}

// Once one stretch needs the lines before it, the others are of no use.
bool scanGivesUp(void* context) { return static_cast<Scan*>(context)->partialLines; }

struct Fill {
    const TileState* tiles;
    TileFile* files;
    int count;
    int writerCount;
    TileWriters* writers;
    bool begun;
};

// A lane of the writers' blocks for each worker.
bool beginFill(void* context, int workers) {
    auto* f = static_cast<Fill*>(context);
    beginTileBatch(f->writers, f->files, f->count, f->writerCount, workers);
    f->begun = true;
    return true;
}

// A lane given up waits for no writer: the writers wait for its stretch.
void giveUpFill(void* context) { giveUpTileBatch(static_cast<Fill*>(context)->writers); }

// Worker w walks stretches w, w + workers, ...: the writers' lane w.
void fillChunk(void* context, const Chunk& chunk, int lane) {
    auto* f = static_cast<Fill*>(context);
    auto busy = std::chrono::steady_clock::now();
    TextSource source = chunkSource(chunk);
    fillStretch(&source, f->tiles, f->count, f->writers, lane, chunk.index == 0);
    // the waits for free blocks of the lane are in it too: an upper bound
    countFillerBusy(f->writers, lane, std::chrono::duration<double>(std::chrono::steady_clock::now() - busy).count());
}

ChunkWork sideWork(const SideRead& read, void* context) {
    ChunkWork work;
    work.context = context;
    work.chunkBytes = stretchBytes;
    work.textEnd = read.textEnd;
    work.blocks = read.blocks;
    work.ownLanes = true;
    // a stretch holds nothing of its own past its walk: the lanes' rings bound the rest
    work.window = chunkSlots;
    return work;
}

}  // namespace

StretchScan scanStretches(const SideRead& read, std::uint8_t* grid, int tilesPerAxis, std::uint8_t* const* laneGrids,
                          const TexCoord& start) {
    Scan scan{laneGrids, tilesPerAxis, {}, {false}};
    for (LaneScan& lane : scan.lanes) lane = LaneScan{false, 0, TexCoord{0.0f, 0.0f, 0, 0}};
    int threads = read.threads < maxScanReaders ? read.threads : maxScanReaders;
    ChunkWork work = sideWork(read, &scan);
    work.count = scanStretch;
    work.givesUp = scanGivesUp;
    StretchScan result{walkChunks(read.path, read.size, read.pass, threads, work).outcome, start};
    if (result.outcome == ChunkOutcome::done && scan.partialLines) result.outcome = ChunkOutcome::notMade;
    if (result.outcome != ChunkOutcome::done) return result;
    bool any = false;
    std::uint64_t latest = 0;
    for (const LaneScan& lane : scan.lanes) {
        if (!lane.any || (any && lane.latest <= latest)) continue;
        any = true;
        latest = lane.latest;
        result.last = lane.last;
    }
    auto cells = static_cast<std::size_t>(tilesPerAxis) * static_cast<std::size_t>(tilesPerAxis);
    for (int t = 0; t < threads; ++t) {
        for (std::size_t c = 0; c < cells; ++c) grid[c] |= laneGrids[t][c];
    }
    return result;
}

SideFill fillStretches(const SideRead& read, const TileState* tiles, TileFile* files, int count, int writerCount,
                       TileWriters* writers) {
    int lanes = read.threads < maxFillLanes ? read.threads : maxFillLanes;
    Fill fill{tiles, files, count, writerCount, writers, false};
    ChunkWork work = sideWork(read, &fill);
    work.begin = beginFill;
    work.walk = fillChunk;
    work.gaveUp = giveUpFill;
    ChunkOutcome outcome = ChunkOutcome::failed;
    try {
        outcome = walkChunks(read.path, read.size, read.pass, lanes, work).outcome;
    } catch (...) {
        // a worker out of memory: the batch ends as at a failed read, the exception goes on
        if (fill.begun) endTileBatch(writers, false);
        throw;
    }
    // given up: one reader writes the batch again, so each older tile file
    // stays in place until its new one is complete
    if (fill.begun && outcome == ChunkOutcome::notMade) {
        for (int k = 0; k < count; ++k) files[k].keepOnFailure = true;
    }
    if (fill.begun) endTileBatch(writers, outcome == ChunkOutcome::done);
    return SideFill{outcome, fill.begun};
}

}  // namespace varnock
