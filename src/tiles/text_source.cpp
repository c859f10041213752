#include "text_source.h"

#include <cstring>

namespace varnock {
namespace {

// Raw bytes that can make up one piece: 511 characters, the last an LF read
// from a CR LF pair.
constexpr std::size_t maxPieceRaw = maxPieceLength + 1;

// Tops the block up so that a whole piece can be decided from it: at least
// maxPieceRaw bytes ahead of begin, or everything up to the end of the file.
void refill(TextSource* s) {
    // copy the unfinished tail to the front of the block
    std::size_t remaining = s->end - s->begin;
    if (s->begin != 0) {
        std::memmove(s->data, s->data + s->begin, remaining);
        s->begin = 0;
        s->end = remaining;
    }
    while (!s->exhausted && s->end - s->begin < maxPieceRaw) {
        std::size_t got = std::fread(s->data + s->end, 1, s->capacity - s->end, s->file);
        if (got == 0) {
            s->exhausted = true;
            break;
        }
        // Ctrl-Z ends the file: keep what stands before it and read no more
        const void* stop = std::memchr(s->data + s->end, 0x1A, got);
        if (stop != nullptr) {
            s->end = static_cast<std::size_t>(static_cast<const char*>(stop) - s->data);
            s->exhausted = true;
            break;
        }
        s->end += got;
    }
}

}  // namespace

TextSource openTextSource(std::FILE* file, char* data, std::size_t capacity) {
    return TextSource{file, data, capacity, 0, 0, false};
}

bool nextPiece(TextSource* s, Piece* piece) {
    if (s->end - s->begin < maxPieceRaw && !s->exhausted) refill(s);
    std::size_t available = s->end - s->begin;
    if (available == 0) return false;

    const char* p = s->data + s->begin;
    std::size_t window = available < maxPieceRaw ? available : maxPieceRaw;
    const char* lineFeed = static_cast<const char*>(std::memchr(p, '\n', window));
    std::size_t length = 0;
    bool bare = false;
    if (lineFeed != nullptr && lineFeed < p + maxPieceLength) {
        length = static_cast<std::size_t>(lineFeed - p) + 1;
        bare = lineFeed == p || lineFeed[-1] != '\r';
    } else if (lineFeed != nullptr && p[maxPieceLength - 1] == '\r') {
        // 510 characters and a CR LF: 511 characters in text mode
        length = maxPieceRaw;
    } else {
        // no line end within reach: 511 characters, or the file's last ones
        length = window < maxPieceLength ? window : maxPieceLength;
    }
    piece->data = p;
    piece->rawLength = length;
    piece->bareLineFeed = bare;
    s->begin += length;
    return true;
}

}  // namespace varnock
