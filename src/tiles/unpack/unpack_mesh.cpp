// The unpacking's second pass: the unpacked mesh, then its material file.
#include "tiles/unpack/unpack_mesh.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <memory_resource>
#include <string>
#include <unordered_map>

#include "tiles/walk/chunk_walk.h"
#include "tiles/cut/cut_tiles.h"
#include "tiles/unpack/material_file.h"
#include "tiles/files/batch_report.h"
#include "tiles/walk/source_pass.h"
#include "tiles/system/thread_wait.h"
#include "tiles/files/tile_file.h"

namespace varnock {
namespace {

constexpr std::size_t unpackBufferSize = std::size_t{1} << 20;

// Text the unpacked mesh collects before it is written out, where one walk
// writes it: its writes are of about this size.
constexpr std::size_t unpackWriteSize = std::size_t{256} << 10;

// One walk over the source or a chunk of it, writing the unpacked mesh's text.
// Its names take their nodes from pool, where one is given: a worker's, kept
// from chunk to chunk.
struct UnpackWriter {
    UnpackWriter(const CutPlan* given, const UnpackJob* job, TextBuffer* into, TileFile* to,
                 std::pmr::memory_resource* pool = std::pmr::get_default_resource())
        : plan(given), unpack(job), text(into), file(to), names(pool) {}
    const CutPlan* plan;
    const UnpackJob* unpack;
    TextBuffer* text;
    TileFile* file;  // written to as the text grows; null: the text is written out after the walk
    std::uint64_t seen[vertexKinds] = {};
    std::size_t cursor = 0;
    std::vector<Corner> corners;
    std::string material;  // of the mesh's last "usemtl"
    std::string written;   // the material that the unpacked mesh's last "usemtl" names
    bool libraryNamed = false;
    // the material's names in the tiles met since its "usemtl", each made once: a string a face
    // costs a lock of the heap that every thread takes (msvcrt), and the tile may change at every face
    std::pmr::unordered_map<std::uint32_t, std::string> names;
    const std::string* name = nullptr;  // of the last element's tile
    std::uint32_t namedCell = noCell;
    FaceStream* faces = nullptr;  // the plan's elements, in the walk's order
    bool lost = false;            // an element the plan has not: the source changed

    void put(const char* data, std::size_t length);

    void flushIfFull();

    void put(const std::string& more) { put(more.data(), more.size()); }

    void put(const MeshLine& line);

    void nameLibrary();

    void element(const MeshLine& line);

    void line(const MeshLine& line);

    void texCoord(const TexLine& line);
};

inline void UnpackWriter::put(const char* data, std::size_t length) {
    appendText(text, data, length);
    flushIfFull();
}

inline void UnpackWriter::flushIfFull() {
    if (file == nullptr || text->size < unpackWriteSize) return;
    writeTileFile(file, text->bytes.get(), text->size);
    text->size = 0;
}

inline void UnpackWriter::put(const MeshLine& line) {
    put(line.text, line.length);
    if (line.endsLine) put("\r\n", 2);
}

inline void UnpackWriter::nameLibrary() {
    if (libraryNamed) return;
    libraryNamed = true;
    put(std::string("mtllib ") + unpack->materialsName + "\r\n");
}

inline void UnpackWriter::element(const MeshLine& line) {
    std::uint32_t cell = noCell;
    if (!nextElement(faces, &cell, &corners)) {
        lost = true;
        return;
    }
    if (cell == noCell) cell = unmovedCell;
    nameLibrary();
    if (name == nullptr || cell != namedCell) {
        auto known = names.find(cell);
        if (known == names.end()) known = names.emplace(cell, tileMaterialName(material, cell, unpack->uvNames)).first;
        name = &known->second;
        namedCell = cell;
    }
    if (*name != written && !(written.empty() && material.empty() && cell == unmovedCell)) {
        put("usemtl ", 7);
        put(*name);
        put("\r\n", 2);
        written = *name;
    }
    put(line.text, 1);
    for (const Corner& corner : corners) {
        if (corner.index[positions] >= seen[positions]) continue;  // a corner with no vertex: left out
        std::uint32_t tex = numberIn(plan->uses[texCoords], corner.index[texCoords], cell);
        std::uint64_t normal = corner.index[normals] < seen[normals] ? corner.index[normals] + 1 : 0;
        text->size += cornerText(textRoom(text, 72), corner.index[positions] + 1, tex, normal);
    }
    if (line.endsLine) appendText(text, "\r\n", 2);
    flushIfFull();
}

inline void UnpackWriter::line(const MeshLine& line) {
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
                material = materialName(line);
                names.clear();
                name = nullptr;
            } else {
                put(line);
            }
            break;
        case LineKind::freeForm: break;
        case LineKind::other:
            if (namesLibraries(line)) {
                nameLibrary();
            } else {
                put(line);
            }
            break;
    }
}

inline void UnpackWriter::texCoord(const TexLine& line) {
    std::uint64_t index = seen[texCoords]++;
    forEachFile(plan->uses[texCoords], index, &cursor, [&](std::uint32_t cell, std::uint32_t) {
        bool moved = cell != unmovedCell;
        text->size += texLineText(line, moved ? cell : 0, moved, textRoom(text, 2 * maxFixed6Length + 6));
        flushIfFull();
    });
}

