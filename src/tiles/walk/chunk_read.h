// The read of one chunk of the chunk walk (chunk_walk.h) into a worker's
// block: the lines that start in the chunk's stretch, the last read to its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "tiles/walk/chunk_walk.h"

namespace varnock {

// How far past its last byte a chunk reads to end its last line: a longer
// line makes the source one to read whole.
constexpr std::size_t overlap = std::size_t{256} << 10;
// Zeroed room past a chunk's bytes: the source's readers look a little ahead.
constexpr std::size_t slack = 1024;
constexpr char endOfFile = '\x1a';
// Where each worker's read block begins: a read into memory at a cache
// line's start is copied faster than one a few bytes past it.
constexpr std::size_t blockAlignment = 4096;

// What a walk's chunks are of the source.
struct ChunkSpan {
    std::size_t bytes;     // of a chunk's stretch
    std::uint64_t end;     // of the text the chunks hold: the size, or the text end the caller gave
    std::uint64_t size;    // of the source
    bool ctrlZFails;       // a Ctrl-Z before end is a source that changed (else the walk gives up)
    std::uint64_t window;  // a chunk's slot is its number modulo this
};

enum class Read { ok, givesUp, failed };

// Reads chunk index into buffer, a worker's block (blockAlignment-aligned,
// room for a stretch, overlap, slack and one alignment more), each byte at
// its place in its page of the file.
Read readChunk(const ChunkSpan& w, std::FILE* file, std::uint64_t index, char* buffer, Chunk* chunk);

}  // namespace varnock
