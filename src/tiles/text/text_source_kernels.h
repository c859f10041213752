// The inner loops of the text source, written once over the vector width.
// Each file that includes this builds them for its own instruction set: all
// in an anonymous namespace, so that no copy compiled for wider vectors can
// stand in for another. Only the plain passes of text_source.cpp use this.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tiles/text/text_source.h"

#if defined(__AVX2__)
#include <immintrin.h>
#endif

namespace varnock {

// The closer look of skipPlainLines at a stretch whose bytes are followed by
// a "t" (text_source.cpp): the first of the lines that begin at p to p + 63
// with "vt", as an offset from p, or -1 if there is none; *bareBefore tells
// whether an LF at p + 1 up to that line has no CR before it. Reads p - 1 to
// p + 64.
int firstTexCoordLine(const char* p, bool atStart, bool* bareBefore);

#if defined(VARNOCK_AVX2)
// skipPlainLines, expandLineFeeds and findRareByte for AVX2
// (text_source_avx2.cpp).
std::size_t skipPlainLinesAvx2(TextSource* s, bool* bareLineFeed);
char* expandLineFeedsAvx2(const char* p, const char* end, bool afterCr, char* out);
const char* findRareByteAvx2(const char* p, std::size_t n, char byte);
#endif

namespace {

// The helpers of the inner loops, always inlined: a call would cost more
// than the work.
#define VARNOCK_INLINE inline __attribute__((always_inline))

// The vector operations the loops are written in, for a vector of V::width
// bytes: load and store anywhere, compare each byte with one value, combine
// comparisons, and one bit a byte of a comparison.
#if defined(__AVX2__)
struct Vectors {
    static constexpr int width = 32;
    using Vector = __m256i;
    static VARNOCK_INLINE Vector load(const char* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
    static VARNOCK_INLINE void store(char* p, Vector v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
    static VARNOCK_INLINE Vector equal(Vector v, char byte) { return _mm256_cmpeq_epi8(v, _mm256_set1_epi8(byte)); }
    static VARNOCK_INLINE Vector either(Vector a, Vector b) { return _mm256_or_si256(a, b); }
    static VARNOCK_INLINE Vector butNot(Vector a, Vector b) { return _mm256_andnot_si256(b, a); }
    static VARNOCK_INLINE std::uint32_t bits(Vector v) { return static_cast<std::uint32_t>(_mm256_movemask_epi8(v)); }
};
#else
struct Vectors {
    static constexpr int width = 16;
    using Vector = __m128i;
    static VARNOCK_INLINE Vector load(const char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
    static VARNOCK_INLINE void store(char* p, Vector v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
    static VARNOCK_INLINE Vector equal(Vector v, char byte) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(byte)); }
    static VARNOCK_INLINE Vector either(Vector a, Vector b) { return _mm_or_si128(a, b); }
    static VARNOCK_INLINE Vector butNot(Vector a, Vector b) { return _mm_andnot_si128(b, a); }
    static VARNOCK_INLINE std::uint32_t bits(Vector v) { return static_cast<std::uint32_t>(_mm_movemask_epi8(v)); }
};
#endif

using V = Vectors;
constexpr int stretch = 64;  // bytes a step of the plain-line pass
constexpr int vectorsPerStretch = stretch / V::width;

// Bit i set where p[i] == byte, for the 64 bytes at p.
VARNOCK_INLINE std::uint64_t byteMask(const char* p, char byte) {
    std::uint64_t mask = 0;
    for (int k = 0; k < vectorsPerStretch; ++k) {
        mask |= std::uint64_t{V::bits(V::equal(V::load(p + k * V::width), byte))} << (k * V::width);
    }
    return mask;
}

// Bit positions of non-zero masks. A 32-bit build counts the bits of a 64-bit
// mask in two halves: its compiler would call a library function for them.
VARNOCK_INLINE int lowestBit(std::uint32_t mask) { return __builtin_ctz(mask); }
VARNOCK_INLINE int lowestBit(std::uint64_t mask) {
#if UINTPTR_MAX > 0xffffffffu
    return __builtin_ctzll(mask);
#else
    auto low = static_cast<std::uint32_t>(mask);
    return low != 0 ? lowestBit(low) : 32 + lowestBit(static_cast<std::uint32_t>(mask >> 32));
#endif
}
VARNOCK_INLINE int highestBit(std::uint64_t mask) {
#if UINTPTR_MAX > 0xffffffffu
    return 63 - __builtin_clzll(mask);
#else
    auto high = static_cast<std::uint32_t>(mask >> 32);
    return high != 0 ? 63 - __builtin_clz(high) : 31 - __builtin_clz(static_cast<std::uint32_t>(mask));
#endif
}

// The first byte equal to byte in [p, p + n), or null, for a byte that seldom
// occurs in a long stretch: 64 bytes a test.
VARNOCK_INLINE const char* findRareByte(const char* p, std::size_t n, char byte) {
    for (; n >= stretch; p += stretch, n -= stretch) {
        V::Vector any = V::equal(V::load(p), byte);
        for (int k = 1; k < vectorsPerStretch; ++k) any = V::either(any, V::equal(V::load(p + k * V::width), byte));
        if (V::bits(any) != 0) break;
    }
    for (; n != 0; ++p, --n) {
        if (*p == byte) return p;
    }
    return nullptr;
}

// Moves the source past the lines before line; bare tells whether one of them
// ends with an LF that has no CR before it.
VARNOCK_INLINE std::size_t passLines(TextSource* s, const char* line, bool bare, bool* bareLineFeed) {
    auto passed = static_cast<std::size_t>(line - (s->data + s->begin));
    if (bareLineFeed != nullptr) *bareLineFeed = bare;
    s->begin += passed;
    return passed;
}

// skipPlainLines, sixty-four bytes at a time, each compared along with the
// byte after it. Three questions a stretch: does a "t" follow one of its
// bytes (a line that begins with "vt" has one right after its "v"), does an
// LF follow one (the ends of its lines), and does an LF follow a byte other
// than a CR (one that text mode writes as CR LF). A stretch owns the LFs one
// to sixty-four bytes past its start. Only a "t" needs a closer look, and the
// lines of a mesh that are not texture coordinates seldom hold one. Without
// findBare the third question is not asked and *bareLineFeed is left alone.
template <bool findBare>
VARNOCK_INLINE std::size_t skipLines(TextSource* s, bool* bareLineFeed) {
    if (s->end - s->begin <= maxPieceRaw) return 0;
    const char* start = s->data + s->begin;
    if (start[0] == 'v' && start[1] == 't') return 0;
    // every load of a stretch, a closer look included, lies before the end
    const char* limit = s->data + s->end - maxPieceRaw;
    // A stretch without an LF this far past the last one ends the loop: a line
    // passed over is then at most 383 bytes, a single piece.
    constexpr std::ptrdiff_t longestOpenLine = 320;
    // an empty first line: the byte before it is the LF of the line before
    bool bare = start[0] == '\n';
    std::uint32_t bareSeen = 0;     // of the stretches passed
    const char* lastEnds = start;  // the last stretch with an LF, or the start
    bool anyEnds = false;
    for (const char* p = start; p < limit; p += stretch) {
        V::Vector next = V::load(p + 1);
        V::Vector ends = V::equal(next, '\n');
        V::Vector tees = V::equal(next, 't');
        V::Vector bareEnds = V::butNot(ends, V::equal(V::load(p), '\r'));
        for (int k = 1; k < vectorsPerStretch; ++k) {
            next = V::load(p + k * V::width + 1);
            V::Vector lf = V::equal(next, '\n');
            ends = V::either(ends, lf);
            tees = V::either(tees, V::equal(next, 't'));
            if (findBare) bareEnds = V::either(bareEnds, V::butNot(lf, V::equal(V::load(p + k * V::width), '\r')));
        }
        if (V::bits(tees) != 0) {
            bool bareBefore = false;
            int first = firstTexCoordLine(p, p == start, &bareBefore);
            if (first >= 0) return passLines(s, p + first, bare || bareSeen != 0 || bareBefore, bareLineFeed);
        }
        if (findBare) bareSeen |= V::bits(bareEnds);
        if (V::bits(ends) != 0) {
            lastEnds = p;
            anyEnds = true;
        } else if (p + stretch - lastEnds > longestOpenLine) {
            break;
        }
    }
    if (!anyEnds) return 0;
    // past the last LF passed; every LF of the stretches passed lies before it
    const char* line = lastEnds + 1 + highestBit(byteMask(lastEnds + 1, '\n')) + 1;
    return passLines(s, line, bare || bareSeen != 0, bareLineFeed);
}

VARNOCK_INLINE std::size_t skipLinesAsked(TextSource* s, bool* bareLineFeed) {
    if (bareLineFeed == nullptr) return skipLines<false>(s, nullptr);
    *bareLineFeed = false;
    return skipLines<true>(s, bareLineFeed);
}

// expandLineFeeds a vector at a time: the vector as it is, then from each LF
// on once more, one byte further for each LF before it, with a CR in each gap.
// Most vectors of a mesh hold no LF or one, and their branches guess well;
// fewer stores beat a form without branches that always makes them for two.
// Loads reach two vectors ahead, stores one vector past the returned end.
VARNOCK_INLINE char* expandVectors(const char* p, const char* end, bool afterCr, char* out) {
    std::uint32_t crBefore = afterCr ? 1u : 0u;
    while (end - p >= 2 * V::width) {
        V::Vector block = V::load(p);
        std::uint32_t crs = V::bits(V::equal(block, '\r'));
        std::uint32_t bare = V::bits(V::equal(block, '\n')) & ~(crs << 1 | crBefore);
        crBefore = crs >> (V::width - 1);
        V::store(out, block);
        int added = 0;
        for (; bare != 0; bare &= bare - 1) {
            int at = lowestBit(bare);
            V::store(out + at + added + 1, V::load(p + at));
            out[at + added] = '\r';
            ++added;
        }
        out += V::width + added;
        p += V::width;
    }
    bool crLast = crBefore != 0;
    for (; p < end; ++p) {
        if (*p == '\n' && !crLast) *out++ = '\r';
        crLast = *p == '\r';
        *out++ = *p;
    }
    return out;
}

}  // namespace
}  // namespace varnock
