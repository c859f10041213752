// The cut's second pass: the tile files of a batch, all in one walk.
#include "cut_tiles.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>

#include "source_pass.h"
#include "thread_wait.h"
#include "tile_file.h"

namespace varnock {
namespace {

// Writes the cut's tile files in batches of at most maxCutBatch, reading the source once for each
// batch. writeCutTiles names the files; writeCutBatch opens them and walks the source with a
// CutWriter, which sends vertex lines to the files that use them and each element, renumbered, to
// its cell's file. The writer's counts advance with the source and must match those of the plan.
// Between batches every entry of fileOfCell is -1 again. Files are first closed or dropped, then
// reported in the batch's order.
constexpr std::size_t cutBufferSize = std::size_t{256} << 10;

// One file of the batch.
struct CutFile {
    std::uint32_t cell;
    char name[longestSplitPath + 1];
    Path path;
    // False where the path did not fit or the file could not be opened; such a file gets no text
    // and is reported as cannotCreate.
    bool open;
    // Its buffer is a slice of memory that writeCutBatch owns, valid only until that call returns.
    BufferedTileFile out;
    std::uint64_t stated[stateKinds];  // the state lines it holds last, by their line numbers
};

struct CurrentState {
    std::string text;
    std::uint64_t number;  // 0 before the first
};

void putLineEnd(BufferedTileFile* out, bool endsLine) {
    if (endsLine) putTileFile(out, "\r\n", 2);
}

struct CutWriter {
    const CutPlan* plan;
    bool unit;
    CutFile* files;
    int count;
    std::vector<std::int16_t> fileOfCell;  // the batch's file of each cell, or -1
    std::uint64_t seen[vertexKinds];       // vertex lines of each kind so far
    // forEachFile's place in the uses of each kind, kept from one vertex line to the next.
    std::size_t cursor[vertexKinds];
    std::vector<Corner> corners;
    CurrentState state[stateKinds];

    CutFile* fileOf(std::uint32_t cell) {
        // Null stands for a cell outside the grid, one of another batch or one whose file is not
        // open; callers then skip the line for that file.
        if (cell >= fileOfCell.size()) return nullptr;
        int k = fileOfCell[cell];
        return k >= 0 && files[k].open ? &files[k] : nullptr;
    }

    void toEveryFile(const MeshLine& line) {
        for (int k = 0; k < count; ++k) {
            if (!files[k].open) continue;
            putTileFile(&files[k].out, line.text, line.length);
            putLineEnd(&files[k].out, line.endsLine);
        }
    }

    void vertex(const MeshLine& line, int kind) {
        // Counts the line even when no file of the batch takes it, since corners are read against
        // this count and the end of the pass compares it with the plan.
        std::uint64_t index = seen[kind]++;
        forEachFile(plan->uses[kind], index, &cursor[kind], [&](std::uint32_t cell, std::uint32_t) {
            CutFile* file = fileOf(cell);
            if (file == nullptr) return;
            putTileFile(&file->out, line.text, line.length);
            putLineEnd(&file->out, line.endsLine);
        });
    }

    // The state lines that govern the element and the file lacks, in the
    // mesh's order.
    void putState(CutFile* file) {
        int order[stateKinds];
        int due = 0;
        for (int k = 0; k < stateKinds; ++k) {
            // Skips a kind that has had no line yet and one whose current line the file already
            // holds.
            if (state[k].number == 0 || state[k].number == file->stated[k]) continue;
            int at = due++;
            for (; at > 0 && state[order[at - 1]].number > state[k].number; --at) order[at] = order[at - 1];
            order[at] = k;
        }
        for (int i = 0; i < due; ++i) {
            const CurrentState& line = state[order[i]];
            putTileFile(&file->out, line.text.data(), line.text.size());
            putTileFile(&file->out, "\r\n", 2);
            file->stated[order[i]] = line.number;
        }
    }

    void element(const MeshLine& line) {
        readCorners(line, seen, &corners);
        CutFile* file = fileOf(elementCell(corners, [&](std::uint64_t k) { return texCellOf(*plan, k); }));
        if (file == nullptr) return;
        putState(file);
        BufferedTileFile* out = &file->out;
        // Only the element's first letter is copied; the corners follow with the numbers their
        // vertices have in this file.
        putTileFile(out, line.text, 1);
        for (const Corner& corner : corners) {
            std::uint32_t position = numberIn(plan->uses[positions], corner.index[positions], file->cell);
            if (position == 0) continue;  // a corner with no vertex: left out
            std::uint32_t tex = numberIn(plan->uses[texCoords], corner.index[texCoords], file->cell);
            std::uint32_t normal = numberIn(plan->uses[normals], corner.index[normals], file->cell);
            putCorner(out, position, tex, normal);
        }
        putLineEnd(out, line.endsLine);
    }

