// A tile file, complete or absent: its writes, and its removal when one of
// them or its close fails. Each file is written from one thread; several
// files may be written at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace varnock {

struct TileFile {
    std::FILE* file;      // null once closed
    const char* path;     // outlives the file
    bool failed;          // it could not be written in full, and is gone
    std::uint64_t bytes;  // bytes in the file, as its writes reported them
};

// Creates or truncates the file at path for writing, unbuffered (the caller
// writes whole blocks). False, with nothing open, when it cannot.
bool openTileFile(TileFile* tile, const char* path);

// Appends data. A write that falls short removes the file at once, so that
// on a full disk its room goes to the other files being written; unless
// another tile file was removed while it ran: the disk may have room again
// then, and the rest is written once more from the end the file's writes
// reported. Does nothing once the file has failed.
void writeTileFile(TileFile* tile, const char* data, std::size_t size);

// Closes the file; one whose close fails is removed and marked failed.
void closeTileFile(TileFile* tile);

// Closes (where open) and removes the file, and marks it failed.
void dropTileFile(TileFile* tile);

}  // namespace varnock