// A chunk's text of the unpacked mesh, on cache lines of its own: the walks of
// the chunks beside it grow theirs at every line.
struct alignas(64) SlotText {
    TextBuffer text;
};

// The unpacked mesh's text of the chunks in memory, and how far the chunks'
// walks agreed with the plan.
struct UnpackChunks {
    const CutPlan* plan;
    const UnpackJob* unpack;
    TileFile* file;
    SlotText texts[chunkSlots];
    std::uint64_t seen[chunkSlots][vertexKinds];
    bool differs;  // a chunk's walk met other vertex lines than the plan has: the source changed
    PieceReader readers[maxChunkWorkers];  // of the plan's elements, one a worker
    std::pmr::unsynchronized_pool_resource pools[maxChunkWorkers];  // for the writers' names, one a worker
    StopSign* stop;                        // abandoned at a failed read of the elements kept
    std::atomic<int> keptError;            // of that read (errno), or 0
};

void walkUnpackChunk(void* context, const Chunk& chunk, int worker) {
    auto* chunks = static_cast<UnpackChunks*>(context);
    const CutPlan& plan = *chunks->plan;
    auto index = static_cast<std::size_t>(chunk.index);
    if (index >= plan.chunks.size()) {
        chunks->seen[chunk.slot][0] = ~std::uint64_t{0};
        return;
    }
    const ChunkStart& start = plan.chunks[index];
    TextBuffer* text = &chunks->texts[chunk.slot].text;
    text->size = 0;
    UnpackWriter writer(&plan, chunks->unpack, text, nullptr, &chunks->pools[worker]);
    writer.libraryNamed = start.libraryNamed;
    std::copy(std::begin(start.first), std::end(start.first), std::begin(writer.seen));
    writer.cursor = othersFrom(plan.uses[texCoords], start.first[texCoords]);
    const StateLine& material = start.state[static_cast<int>(StateKind::material)];
    if (material.number != 0) {
        writer.material = materialName(
            MeshLine{LineKind::state, StateKind::material, material.text.data(), material.text.size(), true, 0});
    }
    if (start.wrote) writer.written = tileMaterialName(start.writtenMaterial, start.writtenCell, chunks->unpack->uvNames);
    FaceStream faces{&plan.faces, &chunks->readers[worker], index, index + 1};
    writer.faces = &faces;
    TextSource source = chunkSource(chunk);
    walkLines(&source, &writer, start.firstLine + 1);
    std::copy(std::begin(writer.seen), std::end(writer.seen), std::begin(chunks->seen[chunk.slot]));
    if (!chunkKept(&faces, writer.lost, &chunks->keptError, chunks->stop)) chunks->seen[chunk.slot][0] = ~std::uint64_t{0};
}

// In the chunks' order: the chunk's text written out.
void finishUnpackChunk(void* context, const Chunk& chunk) {
    auto* chunks = static_cast<UnpackChunks*>(context);
    const CutPlan& plan = *chunks->plan;
    if (!chunkAsPlanned(plan, chunk.index, chunks->seen[chunk.slot])) chunks->differs = true;
    TextBuffer& text = chunks->texts[chunk.slot].text;
    if (text.size != 0) writeTileFile(chunks->file, text.bytes.get(), text.size);
    text.size = 0;
}

// Walks the source into file: in chunks side by side where the plan was made
// so, else in one walk. False when a read failed or the source is not the
// plan's; *stopped at a stop; *keptError at a failed read of the elements
// kept (errno).
bool walkMesh(const CutPlan& plan, const UnpackJob& unpack, std::FILE* sourceFile, PassProgress* pass, TileFile* file,
              bool* stopped, int* keptError) {
    const SplitJob& job = pass->call->job;
    int workers = secondPassWorkers(job.tuning);
    std::uint64_t size = fileSize(sourceFile);
    if (!plan.chunks.empty() && workers >= 2) {
        std::unique_ptr<UnpackChunks> chunks(new UnpackChunks());
        chunks->plan = &plan;
        chunks->unpack = &unpack;
        chunks->file = file;
        chunks->stop = &pass->call->stop;
        Path sourcePath = makePath(job.sourcePath, "", job.maxPath);
        ChunkWork work;
        work.context = chunks.get();
        work.walk = walkUnpackChunk;
        work.finish = finishUnpackChunk;
        ChunkResult result = walkChunks(sourcePath.text, size, pass, workers, work);
        *keptError = chunks->keptError.load();
        *stopped = result.outcome == ChunkOutcome::stopped && *keptError == 0;
        return result.outcome == ChunkOutcome::done && !chunks->differs && size == plan.textEnd;
    }
    TextBuffer text;
    TextSource source = readSource(sourceFile, pass);
    UnpackWriter writer(&plan, &unpack, &text, file);
    PieceReader reader;
    FaceStream faces{&plan.faces, &reader, 0, plan.faces.pieces.size()};
    writer.faces = &faces;
    walkLines(&source, &writer);
    *keptError = faces.error;
    if (text.size != 0) writeTileFile(file, text.bytes.get(), text.size);
    *stopped = source.stopped;
    bool allKept = !writer.lost && streamEnded(&faces);
    return readAsPlanned(plan, source, writer.seen) && (source.stopped || allKept);
}

