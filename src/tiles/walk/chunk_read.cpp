// A chunk's bytes read from the source: its lines, from the first that
// starts in its stretch to the end of the last.
#include "tiles/walk/chunk_read.h"

#include <algorithm>
#include <cstring>

#include "tiles/walk/line_start.h"

namespace varnock {

// The lines that start in the chunk's stretch of chunk bytes, the last
// read to its end.
Read readChunk(const ChunkSpan& w, std::FILE* file, std::uint64_t index, char* buffer, Chunk* chunk) {
    std::uint64_t from = index * w.bytes;
    std::uint64_t to = from + w.bytes;
    bool last = to >= w.end;
    // the text ends at a Ctrl-Z that the caller found
    bool atCtrlZ = w.end < w.size;
    // the byte before, to tell whether the stretch starts a line (line_start.h)
    std::uint64_t readFrom = lineStartSearch(from);
    // the last chunk reads one byte more than the text holds: its Ctrl-Z, or
    // nothing where a source that grew is not the one measured
    std::uint64_t readTo = last ? w.end + 1 : std::min(w.end, to + overlap);
    auto want = static_cast<std::size_t>(readTo - readFrom);
    if (!seekTo(file, readFrom)) return Read::failed;
    // the bytes land where they lie in their page of the file
    buffer += readFrom % blockAlignment;
    // a little past the stretch first, where its last line most likely ends; more only where it does not
    auto lastByte = static_cast<std::size_t>(std::min(to, w.end) - 1 - readFrom);
    std::size_t have = 0;
    std::size_t part = last ? want : std::min(want, lastByte + 1 + 4096);
    for (;;) {
        bool failed = false;
        std::size_t got = fileCalls.read(buffer + have, part - have, file, &failed);
        have += got;
        if (failed) return Read::failed;
        bool ended = !last && findByte(buffer + lastByte, have - std::min(have, lastByte), '\n') != nullptr;
        if (got == 0 || (have == part && (part == want || ended))) break;
        if (have == part) part = want;
    }
    // a source that changed size, or lost the Ctrl-Z where its text ends
    if (last && atCtrlZ) {
        if (have != want || buffer[have - 1] != endOfFile) return Read::failed;
        --have;
    } else if (have != (last ? want - 1 : part)) {
        return Read::failed;
    }
    std::size_t start = lineStartIn(from, buffer, have);
    if (start == noLineStart) return Read::givesUp;
    std::size_t end = have;
    if (!last) {
        // the lines that start before the next chunk's stretch, each to its end
        const char* lineFeed = findByte(buffer + lastByte, have - lastByte, '\n');
        if (lineFeed == nullptr) return Read::givesUp;
        end = static_cast<std::size_t>(lineFeed - buffer) + 1;
    }
    start = std::min(start, end);
    // a Ctrl-Z ends the text there: the chunks after it are no text; or,
    // where the caller knows where the text ends, the source changed
    if (findEndOfFile(buffer + start, end - start) != nullptr) {
        return w.ctrlZFails ? Read::failed : Read::givesUp;
    }
    std::memset(buffer + end, 0, slack);
    chunk->index = index;
    chunk->slot = static_cast<int>(index % w.window);
    chunk->data = buffer + start;
    chunk->size = end - start;
    return Read::ok;
}

}  // namespace varnock
