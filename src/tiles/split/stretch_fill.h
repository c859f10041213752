// The write pass read side by side: a batch's shared blocks filled from
// stretches of the source (stretch_read.h) by threads that each fill their
// own lane of the writers' blocks; the writers take the stretches in order.
//
// Only for a source whose texture-coordinate lines all set both values (so
// that no stretch's text depends on the lines before it), read up to the
// end of its text that the scan found: its first Ctrl-Z, or its end. The
// tile files are then byte for byte those of one reader.
#pragma once

#include "tiles/split/batch_sink.h"
#include "tiles/walk/stretch_read.h"
#include "tiles/files/tile_writers.h"

namespace varnock {

static_assert(maxStretchThreads <= maxFillLanes, "each thread fills a lane of its own");

// Begins the writers' batch of files[0, count) with writerCount writers (as
// beginTileBatch) and fills it from the stretches for the tiles [0, count),
// then ends it (endTileBatch), complete unless a read failed or a stop came.
StretchOutcome fillStretches(const StretchSource& source, const TileState* tiles, TileFile* files, int count,
                             int writerCount, TileWriters* writers);

}  // namespace varnock
