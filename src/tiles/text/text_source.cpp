#include "tiles/text/text_source.h"

#include <atomic>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include "tiles/text/text_source_kernels.h"
#endif

namespace varnock {
#if defined(__SSE2__)

// Kept out of line: the plain-line pass would otherwise keep its own
// comparisons for it, at the cost of its loop. The LF before p lies before
// the lines passed only at their start, which is no such line.
__attribute__((noinline)) int firstTexCoordLine(const char* p, bool atStart, bool* bareBefore) {
    std::uint64_t lineStarts = atStart ? byteMask(p, '\n') << 1 : byteMask(p - 1, '\n');
    std::uint64_t texCoords = lineStarts & byteMask(p, 'v') & byteMask(p + 1, 't');
    if (texCoords == 0) return -1;
    int first = lowestBit(texCoords);
    // bit j: the LF at p + 1 + j, which comes before the line when j < first - 1
    std::uint64_t bare = byteMask(p + 1, '\n') & ~byteMask(p, '\r');
    std::uint64_t before = first == 0 ? 0 : (std::uint64_t{1} << (first - 1)) - 1;
    *bareBefore = (bare & before) != 0;
    return first;
}

namespace {

// The processor's, found once; a setting of the process's that tests lower
// between calls, never during one.
std::atomic<VectorLevel> vectorLevel{bestVectorLevel()};

}  // namespace

VectorLevel bestVectorLevel() {
#if defined(VARNOCK_AVX2)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi")) return VectorLevel::avx2;
#endif
    return VectorLevel::build;
}

void useVectorLevel(VectorLevel level) {
    // never a level the processor lacks
    vectorLevel = level == VectorLevel::avx2 ? bestVectorLevel() : level;
}

std::size_t skipPlainLines(TextSource* s, bool* bareLineFeed) {
#if defined(VARNOCK_AVX2)
    if (vectorLevel == VectorLevel::avx2) return skipPlainLinesAvx2(s, bareLineFeed);
#endif
    return skipLinesAsked(s, bareLineFeed);
}

char* expandLineFeeds(const char* p, const char* end, bool afterCr, char* out) {
#if defined(VARNOCK_AVX2)
    if (vectorLevel == VectorLevel::avx2) return expandLineFeedsAvx2(p, end, afterCr, out);
#endif
    return expandVectors(p, end, afterCr, out);
}

const char* findEndOfFile(const char* p, std::size_t n) {
#if defined(VARNOCK_AVX2)
    if (vectorLevel == VectorLevel::avx2) return findRareByteAvx2(p, n, '\x1a');
#endif
    return findRareByte(p, n, '\x1a');
}

#else

std::size_t skipPlainLines(TextSource* s, bool* bareLineFeed) {
    bool bare = false;
    if (bareLineFeed == nullptr) bareLineFeed = &bare;
    *bareLineFeed = false;
    if (s->end - s->begin <= maxPieceRaw) return 0;
    const char* start = s->data + s->begin;
    const char* limit = s->data + s->end - maxPieceRaw;
    const char* line = start;  // start of the first line not yet passed over
    while (line < limit && !(line[0] == 'v' && line[1] == 't')) {
        const char* lineFeed = findByte(line, maxPieceRaw, '\n');
        if (lineFeed == nullptr) break;
        bool crlf = lineFeed != line && lineFeed[-1] == '\r';
        // 511 characters at most: 510 and an LF, or 510 and a CR LF
        if (lineFeed - line > static_cast<std::ptrdiff_t>(crlf ? maxPieceLength : maxPieceLength - 1)) break;
        if (!crlf) *bareLineFeed = true;
        line = lineFeed + 1;
    }
    std::size_t passed = static_cast<std::size_t>(line - start);
    s->begin += passed;
    return passed;
}

VectorLevel bestVectorLevel() { return VectorLevel::build; }

void useVectorLevel(VectorLevel) {}

char* expandLineFeeds(const char* p, const char* end, bool afterCr, char* out) {
    for (; p < end; ++p) {
        if (*p == '\n' && !afterCr) *out++ = '\r';
        afterCr = *p == '\r';
        *out++ = *p;
    }
    return out;
}

const char* findEndOfFile(const char* p, std::size_t n) { return findByte(p, n, '\x1a'); }

#endif

namespace {

constexpr std::size_t readGranule = 4096;

// Where a read lands in memory matters to the system's copy: a read into
// memory one to 31 bytes past a page boundary took four times as long here
// as one on a boundary. Each refill reads first into a multiple of this.
constexpr std::size_t readAlignment = 64;

}  // namespace

void refillTextSource(TextSource* s) {
    // move the unfinished tail to the front of the block, ending where the
    // next read is to land
    std::size_t remaining = s->end - s->begin;
    auto tailEnd = reinterpret_cast<std::uintptr_t>(s->data) + remaining;
    std::size_t front = (readAlignment - tailEnd % readAlignment) % readAlignment;
    if (s->begin != front) {
        std::memmove(s->data + front, s->data + s->begin, remaining);
        s->begin = front;
        s->end = front + remaining;
    }
    while (!s->exhausted && s->end - s->begin < maxPieceRaw) {
        // whole pages of the file where there is room for them: the reads
        // then keep to page boundaries, and no C runtime splits one in two
        std::size_t room = s->capacity - s->end;
        if (room >= 2 * readGranule) room -= room % readGranule;
        if (room > s->limit - s->bytesRead) room = static_cast<std::size_t>(s->limit - s->bytesRead);
        if (room == 0) {
            s->exhausted = true;
            break;
        }
        if (s->beforeRead != nullptr && !s->beforeRead(s->readContext, s->bytesRead)) {
            s->stopped = true;
            s->exhausted = true;
            break;
        }
        bool failed = false;
        std::size_t got = fileCalls.read(s->data + s->end, room, s->file, &failed);
        s->bytesRead += got;
        if (failed) {
            // what a failing read returned is not to be trusted either
            s->failed = true;
            s->exhausted = true;
            break;
        }
        if (got == 0) {
            s->exhausted = true;
            break;
        }
        // Ctrl-Z ends the file: keep what stands before it and read no more
        const char* stop = findEndOfFile(s->data + s->end, got);
        if (stop != nullptr) {
            s->textEnd = s->bytesRead - got + static_cast<std::uint64_t>(stop - (s->data + s->end));
            s->end = static_cast<std::size_t>(stop - s->data);
            s->exhausted = true;
            break;
        }
        s->end += got;
    }
}

TextSource openTextSource(std::FILE* file, char* data, std::size_t capacity) {
    return TextSource{file, data, capacity, 0, 0, false, false, false, 0, ~std::uint64_t{0}, noTextEnd, nullptr, nullptr};
}

}  // namespace varnock
