// Which tile each element goes to, and the vertex lines of each tile's file
// with their numbers there: a vertex line is written to every file that has
// an element using it, in the mesh's order, numbered from 1 in each file.
//
// Cells name tiles: u * 512 + v. Memory: eight bytes per vertex line, and
// eight for each further file that a vertex line is written to (a vertex
// shared by elements of several tiles). The copies of a line that several
// files hold are written in the order of their cells.
#pragma once

#include <algorithm>
#include <cstddef>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "tiles/system/crew.h"
#include "tiles/system/thread_wait.h"
#include "tiles/walk/elements.h"
#include "tiles/walk/mesh_lines.h"

namespace varnock {

// Values of a mesh's lines, one each, in blocks that never move: threads may
// read the ones there are while more are added.
template <typename T>
struct LineTable {
    static constexpr unsigned shift = 16;
    static constexpr std::uint64_t blockSize = std::uint64_t{1} << shift;
    std::unique_ptr<std::unique_ptr<T[]>[]> blocks;
    std::size_t blockRoom = 0;  // places for blocks
    // lines there are: on a cache line of its own, as it changes while threads read the blocks
    alignas(64) std::uint64_t size = 0;

    T& operator[](std::uint64_t k) { return blocks[static_cast<std::size_t>(k >> shift)][static_cast<std::size_t>(k & (blockSize - 1))]; }
    const T& operator[](std::uint64_t k) const {
        return blocks[static_cast<std::size_t>(k >> shift)][static_cast<std::size_t>(k & (blockSize - 1))];
    }
};

// Room for the blocks of up to most lines; what was there is dropped.
template <typename T>
void reserveLines(LineTable<T>* table, std::uint64_t most) {
    table->blockRoom = static_cast<std::size_t>(most / LineTable<T>::blockSize + 1);
    table->blocks.reset(new std::unique_ptr<T[]>[table->blockRoom]);
    table->size = 0;
}

// Blocks for a table, made ahead by threads beside the one that grows it:
// a growth that runs in order under a lock then finds its pages written
// already, as a fresh page costs a fault, and thousands of faults in order
// hold up every thread that waits for that lock.
template <typename T>
struct SpareBlocks {
    WaitLock lock;
    std::vector<std::unique_ptr<T[]>> blocks;
    std::uint64_t counted = 0;  // lines that the blocks made so far hold
};

// The blocks that more lines take beyond those counted before, made, their
// pages written with fill, and kept for the growth.
template <typename T, typename Fill>
void makeSpareBlocks(SpareBlocks<T>* spare, std::uint64_t more, Fill fill) {
    constexpr std::uint64_t size = LineTable<T>::blockSize;
    std::uint64_t before = 0;
    {
        std::lock_guard<WaitLock> hold(spare->lock);
        before = spare->counted;
        spare->counted += more;
    }
    std::uint64_t count = (before + more + size - 1) / size - (before + size - 1) / size;
    for (; count > 0; --count) {
        std::unique_ptr<T[]> block(new T[size]);
        for (std::uint64_t k = 0; k < size; ++k) fill(&block[static_cast<std::size_t>(k)]);
        std::lock_guard<WaitLock> hold(spare->lock);
        spare->blocks.push_back(std::move(block));
    }
}

// A block for the table's growth: a spare one where there is one, else new.
template <typename T>
std::unique_ptr<T[]> takeBlock(SpareBlocks<T>* spare) {
    if (spare != nullptr) {
        std::lock_guard<WaitLock> hold(spare->lock);
        if (!spare->blocks.empty()) {
            std::unique_ptr<T[]> block = std::move(spare->blocks.back());
            spare->blocks.pop_back();
            return block;
        }
    }
    return std::unique_ptr<T[]>(new T[LineTable<T>::blockSize]);
}

// Grows the table to size lines (within its room), the new ones set to fill,
// in blocks of spare where it has them. The size is written once: threads
// read the blocks beside it meanwhile.
template <typename T, typename Fill>
void growLines(LineTable<T>* table, std::uint64_t size, Fill fill, SpareBlocks<T>* spare = nullptr) {
    std::uint64_t k = table->size;
    for (; k < size; ++k) {
        auto block = static_cast<std::size_t>(k >> LineTable<T>::shift);
        if ((k & (LineTable<T>::blockSize - 1)) == 0) {
            if (block >= table->blockRoom) break;
            table->blocks[block] = takeBlock(spare);
        }
        fill(&table->blocks[block][static_cast<std::size_t>(k & (LineTable<T>::blockSize - 1))]);
    }
    table->size = k;
}


// What one thread found of the further files of vertex lines, each a key
// (line << 32 | cell), in runs of fixed length sorted as each fills: no
// room grows beyond one run, and the sorting is done while walking. On cache
// lines of its own: the other threads note theirs beside it.
struct alignas(64) OtherUses {
    std::vector<std::vector<std::uint64_t>> runs;  // sorted, without repeats
    std::vector<std::uint64_t> open;               // the run being filled
    std::uint64_t recent[1024];  // the key of the last use of lines by their low bits, or ~0
    std::uint64_t noted = 0;     // keys noted so far, repeats among them
};

void clearOtherUses(OtherUses* others);
// Sorts the run being filled: each thread its own, side by side.
void sortOtherUses(OtherUses* others);

// The further files of each vertex line, in groups of lines: a group's
// entries by line and cell, each (line's low bits << 56 | cell << 32 |
// number there), and after them in some groups noEntry, which no line's
// low bits reach; a lookup searches only its group's.
constexpr unsigned furtherGroupShift = 4;
constexpr std::uint64_t noEntry = ~std::uint64_t{0};
struct FurtherFiles {
    std::vector<std::uint32_t> groupStart;  // the first entry of each group, and one past the last
    std::unique_ptr<std::uint64_t[]> entries;  // left unset where made: the threads that fill it touch its pages
    std::size_t count = 0;
};

// The files of each vertex line of one kind: the one of the smallest cell
// that uses it, and the others.
struct VertexUses {
    LineTable<std::atomic<std::uint32_t>> first;  // that cell, or noCell
    LineTable<std::uint32_t> number;               // its number in that file, once numbered
    FurtherFiles others;                           // once numbered
};

// Blocks made ahead for a VertexUses' tables.
struct SpareVertices {
    SpareBlocks<std::atomic<std::uint32_t>> first;
    SpareBlocks<std::uint32_t> number;
};

// Room for up to most lines, none there yet.
void reserveVertices(VertexUses* uses, std::uint64_t most);
// Grows to count lines, used by none so far, in blocks of spare where it has them.
void addVertices(VertexUses* uses, std::uint64_t count, SpareVertices* spare = nullptr);
// Makes the blocks that more lines take, beyond those counted before.
void makeSpareVertices(SpareVertices* spare, std::uint64_t more);
// Notes that an element of cell uses line index, a reference of readCorners
// (noReference and badReference are passed over); several threads may at
// once, each with others of its own, while lines are added.
void useVertex(VertexUses* uses, OtherUses* others, std::uint64_t index, std::uint32_t cell);

// The lines of one kind to number, once every use is noted: in each cell's
// own file, or in one file for all cells (oneFile, the unpacked mesh, where
// a line used by no cell is written once, in unusedCell's place).
struct KindNumbering {
    VertexUses* uses;
    std::vector<OtherUses*> found;  // the threads' further files, emptied by the numbering
    bool oneFile;
    std::uint32_t unusedCell;
};

// Numbers the lines of each kind in each file, from 1, one kind after
// another (each merge holds its runs and its merged list at once), stretches
// of lines side by side on threads of the crew (cells: every cell of the
// grid that uses a line, ascending). False when the split was abandoned
// meanwhile: the numbers are then not all there.
bool numberVertices(KindNumbering* kinds, int count, const std::vector<std::uint32_t>& cells, StopSign* stop,
                    Crew* crew);

// The line's number in the cell's file; 0 where it is not written there.
std::uint32_t numberIn(const VertexUses& uses, std::uint64_t index, std::uint32_t cell);

// Where the further files of line index and those after it begin: the
// cursor of forEachFile for a walk that starts at that line.
std::size_t othersFrom(const VertexUses& uses, std::uint64_t index);

namespace further {
inline std::uint32_t lowOf(std::uint64_t entry) { return static_cast<std::uint32_t>(entry >> 56); }
inline std::uint32_t cellOf(std::uint64_t entry) {
    auto cell = static_cast<std::uint32_t>(entry >> 32) & 0xFFFFFFu;
    return cell >= 0xFFFFF0u ? cell | 0xFF000000u : cell;  // the cells beyond the grid, as they were
}
inline std::uint32_t numberOf(std::uint64_t entry) { return static_cast<std::uint32_t>(entry); }
}  // namespace further

// The files of a line, in the order its copies are written: by cell. A
// cursor runs through the further files as the lines come in order.
template <typename Visit>
void forEachFile(const VertexUses& uses, std::uint64_t index, std::size_t* cursor, Visit visit) {
    if (index >= uses.first.size) return;
    std::uint32_t first = uses.first[index].load(std::memory_order_relaxed);
    if (first != noCell) visit(first, uses.number[index]);
    const FurtherFiles& others = uses.others;
    auto group = static_cast<std::size_t>(index >> furtherGroupShift);
    if (group + 1 >= others.groupStart.size()) return;
    std::size_t at = std::max<std::size_t>(*cursor, others.groupStart[group]);
    std::size_t end = others.groupStart[group + 1];
    auto low = static_cast<std::uint32_t>(index & ((1u << furtherGroupShift) - 1));
    while (at < end && further::lowOf(others.entries[at]) < low) ++at;
    for (; at < end && further::lowOf(others.entries[at]) == low; ++at) {
        visit(further::cellOf(others.entries[at]), further::numberOf(others.entries[at]));
    }
    *cursor = at;
}

}  // namespace varnock
