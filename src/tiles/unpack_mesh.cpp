// The unpacking's second pass: the unpacked mesh, then its material file.
#include "unpack_mesh.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "cut_tiles.h"
#include "material_file.h"
#include "source_pass.h"
#include "thread_wait.h"
#include "tile_file.h"

namespace varnock {
namespace {

// Walks the source once more and writes the mesh through one buffer, then reuses that buffer for
// the material file. Each line goes to the UnpackWriter, whose counts of vertex lines met so far
// resolve the corners of elements, and whose memory of materials decides which lines are added.
// Coordinates are written and elements renumbered from the same plan->uses, so the source has to
// be the one the plan was made from. The material file is begun only after the mesh is closed and
// written.
constexpr std::size_t unpackBufferSize = std::size_t{1} << 20;

void putText(BufferedTileFile* out, const std::string& text) { putTileFile(out, text.data(), text.size()); }

struct UnpackWriter {
    const CutPlan* plan;
    const UnpackJob* unpack;
    BufferedTileFile* out;
    // Source lines of each vertex kind met so far, which is also the index, from 0, of the next
    // one. Copies written for further tiles are not counted, as the plan's indices and final
    // counts are the source's.
    std::uint64_t seen[vertexKinds];
    std::size_t cursor;
    std::vector<Corner> corners;
    std::string material;  // of the mesh's last "usemtl"
    std::string written;   // the material that the unpacked mesh's last "usemtl" names
    bool libraryNamed;

    void put(const MeshLine& line) {
        putTileFile(out, line.text, line.length);
        if (line.endsLine) putTileFile(out, "\r\n", 2);
    }

    void nameLibrary() {
        if (libraryNamed) return;
        libraryNamed = true;
        putText(out, std::string("mtllib ") + unpack->materialsName + "\r\n");
    }

    void element(const MeshLine& line) {
        readCorners(line, seen, &corners);
        std::uint32_t cell = elementCell(corners, [&](std::uint64_t k) { return texCellOf(*plan, k); });
        // Corners then look up the copies that texCoord writes unmoved, which are kept under this
        // cell.
        if (cell == noCell) cell = unmovedCell;
        nameLibrary();
        std::string name = tileMaterialName(material, cell, unpack->uvNames);
        // Compared with the last name written, not the last read, so a run of elements in one tile
        // gets a single line. The second half spares the line while neither mesh has named a
        // material; after a "default_1001", an element of no tile does need one, or it would stay
        // in that tile's material.
        if (name != written && !(written.empty() && material.empty() && cell == unmovedCell)) {
            putText(out, "usemtl " + name + "\r\n");
            written = name;
        }
        putTileFile(out, line.text, 1);
        for (const Corner& corner : corners) {
            if (corner.index[positions] >= seen[positions]) continue;  // a corner with no vertex: left out
            std::uint32_t tex = numberIn(plan->uses[texCoords], corner.index[texCoords], cell);
            // Indices count from 0 and the file's numbers from 1, which leaves 0 for no normal:
            // with 5 seen, index 4 gives 5 and index 5 gives 0.
            std::uint64_t normal = corner.index[normals] < seen[normals] ? corner.index[normals] + 1 : 0;
            char text[72];
            putTileFile(out, text, cornerText(text, corner.index[positions] + 1, tex, normal));
        }
        if (line.endsLine) putTileFile(out, "\r\n", 2);
    }

    void line(const MeshLine& line) {
        switch (line.kind) {
            case LineKind::vertex:
                ++seen[positions];
                put(line);
                break;
            case LineKind::normal:
                ++seen[normals];
                put(line);
                break;
            case LineKind::element: element(line); break;
            case LineKind::state:
                if (line.state == StateKind::material) {
                    // Nothing is written yet, because the new name depends on the tile of the next
                    // element.
                    material = materialName(line);
                } else {
                    put(line);
                }
                break;
            case LineKind::freeForm: break;
            case LineKind::other:
                // The blank after the keyword is required, so a longer word that begins the same
                // is copied as it is. Later library lines vanish, since nameLibrary writes once.
                if (line.length > 6 && std::memcmp(line.text, "mtllib", 6) == 0 &&
                    (line.text[6] == ' ' || line.text[6] == '\t')) {
                    nameLibrary();
                } else {
                    put(line);
                }
                break;
        }
    }

