// The cut's first pass: each element's tile and each file's vertex lines.
#include "cut_plan.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "source_pass.h"
#include "thread_wait.h"

namespace varnock {
namespace {

// Walks the source once and fills a CutPlan: the cell of each texture-coordinate line, the vertex
// lines that each cell's file uses, the libraries, and the cells that hold elements with their
// element counts. planCut resets the plan and gives walkLines a PlanHandler, whose line and
// texCoord add to it as the lines come. Elements are resolved against the counts so far, so the
// source's order matters. Cells are listed and vertices numbered only after the read has ended
// well. When unpacking, only texture coordinates are tracked by file, and the pairs of material
// and cell are kept too.
void note(CheckFinding* finding, std::uint64_t line) {
    ++finding->count;
    if (finding->lines.size() < maxFindingLines) finding->lines.push_back(line);
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The words after the first of a line.
std::vector<std::string> wordsAfterFirst(const MeshLine& line) {
    std::vector<std::string> words;
    const char* end = line.text + line.length;
    const char* p = line.text;
    while (p < end && !isBlank(*p)) ++p;
    while (p < end) {
        while (p < end && isBlank(*p)) ++p;
        const char* word = p;
        while (p < end && !isBlank(*p)) ++p;
        // Blanks at the end of the line leave an empty word here, which is not kept: "mtllib a.mtl
        // b.mtl " gives two names.
        if (word != p) words.emplace_back(word, p);
    }
    return words;
}

struct PlanHandler {
    CutPlan* plan;
    OtherUses* others;  // of each kind
    std::vector<Corner> corners;
    std::vector<std::uint64_t> perCell;  // elements per cell
    std::string material;
    std::set<std::pair<std::string, std::uint32_t>> materialsMet;

    void element(const MeshLine& line) {
        // The counts are those at this point of the walk; CutWriter passes its own running counts
        // at the same line and so gets the same corners.
        readCorners(line, plan->counts, &corners);
        bool bad = false;
        for (const Corner& corner : corners) {
            for (std::uint64_t index : corner.index) bad = bad || index == badReference;
        }
        // An element is noted once, however many of its corners are bad, and is still planned.
        if (bad) note(&plan->badReferences, line.number);
        std::uint32_t cell = elementCell(corners, [&](std::uint64_t k) { return texCellOf(*plan, k); });
        if (cell == noCell) {
            note(&plan->noTile, line.number);
        } else {
            ++perCell[cell];
        }
        if (plan->unpacking) {
            // Unpacking keeps an element without a tile under unmovedCell, while the cut leaves it
            // out below.
            std::uint32_t file = cell == noCell ? unmovedCell : cell;
            for (const Corner& corner : corners) {
                useVertex(&plan->uses[texCoords], &others[texCoords], corner.index[texCoords], file);
            }
            // The set lets a pair through once, so the plan lists pairs without duplicates in the
            // order first met.
            if (materialsMet.emplace(material, file).second) plan->materials.emplace_back(material, file);
            return;
        }
        if (cell == noCell) return;
        for (const Corner& corner : corners) {
            for (int kind = 0; kind < vertexKinds; ++kind) {
                useVertex(&plan->uses[kind], &others[kind], corner.index[kind], cell);
            }
        }
    }

    void vertexLine(int kind) {
        ++plan->counts[kind];
        // Every kind is counted, since readCorners needs all the counts, but unpacking grows only
        // the texture coordinates' uses.
        if (!plan->unpacking || kind == texCoords) addVertices(&plan->uses[kind], plan->counts[kind]);
    }

    void line(const MeshLine& line) {
        switch (line.kind) {
            case LineKind::vertex: vertexLine(positions); break;
            case LineKind::normal: vertexLine(normals); break;
            case LineKind::element: element(line); break;
            case LineKind::freeForm: ++plan->freeForm; break;
            case LineKind::state:
                if (line.state == StateKind::material) material = materialName(line);
                break;
            case LineKind::other:
                // The length test comes first so that text[6] exists; the blank after the word
                // keeps longer words from matching.
                if (line.length > 6 && std::memcmp(line.text, "mtllib", 6) == 0 && isBlank(line.text[6])) {
                    for (std::string& name : wordsAfterFirst(line)) plan->libraries.push_back(std::move(name));
                }
                break;
        }
    }

    void texCoord(const TexLine& line) {
        std::uint32_t cell = cellOf(line.coord.tileU, line.coord.tileV);
        // One entry per texture-coordinate line, in source order, is what texCellOf looks up for
        // later elements.
        growLines(&plan->texCells, plan->texCells.size + 1, [&](std::uint32_t* at) { *at = cell; });
        vertexLine(texCoords);
    }
};

}  // namespace

std::string materialName(const MeshLine& line) {
    const char* end = line.text + line.length;
    // Skips the six-letter keyword, which the line must hold; blanks inside the name stay, so
    // "usemtl dark red" gives "dark red".
    const char* p = line.text + 6;
    while (p < end && isBlank(*p)) ++p;
    while (end > p && isBlank(end[-1])) --end;
    return std::string(p, end);
}

bool planCut(const SplitJob& job, bool unpacking, CutPlan* plan) {
    *plan = CutPlan{};
    plan->unpacking = unpacking;
    clearAbandoned();
    WholeRead read{};
    if (!startWholeRead(job, &read)) return false;
    // no line is shorter than two bytes ("v" and its line end)
    std::uint64_t most = read.pass.progress.sourceBytes / 2 + 2;
    reserveLines(&plan->texCells, most);
    for (VertexUses& uses : plan->uses) reserveVertices(&uses, most);
    // These outlive the call and are shared by all calls, so calls must take turns; a failed read
    // leaves them filled, hence the clearing before use.
    static OtherUses others[vertexKinds];
    for (OtherUses& each : others) clearOtherUses(&each);
    PlanHandler handler{plan, others, {}, std::vector<std::uint64_t>(std::size_t{uvTileCount} * uvTileCount, 0),
                        {}, {}};
    walkLines(&read.source, &handler);
    if (!endWholeRead(job, &read)) return false;
    plan->textEnd = textEndOf(read.source);
    // Cells come out in ascending order, and cells[i] belongs with elements[i].
    for (std::uint32_t cell = 0; cell < handler.perCell.size(); ++cell) {
        if (handler.perCell[cell] == 0) continue;
        plan->cells.push_back(cell);
        plan->elements.push_back(handler.perCell[cell]);
    }
    for (int kind = 0; kind < vertexKinds; ++kind) {
        bool oneFile = unpacking && kind == texCoords;
        numberVertices(&plan->uses[kind], {&others[kind]}, oneFile, oneFile ? unmovedCell : noCell);
        clearOtherUses(&others[kind]);
    }
    return true;
}

}  // namespace varnock
