// The plan's walk over lines, as one walk over the whole source and each
// chunk's walk make it: what it finds of each line, and the elements it
// keeps for the write pass (kept_faces.h). For cut_plan.cpp alone.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <memory_resource>
#include <new>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "tiles/cut/cut_plan.h"

namespace varnock {

// Whether the plan numbers the lines of kind in each file: the cut all,
// the unpacking the texture coordinates, the glb none.
inline bool numbersKind(const CutPlan& plan, int kind) {
    return plan.keepsElements && (!plan.unpacking || kind == texCoords);
}

// What a walk over lines finds, in the order of its lines.
struct PlanFindings {
    CheckFinding noTile;
    CheckFinding badReferences;
    std::uint64_t freeForm = 0;
    std::vector<std::pair<std::string, std::uint32_t>> materials;  // first met in this walk
    std::vector<std::string> libraries;
    std::vector<std::pair<std::uint32_t, std::uint64_t>> elements;  // per cell, in runs
    std::vector<Stated> stated;  // per cell: the state lines in effect at its last element, in the order first met
    // the unpacked mesh's last "usemtl" (a material and its cell), where it has one
    bool wrote = false;
    std::string writtenMaterial;
    std::uint32_t writtenCell = noCell;
    bool libraryNamed = false;   // the unpacked mesh's material library is named
    std::uint64_t furtherFiles = 0;  // further files noted, repeats among them
};

// Back to nothing found, the vectors' room kept: a chunk's walk then asks the
// heap for none of it, whose lock every thread takes (msvcrt).
inline void clearFindings(PlanFindings* found) {
    PlanFindings cleared{};
    auto keepRoom = [](auto* from, auto* to) {
        from->clear();
        std::swap(*from, *to);
    };
    keepRoom(&found->noTile.lines, &cleared.noTile.lines);
    keepRoom(&found->badReferences.lines, &cleared.badReferences.lines);
    keepRoom(&found->materials, &cleared.materials);
    keepRoom(&found->libraries, &cleared.libraries);
    keepRoom(&found->elements, &cleared.elements);
    keepRoom(&found->stated, &cleared.stated);
    *found = std::move(cleared);
}

// Adds what a walk found to the plan, after what the walks before it found.
inline void addFindings(CutPlan* plan, const PlanFindings& found, std::set<std::pair<std::string, std::uint32_t>>* met) {
    for (const auto& [finding, into] : {std::make_pair(&found.noTile, &plan->noTile),
                                        std::make_pair(&found.badReferences, &plan->badReferences)}) {
        into->count += finding->count;
        for (std::uint64_t line : finding->lines) {
            if (into->lines.size() < maxFindingLines) into->lines.push_back(line);
        }
    }
    plan->freeForm += found.freeForm;
    for (const auto& material : found.materials) {
        if (met->insert(material).second) plan->materials.push_back(material);
    }
    plan->libraries.insert(plan->libraries.end(), found.libraries.begin(), found.libraries.end());
}

// The elements of each cell of the grid, in a table whose pages are written
// only where a cell has elements (calloc's pages are zero already: 2 MB
// that a plan need not clear), with the cells that have any.
struct ElementsPerCell {
    ElementsPerCell() : counts(static_cast<std::uint64_t*>(std::calloc(cellCount, sizeof(std::uint64_t))), std::free) {
        if (counts == nullptr) throw std::bad_alloc();
    }
    static constexpr std::size_t cellCount = std::size_t{uvTileCount} * uvTileCount;
    std::unique_ptr<std::uint64_t[], void (*)(void*)> counts;
    std::vector<std::uint32_t> cells;  // with elements, as first met
};

// Adds the elements per cell that a walk found.
inline void addElements(ElementsPerCell* perCell, const PlanFindings& found) {
    for (const auto& [cell, count] : found.elements) {
        if (perCell->counts[cell] == 0) perCell->cells.push_back(cell);
        perCell->counts[cell] += count;
    }
}

// Back to no elements in any cell.
inline void clearElements(ElementsPerCell* perCell) {
    for (std::uint32_t cell : perCell->cells) perCell->counts[cell] = 0;
    perCell->cells.clear();
}

// One walk's pieces of elements, each kept as it fills.
struct WholeKeeping {
    FaceBuffer buffer;
    std::size_t next = 0;  // piece
    const TextSource* source = nullptr;
    std::uint64_t sourceBytes = 0;
    const OtherUses* others = nullptr;  // of each kind
    bool failed = false;  // the spill file could not be made or written
};

// The sets of a walk's handler take their nodes from pool, where one is
// given: a worker's, kept from chunk to chunk.
struct PlanHandler {
    explicit PlanHandler(std::pmr::memory_resource* pool = std::pmr::get_default_resource())
        : materialsMet(pool), knownCells(pool) {}
    CutPlan* plan = nullptr;
    OtherUses* others = nullptr;  // of each kind
    PlanFindings* found = nullptr;
    bool grows = false;                      // the walk adds the vertex lines it meets (else they are there)
    std::uint64_t counts[vertexKinds] = {};  // vertex lines before the line at hand
    std::string material;
    std::pmr::set<std::pair<std::string, std::uint32_t>> materialsMet;
    std::vector<Corner> corners;
    std::uint64_t state[stateKinds] = {};  // the state lines in effect, by their numbers
    // the tiles met with the material since its "usemtl", each in materialsMet: the tile may change
    // at every face, and a pair made for the set costs a lock of the heap that every thread takes (msvcrt)
    std::pmr::unordered_set<std::uint32_t> knownCells;
    std::uint32_t knownCell = noCell;  // the last element's, in knownCells
    FaceBuffer* kept = nullptr;        // where the elements are kept for the write pass
    WholeKeeping* whole = nullptr;     // where one walk reads the whole source: its pieces kept as they fill

