// The passes of the split: opening the source, the scan, the batches of the
// write pass and what the receiver hears of them, over the rooms below.
#include "uv_tiles.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "batch_sink.h"
#include "check_sink.h"
#include "scan_sink.h"
#include "stretch_fill.h"
#include "stretch_scan.h"
#include "source_pass.h"
#include "thread_wait.h"
#include "text_source.h"
#include "tile_file.h"
#include "tile_writers.h"

namespace varnock {

std::uint8_t uvTileGrid[uvTileCount * uvTileCount];
TexCoord lastTexCoord;
int uvTileBatch = maxUvTileBatch;
int uvTileWriters = -1;
int uvTileReaders = -1;

namespace {

static_assert(maxUvTileBatch <= maxBatchTiles, "a batch's tiles must fit the shared blocks");
static_assert(longestSplitPath == longestSystemPath, "the split opens what the system calls take");

// Set by the scan: a texture-coordinate line that keeps values of the one
// before it comes before the source's first line that sets both. Only then
// does the coordinate that a tile's pass starts from make a difference, and
// the tiles are written one at a time, each from where the last one ended.
bool startMatters = true;

// Also set by the scan: what a batch needs to read its source in stretches
// side by side. Only where no line keeps a value of the one before.
struct ScannedText {
    bool partialLines;      // some texture-coordinate line sets fewer than both values
    std::uint64_t textEnd;  // raw bytes up to the first Ctrl-Z, or the file's end
    std::uint64_t size;     // the file's size
    TexCoord last;          // the last line's values: each tile's pass ends with them or 0 0
};
ScannedText scanned{true, 0, 0, {}};

// How many threads read a batch in stretches beside its writers.
int stretchReaders(int writerCount) {
    if (uvTileReaders >= 0) return std::min(uvTileReaders, maxFillLanes);
    unsigned cores = usableCores();
    auto spare = static_cast<int>(cores) - writerCount;
    return std::max(0, std::min(spare, maxFillLanes));
}

// One tile of a batch of the write pass.
struct BatchTile {
    int u;
    int v;
    char name[longestSplitPath + 1];
    Path path;
    int slot;  // its place among the open tile files, or -1 when it cannot be created
};

// Writes the tile files of a batch in one pass over the source. The reports
// are those of one pass per tile, in the same order. False, after the
// report, when the source cannot be opened or read or the split is stopped:
// no later tile is to be visited then.
bool writeBatch(const SplitJob& job, const Path& sourcePath, BatchTile* batch, int count, PassProgress* pass,
                TileWriters* writers) {
    const SplitReceiver& to = job.receiver;
    pass->progress.bytesRead = 0;
    if (!goOn(job, pass->progress)) {
        abandonSplit();
        return false;
    }
    std::FILE* sourceFile = openSource(sourcePath);
    if (sourceFile == nullptr) {
        to.writing(to.context, job.outputPrefix, batch[0].name);
        fail(job, SplitFailure::cannotOpen, job.sourcePath, "");
        return false;
    }
    static TileFile files[maxBatchTiles];
    static TileState tiles[maxBatchTiles];
    int opened = 0;
    for (int i = 0; i < count; ++i) {
        BatchTile& tile = batch[i];
        bool open = tile.path.fits && openTileFile(&files[opened], tile.path.text, pathLimit(job.maxPath));
        tile.slot = open ? opened : -1;
        if (!open) continue;
        tiles[opened] = TileState{tile.u, tile.v, {}, true, job.unit};
        ++opened;
    }

    TextSource source = readSource(sourceFile, job, pass);
    bool failed = false;
    bool stopped = false;
    if (opened != 0) {
        int writerCount = tileWriterCount(opened, uvTileWriters);
        StretchOutcome side{false, false, false};
        int readers = stretchReaders(writerCount);
        if (readers >= 2 && writerCount > 0 && !scanned.partialLines && scanned.textEnd >= 4 * stretchBytes &&
            fileSize(sourceFile) == scanned.size) {
            StretchSource stretches{sourcePath.text, scanned.textEnd, scanned.textEnd == scanned.size, readers,
                                    job.receiver.progress != nullptr ? beforeRead : nullptr, pass};
            side = fillStretches(stretches, tiles, files, opened, writerCount, writers);
        }
        if (side.ran) {
            failed = side.failed;
            stopped = side.stopped;
            for (int k = 0; k < opened; ++k) tiles[k].coord = coordAfter(scanned.last, tiles[k]);
        } else {
            beginTileBatch(writers, files, opened, writerCount, 1);
            fillSharedBlocks(&source, lastTexCoord, tiles, opened, writers);
            // a source that is not what the scan found fails as a read does
            failed = source.failed || (!source.stopped && textEndOf(source) != scanned.textEnd);
            stopped = source.stopped;
            endTileBatch(writers, !failed && !stopped);
        }
    }
    fileCalls.close(sourceFile);

    for (int i = 0; i < count; ++i) {
        const BatchTile& tile = batch[i];
        to.writing(to.context, job.outputPrefix, tile.name);
        if (tile.slot < 0) {
            fail(job, SplitFailure::cannotCreate, job.outputPrefix, tile.name);
            continue;
        }
        lastTexCoord = tiles[tile.slot].coord;
        if (failed || stopped) {
            // this tile's pass met the failed read or the stop, and none after
            // it ran: the writers have dropped every file of the batch
            for (int k = i; k < count; ++k) {
                if (batch[k].slot >= 0 && stopped) fail(job, SplitFailure::interrupted, job.outputPrefix, batch[k].name);
            }
            if (failed) fail(job, SplitFailure::cannotRead, job.sourcePath, "");
            return false;
        }
        if (files[tile.slot].refused) {
            fail(job, SplitFailure::cannotCreate, job.outputPrefix, tile.name);
        } else if (files[tile.slot].failed) {
            fail(job, SplitFailure::cannotWrite, job.outputPrefix, tile.name);
        } else {
            to.written(to.context, job.outputPrefix, tile.name);
        }
    }
    pass->progress.tilesDone += count;
    return true;
}

// The batches of the write pass, with writers started for them all.
bool writeBatches(const SplitJob& job, const Path& sourcePath, int batchSize, PassProgress* pass,
                  TileWriters* writers) {
    static BatchTile batch[maxUvTileBatch];
    int count = 0;
    for (int u = 0; u < uvTileCount; ++u) {
        for (int v = 0; v < uvTileCount; ++v) {
            if (uvTileGrid[u * uvTileCount + v] != 1) continue;
            char name[longestSplitPath + 1];
            bool named = job.naming.name(job.naming.context, u, v, name, sizeof name);
            if (!named) name[0] = '\0';
            // a tile whose name another of the batch has is written after it,
            // so that its file replaces the other's
            bool clash = false;
            for (int i = 0; i < count && !clash; ++i) clash = std::strcmp(batch[i].name, name) == 0;
            if (count == batchSize || clash) {
                if (!writeBatch(job, sourcePath, batch, count, pass, writers)) return false;
                count = 0;
            }
            BatchTile& next = batch[count++];
            next.u = u;
            next.v = v;
            std::memcpy(next.name, name, sizeof name);
            next.path = makePath(job.outputPrefix, name, job.maxPath);
            next.path.fits = next.path.fits && named;
            next.slot = -1;
        }
    }
    return count == 0 || writeBatch(job, sourcePath, batch, count, pass, writers);
}

// Grids of the threads that scan side by side, each zeroed before a scan.
std::uint8_t laneGrids[maxStretchThreads][uvTileCount * uvTileCount];

// How many threads scan the source side by side: the caller only waits.
int scanThreads() {
    if (uvTileReaders >= 0) return std::min(uvTileReaders, maxStretchThreads);
    return static_cast<int>(std::min(usableCores(), unsigned{maxStretchThreads}));
}

// A scan that met a failed read or a stop: tiles of a part of the mesh
// only, so none is written.
void dropScan(const SplitJob& job, bool failed) {
    std::memset(uvTileGrid, 0, sizeof uvTileGrid);
    if (failed) fail(job, SplitFailure::cannotRead, job.sourcePath, "");
}

enum class SideScan {
    notMade,  // the source is to be scanned by one reader
    made,     // the scan's results are set
    ended,    // a read failed (reported) or a stop came: uvTileGrid is empty
};

// The scan of a large source in stretches side by side, where its lines
// allow it.
SideScan scanSideBySide(const SplitJob& job, PassProgress* pass) {
    int threads = scanThreads();
    std::uint64_t size = pass->progress.sourceBytes;
    if (threads < 2 || size < 4 * stretchBytes) return SideScan::notMade;
    for (int t = 0; t < threads; ++t) std::memset(laneGrids[t], 0, sizeof laneGrids[t]);
    std::uint8_t* grids[maxStretchThreads];
    for (int t = 0; t < maxStretchThreads; ++t) grids[t] = laneGrids[t];
    Path sourcePath = makePath(job.sourcePath, "", job.maxPath);
    StretchSource stretches{sourcePath.text, size, true, threads,
                            job.receiver.progress != nullptr ? beforeRead : nullptr, pass};
    StretchScan scan = scanStretches(stretches, uvTileGrid, uvTileCount, grids, lastTexCoord);
    if (scan.failed || scan.stopped) {
        dropScan(job, scan.failed);
        return SideScan::ended;
    }
    if (!scan.done) return SideScan::notMade;
    lastTexCoord = scan.last;
    startMatters = false;
    scanned = ScannedText{false, size, size, scan.last};
    return SideScan::made;
}

}  // namespace

bool scanUvTiles(const SplitJob& job) {
    std::memset(uvTileGrid, 0, sizeof uvTileGrid);
    clearAbandoned();
    std::FILE* file = openReading(job);
    if (file == nullptr) return false;
    PassProgress pass{&job, SplitProgress{true, 0, fileSize(file), 0, 0}};
    bool sizeKnown = sizeHolds(file);
    SideScan side = scanSideBySide(job, &pass);
    if (side != SideScan::notMade) {
        fileCalls.close(file);
        return side == SideScan::made;
    }
    TextSource source = readSource(file, job, &pass);
    ScanResult scan = scanSourceTiles(&source, uvTileGrid, uvTileCount, lastTexCoord);
    fileCalls.close(file);
    bool changed = changedWhileRead(source, pass.progress.sourceBytes, sizeKnown);
    if (source.failed || source.stopped || changed) {
        dropScan(job, source.failed || changed);
        return false;
    }
    lastTexCoord = scan.last;
    startMatters = scan.partialFirst;
    scanned = ScannedText{scan.partialLines, source.textEnd != noTextEnd ? source.textEnd : source.bytesRead,
                          pass.progress.sourceBytes, scan.last};
    return true;
}

bool checkUvTiles(const SplitJob& job, MeshCheck* check) {
    clearAbandoned();
    WholeRead read{};
    if (!startWholeRead(job, &read)) return false;
    *check = checkSourceFaces(&read.source, uvTileCount, TexCoord{0.0f, 0.0f, 0, 0});
    return endWholeRead(job, &read);
}

bool writeUvTiles(const SplitJob& job) {
    clearAbandoned();
    Path sourcePath = makePath(job.sourcePath, "", job.maxPath);
    int batchSize = startMatters ? 1 : std::max(1, std::min(uvTileBatch, maxUvTileBatch));
    PassProgress pass{&job, SplitProgress{false, 0, 0, 0, 0}};
    for (std::uint8_t cell : uvTileGrid) pass.progress.tileCount += cell;
    TileWriters* writers = startTileWriters(tileWriterCount(std::min(pass.progress.tileCount, batchSize), uvTileWriters));
    bool complete = writeBatches(job, sourcePath, batchSize, &pass, writers);
    stopTileWriters(writers);
    return complete;
}

}  // namespace varnock
