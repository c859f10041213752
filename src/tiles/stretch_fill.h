// The reader's threads: a batch's shared blocks filled side by side from
// stretches of the source, each from a line start to a line start, by
// threads that each read their own stretches into their own read block and
// fill their own lane of blocks; the writers take the stretches in order.
//
// Only for a source whose texture-coordinate lines all set both values (so
// that no stretch's text depends on the lines before it), read up to the
// end of its text that the scan found: its first Ctrl-Z, or its end. The
// tile files are then byte for byte those of one reader.
#pragma once

#include <cstdint>

#include "batch_sink.h"
#include "tile_writers.h"

namespace varnock {

// Raw bytes of the source a stretch holds, about: its text then fits the
// blocks of its lane, so that its thread goes on to its next stretch while
// the writers write the ones before.
constexpr std::uint64_t stretchBytes = std::uint64_t{3} << 19;

struct StretchSource {
    const char* path;       // opened again by each thread, binary
    std::uint64_t textEnd;  // raw bytes of the text
    int threads;            // readers side by side, 2 to maxFillLanes
    // Called on the calling thread a few times a second with the raw bytes
    // read so far; false stops the batch.
    bool (*goOn)(void* context, std::uint64_t bytesRead);
    void* context;
};

struct StretchOutcome {
    bool ran;      // false: not even two threads started; nothing was read, the batch is not begun
    bool failed;   // a read failed, or the source could not be opened again
    bool stopped;  // goOn asked to stop
};

// The number of stretches of a text of textEnd bytes.
int stretchCount(std::uint64_t textEnd);

// Begins the writers' batch of files[0, count) with writerCount writers (as
// beginTileBatch) and fills it from the stretches for the tiles [0, count),
// then ends it (endTileBatch), complete unless a read failed or a stop came.
StretchOutcome fillStretches(const StretchSource& source, const TileState* tiles, TileFile* files, int count,
                             int writerCount, TileWriters* writers);

}  // namespace varnock
