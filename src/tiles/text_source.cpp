#include "text_source.h"

#include <cstdint>
#include <cstring>

namespace varnock {
namespace {

// findByte for a byte that seldom occurs in a long stretch: 64 bytes a test.
const char* findByteInBlock(const char* p, std::size_t n, char byte) {
#if defined(__SSE2__)
    const __m128i wanted = _mm_set1_epi8(byte);
    auto at = [&](int k) { return _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k)), wanted); };
    for (; n >= 64; p += 64, n -= 64) {
        __m128i any = _mm_or_si128(_mm_or_si128(at(0), at(16)), _mm_or_si128(at(32), at(48)));
        if (_mm_movemask_epi8(any) != 0) break;
    }
#endif
    return findByte(p, n, byte);
}

}  // namespace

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
        const char* stop = findByteInBlock(s->data + s->end, got, '\x1a');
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

#if defined(__SSE2__)
namespace {

// The helpers of the inner loops, always inlined: a call would cost more
// than the work.
#define VARNOCK_INLINE inline __attribute__((always_inline))

// The sixteen bits of a comparison, at their place in a 64-bit mask.
VARNOCK_INLINE std::uint64_t maskBits(__m128i comparison, int place) {
    return std::uint64_t{static_cast<unsigned>(_mm_movemask_epi8(comparison))} << place;
}

VARNOCK_INLINE __m128i load16(const char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// Bit i set where p[i] == byte, for the 64 bytes at p.
VARNOCK_INLINE std::uint64_t byteMask(const char* p, __m128i byte) {
    return maskBits(_mm_cmpeq_epi8(load16(p), byte), 0) | maskBits(_mm_cmpeq_epi8(load16(p + 16), byte), 16) |
           maskBits(_mm_cmpeq_epi8(load16(p + 32), byte), 32) | maskBits(_mm_cmpeq_epi8(load16(p + 48), byte), 48);
}

// Bit i set where p[i] is "v" and p[i + 1] is "t", for the 64 bytes at p.
VARNOCK_INLINE std::uint64_t vtMask(const char* p) {
    const __m128i letterV = _mm_set1_epi8('v');
    const __m128i letterT = _mm_set1_epi8('t');
    auto pairs = [&](int k) {
        return _mm_and_si128(_mm_cmpeq_epi8(load16(p + k), letterV), _mm_cmpeq_epi8(load16(p + k + 1), letterT));
    };
    return maskBits(pairs(0), 0) | maskBits(pairs(16), 16) | maskBits(pairs(32), 32) | maskBits(pairs(48), 48);
}

VARNOCK_INLINE int lowestBit(std::uint64_t mask) { return __builtin_ctzll(mask); }
VARNOCK_INLINE int highestBit(std::uint64_t mask) { return 63 - __builtin_clzll(mask); }

}  // namespace

// Sixty-four bytes at a time, each compared along with the one and the two
// bytes after it: an LF followed by "vt" starts a texture-coordinate line, and
// an LF after a byte other than a CR is one that text mode writes as CR LF.
// The loop only asks whether a stretch holds any; where one does, its bit
// masks tell where.
std::size_t skipPlainLines(TextSource* s, bool* bareLineFeed) {
    *bareLineFeed = false;
    if (s->end - s->begin <= maxPieceRaw) return 0;
    const char* start = s->data + s->begin;
    if (start[0] == 'v' && start[1] == 't') return 0;
    // every load of a stretch, two bytes past it included, lies before the end
    const char* limit = s->data + s->end - maxPieceRaw;
    // A stretch without an LF this far past the last one ends the loop: a line
    // passed over is then at most 383 bytes, a single piece.
    constexpr std::ptrdiff_t longestOpenLine = 320;
    const __m128i lineFeed = _mm_set1_epi8('\n');
    const __m128i carriageReturn = _mm_set1_epi8('\r');
    const __m128i letterV = _mm_set1_epi8('v');
    const __m128i letterT = _mm_set1_epi8('t');
    // an empty first line: the byte before it is the LF of the line before
    bool bare = start[0] == '\n';
    // LFs without a CR before them at p + 1 to p + 64 of the stretches passed,
    // the last one apart: its LF at p + 64 may start a line not passed over
    __m128i bareAfter = _mm_setzero_si128();
    __m128i bareBeforeLast = _mm_setzero_si128();
    const char* last = nullptr;  // the last stretch passed
    const char* lastEnds = start;            // the last stretch with an LF, or the start
    bool anyEnds = false;
    const char* p = start;
    bool texCoordAhead = false;
    for (; p < limit; p += 64) {
        __m128i ends = _mm_setzero_si128();
        __m128i texCoords = _mm_setzero_si128();
        __m128i bareEnds = _mm_setzero_si128();
        for (int k = 0; k < 64; k += 16) {
            __m128i here = load16(p + k);
            __m128i next = load16(p + k + 1);
            __m128i after = load16(p + k + 2);
            __m128i lf = _mm_cmpeq_epi8(here, lineFeed);
            ends = _mm_or_si128(ends, lf);
            __m128i vt = _mm_and_si128(_mm_cmpeq_epi8(next, letterV), _mm_cmpeq_epi8(after, letterT));
            texCoords = _mm_or_si128(texCoords, _mm_and_si128(lf, vt));
            bareEnds = _mm_or_si128(bareEnds, _mm_andnot_si128(_mm_cmpeq_epi8(here, carriageReturn),
                                                                _mm_cmpeq_epi8(next, lineFeed)));
        }
        if (_mm_movemask_epi8(texCoords) != 0) {
            texCoordAhead = true;
            break;
        }
        bareBeforeLast = bareAfter;
        bareAfter = _mm_or_si128(bareAfter, bareEnds);
        last = p;
        if (_mm_movemask_epi8(ends) != 0) {
            lastEnds = p;
            anyEnds = true;
        } else if (p + 64 - lastEnds > longestOpenLine) {
            break;
        }
    }
    const char* line = start;  // first line not passed over
    if (texCoordAhead) {
        bare = bare || _mm_movemask_epi8(bareAfter) != 0;
        // the first LF at p + i before "vt"; the LFs up to it, at p + 1 + j
        int first = lowestBit(byteMask(p, lineFeed) & vtMask(p + 1));
        std::uint64_t bareHere = byteMask(p + 1, lineFeed) & ~byteMask(p, carriageReturn);
        bare = bare || (bareHere & ((std::uint64_t{1} << first) - 1)) != 0;
        line = p + first + 1;
    } else if (anyEnds) {
        line = lastEnds + highestBit(byteMask(lastEnds, lineFeed)) + 1;
        std::uint64_t bareLast = byteMask(last + 1, lineFeed) & ~byteMask(last, carriageReturn);
        bare = bare || _mm_movemask_epi8(bareBeforeLast) != 0 || (bareLast & ~(std::uint64_t{1} << 63)) != 0;
    }
    *bareLineFeed = bare;
    std::size_t passed = static_cast<std::size_t>(line - start);
    s->begin += passed;
    return passed;
}

#else

std::size_t skipPlainLines(TextSource* s, bool* bareLineFeed) {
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

#endif

char* expandLineFeeds(const char* p, const char* end, bool afterCr, char* out) {
#if defined(__SSE2__)
    const __m128i lineFeed = _mm_set1_epi8('\n');
    const __m128i carriageReturn = _mm_set1_epi8('\r');
    unsigned crBefore = afterCr ? 1u : 0u;
    // Sixteen bytes at a time. A block with at most one LF to expand, the
    // common case, is written without a branch: the block, then from its
    // LF on once more one byte further, a CR in the gap; with no LF the second
    // store and the CR land past the end, as scratch. Loads reach 16 bytes
    // ahead, stores 33.
    while (end - p >= 32) {
        __m128i block = load16(p);
        auto ends = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, lineFeed)));
        auto crs = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, carriageReturn)));
        unsigned bare = ends & ~(crs << 1 | crBefore);
        crBefore = crs >> 15;
        if ((bare & (bare - 1)) == 0) {
            int at = __builtin_ctz(bare | 0x10000u);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out), block);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + at + 1), load16(p + at));
            out[at] = '\r';
            out += 16 + (bare != 0 ? 1 : 0);
            p += 16;
            continue;
        }
        const char* from = p;
        for (; bare != 0; bare &= bare - 1) {
            const char* at = p + __builtin_ctz(bare);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out), load16(from));
            out += at - from;
            *out++ = '\r';
            from = at;
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), load16(from));
        out += p + 16 - from;
        p += 16;
    }
    afterCr = crBefore != 0;
#endif
    for (; p < end; ++p) {
        if (*p == '\n' && !afterCr) *out++ = '\r';
        afterCr = *p == '\r';
        *out++ = *p;
    }
    return out;
}

}  // namespace varnock
