#include "text_source.h"

#include <cstring>

namespace varnock {

void refillTextSource(TextSource* s) {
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
        const char* stop = findByte(s->data + s->end, got, '\x1a');
        if (stop != nullptr) {
            s->end = static_cast<std::size_t>(stop - s->data);
            s->exhausted = true;
            break;
        }
        s->end += got;
    }
}

TextSource openTextSource(std::FILE* file, char* data, std::size_t capacity) {
    return TextSource{file, data, capacity, 0, 0, false};
}

}  // namespace varnock
