// A tile file, whole or absent: its temporary name, the writes that report
// short and drop the file (a full disk that another removal freed gets the
// rest once more), and the step that puts it in place.
#include "tiles/files/tile_file.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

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

// Temporary files made so far: with the process's id, a name that no other
// call and no other process picks.
std::atomic<unsigned long> temporaryFiles{0};

// The path of a temporary file beside the tile's target in out: the target's
// name with ".varnock-PID-N.tmp" after it, or a short "~vkXXXXXX.tmp" where
// that would make a name or a path too long. False when neither fits.
bool temporaryPath(const TileFile& tile, std::size_t maxPath, unsigned long call, int attempt, char* out) {
    std::size_t folder = folderLength(tile.target);
    constexpr std::size_t longestName = 255;  // what file systems take for one name
    char name[longestSystemPath + 64];
    unsigned long id = processId();
    int length = attempt == 0
                     ? std::snprintf(name, sizeof name, "%s.varnock-%lu-%lu.tmp", tile.target + folder, id, call)
                     : std::snprintf(name, sizeof name, "%s.varnock-%lu-%lu-%d.tmp", tile.target + folder, id, call,
                                     attempt);
    auto nameLength = static_cast<std::size_t>(length);
    if (length < 0 || nameLength > longestName || folder + nameLength > maxPath) {
        // six letters and digits mixed from the same three numbers
        std::uint64_t mixed = (std::uint64_t{id} * 0x9E3779B97F4A7C15u) ^ (std::uint64_t{call} << 20) ^
                              static_cast<std::uint64_t>(attempt);
        mixed *= 0xBF58476D1CE4E5B9u;
        std::memcpy(name, "~vk", 3);
        for (int i = 0; i < 6; ++i, mixed /= 36) name[3 + i] = "0123456789abcdefghijklmnopqrstuvwxyz"[mixed % 36];
        std::memcpy(name + 9, ".tmp", 5);
        nameLength = 13;
        if (folder + nameLength > maxPath) return false;
    }
    std::memcpy(out, tile.target, folder);
    std::memcpy(out + folder, name, nameLength + 1);
    return true;
}

// A new temporary file for the tile, named in tile->temp; null when none can
// be made (the name is then empty).
std::FILE* createTemporary(TileFile* tile, std::size_t maxPath) {
    unsigned long call = ++temporaryFiles;
    maxPath = maxPath < longestSystemPath ? maxPath : longestSystemPath;
    // a name a process that died left behind is passed over
    for (int attempt = 0; attempt < 16 && temporaryPath(*tile, maxPath, call, attempt, tile->temp); ++attempt) {
        bool taken = false;
        std::FILE* file = fileCalls.create(tile->temp, &taken);
        if (file != nullptr) return file;
        if (!taken) break;
    }
    tile->temp[0] = '\0';
    return nullptr;
}

}  // namespace

bool openTileFile(TileFile* tile, const char* path, std::size_t maxPath) {
    tile->file = nullptr;
    tile->path = path;
    tile->target = path;
    tile->inPlace = tile->keepOnFailure = tile->failed = tile->refused = false;
    tile->error = 0;
    tile->bytes = tile->reserved = 0;
    tile->temp[0] = '\0';
    LinkKind link = resolveLink(path, tile->resolved, sizeof tile->resolved);
    if (link == LinkKind::resolved) tile->target = tile->resolved;
    PathKind kind = link == LinkKind::broken ? PathKind::missing : pathKind(tile->target);
    if (kind == PathKind::folder || kind == PathKind::refused) {
        tile->error = kind == PathKind::folder ? EISDIR : EACCES;
        return false;
    }
    std::FILE* file = nullptr;
    if (kind != PathKind::other && link != LinkKind::broken) file = createTemporary(tile, maxPath);
    if (file != nullptr) {
        if (kind == PathKind::file) keepPermissions(file, tile->target);
    } else {
        // as the runtime would: a pipe keeps its reader, a folder that takes
        // no new file may still let its files be written
        errno = 0;
        file = fileCalls.open(path, "wb+");
        if (file == nullptr) {
            tile->error = errno != 0 ? errno : EIO;
            return false;
        }
        tile->inPlace = true;
        tile->keepOnFailure = kind == PathKind::other;
    }
    std::setvbuf(file, nullptr, _IONBF, 0);
    if (!tile->inPlace && kind == PathKind::file) tile->reserved = fileCalls.reserve(file, tile->target);
    tile->file = file;
    return true;
}

void writeTileFile(TileFile* tile, const char* data, std::size_t size) {
    while (!tile->failed) {
        int dropsBefore = droppedFiles.load();
        errno = 0;
        std::size_t written = fileCalls.write(data, size, tile->file);
        tile->bytes += written;
        if (written == size) return;
        int error = errno != 0 ? errno : EIO;
        data += written;
        size -= written;
        std::lock_guard<std::mutex> hold(dropLock);
        if (droppedFiles.load() != dropsBefore && rewind(tile)) continue;
        dropTileFile(tile);
        tile->error = error;
        ++droppedFiles;
    }
}

void closeTileFile(TileFile* tile) {
    if (tile->file == nullptr) return;
    std::FILE* stream = tile->file;
    tile->file = nullptr;
    errno = 0;
    bool cut = tile->reserved <= tile->bytes || fileCalls.cut(stream, tile->bytes);
    bool closed = fileCalls.close(stream) == 0;
    int error = errno != 0 ? errno : EIO;
    if (!closed || !cut) {
        dropTileFile(tile);
        tile->error = error;
        return;
    }
    if (tile->inPlace) return;
    bool held = false;
    errno = 0;
    if (fileCalls.replace(tile->temp, tile->target, &held)) return;
    error = errno != 0 ? errno : EIO;
    if (!held) {
        dropTileFile(tile);
        tile->error = error;
        return;
    }
    fileCalls.remove(tile->temp);
    tile->refused = true;
    // another program holds the file open: the C runtime's number for a sharing violation
    tile->error = EACCES;
}

void dropTileFile(TileFile* tile) {
    tile->failed = true;
    if (tile->file != nullptr) fileCalls.close(tile->file);
    tile->file = nullptr;
    if (!tile->inPlace) fileCalls.remove(tile->temp);
    if (!tile->keepOnFailure) fileCalls.remove(tile->path);
}

void flushTileFile(BufferedTileFile* out) {
    if (out->used != 0) writeTileFile(&out->file, out->buffer, out->used);
    out->used = 0;
}

}  // namespace varnock
