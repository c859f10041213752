// Which tile each element goes to, and the vertex lines of each tile's file
// with their numbers there: a vertex line is written to every file that has
// an element using it, in the mesh's order, numbered from 1 in each file.
//
// Cells name tiles: u * 512 + v. Memory: eight bytes per vertex line, and
// twelve for each further file that a vertex line is written to (a vertex
// shared by elements of several tiles).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "mesh_lines.h"

namespace varnock {

constexpr std::uint32_t noCell = 0xFFFFFFFFu;
// The unpacked mesh's file for lines that stay as they are: coordinates of
// elements that go to no tile, or of none.
constexpr std::uint32_t unmovedCell = 0xFFFFFFFEu;

// The cell of a texture coordinate's tile, or noCell outside the grid.
std::uint32_t cellOf(std::int32_t tileU, std::int32_t tileV);

// The tile that holds most of the element's texture corners; a tie goes to
// the tied tile of its first such corner. Corners without a texture
// coordinate, or with one outside the grid, count for none: noCell when no
// corner counts. texCells holds each texture coordinate's cell.
std::uint32_t elementCell(const std::vector<Corner>& corners, const std::vector<std::uint32_t>& texCells);

struct OtherUse {
    std::uint32_t index;   // the vertex line, from 0
    std::uint32_t cell;    // a further file it is written to
    std::uint32_t number;  // its number there
};

// The files of each vertex line of one kind.
struct VertexUses {
    std::vector<std::uint32_t> first;   // the first cell to use each line, or noCell
    std::vector<std::uint32_t> number;  // its number in that file, once numbered (before: the last other cell)
    std::vector<OtherUse> others;       // sorted by index and cell once numbered
    std::size_t compactAt = 0;          // others is sorted and rid of repeats when it grows to this
};

void addVertex(VertexUses* uses);
void useVertex(VertexUses* uses, std::uint64_t index, std::uint32_t cell);

// Numbers the lines in each file, from 1: in each cell's own file, or in
// one file for all cells (oneFile, the unpacked mesh, where a line used by
// no cell is written once, in unusedCell's place).
void numberVertices(VertexUses* uses, bool oneFile, std::uint32_t unusedCell);

// The line's number in the cell's file; 0 where it is not written there.
std::uint32_t numberIn(const VertexUses& uses, std::uint64_t index, std::uint32_t cell);

// The files of a line, in the order its copies are written: first, then the
// others by cell. A cursor runs through others as the lines come in order.
template <typename Visit>
void forEachFile(const VertexUses& uses, std::uint64_t index, std::size_t* cursor, Visit visit) {
    if (index >= uses.first.size()) return;
    auto at = static_cast<std::size_t>(index);
    if (uses.first[at] != noCell) visit(uses.first[at], uses.number[at]);
    while (*cursor < uses.others.size() && uses.others[*cursor].index < index) ++*cursor;
    for (; *cursor < uses.others.size() && uses.others[*cursor].index == index; ++*cursor) {
        visit(uses.others[*cursor].cell, uses.others[*cursor].number);
    }
}

}  // namespace varnock