struct MeshWalk {
    const CutPlan* plan;
    const UnpackJob* unpack;
};

bool walkMeshFile(void* context, std::FILE* source, PassProgress* pass, TileFile* file, bool* stopped,
                  FailedRead* failed) {
    const auto* mesh = static_cast<const MeshWalk*>(context);
    int keptError = 0;
    bool whole = walkMesh(*mesh->plan, *mesh->unpack, source, pass, file, stopped, &keptError);
    // a failed read of the kept elements' file is that file's
    if (keptError != 0) *failed = FailedRead{mesh->plan->faces.spill->path, keptError};
    return whole;
}

}  // namespace

bool openUnpackOutput(const SplitJob& job, const char* name, Path* path, BufferedTileFile* out) {
    job.receiver.writing(job.receiver.context, job.outputPrefix, name);
    *path = makePath(job.outputPrefix, name, job.maxPath);
    if (path->fits && openTileFile(&out->file, path->text, pathLimit(job.maxPath))) return true;
    fail(job, SplitFailure::cannotCreate, job.outputPrefix, name, path->fits ? out->file.error : ENAMETOOLONG);
    return false;
}

bool closeUnpackOutput(const SplitJob& job, const char* name, BufferedTileFile* out) {
    flushTileFile(out);
    closeTileFile(&out->file);
    return reportClosed(job, name, out->file);
}

void readMaterialFiles(const std::vector<std::string>& libraries, const char* folder, Materials* materials,
                       UnpackWarnings* warnings) {
    for (const std::string& library : libraries) {
        std::string libraryPath = std::string(folder) + library;
        if (!readMaterialFile(libraryPath.c_str(), materials)) warnings->unreadLibraries.push_back(libraryPath);
    }
}

UnpackedFile writeUnpackedFile(const SplitJob& job, const char* name, BufferedTileFile* out, Path* path,
                               const UnpackWalk& walk) {
    Call call(job);
    PassProgress pass{&call, SplitProgress{false, 0, 0, 0, 1}};
    if (!goOn(job, pass.progress)) {
        abandon(&call.stop);
        return UnpackedFile::failed;
    }
    int error = 0;
    std::FILE* sourceFile = openSource(makePath(job.sourcePath, "", job.maxPath), &error);
    if (sourceFile == nullptr) {
        job.receiver.writing(job.receiver.context, job.outputPrefix, name);
        fail(job, SplitFailure::cannotOpen, job.sourcePath, "", error);
        return UnpackedFile::failed;
    }
    pass.progress.sourceBytes = fileSize(sourceFile);
    if (!openUnpackOutput(job, name, path, out)) {
        fileCalls.close(sourceFile);
        return UnpackedFile::notWritten;
    }
    bool stopped = false;
    bool whole = false;
    FailedRead failedRead{job.sourcePath, EIO};
    try {
        whole = walk.walk(walk.context, sourceFile, &pass, &out->file, &stopped, &failedRead);
    } catch (...) {
        dropTileFile(&out->file);  // out of memory: no half file
        fileCalls.close(sourceFile);
        throw;
    }
    fileCalls.close(sourceFile);
    bool failed = !whole && !stopped;
    if (failed || stopped) {
        dropTileFile(&out->file);
        if (stopped) fail(job, SplitFailure::interrupted, job.outputPrefix, name, EINTR);
        if (failed) fail(job, SplitFailure::cannotRead, failedRead.path, "", failedRead.error);
        return UnpackedFile::failed;
    }
    return closeUnpackOutput(job, name, out) ? UnpackedFile::written : UnpackedFile::notWritten;
}

bool writeUnpacked(const SplitJob& job, const CutPlan& plan, const UnpackJob& unpack, UnpackWarnings* warnings) {
    std::unique_ptr<char[]> buffer(new char[unpackBufferSize]);
    BufferedTileFile out{{}, buffer.get(), unpackBufferSize, 0};
    std::unique_ptr<Path> path(new Path);  // the open file's, kept as long as it is open
    MeshWalk mesh{&plan, &unpack};
    UnpackedFile made = writeUnpackedFile(job, unpack.meshName, &out, path.get(), UnpackWalk{&mesh, walkMeshFile});
    if (made != UnpackedFile::written) return made == UnpackedFile::notWritten;

    Materials materials;
    readMaterialFiles(plan.libraries, unpack.libraryFolder, &materials, warnings);
    out = BufferedTileFile{{}, buffer.get(), unpackBufferSize, 0};
    if (!openUnpackOutput(job, unpack.materialsName, path.get(), &out)) return true;
    putMaterials(&out, plan.materials, materials, unpack.uvNames, &warnings->missingMaterials);
    closeUnpackOutput(job, unpack.materialsName, &out);
    return true;
}

}  // namespace varnock
