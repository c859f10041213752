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

constexpr std::size_t readGranule = 4096;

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
        // whole pages of the file where there is room for them: the reads
        // then keep to page boundaries, and no C runtime splits one in two
        std::size_t room = s->capacity - s->end;
        if (room >= 2 * readGranule) room -= room % readGranule;
        std::size_t got = std::fread(s->data + s->end, 1, room, s->file);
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

VARNOCK_INLINE int lowestBit(std::uint64_t mask) { return __builtin_ctzll(mask); }
VARNOCK_INLINE int highestBit(std::uint64_t mask) { return 63 - __builtin_clzll(mask); }

// Moves the source past the lines before line; bare tells whether one of them
// ends with an LF that has no CR before it.
VARNOCK_INLINE std::size_t passLines(TextSource* s, const char* line, bool bare, bool* bareLineFeed) {
    auto passed = static_cast<std::size_t>(line - (s->data + s->begin));
    if (bareLineFeed != nullptr) *bareLineFeed = bare;
    s->begin += passed;
    return passed;
}

// The closer look at a stretch of skipPlainLines whose bytes are followed by
// a "t": the first of the lines that begin at p to p + 63 with "vt" (an LF
// before, then "v" and "t"), as an offset from p, or -1 if there is none;
// *bareBefore tells whether an LF at p + 1 up to that line has no CR before
// it. The LF before p lies before the lines passed only at their start, which
// is no such line. Kept out of line: the loop's comparisons would otherwise
// be kept for it, at the cost of the loop.
__attribute__((noinline)) int firstTexCoordLine(const char* p, bool atStart, bool* bareBefore) {
    const __m128i lineFeed = _mm_set1_epi8('\n');
    std::uint64_t lineStarts = atStart ? byteMask(p, lineFeed) << 1 : byteMask(p - 1, lineFeed);
    std::uint64_t texCoords = lineStarts & byteMask(p, _mm_set1_epi8('v')) & byteMask(p + 1, _mm_set1_epi8('t'));
    if (texCoords == 0) return -1;
    int first = lowestBit(texCoords);
    // bit j: the LF at p + 1 + j, which comes before the line when j < first - 1
    std::uint64_t bare = byteMask(p + 1, lineFeed) & ~byteMask(p, _mm_set1_epi8('\r'));
    std::uint64_t before = first == 0 ? 0 : (std::uint64_t{1} << (first - 1)) - 1;
    *bareBefore = (bare & before) != 0;
    return first;
}

// Sixty-four bytes at a time, each compared along with the byte after it.
// Three questions a stretch: does a "t" follow one of its bytes (a line that
// begins with "vt" has one right after its "v"), does an LF follow one (the
// ends of its lines), and does an LF follow a byte other than a CR (one that
// text mode writes as CR LF). A stretch owns the LFs one to sixty-four bytes
// past its start. Only a "t" needs a closer look, and the lines of a mesh
// that are not texture coordinates seldom hold one. Without findBare the
// third question is not asked and *bareLineFeed is left alone.
template <bool findBare>
std::size_t skipLines(TextSource* s, bool* bareLineFeed) {
    if (s->end - s->begin <= maxPieceRaw) return 0;
    const char* start = s->data + s->begin;
    if (start[0] == 'v' && start[1] == 't') return 0;
    // every load of a stretch, a closer look included, lies before the end
    const char* limit = s->data + s->end - maxPieceRaw;
    // A stretch without an LF this far past the last one ends the loop: a line
    // passed over is then at most 383 bytes, a single piece.
    constexpr std::ptrdiff_t longestOpenLine = 320;
    const __m128i lineFeed = _mm_set1_epi8('\n');
    const __m128i carriageReturn = _mm_set1_epi8('\r');
    const __m128i letterT = _mm_set1_epi8('t');
    // an empty first line: the byte before it is the LF of the line before
    bool bare = start[0] == '\n';
    __m128i bareSeen = _mm_setzero_si128();  // of the stretches passed
    const char* lastEnds = start;            // the last stretch with an LF, or the start
    bool anyEnds = false;
    for (const char* p = start; p < limit; p += 64) {
        __m128i ends = _mm_setzero_si128();
        __m128i tees = _mm_setzero_si128();
        __m128i bareEnds = _mm_setzero_si128();
#pragma GCC unroll 4
        for (int k = 0; k < 64; k += 16) {
            __m128i next = load16(p + k + 1);
            __m128i lf = _mm_cmpeq_epi8(next, lineFeed);
            ends = _mm_or_si128(ends, lf);
            tees = _mm_or_si128(tees, _mm_cmpeq_epi8(next, letterT));
            if (findBare) {
                bareEnds = _mm_or_si128(bareEnds, _mm_andnot_si128(_mm_cmpeq_epi8(load16(p + k), carriageReturn), lf));
            }
        }
        if (_mm_movemask_epi8(tees) != 0) {
            bool bareBefore = false;
            int first = firstTexCoordLine(p, p == start, &bareBefore);
            if (first >= 0) {
                return passLines(s, p + first, bare || _mm_movemask_epi8(bareSeen) != 0 || bareBefore, bareLineFeed);
            }
        }
        bareSeen = _mm_or_si128(bareSeen, bareEnds);
        if (_mm_movemask_epi8(ends) != 0) {
            lastEnds = p;
            anyEnds = true;
        } else if (p + 64 - lastEnds > longestOpenLine) {
            break;
        }
    }
    if (!anyEnds) return 0;
    // past the last LF passed; every LF of the stretches passed lies before it
    const char* line = lastEnds + 1 + highestBit(byteMask(lastEnds + 1, lineFeed)) + 1;
    return passLines(s, line, bare || _mm_movemask_epi8(bareSeen) != 0, bareLineFeed);
}

}  // namespace

std::size_t skipPlainLines(TextSource* s, bool* bareLineFeed) {
    if (bareLineFeed == nullptr) return skipLines<false>(s, nullptr);
    *bareLineFeed = false;
    return skipLines<true>(s, bareLineFeed);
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
