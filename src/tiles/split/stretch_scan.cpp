// The scan read side by side: each thread's stretches into its own grid,
// and what the last stretch with a texture coordinate ends with.
#include "tiles/split/stretch_scan.h"

#include <atomic>
#include <cstddef>

#include "tiles/split/scan_sink.h"

namespace varnock {
namespace {

struct LaneScan {
    int lastStretch;  // the latest of the thread's stretches with a line that set both values; -1: none
    TexCoord last;    // what that stretch ends with
};

struct Scan {
    std::uint8_t* const* laneGrids;
    int tilesPerAxis;
    LaneScan lanes[maxStretchThreads];
    std::atomic<bool> partialLines;  // some stretch holds a line that set fewer than both values
    std::atomic<bool> textEnds;      // some stretch holds a Ctrl-Z
};

// Once one stretch needs the lines before it, the others are of no use.
bool scanLane(void* context, TextSource* source, int thread, int stretch) {
    auto* s = static_cast<Scan*>(context);
    ScanResult result = scanSourceTiles(source, s->laneGrids[thread], s->tilesPerAxis, TexCoord{0.0f, 0.0f, 0, 0});
    if (result.partialLines) s->partialLines = true;
    if (source->textEnd != noTextEnd) s->textEnds = true;
    LaneScan& lane = s->lanes[thread];
    if (result.fullLines && stretch > lane.lastStretch) lane = LaneScan{stretch, result.last};
    return !result.partialLines && source->textEnd == noTextEnd;
}

}  // namespace

StretchScan scanStretches(const StretchSource& source, std::uint8_t* grid, int tilesPerAxis,
                          std::uint8_t* const* laneGrids, const TexCoord& start) {
    Scan scan{laneGrids, tilesPerAxis, {}, {false}, {false}};
    for (LaneScan& lane : scan.lanes) lane = LaneScan{-1, TexCoord{0.0f, 0.0f, 0, 0}};
    StretchOutcome outcome = readStretches(source, StretchWalk{&scan, nullptr, scanLane});
    StretchScan result{false, outcome.failed, outcome.stopped, start};
    if (!outcome.ran || outcome.failed || outcome.stopped || scan.partialLines || scan.textEnds) return result;
    int lastStretch = -1;
    for (const LaneScan& lane : scan.lanes) {
        if (lane.lastStretch <= lastStretch) continue;
        lastStretch = lane.lastStretch;
        result.last = lane.last;
    }
    auto cells = static_cast<std::size_t>(tilesPerAxis) * static_cast<std::size_t>(tilesPerAxis);
    for (int t = 0; t < source.threads && t < maxStretchThreads; ++t) {
        for (std::size_t c = 0; c < cells; ++c) grid[c] |= laneGrids[t][c];
    }
    result.done = true;
    return result;
}

}  // namespace varnock
