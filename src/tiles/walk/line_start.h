// Where a part of the source read side by side begins: the rule of the
// chunks (chunk_walk.h), and so of the split's stretches.
//
// The part whose nominal stretch of the file begins at byte from holds the
// lines that start in it: it begins just past the first LF at or after byte
// from - 1, so that a part whose stretch begins right after a line end
// begins with that line, and a line that straddles the boundary belongs to
// the part before.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tiles/text/text_source.h"

namespace varnock {

// Where to read from to find the part's first line: the byte before its
// stretch, or the file's start.
constexpr std::uint64_t lineStartSearch(std::uint64_t from) { return from == 0 ? 0 : from - 1; }

constexpr std::size_t noLineStart = ~std::size_t{0};

// In n bytes read from lineStartSearch(from) on, the offset of the part's
// first line; noLineStart where no LF is among them (from 0: always 0).
inline std::size_t lineStartIn(std::uint64_t from, const char* bytes, std::size_t n) {
    if (from == 0) return 0;
    const char* lineFeed = findByte(bytes, n, '\n');
    return lineFeed == nullptr ? noLineStart : static_cast<std::size_t>(lineFeed - bytes) + 1;
}

}  // namespace varnock
