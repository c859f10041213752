// Reading a source file as the C runtime's text mode would present it, one
// line piece at a time, straight from large binary reads.
//
// The rules: a CR LF pair reads as one LF, a CR without a following LF reads
// as itself, and the first Ctrl-Z (0x1A) ends the file. A piece is what a read
// into a 512-byte line buffer returns: the characters up to and including the
// next LF, but at most 511 of them, so a longer line arrives as several pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "tiles/system/system_files.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace varnock {

// Longest piece, in characters as text mode presents them.
constexpr std::size_t maxPieceLength = 511;

// Smallest block storage a TextSource can work with: a whole piece (up to 512
// raw bytes with its CR LF) plus room to read on.
constexpr std::size_t minSourceCapacity = 1024;

struct TextSource {
    std::FILE* file;      // opened in binary mode; not owned
    char* data;           // block storage, capacity bytes
    std::size_t capacity; // at least minSourceCapacity
    std::size_t begin;    // first byte not yet handed out as a piece
    std::size_t end;      // one past the last byte read
    bool exhausted;       // nothing more will be read: end of file, read error, Ctrl-Z or a stop
    bool failed;          // a read failed: the file was not read to its end
    bool stopped;         // beforeRead asked to stop: the file was not read to its end
    std::uint64_t bytesRead;  // raw bytes read from the file so far
    std::uint64_t limit;      // raw bytes to read at most: the source ends there
    std::uint64_t textEnd;    // where a Ctrl-Z ended the text, in raw bytes of the file read; else noTextEnd
    // Optional: called before each read of the file with bytesRead; false
    // stops the source there, as if the file ended.
    bool (*beforeRead)(void* context, std::uint64_t bytesRead);
    void* readContext;
};

// One piece, as raw bytes of the file: [data, data + rawLength). The raw form
// differs from the text-mode form only in a final CR LF, which text mode reads
// as a single LF. A piece never ends between the CR and the LF of a pair.
struct Piece {
    const char* data;
    std::size_t rawLength;
    bool bareLineFeed;  // ends with an LF that has no CR before it
};

// The first byte equal to byte in [p, p + n), or null. Not every C runtime's
// memchr is fast (some scan a byte at a time), and line ends are looked for
// on every byte of every pass: so the search is our own, sixteen bytes at a
// time where SSE2 is there (every build of ours has it).
inline const char* findByte(const char* p, std::size_t n, char byte) {
    const char* end = p + n;
#if defined(__SSE2__)
    const __m128i wanted = _mm_set1_epi8(byte);
    for (; end - p >= 16; p += 16) {
        __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        int mask = _mm_movemask_epi8(_mm_cmpeq_epi8(block, wanted));
        if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    }
#endif
    for (; p < end; ++p) {
        if (*p == byte) return p;
    }
    return nullptr;
}

// The Ctrl-Z that ends the file, in [p, p + n), or null: a byte that is
// almost never there, looked for a whole vector register at a time.
const char* findEndOfFile(const char* p, std::size_t n);

constexpr std::uint64_t noTextEnd = ~std::uint64_t{0};

// Starts reading file through the given block storage, with no beforeRead
// and no limit.
TextSource openTextSource(std::FILE* file, char* data, std::size_t capacity);

// Raw bytes that can make up one piece: 511 characters, the last an LF read
// from a CR LF pair.
constexpr std::size_t maxPieceRaw = maxPieceLength + 1;

// Tops the block up so that a whole piece can be decided from it: at least
// maxPieceRaw bytes ahead of begin, or everything up to the end of the file.
// Moves the bytes not yet handed out to the front of the block. A read that
// fails sets failed and ends the source there.
void refillTextSource(TextSource* source);

// True when the next call of nextPiece reads on, moving the block's bytes:
// pieces handed out before then are no longer valid.
inline bool needsRefill(const TextSource& s) {
    return s.end - s.begin < maxPieceRaw && !s.exhausted;
}

// Hands out the next piece, valid until the next refill. False at the end.
inline bool nextPiece(TextSource* s, Piece* piece) {
    if (needsRefill(*s)) refillTextSource(s);
    std::size_t available = s->end - s->begin;
    if (available == 0) return false;

    const char* p = s->data + s->begin;
    std::size_t window = available < maxPieceRaw ? available : maxPieceRaw;
    const char* lineFeed = findByte(p, window, '\n');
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

// The bulk of a mesh is lines that a pass only passes over or copies. From a
// line start at source->begin, moves begin past complete lines that follow,
// each a single piece (at most 511 characters with its LF) that does not
// begin with "vt", and stops at the first line that is not such a line. It may
// stop sooner at any line start (before a line of some hundreds of bytes, or
// within the last bytes that the block holds): nextPiece decides the rest.
// Returns the number of bytes passed over; *bareLineFeed tells whether any of
// those lines ends with an LF that has no CR before it. bareLineFeed may be
// null where that does not matter: the pass is then cheaper.
std::size_t skipPlainLines(TextSource* source, bool* bareLineFeed);

// Scratch that expandLineFeeds may store past the end of its copy.
constexpr std::size_t expandScratch = 64;

// Copies [begin, end) to out as text mode writes what it has read: every LF
// without a CR before it as CR LF. afterCr tells whether the byte before
// begin, if any, is a CR. out must hold 2 * (end - begin) + expandScratch
// bytes, of which the bytes past the returned end are scratch. Returns the end
// of the copy.
char* expandLineFeeds(const char* begin, const char* end, bool afterCr, char* out);

// The vector instructions of the inner loops above: those of the build
// (SSE2 on every x86 build), or AVX2 (with BMI1) where the processor and the
// system have it. Every level gives the same results. The best one is chosen when the
// library loads; tests choose each in turn.
enum class VectorLevel { build, avx2 };
VectorLevel bestVectorLevel();
void useVectorLevel(VectorLevel level);  // the best there is, if level is beyond it

// True when the piece is a texture-coordinate line: it begins with "vt".
inline bool isTexCoordPiece(const Piece& piece) {
    return piece.rawLength >= 2 && piece.data[0] == 'v' && piece.data[1] == 't';
}

}  // namespace varnock
