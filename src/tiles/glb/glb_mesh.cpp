// The glb's passes: its layout, then its data streamed to their places.
#include "tiles/glb/glb_mesh.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tiles/files/batch_report.h"
#include "tiles/files/tile_file.h"
#include "tiles/glb/glb_json.h"
#include "tiles/glb/glb_layout.h"
#include "tiles/system/system_files.h"
#include "tiles/system/thread_wait.h"
#include "tiles/walk/source_pass.h"

namespace varnock {
namespace {

constexpr std::size_t glbHeaderBytes = 12;
constexpr std::size_t chunkHeaderBytes = 8;
// The buffers of the binary chunk's streams (four a primitive) share about
// this much, each between 64 bytes and 256 KiB.
constexpr std::size_t streamBufferTotal = std::size_t{32} << 20;

// Writes size bytes at byte at of the file; a write that falls short, or a
// place it cannot go to, drops the file.
void writeAt(TileFile* tile, std::uint64_t at, const char* data, std::size_t size) {
    if (tile->failed) return;
    errno = 0;
    bool placed = seekTo(tile->file, at);
    std::size_t written = placed ? fileCalls.write(data, size, tile->file) : 0;
    tile->bytes += written;
    if (placed && written == size) return;
    int error = errno != 0 ? errno : EIO;
    dropTileFile(tile);
    tile->error = error;
}

// One run of the binary chunk written in order: a primitive's positions,
// normals, texture coordinates or indices.
struct Stream {
    std::uint64_t at;  // in the file, of the buffer's first byte
    char* buffer;
    std::size_t used;
};

struct GlbWriter {
    GlbWalkState* state;
    TileFile* file;
    std::size_t bufferSize;
    std::vector<Stream> streams;  // four a primitive
    std::vector<std::uint32_t> emitted;  // vertices written of each primitive
    std::vector<std::uint64_t> indices;  // indices written of each primitive
    std::vector<std::uint32_t> numbers;  // the element's corners' vertices
    std::vector<int> indexSizes;
    bool differs = false;  // an element that the first pass did not meet so: the source changed

    void put(std::size_t stream, const void* data, std::size_t size) {
        Stream& s = streams[stream];
        if (s.used + size > bufferSize) flush(&s);
        std::memcpy(s.buffer + s.used, data, size);
        s.used += size;
    }

    void flush(Stream* s) {
        if (s->used != 0) writeAt(file, s->at, s->buffer, s->used);
        s->at += s->used;
        s->used = 0;
    }

    void putIndex(std::uint32_t primitive, std::uint32_t number) {
        if (indexSizes[primitive] == 2) {
            auto small = static_cast<std::uint16_t>(number);
            put(4 * std::size_t{primitive} + 3, &small, 2);
        } else {
            put(4 * std::size_t{primitive} + 3, &number, 4);
        }
        ++indices[primitive];
    }

    void element(const MeshLine& line);

    void line(const MeshLine& line) {
        switch (line.kind) {
            case LineKind::vertex: ++state->seen[positions]; break;
            case LineKind::normal: ++state->seen[normals]; break;
            case LineKind::element: element(line); break;
            case LineKind::state: noteState(state, line); break;
            default: break;
        }
    }