    void line(const MeshLine& line) {
        switch (line.kind) {
            case LineKind::vertex: vertex(line, positions); break;
            case LineKind::normal: vertex(line, normals); break;
            case LineKind::element: element(line); break;
            case LineKind::state:
                // Held back until an element needs it, so a file gets no state line that governs
                // none of its elements.
                state[static_cast<int>(line.state)] = CurrentState{std::string(line.text, line.length), line.number};
                break;
            case LineKind::freeForm: break;
            case LineKind::other: toEveryFile(line); break;
        }
    }

    void texCoord(const TexLine& line) {
        std::uint64_t index = seen[texCoords]++;
        forEachFile(plan->uses[texCoords], index, &cursor[texCoords], [&](std::uint32_t cell, std::uint32_t) {
            CutFile* file = fileOf(cell);
            if (file == nullptr) return;
            char text[2 * maxFixed6Length + 6];
            // The text is made before putTileFile runs, as arguments are evaluated first. It is
            // made anew for each file because the tile's corner may differ.
            putTileFile(&file->out, text, texLineText(line, cell, unit, text));
        });
    }
};

// Writes the batch's files in one pass; reports as writeBatch does.
bool writeCutBatch(const SplitJob& job, const CutPlan& plan, bool unit, CutFile* files, int count,
                   PassProgress* pass, std::vector<std::int16_t>* fileOfCell) {
    const SplitReceiver& to = job.receiver;
    // Each batch reads the source from its start again.
    pass->progress.bytesRead = 0;
    if (!goOn(job, pass->progress)) {
        abandonSplit();
        return false;
    }
    std::FILE* sourceFile = openSource(makePath(job.sourcePath, "", job.maxPath));
    if (sourceFile == nullptr) {
        // No tile file has been created yet, so the first name alone is announced before the
        // failure.
        to.writing(to.context, job.outputPrefix, files[0].name);
        fail(job, SplitFailure::cannotOpen, job.sourcePath, "");
        return false;
    }
    // One allocation serves the batch, 256 KiB for each file; eight files take 2 MiB.
    std::unique_ptr<char[]> buffers(new char[cutBufferSize * static_cast<std::size_t>(count)]);
    for (int k = 0; k < count; ++k) {
        CutFile& file = files[k];
        file.out = BufferedTileFile{{}, buffers.get() + cutBufferSize * static_cast<std::size_t>(k), cutBufferSize, 0};
        file.open = file.path.fits && openTileFile(&file.out.file, file.path.text, pathLimit(job.maxPath));
        std::fill(std::begin(file.stated), std::end(file.stated), 0);
        (*fileOfCell)[file.cell] = static_cast<std::int16_t>(k);
    }
    TextSource source = readSource(sourceFile, job, pass);
    // The map moves into the writer and is moved back after the walk; an exception leaves the
    // caller's vector without it.
    CutWriter writer{&plan, unit, files, count, std::move(*fileOfCell), {}, {}, {}, {}};
    try {
        walkLines(&source, &writer);
    } catch (...) {
        // out of memory for a line: no file of the batch is left half written
        for (int k = 0; k < count; ++k) {
            if (files[k].open) dropTileFile(&files[k].out.file);
        }
        fileCalls.close(sourceFile);
        throw;
    }
    *fileOfCell = std::move(writer.fileOfCell);
    fileCalls.close(sourceFile);
    // A source whose end or vertex counts differ from the first pass counts as a failed read,
    // because the plan's numbers would no longer fit it. A stopped walk is not compared, as its
    // counts are short.
    bool failed = source.failed || (!source.stopped && (textEndOf(source) != plan.textEnd ||
                                                        !std::equal(writer.seen, writer.seen + vertexKinds, plan.counts)));
    bool stopped = source.stopped;
    for (int k = 0; k < count; ++k) {
        CutFile& file = files[k];
        (*fileOfCell)[file.cell] = -1;
        if (!file.open) continue;
        if (failed || stopped) {
            dropTileFile(&file.out.file);
            continue;
        }
        // The buffered rest has to go out first, since closing writes nothing from the buffer.
        flushTileFile(&file.out);
        closeTileFile(&file.out.file);
    }
    for (int k = 0; k < count; ++k) {
        const CutFile& file = files[k];
        to.writing(to.context, job.outputPrefix, file.name);
        if (!file.open) {
            fail(job, SplitFailure::cannotCreate, job.outputPrefix, file.name);
            continue;
        }
        // The first opened file ends the report here. With three files of which the first was not
        // created, a stop gives cannotCreate for it and interrupted for the other two.
        if (failed || stopped) {
            for (int i = k; i < count; ++i) {
                if (files[i].open && stopped) fail(job, SplitFailure::interrupted, job.outputPrefix, files[i].name);
            }
            if (failed) fail(job, SplitFailure::cannotRead, job.sourcePath, "");
            return false;
        }
        if (file.out.file.refused) {
            fail(job, SplitFailure::cannotCreate, job.outputPrefix, file.name);
        } else if (file.out.file.failed) {
            fail(job, SplitFailure::cannotWrite, job.outputPrefix, file.name);
        } else {
            to.written(to.context, job.outputPrefix, file.name);
        }
    }
    // Files that failed to be created or written count as done too.
    pass->progress.tilesDone += count;
    return true;
}

}  // namespace

// A tex or normal of 0 means none: 3, 2, 5 gives " 3/2/5", 3, 0, 5 gives " 3//5" and 3, 0, 0 gives
// " 3". The position must not be 0, which element sees to.
void putCorner(BufferedTileFile* out, std::uint64_t position, std::uint64_t tex, std::uint64_t normal) {
    // at most " " and "//" around three numbers of up to 20 digits
    char text[72];
    std::size_t used = 0;
    auto number = [&](std::uint64_t value) {
        used = static_cast<std::size_t>(std::to_chars(text + used, text + used + 20, value).ptr - text);
    };
    text[used++] = ' ';
    number(position);
    if (tex != 0) {
        text[used++] = '/';
        number(tex);
    }
    if (normal != 0) {
        text[used++] = '/';
        if (tex == 0) text[used++] = '/';
        number(normal);
    }
    putTileFile(out, text, used);
}

// Writes the line into out, which needs 2 * maxFixed6Length + 6 bytes, and returns its length
// without a terminator. With unit, the corner of the cell is taken off, and cell 2 * uvTileCount +
// 3 has the corner 2, 3.
std::size_t texLineText(const TexLine& line, std::uint32_t cell, bool unit, char* out) {
    auto cornerU = static_cast<std::int32_t>(cell / uvTileCount);
    auto cornerV = static_cast<std::int32_t>(cell % uvTileCount);
    if (line.singleDigit != nullptr && (!unit || (line.coord.tileU == cornerU && line.coord.tileV == cornerV))) {
        // "%f" prints such values as their own text, and their tile's corner
        // comes off exactly: "vt 0.dddddd 0.dddddd"
        std::memcpy(out, line.singleDigit, 20);
        // Places 3 and 12 are the digits before the points: "vt 1.250000 2.500000" in tile 1, 2
        // becomes "vt 0.250000 0.500000".
        if (unit) out[3] = out[12] = '0';
        std::memcpy(out + 20, "\r\n", 2);
        return 22;
    }
    TexCoord coord = line.coord;
    // Reached when the line lies in another tile than the element's cell, so the digits cannot
    // just be zeroed; a u of 1.25 in a cell with corner 2 becomes -0.75.
    if (line.singleDigit != nullptr) parseTexCoordLine(line.singleDigit, 20, &coord);
    if (!unit) return formatTexCoordLine(coord.u, coord.v, out);
    return formatTexCoordLine(coord.u - static_cast<float>(cornerU), coord.v - static_cast<float>(cornerV), out);
}

bool writeCutTiles(const SplitJob& job, const CutPlan& plan, bool unit) {
    clearAbandoned();
    PassProgress pass{&job, SplitProgress{false, 0, 0, 0, static_cast<int>(plan.cells.size())}};
    std::vector<std::int16_t> fileOfCell(std::size_t{uvTileCount} * uvTileCount, -1);
    // Shared by all calls, so calls must take turns.
    static CutFile files[maxCutBatch];
    for (std::size_t first = 0; first < plan.cells.size(); first += maxCutBatch) {
        int count = static_cast<int>(std::min<std::size_t>(maxCutBatch, plan.cells.size() - first));
        for (int k = 0; k < count; ++k) {
            CutFile& file = files[k];
            file.cell = plan.cells[first + static_cast<std::size_t>(k)];
            auto u = static_cast<int>(file.cell / uvTileCount);
            auto v = static_cast<int>(file.cell % uvTileCount);
            bool named = job.naming.name(job.naming.context, u, v, file.name, sizeof file.name);
            // A file without a name does not end the batch: its path is marked as not fitting, and
            // it is reported as cannotCreate.
            if (!named) file.name[0] = '\0';
            file.path = makePath(job.outputPrefix, file.name, job.maxPath);
            file.path.fits = file.path.fits && named;
        }
        // False means a stop, an unopened source or a failed read, and the remaining batches are
        // not begun.
        if (!writeCutBatch(job, plan, unit, files, count, &pass, &fileOfCell)) return false;
    }
    return true;
}

}  // namespace varnock
