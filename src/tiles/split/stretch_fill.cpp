// The write pass read side by side: each thread's stretches into its own
// lane of the writers' blocks.
#include "tiles/split/stretch_fill.h"

#include <chrono>

namespace varnock {
namespace {

struct Fill {
    const TileState* tiles;
    TileFile* files;
    int count;
    int writerCount;
    TileWriters* writers;
};

bool beginFill(void* context, int threads) {
    auto* f = static_cast<Fill*>(context);
    beginTileBatch(f->writers, f->files, f->count, f->writerCount, threads);
    return true;
}

bool fillLane(void* context, TextSource* source, int lane, int stretch) {
    auto* f = static_cast<Fill*>(context);
    auto busy = std::chrono::steady_clock::now();
    fillStretch(source, f->tiles, f->count, f->writers, lane, stretch == 0);
    // the waits for free blocks of the lane are in it too: an upper bound
    countFillerBusy(f->writers, lane, std::chrono::duration<double>(std::chrono::steady_clock::now() - busy).count());
    return true;
}

}  // namespace

StretchOutcome fillStretches(const StretchSource& source, const TileState* tiles, TileFile* files, int count,
                             int writerCount, TileWriters* writers) {
    Fill fill{tiles, files, count, writerCount, writers};
    StretchOutcome outcome = readStretches(source, StretchWalk{&fill, beginFill, fillLane});
    if (outcome.ran) endTileBatch(writers, !outcome.failed && !outcome.stopped);
    return outcome;
}

}  // namespace varnock
