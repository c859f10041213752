// A tile file, whole or absent: written under a temporary name beside the
// file it replaces and put in its place in one step once complete, so that
// a reader, or a process that dies, never meets half a file under the
// tile's name; removed when one of its writes fails. Each file is written
// from one thread; several files may be written at once.
//
// A temporary file is named NAME.varnock-PID-N.tmp (NAME the tile file's
// own name), or ~vkXXXXXX.tmp where that would make the path too long; only
// a process that dies leaves one behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "tiles/system/system_files.h"

namespace varnock {

struct TileFile {
    std::FILE* file;       // null once closed
    const char* path;      // the tile's path; outlives the file
    const char* target;    // the file put in place: path, or the file that a symbolic link at path names
    bool inPlace;          // written straight into target, which is no regular file or takes no temporary beside it
    bool keepOnFailure;    // target is no regular file (a named pipe, a device), or the batch is written again: never removed
    bool failed;           // it could not be written in full: gone, and so is the file at path
    bool refused;          // complete, but the file at target could not be replaced and stands as it was
    int error;             // where it could not be opened, written or put in place: the system's error number
    std::uint64_t bytes;     // bytes in the file, as its writes reported them
    std::uint64_t reserved;  // the length the temporary file was given ahead of its writes, 0 if none
    char temp[longestSystemPath + 1];      // where it is written until complete
    char resolved[longestSystemPath + 1];  // target, where path is a symbolic link
};

// Opens the tile's file for writing, unbuffered (the caller writes whole
// blocks): a new temporary file beside target whose path is at most maxPath
// characters; the file in place, as the C runtime's "wb+" opens it, where
// target is no regular file or no temporary file can be made there. False,
// with nothing open or changed, when target is a folder or a file that may
// not be written over (read-only, or held open by another program that
// allows no deletion), or when it cannot be opened at all.
bool openTileFile(TileFile* tile, const char* path, std::size_t maxPath);

// Appends data. A write that falls short drops the file at once, so that
// on a full disk its room goes to the other files being written; unless
// another tile file was dropped while it ran: the disk may have room again
// then, and the rest is written once more from the end the file's writes
// reported. Does nothing once the file has failed.
void writeTileFile(TileFile* tile, const char* data, std::size_t size);

// Closes the complete file, cut to its bytes where room was reserved past
// them, and puts it in place of target. Where the cut, the close or the
// replacement fails the file is dropped (failed); where target is
// held open by another program (refused) the temporary file is removed and
// target stands as it was.
void closeTileFile(TileFile* tile);

// Closes (where open) and removes the file, and the file at path too, so
// that the tile's name holds no file; marks it failed.
void dropTileFile(TileFile* tile);

// A tile file written through a buffer of its own, in writes of the
// buffer's size, for files put together from many small pieces.
struct BufferedTileFile {
    TileFile file;
    char* buffer;
    std::size_t size;
    std::size_t used;
};

// Writes out what the buffer holds.
void flushTileFile(BufferedTileFile* out);

inline void putTileFile(BufferedTileFile* out, const char* data, std::size_t length) {
    if (out->used + length > out->size) {
        flushTileFile(out);
        if (length > out->size) {
            writeTileFile(&out->file, data, length);
            return;
        }
    }
    std::memcpy(out->buffer + out->used, data, length);
    out->used += length;
}

}  // namespace varnock
