// The keys and entries of further files, as the uses note them and the
// numbering merges and looks them up.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tiles/cut/tile_numbering.h"

namespace varnock {

// Keys of further files a run holds: a megabyte, so that the C runtime's heap
// on Windows gives a freed run back to the system (it keeps smaller blocks
// for the process, and the merged lists that follow are new blocks of their
// own); a thread's last, unfilled one is room reserved, not touched.
constexpr std::size_t runLength = std::size_t{1} << 17;

inline std::uint64_t keyOf(std::uint64_t index, std::uint32_t cell) { return index << 32 | cell; }
inline std::uint32_t indexOf(std::uint64_t key) { return static_cast<std::uint32_t>(key >> 32); }
inline std::uint32_t cellOfKey(std::uint64_t key) { return static_cast<std::uint32_t>(key); }

// The entry of a further file: the line's low bits, the cell (those beyond
// the grid in the 24 bits kept), its number there.
inline std::uint64_t entryOf(std::uint32_t index, std::uint32_t cell, std::uint32_t number) {
    std::uint64_t low = index & ((1u << furtherGroupShift) - 1);
    return low << 56 | std::uint64_t{cell & 0xFFFFFFu} << 32 | number;
}

}  // namespace varnock
