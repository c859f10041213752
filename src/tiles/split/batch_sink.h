// The batch sink: fills the shared blocks of a batch's tiles from the walk
// over the source, and hands each full block to the writers.
#pragma once

#include <cstdint>

#include "tiles/text/tex_coord.h"
#include "tiles/text/text_source.h"
#include "tiles/files/tile_writers.h"

namespace varnock {

// A tile of the batch, as the reader sees it.
struct TileState {
    std::int32_t u;
    std::int32_t v;
    TexCoord coord;     // after the last line that set fewer than both values
    bool afterPartial;  // such a line came last
    bool unit;          // its own lines are written moved by its corner
};

// The coordinate of a tile's pass after a line that set both values: its
// own, or 0 0 where the tile collapsed it.
inline TexCoord coordAfter(const TexCoord& full, const TileState& tile) {
    return full.tileU == tile.u && full.tileV == tile.v ? full : TexCoord{0.0f, 0.0f, 0, 0};
}

// Walks the whole source once for the tiles [0, count) of a batch (1 to
// maxBatchTiles; tile k is the writers' file k; u and v set): fills the
// shared blocks with the source as text mode writes it, every
// texture-coordinate line collapsed and each tile's own lines beside it,
// and publishes each full block and the last one. Every tile's pass starts
// from start; on return each tile's coord is the one its pass ends with. A
// failed read sets source->failed and ends the walk there.
void fillSharedBlocks(TextSource* source, const TexCoord& start, TileState* tiles, int count,
                      TileWriters* writers);

// Walks one stretch of a source whose texture-coordinate lines all set both
// values (so that no tile's text depends on the lines before the stretch),
// from a line start to a line start or the source's end, for the tiles
// [0, count) of a batch: fills the blocks of the writers' lane and ends the
// stretch with its last one. sourceStart: the stretch begins the source,
// whose first block is a page short. A failed read sets source->failed.
void fillStretch(TextSource* source, const TileState* tiles, int count, TileWriters* writers, int lane,
                 bool sourceStart);

}  // namespace varnock