    void texCoord(const TexLine& line) {
        std::uint64_t index = seen[texCoords]++;
        forEachFile(plan->uses[texCoords], index, &cursor, [&](std::uint32_t cell, std::uint32_t) {
            char text[2 * maxFixed6Length + 6];
            bool moved = cell != unmovedCell;
            putTileFile(out, text, texLineText(line, moved ? cell : 0, moved, text));
        });
    }
};

// Opens one of the two files at *path, which outlives it; reports writing,
// and cannotCreate where it cannot be opened.
bool openOutput(const SplitJob& job, const char* name, Path* path, BufferedTileFile* out) {
    job.receiver.writing(job.receiver.context, job.outputPrefix, name);
    *path = makePath(job.outputPrefix, name, job.maxPath);
    if (path->fits && openTileFile(&out->file, path->text, pathLimit(job.maxPath))) return true;
    fail(job, SplitFailure::cannotCreate, job.outputPrefix, name);
    return false;
}

// Closes a complete file and reports it; whether it was written.
bool closeOutput(const SplitJob& job, const char* name, BufferedTileFile* out) {
    // The last buffered bytes go out before the close, so that the flags read below cover them
    // too.
    flushTileFile(out);
    closeTileFile(&out->file);
    if (out->file.refused) {
        fail(job, SplitFailure::cannotCreate, job.outputPrefix, name);
    } else if (out->file.failed) {
        fail(job, SplitFailure::cannotWrite, job.outputPrefix, name);
    } else {
        job.receiver.written(job.receiver.context, job.outputPrefix, name);
        return true;
    }
    return false;
}

}  // namespace

// False is kept for a source that fails or a stop; an output that fails has been reported and
// still returns true.
bool writeUnpacked(const SplitJob& job, const CutPlan& plan, const UnpackJob& unpack, UnpackWarnings* warnings) {
    clearAbandoned();
    PassProgress pass{&job, SplitProgress{false, 0, 0, 0, 1}};
    if (!goOn(job, pass.progress)) {
        abandonSplit();
        return false;
    }
    std::FILE* sourceFile = openSource(makePath(job.sourcePath, "", job.maxPath));
    if (sourceFile == nullptr) {
        job.receiver.writing(job.receiver.context, job.outputPrefix, unpack.meshName);
        fail(job, SplitFailure::cannotOpen, job.sourcePath, "");
        return false;
    }
    std::unique_ptr<char[]> buffer(new char[unpackBufferSize]);
    BufferedTileFile out{{}, buffer.get(), unpackBufferSize, 0};
    static Path path;  // the open file's, kept as long as it is open
    if (!openOutput(job, unpack.meshName, &path, &out)) {
        fileCalls.close(sourceFile);
        return true;
    }
    TextSource source = readSource(sourceFile, job, &pass);
    UnpackWriter writer{&plan, &unpack, &out, {}, 0, {}, {}, {}, false};
    try {
        walkLines(&source, &writer);
    } catch (...) {
        dropTileFile(&out.file);  // out of memory for a line: no half file
        fileCalls.close(sourceFile);
        throw;
    }
    fileCalls.close(sourceFile);
    // A stopped walk has seen only part of the text, so its end and counts are compared only when
    // it ran through.
    bool failed = source.failed || (!source.stopped && (textEndOf(source) != plan.textEnd ||
                                                        !std::equal(writer.seen, writer.seen + vertexKinds, plan.counts)));
    if (failed || source.stopped) {
        dropTileFile(&out.file);
        if (source.stopped) fail(job, SplitFailure::interrupted, job.outputPrefix, unpack.meshName);
        if (failed) fail(job, SplitFailure::cannotRead, job.sourcePath, "");
        return false;
    }
    if (!closeOutput(job, unpack.meshName, &out)) return true;

    Materials materials;
    for (const std::string& library : plan.libraries) {
        std::string libraryPath = std::string(unpack.libraryFolder) + library;
        if (!readMaterialFile(libraryPath.c_str(), &materials)) warnings->unreadLibraries.push_back(libraryPath);
    }
    out = BufferedTileFile{{}, buffer.get(), unpackBufferSize, 0};
    if (!openOutput(job, unpack.materialsName, &path, &out)) return true;
    putMaterials(&out, plan.materials, materials, unpack.uvNames, &warnings->missingMaterials);
    closeOutput(job, unpack.materialsName, &out);
    return true;
}

}  // namespace varnock
