// The batch sink: fills the shared blocks of a batch's tiles from the walk
// over the source, and hands each full block to the writers.
#pragma once

#include <cstdint>

#include "tex_coord.h"
#include "text_source.h"
#include "tile_writers.h"

namespace varnock {

// A tile of the batch, as the reader sees it.
struct TileState {
    std::int32_t u;
    std::int32_t v;
    TexCoord coord;     // after the last line that set fewer than both values
    bool afterPartial;  // such a line came last
};

// Walks the whole source once for the tiles [0, count) of a batch (1 to
// maxBatchTiles; tile k is the writers' file k; u and v set): fills the
// shared blocks with the source as text mode writes it, every
// texture-coordinate line collapsed and each tile's own lines beside it,
// and publishes each full block and the last one. Every tile's pass starts
// from start; on return each tile's coord is the one its pass ends with. A
// failed read sets source->failed and ends the walk there.
void fillSharedBlocks(TextSource* source, const TexCoord& start, TileState* tiles, int count,
                      TileWriters* writers);

}  // namespace varnock
