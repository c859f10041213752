// The first pass of the cut and of the unpacking: which tile each element
// goes to and which vertex lines each file gets, from one read of the mesh.
// The second pass (cut_tiles.h, unpack_mesh.h) writes the files from it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tiles/walk/elements.h"
#include "tiles/text/text_source.h"
#include "tiles/cut/kept_faces.h"
#include "tiles/cut/tile_numbering.h"
#include "tiles/walk/job.h"

namespace varnock {

// A state line ("o", "g", "usemtl", "s", "mg") in effect: its text and line.
struct StateLine {
    std::string text;
    std::uint64_t number;  // 0: none yet
};

// The state lines that a tile's file holds last, by their line numbers.
struct Stated {
    std::uint32_t cell;
    std::uint64_t numbers[stateKinds];
};

// What a chunk's walk needs of the lines before it.
struct ChunkStart {
    std::uint64_t first[vertexKinds];  // vertex lines of each kind before it
    std::uint64_t firstLine;           // lines before it
    StateLine state[stateKinds];       // in effect at its start
    // for each cell with elements in the chunk: the state lines in effect at
    // the last element of that cell before the chunk (0 where none)
    std::vector<Stated> statedBefore;
    // the unpacked mesh's: whether a "usemtl" was written before the chunk,
    // the material and cell it named, and whether its material library was
    // named before it
    bool wrote;
    std::string writtenMaterial;
    std::uint32_t writtenCell;
    bool libraryNamed;
};

struct CutPlan {
    bool unpacking;  // one unpacked mesh: only texture coordinates are numbered anew, in one file
    // false for the glb's, which reads each element again and numbers no
    // vertex line: no element kept, no vertex line's files
    bool keepsElements = true;
    LineTable<std::uint32_t> texCells;    // the cell of each texture coordinate
    VertexUses uses[vertexKinds];
    std::uint64_t counts[vertexKinds];    // vertex lines of each kind
    std::vector<std::uint32_t> cells;     // the cells that elements go to, u outer and v inner
    std::vector<std::uint64_t> elements;  // elements per cell of cells
    CheckFinding noTile;         // elements with no texture corner in the grid
    CheckFinding badReferences;  // elements with a corner naming no vertex line
    std::uint64_t freeForm;      // free-form statements (curves, surfaces): written to no file
    // unpacking: the material libraries the mesh names, and each material of
    // each tile in the order first met ("" for elements with no material)
    std::vector<std::string> libraries;
    std::vector<std::pair<std::string, std::uint32_t>> materials;
    std::uint64_t textEnd;  // of the source read, for the second pass to see it unchanged
    std::vector<ChunkStart> chunks;  // where it was walked in chunks: each one's start; else empty
    // each element's cell and corners, in pieces: one a chunk where it was
    // walked in chunks, else in the elements' order
    KeptFaces faces;
};

// The cell of texture coordinate k of the plan, or noCell.
inline std::uint32_t texCellOf(const CutPlan& plan, std::uint64_t k) {
    return k < plan.texCells.size ? plan.texCells[k] : noCell;
}

// Threads that walk a plan's chunks side by side in its second pass.
int secondPassWorkers(const Tuning& tuning);

// Whether a second pass's walk of chunk index met the vertex lines the plan
// has there (seen: of each kind, up to the chunk's end): else the source
// changed since the plan was made.
bool chunkAsPlanned(const CutPlan& plan, std::uint64_t index, const std::uint64_t* seen);

// Whether a second pass's one walk over the whole source read it as the plan
// did (a stop aside): no failed read, the same text end, the same vertex
// lines (seen: of each kind).
bool readAsPlanned(const CutPlan& plan, const TextSource& source, const std::uint64_t* seen);

// The material that a "usemtl" line names: its text after the word, blanks
// around it dropped.
std::string materialName(const MeshLine& line);

// What a plan is for: the cut's files, the unpacked mesh, or its glb.
enum class PlanFor { cut, unpacking, glb };

// Reads the source once and plans its files. False after failed(cannotOpen)
// or failed(cannotRead), after failed(cannotWrite) of the temporary file of
// the elements kept, or at a stop.
bool planCut(const SplitJob& job, PlanFor use, CutPlan* plan);

}  // namespace varnock
