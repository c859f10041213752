// The passes of the split: the scan, the batches of the write pass and what
// the receiver hears of them, over the rooms below.
#include "tiles/split/split.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "tiles/files/batch_report.h"
#include "tiles/files/tile_file.h"
#include "tiles/split/batch_sink.h"
#include "tiles/split/scan_sink.h"
#include "tiles/split/side_passes.h"
#include "tiles/system/thread_wait.h"
#include "tiles/text/text_source.h"

namespace varnock {
namespace {

static_assert(maxUvTileBatch <= maxBatchTiles, "a batch's tiles must fit the shared blocks");
static_assert(longestSplitPath == longestSystemPath, "the split opens what the system calls take");

// One tile of a batch of the write pass.
struct BatchTile {
    int u;
    int v;
    char name[longestSplitPath + 1];
    Path path;
    int slot;   // its place among the open tile files, or -1 when it cannot be created
    int error;  // why it cannot be, as the system's error number
};

// One write pass: its writers and the batch at hand, made by writeUvTiles.
struct WritePass {
    SplitCall* split;
    Path sourcePath;
    PassProgress progress;
    TileWriters* writers;
    int batchSize;
    int count;  // tiles in the batch
    BatchTile batch[maxUvTileBatch];
    TileFile files[maxBatchTiles];
    TileState tiles[maxBatchTiles];
    int opened;  // of the batch's tile files
};

// How many threads read a batch in stretches beside its writers.
int stretchReaders(const Tuning& tuning, int writerCount) {
    if (tuning.readers >= 0) return std::min(tuning.readers, maxFillLanes);
    auto spare = static_cast<int>(usableCores()) - writerCount;
    return std::max(0, std::min(spare, maxFillLanes));
}

// Opens the batch's tile files, each in the next slot.
void openBatchFiles(WritePass* w) {
    const SplitJob& job = w->split->call.job;
    w->opened = 0;
    for (int i = 0; i < w->count; ++i) {
        BatchTile& tile = w->batch[i];
        bool open = tile.path.fits && openTileFile(&w->files[w->opened], tile.path.text, pathLimit(job.maxPath));
        tile.slot = open ? w->opened : -1;
        tile.error = !tile.path.fits ? ENAMETOOLONG : w->files[w->opened].error;
        if (!open) continue;
        w->tiles[w->opened] = TileState{tile.u, tile.v, {}, true, job.unit};
        ++w->opened;
    }
}

struct BatchOutcome {
    bool failed;
    bool stopped;
};

// The batch's files filled from stretches read side by side, where the scan
// found the source fit for it and it is as the scan found it. Where the
// stretches could not be read apart after all, the batch's files are open
// again, for one reader.
bool readBatchSideBySide(WritePass* w, std::FILE* sourceFile, int writerCount, BatchOutcome* outcome) {
    SplitCall* split = w->split;
    const ScannedText& scanned = split->state.scanned;
    int readers = stretchReaders(split->call.job.tuning, writerCount);
    if (readers < 2 || writerCount == 0 || scanned.partialLines || scanned.textEnd < 4 * stretchBytes ||
        fileSize(sourceFile) != scanned.size) {
        return false;
    }
    SideRead read{w->sourcePath.text, scanned.size,  scanned.textEnd, &w->progress,
                  readers,            &split->workspace->sideBlocks};
    SideFill side = fillStretches(read, w->tiles, w->files, w->opened, writerCount, w->writers);
    if (side.outcome == ChunkOutcome::notMade) {
        if (side.begun) openBatchFiles(w);
        return false;
    }
    *outcome = BatchOutcome{side.outcome == ChunkOutcome::failed, side.outcome == ChunkOutcome::stopped};
    for (int k = 0; k < w->opened; ++k) w->tiles[k].coord = coordAfter(scanned.last, w->tiles[k]);
    return true;
}

// Fills the batch's files from one read of the source.
BatchOutcome readBatch(WritePass* w, std::FILE* sourceFile) {
    TextSource source = readSource(sourceFile, &w->progress);
    if (w->opened == 0) return BatchOutcome{false, false};
    int writerCount = tileWriterCount(w->opened, w->split->call.job.tuning.writers);
    BatchOutcome outcome{false, false};
    if (readBatchSideBySide(w, sourceFile, writerCount, &outcome)) return outcome;
    if (w->opened == 0) return outcome;
    writerCount = tileWriterCount(w->opened, w->split->call.job.tuning.writers);
    beginTileBatch(w->writers, w->files, w->opened, writerCount, 1);
    fillSharedBlocks(&source, w->split->state.last, w->tiles, w->opened, w->writers);
    // a source that is not what the scan found fails as a read does
    outcome.failed = source.failed || (!source.stopped && textEndOf(source) != w->split->state.scanned.textEnd);
    outcome.stopped = source.stopped;
    endTileBatch(w->writers, !outcome.failed && !outcome.stopped);
    return outcome;
}

// Writes the tile files of the batch in one pass over the source. The
// reports are those of one pass per tile, in the same order. False, after
// the report, when the source cannot be opened or read or the split is
// stopped: no later tile is to be visited then.
bool writeBatch(WritePass* w) {
    SplitCall* split = w->split;
    const SplitJob& job = split->call.job;
    w->progress.progress.bytesRead = 0;
    if (!goOn(job, w->progress.progress)) {
        abandon(&split->call.stop);
        return false;
    }
    int error = 0;
    std::FILE* sourceFile = openSource(w->sourcePath, &error);
    if (sourceFile == nullptr) {
        job.receiver.writing(job.receiver.context, job.outputPrefix, w->batch[0].name);
        fail(job, SplitFailure::cannotOpen, job.sourcePath, "", error);
        return false;
    }
    openBatchFiles(w);
    BatchOutcome outcome = readBatch(w, sourceFile);
    fileCalls.close(sourceFile);

    BatchFile reported[maxUvTileBatch];
    for (int i = 0; i < w->count; ++i) {
        const BatchTile& tile = w->batch[i];
        reported[i] = BatchFile{tile.name, tile.slot >= 0 ? &w->files[tile.slot] : nullptr, tile.error};
    }
    int visited = reportBatch(job, reported, w->count, outcome.failed, outcome.stopped);
    // the coordinate of the last tile whose pass ran: the batch's last, or the one that met the end
    for (int i = std::min(visited, w->count - 1); i >= 0; --i) {
        if (w->batch[i].slot < 0) continue;
        split->state.last = w->tiles[w->batch[i].slot].coord;
        break;
    }
    if (visited != w->count) return false;
    w->progress.progress.tilesDone += w->count;
    return true;
}

// The batches of the write pass, with writers started for them all.
bool writeBatches(WritePass* w) {
    const SplitJob& job = w->split->call.job;
    const std::vector<std::uint8_t>& grid = w->split->state.grid;
    w->count = 0;
    for (int u = 0; u < uvTileCount; ++u) {
        for (int v = 0; v < uvTileCount; ++v) {
            if (grid[static_cast<std::size_t>(u * uvTileCount + v)] != 1) continue;
            char name[longestSplitPath + 1];
            bool named = job.naming.name(job.naming.context, u, v, name, sizeof name);
            if (!named) name[0] = '\0';
            // a tile whose name another of the batch has is written after it,
            // so that its file replaces the other's
            bool clash = false;
            for (int i = 0; i < w->count && !clash; ++i) clash = std::strcmp(w->batch[i].name, name) == 0;
            if (w->count == w->batchSize || clash) {
                if (!writeBatch(w)) return false;
                w->count = 0;
            }
            BatchTile& next = w->batch[w->count++];
            next.u = u;
            next.v = v;
            std::memcpy(next.name, name, sizeof name);
            next.path = makePath(job.outputPrefix, name, job.maxPath);
            next.path.fits = next.path.fits && named;
            next.slot = -1;
        }
    }
    return w->count == 0 || writeBatch(w);
}

// How many threads scan the source side by side: the caller only waits.
int scanThreads(const Tuning& tuning) {
    if (tuning.readers >= 0) return std::min(tuning.readers, maxScanReaders);
    return static_cast<int>(std::min(usableCores(), unsigned{maxScanReaders}));
}

// A scan that met a failed read or a stop: tiles of a part of the mesh
// only, so none is written.
void dropScan(SplitCall* split, bool failed) {
    std::fill(split->state.grid.begin(), split->state.grid.end(), std::uint8_t{0});
    if (failed) fail(split->call.job, SplitFailure::cannotRead, split->call.job.sourcePath, "", EIO);
}

enum class SideScan {
    notMade,  // the source is to be scanned by one reader
    made,     // the scan's results are set
    ended,    // a read failed (reported) or a stop came: the grid is empty
};

// The scan of a large source in stretches side by side, where its lines
// allow it.
SideScan scanSideBySide(SplitCall* split, PassProgress* pass) {
    const SplitJob& job = split->call.job;
    int threads = scanThreads(job.tuning);
    std::uint64_t size = pass->progress.sourceBytes;
    if (threads < 2 || size < 4 * stretchBytes) return SideScan::notMade;
    // a grid of each thread's, zeroed, kept with the workspace: a fresh one is new pages at every scan
    std::vector<std::uint8_t>& laneCells = split->workspace->laneGrids;
    laneCells.assign(static_cast<std::size_t>(threads) * split->state.grid.size(), 0);
    std::uint8_t* grids[maxScanReaders] = {};
    for (int t = 0; t < threads; ++t) grids[t] = laneCells.data() + static_cast<std::size_t>(t) * split->state.grid.size();
    Path sourcePath = makePath(job.sourcePath, "", job.maxPath);
    SideRead read{sourcePath.text, size, textToCtrlZ, pass, threads, &split->workspace->sideBlocks};
    StretchScan scan = scanStretches(read, split->state.grid.data(), uvTileCount, grids, split->state.last);
    if (scan.outcome == ChunkOutcome::failed || scan.outcome == ChunkOutcome::stopped) {
        dropScan(split, scan.outcome == ChunkOutcome::failed);
        return SideScan::ended;
    }
    if (scan.outcome != ChunkOutcome::done) return SideScan::notMade;
    split->state.last = scan.last;
    split->state.scanned = ScannedText{false, false, size, size, scan.last};
    return SideScan::made;
}

}  // namespace

bool scanUvTiles(SplitCall* split) {
    std::fill(split->state.grid.begin(), split->state.grid.end(), std::uint8_t{0});
    clearStop(&split->call.stop);
    const SplitJob& job = split->call.job;
    std::FILE* file = openReading(job);
    if (file == nullptr) return false;
    PassProgress pass{&split->call, SplitProgress{true, 0, fileSize(file), 0, 0}};
    bool sizeKnown = sizeHolds(file);
    SideScan side = scanSideBySide(split, &pass);
    if (side != SideScan::notMade) {
        fileCalls.close(file);
        return side == SideScan::made;
    }
    TextSource source = readSource(file, &pass);
    ScanResult scan = scanSourceTiles(&source, split->state.grid.data(), uvTileCount, split->state.last);
    fileCalls.close(file);
    bool changed = changedWhileRead(source, pass.progress.sourceBytes, sizeKnown);
    if (source.failed || source.stopped || changed) {
        dropScan(split, source.failed || changed);
        return false;
    }
    split->state.last = scan.last;
    split->state.scanned = ScannedText{scan.partialFirst, scan.partialLines, textEndOf(source), pass.progress.sourceBytes,
                                 scan.last};
    return true;
}

bool writeUvTiles(SplitCall* split) {
    clearStop(&split->call.stop);
    const SplitJob& job = split->call.job;
    std::unique_ptr<WritePass> pass(new WritePass);
    WritePass* w = pass.get();
    w->split = split;
    w->sourcePath = makePath(job.sourcePath, "", job.maxPath);
    w->progress = PassProgress{&split->call, SplitProgress{false, 0, 0, 0, 0}};
    w->batchSize = split->state.scanned.startMatters ? 1 : std::max(1, std::min(job.tuning.batch, maxUvTileBatch));
    for (std::uint8_t cell : split->state.grid) w->progress.progress.tileCount += cell;
    int writers = tileWriterCount(std::min(w->progress.progress.tileCount, w->batchSize), job.tuning.writers);
    w->writers = startTileWriters(writers, &split->call.stop, &split->workspace->writers, split->call.crew);
    bool complete = false;
    try {
        complete = writeBatches(w);
    } catch (...) {
        // out of memory: the writers end before the pass they write for is gone
        abandon(&split->call.stop);
        split->writerCounts = stopTileWriters(w->writers);
        throw;
    }
    split->writerCounts = stopTileWriters(w->writers);
    return complete;
}

}  // namespace varnock