    // The state in effect at an element of cell, and the unpacked mesh's
    // material after it.
    void noteState(std::uint32_t cell);

    void element(const MeshLine& line);

    // The element kept for the write pass, its cell found.
    void keep(std::uint32_t cell);

    void vertexLine(int kind);

    void line(const MeshLine& line);

    void texCoord(const TexLine& line);
};

inline void PlanHandler::noteState(std::uint32_t cell) {
    found->libraryNamed = true;
    if (plan->unpacking) {
        std::uint32_t file = cell == noCell ? unmovedCell : cell;
        bool none = !found->wrote && material.empty() && file == unmovedCell;
        if (none) return;
        found->wrote = true;
        found->writtenMaterial = material;
        found->writtenCell = file;
        return;
    }
    if (cell == noCell) return;
    auto at = std::find_if(found->stated.begin(), found->stated.end(), [&](const Stated& s) { return s.cell == cell; });
    if (at == found->stated.end()) at = found->stated.insert(found->stated.end(), Stated{cell, {}});
    std::copy(std::begin(state), std::end(state), std::begin(at->numbers));
}

// Keeps the piece of one walk, and starts the next.
inline void keepWholePiece(CutPlan* plan, WholeKeeping* whole, const std::uint64_t* counts) {
    FaceBudget budget{{counts[0], counts[1], counts[2]}, 0, 1.0};
    for (int kind = 0; kind < vertexKinds; ++kind) budget.furtherFiles += whole->others[kind].noted;
    if (whole->sourceBytes != 0) budget.share = std::min(1.0, static_cast<double>(whole->source->bytesRead) / static_cast<double>(whole->sourceBytes));
    if (!keepPiece(&plan->faces, whole->next++, whole->buffer, budget)) whole->failed = true;
    startPiece(&whole->buffer);
}

inline void PlanHandler::keep(std::uint32_t cell) {
    if (!plan->keepsElements) return;
    keepElement(kept, cell, corners, plan->unpacking || cell != noCell);
    if (whole != nullptr && kept->size >= facePieceBytes) keepWholePiece(plan, whole, counts);
}

inline void PlanHandler::element(const MeshLine& line) {
    readCorners(line, counts, &corners);
    bool bad = false;
    for (const Corner& corner : corners) {
        for (std::uint64_t index : corner.index) bad = bad || index == badReference;
    }
    if (bad) noteFinding(&found->badReferences, line.number);
    // references name lines there are (readCorners): the table's size,
    // which another thread may be growing, is not looked at
    std::uint32_t cell = elementCell(corners, [&](std::uint64_t k) { return k < badReference ? plan->texCells[k] : noCell; });
    if (cell == noCell) {
        noteFinding(&found->noTile, line.number);
    }
    noteState(cell);
    keep(cell);
    if (cell == noCell) {
    } else if (!found->elements.empty() && found->elements.back().first == cell) {
        ++found->elements.back().second;
    } else {
        found->elements.emplace_back(cell, 1);
    }
    if (plan->unpacking) {
        std::uint32_t file = cell == noCell ? unmovedCell : cell;
        if (numbersKind(*plan, texCoords)) {
            for (const Corner& corner : corners) {
                useVertex(&plan->uses[texCoords], &others[texCoords], corner.index[texCoords], file);
            }
        }
        // looked up only where the material or the tile changes
        if (file != knownCell && knownCells.insert(file).second) {
            if (materialsMet.emplace(material, file).second) found->materials.emplace_back(material, file);
        }
        knownCell = file;
        return;
    }
    if (cell == noCell) return;
    for (const Corner& corner : corners) {
        for (int kind = 0; kind < vertexKinds; ++kind) {
            useVertex(&plan->uses[kind], &others[kind], corner.index[kind], cell);
        }
    }
}

inline void PlanHandler::vertexLine(int kind) {
    ++counts[kind];
    if (grows && numbersKind(*plan, kind)) addVertices(&plan->uses[kind], counts[kind]);
}

inline void PlanHandler::line(const MeshLine& line) {
    switch (line.kind) {
        case LineKind::vertex: vertexLine(positions); break;
        case LineKind::normal: vertexLine(normals); break;
        case LineKind::element: element(line); break;
        case LineKind::freeForm: ++found->freeForm; break;
        case LineKind::state:
            if (line.state == StateKind::material) {
                material = materialName(line);
                knownCells.clear();
                knownCell = noCell;
            }
            state[static_cast<int>(line.state)] = line.number;
            break;
        case LineKind::other:
            if (namesLibraries(line)) {
                for (std::string& name : wordsAfterFirst(line.text, line.length)) {
                    found->libraries.push_back(std::move(name));
                }
                found->libraryNamed = true;
            }
            break;
    }
}

inline void PlanHandler::texCoord(const TexLine& line) {
    if (grows) {
        std::uint32_t cell = cellOf(line.coord.tileU, line.coord.tileV);
        growLines(&plan->texCells, plan->texCells.size + 1, [&](std::uint32_t* at) { *at = cell; });
    }
    vertexLine(texCoords);
}

}  // namespace varnock