    void texCoord(const TexLine&) { ++state->seen[texCoords]; }
};

void GlbWriter::element(const MeshLine& line) {
    if (!readElement(state, line)) return;
    std::uint32_t p = state->primitive;
    const GlbPrimitive& primitive = state->layout->primitives[p];
    numbers.clear();
    for (const GlbCorner& corner : state->corners) {
        bool added = false;
        std::uint32_t next = emitted[p];
        std::uint32_t number = findVertex(&state->layout->vertices, p, corner, &next, &added);
        if (added || number > emitted[p]) {
            differs = true;
            return;
        }
        numbers.push_back(number);
        if (number < emitted[p]) continue;
        ++emitted[p];
        float values[8];
        vertexValues(*state, primitive, corner, values);
        put(4 * std::size_t{p}, values, 12);
        if (primitive.normals) put(4 * std::size_t{p} + 1, values + 3, 12);
        if (primitive.texCoords) put(4 * std::size_t{p} + 2, values + 6, 8);
    }
    std::size_t n = numbers.size();
    switch (primitive.mode) {
        case GlbMode::points:
            for (std::uint32_t number : numbers) putIndex(p, number);
            break;
        case GlbMode::lines:
            for (std::size_t k = 1; k < n; ++k) {
                putIndex(p, numbers[k - 1]);
                putIndex(p, numbers[k]);
            }
            break;
        case GlbMode::triangles:
            // a fan from the first corner, as OBJ readers make it
            for (std::size_t k = 2; k < n; ++k) {
                putIndex(p, numbers[0]);
                putIndex(p, numbers[k - 1]);
                putIndex(p, numbers[k]);
            }
            break;
    }
}

void putWord(std::string* text, std::uint32_t word) {
    for (int k = 0; k < 4; ++k) *text += static_cast<char>((word >> (8 * k)) & 0xFFu);
}

// The file's header, its JSON chunk and its binary chunk's header.
std::string glbHead(const std::string& json, std::uint64_t binaryLength) {
    std::uint64_t total = glbHeaderBytes + chunkHeaderBytes + json.size() + (binaryLength != 0 ? chunkHeaderBytes + binaryLength : 0);
    std::string head = "glTF";
    putWord(&head, 2);
    putWord(&head, static_cast<std::uint32_t>(total));
    putWord(&head, static_cast<std::uint32_t>(json.size()));
    head += "JSON";
    head += json;
    if (binaryLength != 0) {
        putWord(&head, static_cast<std::uint32_t>(binaryLength));
        head += std::string("BIN\0", 4);
    }
    return head;
}

// The second pass: every primitive's data at its place after the head.
// False when a read failed or the source is not the plan's; *stopped at a stop.
bool writeData(TextSource* source, GlbWalkState* state, const std::vector<GlbPlacement>& placements,
               std::uint64_t base, TileFile* file, bool* stopped) {
    const GlbLayout& layout = *state->layout;
    std::size_t count = layout.primitives.size();
    GlbWriter writer{state, file, 0, {}, std::vector<std::uint32_t>(count, 0), std::vector<std::uint64_t>(count, 0), {}, {}};
    std::size_t streams = std::max<std::size_t>(4 * count, 1);
    writer.bufferSize = std::min<std::size_t>(std::size_t{256} << 10, std::max<std::size_t>(64, streamBufferTotal / streams));
    std::unique_ptr<char[]> buffers(new char[streams * writer.bufferSize]);
    for (std::size_t k = 0; k < count; ++k) {
        const GlbPlacement& at = placements[k];
        for (std::uint64_t offset : {at.position, at.normal, at.texCoord, at.index}) {
            writer.streams.push_back(Stream{base + offset, buffers.get() + writer.streams.size() * writer.bufferSize, 0});
        }
        writer.indexSizes.push_back(at.indexSize);
    }
    startGlbWalk(state, state->plan, state->layout, state->unnamedMesh, state->uvNames);
    walkLines(source, &writer);
    *stopped = source->stopped;
    if (*stopped || !readAsPlanned(*state->plan, *source, state->seen) || writer.differs) return false;
    for (std::size_t k = 0; k < count; ++k) {
        const GlbPrimitive& primitive = layout.primitives[k];
        if (writer.emitted[k] != primitive.vertices || writer.indices[k] != primitive.indices) return false;
        const char padding[4] = {};
        auto size = static_cast<std::uint64_t>(placements[k].indexSize);
        writer.put(4 * k + 3, padding, static_cast<std::size_t>(placements[k].indexBytes - primitive.indices * size));
        for (std::size_t s = 4 * k; s < 4 * k + 4; ++s) writer.flush(&writer.streams[s]);
    }
    return true;
}

// The materials that no material file holds, each named once.
void noteMissing(const GlbLayout& layout, const Materials& materials, UnpackWarnings* warnings) {
    std::vector<std::string>& missing = warnings->missingMaterials;
    for (const auto& [material, cell] : layout.materials) {
        bool named = material.empty() || materials.count(material) != 0 ||
                     std::find(missing.begin(), missing.end(), material) != missing.end();
        if (!named) missing.push_back(material);
    }
}

// Both passes over the open source into the open file: false where they
// failed (*stopped at a stop).
struct GlbWalk {
    const CutPlan* plan;
    const GlbJob* glb;
    UnpackWarnings* warnings;
};

bool walkGlb(void* context, std::FILE* sourceFile, PassProgress* pass, TileFile* file, bool* stopped) {
    const CutPlan& plan = *static_cast<GlbWalk*>(context)->plan;
    const GlbJob& glb = *static_cast<GlbWalk*>(context)->glb;
    UnpackWarnings* warnings = static_cast<GlbWalk*>(context)->warnings;
    std::unique_ptr<GlbLayout> layout(new GlbLayout());
    GlbWalkState state;
    startGlbWalk(&state, &plan, layout.get(), glb.unnamedMesh, glb.uvNames);
    TextSource first = readSource(sourceFile, pass);
    if (!layOutGlb(&first, &state, stopped)) return false;
    Materials materials;
    readMaterialFiles(plan.libraries, glb.libraryFolder, &materials, warnings);
    noteMissing(*layout, materials, warnings);
    std::vector<GlbPlacement> placements;
    std::uint64_t binaryLength = placeGlbData(*layout, &placements);
    std::string head = glbHead(glbJson(*layout, placements, binaryLength, materials, glb.uvNames), binaryLength);
    if (head.size() + binaryLength > 0xFFFFFFFFu) {
        // glTF's lengths are 32-bit: a mesh that needs more cannot be one file
        dropTileFile(file);
        file->error = EFBIG;
        return true;
    }
    writeTileFile(file, head.data(), head.size());
    if (!seekTo(sourceFile, 0)) return false;
    pass->progress.bytesRead = 0;
    TextSource second = readSource(sourceFile, pass);
    return writeData(&second, &state, placements, head.size(), file, stopped);
}

}  // namespace

bool writeGlb(const SplitJob& job, const CutPlan& plan, const GlbJob& glb, UnpackWarnings* warnings) {
    char small[1];
    BufferedTileFile out{{}, small, sizeof small, 0};
    std::unique_ptr<Path> path(new Path);  // the open file's, kept as long as it is open
    GlbWalk walk{&plan, &glb, warnings};
    return writeUnpackedFile(job, glb.fileName, &out, path.get(), UnpackWalk{&walk, walkGlb}) != UnpackedFile::failed;
}

}  // namespace varnock
