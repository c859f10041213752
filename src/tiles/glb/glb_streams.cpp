// The glb's binary chunk: its streams, buffered, and the writes in order.
#include "tiles/glb/glb_streams.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "tiles/system/system_files.h"

namespace varnock {
namespace {

constexpr std::size_t wholeBytes = std::size_t{256} << 10;
constexpr std::size_t streamBufferSize = std::size_t{64} << 10;
constexpr std::size_t streamBufferTotal = std::size_t{16} << 20;
// The primitives kept whole go out in writes of about this much.
constexpr std::size_t gatherBytes = std::size_t{1} << 20;

// With the file's lock held: size bytes at byte at of the file; a write that
// falls short, or a place it cannot go to, drops the file.
void writeHeld(GlbStreams* s, std::uint64_t at, const char* data, std::size_t size) {
    TileFile* tile = s->file;
    if (tile->failed || size == 0) return;
    errno = 0;
    bool placed = seekTo(tile->file, at);
    std::size_t written = placed ? fileCalls.write(data, size, tile->file) : 0;
    tile->bytes += written;
    if (placed && written == size) return;
    int error = errno != 0 ? errno : EIO;
    dropTileFile(tile);
    tile->error = error;
}

void writeAt(GlbStreams* s, std::uint64_t at, const char* data, std::size_t size) {
    s->fileLock.lock();
    writeHeld(s, at, data, size);
    s->fileLock.unlock();
}

bool roomFor(GlbStreams* s, std::size_t size) {
    s->poolLock.lock();
    bool room = s->buffered + size <= streamBufferTotal;
    if (room) s->buffered += size;
    s->poolLock.unlock();
    return room;
}

void giveBack(GlbStreams* s, std::size_t size) {
    s->poolLock.lock();
    s->buffered -= size;
    s->poolLock.unlock();
}

void flush(GlbStreams* s, GlbStream* stream) {
    if (stream->used != 0) writeAt(s, stream->at, stream->buffer, stream->used);
    stream->at += stream->used;
    stream->used = 0;
}

// With the file's lock held: what is gathered, written.
void writeGathered(GlbStreams* s) {
    writeHeld(s, s->gatheredAt, s->gathered.get(), s->gatheredUsed);
    s->gatheredAt += s->gatheredUsed;
    s->gatheredUsed = 0;
}

// With the file's lock held: a primitive's data kept whole, gathered where
// it follows what is gathered, and given back.
void writeWhole(GlbStreams* s, std::size_t p) {
    GlbWhole& whole = s->wholes[p];
    std::uint64_t at = s->streams[4 * p].at;
    if (s->gatheredUsed != 0 && (s->gatheredAt + s->gatheredUsed != at || s->gatheredUsed + whole.size > gatherBytes)) {
        writeGathered(s);
    }
    if (s->gathered == nullptr) s->gathered.reset(new char[gatherBytes]);
    if (s->gatheredUsed == 0) s->gatheredAt = at;
    std::memcpy(s->gathered.get() + s->gatheredUsed, whole.bytes.get(), whole.size);
    s->gatheredUsed += whole.size;
    whole.bytes.reset();
    giveBack(s, whole.size);
}

// With the file's lock held: each done primitive in the file's order, up to
// the first not yet done.
void writeInOrder(GlbStreams* s) {
    while (s->nextInOrder < s->wholes.size() && s->wholes[s->nextInOrder].done) {
        if (s->wholes[s->nextInOrder].bytes != nullptr) writeWhole(s, s->nextInOrder);
        ++s->nextInOrder;
    }
}

}  // namespace

void startStreams(GlbStreams* s, const GlbLayout& layout, const std::vector<GlbPlacement>& placements,
                  std::uint64_t base, TileFile* file) {
    std::size_t count = layout.primitives.size();
    s->file = file;
    s->streams.resize(4 * count);
    s->wholes.resize(count);
    for (std::size_t k = 0; k < count; ++k) {
        const GlbPlacement& at = placements[k];
        const GlbPrimitive& primitive = layout.primitives[k];
        std::uint64_t vertices = primitive.vertices;
        std::uint64_t offsets[4] = {at.position, at.normal, at.texCoord, at.index};
        std::uint64_t lengths[4] = {12 * vertices, primitive.normals ? 12 * vertices : 0,
                                    primitive.texCoords ? 8 * vertices : 0, at.indexBytes};
        for (std::size_t n = 0; n < 4; ++n) {
            s->streams[4 * k + n].at = base + offsets[n];
            s->streams[4 * k + n].left = lengths[n];
        }
    }
}

void keepWhole(GlbStreams* s, std::size_t p) {
    GlbWhole& whole = s->wholes[p];
    if (whole.tried) return;
    whole.tried = true;
    std::uint64_t span = 0;
    for (std::size_t n = 4 * p; n < 4 * p + 4; ++n) span += s->streams[n].left;
    if (span > wholeBytes || span == 0 || !roomFor(s, static_cast<std::size_t>(span))) return;
    whole.size = static_cast<std::size_t>(span);
    whole.bytes.reset(new char[whole.size]());
    // the streams lie end to end in the file
    std::uint64_t first = s->streams[4 * p].at;
    for (std::size_t n = 4 * p; n < 4 * p + 4; ++n) {
        GlbStream& stream = s->streams[n];
        stream.buffer = whole.bytes.get() + (stream.at - first);
        stream.size = static_cast<std::size_t>(stream.left);
        stream.whole = true;
    }
}

void putStream(GlbStreams* s, std::size_t n, const void* data, std::size_t size) {
    GlbStream& stream = s->streams[n];
    if (size == 0) return;
    if (stream.whole) {
        // more than the first pass met: the source changed, and the pass fails
        std::size_t fits = std::min(size, stream.size - stream.used);
        std::memcpy(stream.buffer + stream.used, data, fits);
        stream.used += fits;
        return;
    }
    if (stream.buffer == nullptr) {
        auto length = static_cast<std::size_t>(std::min<std::uint64_t>(stream.left, streamBufferSize));
        if (length != 0 && roomFor(s, length)) {
            stream.own.reset(new char[length]);
            stream.buffer = stream.own.get();
            stream.size = length;
        }
    }
    stream.left -= std::min<std::uint64_t>(stream.left, size);
    if (stream.used + size > stream.size) flush(s, &stream);
    if (size > stream.size) {
        writeAt(s, stream.at, static_cast<const char*>(data), size);
        stream.at += size;
        return;
    }
    std::memcpy(stream.buffer + stream.used, data, size);
    stream.used += size;
}

void finishStreams(GlbStreams* s, std::size_t p) {
    for (std::size_t n = 4 * p; n < 4 * p + 4; ++n) {
        GlbStream& stream = s->streams[n];
        if (stream.whole || stream.buffer == nullptr) continue;
        flush(s, &stream);
        stream.own.reset();
        stream.buffer = nullptr;
        giveBack(s, stream.size);
    }
    s->fileLock.lock();
    s->wholes[p].done = true;
    // with half the room held by primitives waiting for one before them, it goes out at once
    s->poolLock.lock();
    bool crowded = s->buffered > streamBufferTotal / 2;
    s->poolLock.unlock();
    if (crowded && p != s->nextInOrder && s->wholes[p].bytes != nullptr) writeWhole(s, p);
    writeInOrder(s);
    s->fileLock.unlock();
}

void endStreams(GlbStreams* s) {
    s->fileLock.lock();
    writeInOrder(s);
    if (s->gatheredUsed != 0) writeGathered(s);
    s->fileLock.unlock();
}

}  // namespace varnock
