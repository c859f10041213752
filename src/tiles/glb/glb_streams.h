// The glb's binary chunk as it is written: four streams a primitive (its
// positions, normals, texture coordinates and indices), each written in
// order by the one lane that walks its primitive, the lanes side by side.
//
// A primitive's data of at most wholeBytes is kept whole until its last
// element; the primitives kept whole go to the file in the file's order,
// gathered into long writes, as far as every primitive before them is done.
// A longer one's streams each write through a buffer of their own. All
// buffers take at most streamBufferTotal; a stream that finds no room
// writes each run of values as it comes.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "tiles/files/tile_file.h"
#include "tiles/glb/glb_json.h"
#include "tiles/glb/glb_layout.h"
#include "tiles/system/thread_wait.h"

namespace varnock {

struct GlbStream {
    std::uint64_t at;    // in the file, of the buffer's first byte
    std::uint64_t left;  // bytes of it not yet in its buffer or the file
    char* buffer;        // null: none yet
    std::size_t size;    // the buffer's
    std::size_t used;
    bool whole;          // its buffer is part of its primitive's, written with it
    std::unique_ptr<char[]> own;
};

struct GlbWhole {
    std::unique_ptr<char[]> bytes;  // the primitive's data where kept whole
    std::size_t size;
    bool tried;  // looked for room for it
    bool done;   // its last element met (under the file's lock)
};

struct GlbStreams {
    TileFile* file;
    WaitLock fileLock;  // the file and what goes to it in order
    WaitLock poolLock;  // buffered
    std::vector<GlbStream> streams;  // four a primitive
    std::vector<GlbWhole> wholes;    // of each primitive
    std::size_t buffered = 0;        // bytes of all buffers
    std::size_t nextInOrder = 0;     // the first primitive not yet passed by the writes in order
    std::unique_ptr<char[]> gathered;  // primitives kept whole, for one write
    std::uint64_t gatheredAt = 0;
    std::size_t gatheredUsed = 0;
};

// The streams of the layout's primitives placed at base in file.
void startStreams(GlbStreams* streams, const GlbLayout& layout, const std::vector<GlbPlacement>& placements,
                  std::uint64_t base, TileFile* file);

// Keeps primitive p whole where it is short and there is room.
void keepWhole(GlbStreams* streams, std::size_t p);

// Appends size bytes of data to stream (4 p + 0 to 3).
void putStream(GlbStreams* streams, std::size_t stream, const void* data, std::size_t size);

// Primitive p's last data given (its indices padded): its streams written out.
void finishStreams(GlbStreams* streams, std::size_t p);

// Whatever is still gathered, written.
void endStreams(GlbStreams* streams);

}  // namespace varnock
