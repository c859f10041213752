// A tile file, complete or absent: writes that report short drop the file,
// and a full disk that another removal freed gets the rest once more.
#include "tile_file.h"

#include <atomic>
#include <mutex>

#include "text_source.h"

namespace varnock {
namespace {

// Tile files removed so far, and the lock that removals take.
std::atomic<int> droppedFiles{0};
std::mutex dropLock;

// Puts a tile file's position back to the end of what its writes reported
// written: a write that fails may have put part of its bytes there all the
// same (Windows counts none of them).
bool rewind(TileFile* tile) {
    std::clearerr(tile->file);
#if defined(_WIN32)
    return _fseeki64(tile->file, static_cast<__int64>(tile->bytes), SEEK_SET) == 0;
#else
    return fseeko(tile->file, static_cast<off_t>(tile->bytes), SEEK_SET) == 0;
#endif
}

}  // namespace

bool openTileFile(TileFile* tile, const char* path) {
    std::FILE* file = fileCalls.open(path, "wb+");
    if (file == nullptr) return false;
    std::setvbuf(file, nullptr, _IONBF, 0);
    *tile = TileFile{file, path, false, 0};
    return true;
}

void writeTileFile(TileFile* tile, const char* data, std::size_t size) {
    while (!tile->failed) {
        int dropsBefore = droppedFiles.load();
        std::size_t written = fileCalls.write(data, size, tile->file);
        tile->bytes += written;
        if (written == size) return;
        data += written;
        size -= written;
        std::lock_guard<std::mutex> hold(dropLock);
        if (droppedFiles.load() != dropsBefore && rewind(tile)) continue;
        dropTileFile(tile);
        ++droppedFiles;
    }
}

void closeTileFile(TileFile* tile) {
    if (tile->file == nullptr) return;
    std::FILE* stream = tile->file;
    tile->file = nullptr;
    if (fileCalls.close(stream) != 0) dropTileFile(tile);
}

void dropTileFile(TileFile* tile) {
    tile->failed = true;
    if (tile->file != nullptr) fileCalls.close(tile->file);
    tile->file = nullptr;
    std::remove(tile->path);
}

}  // namespace varnock
