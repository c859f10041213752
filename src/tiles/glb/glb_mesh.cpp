// The glb's file: its head, then its data streamed to their places.
#include "tiles/glb/glb_mesh.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tiles/files/batch_report.h"
#include "tiles/files/tile_file.h"
#include "tiles/glb/glb_data.h"
#include "tiles/glb/glb_json.h"
#include "tiles/glb/glb_layout.h"
#include "tiles/system/system_files.h"
#include "tiles/system/thread_wait.h"
#include "tiles/walk/source_pass.h"

namespace varnock {
namespace {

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

// a failed read is always the source's
bool walkGlb(void* context, std::FILE* sourceFile, PassProgress* pass, TileFile* file, bool* stopped,
             FailedRead* /*failed*/) {
    const CutPlan& plan = *static_cast<GlbWalk*>(context)->plan;
    const GlbJob& glb = *static_cast<GlbWalk*>(context)->glb;
    UnpackWarnings* warnings = static_cast<GlbWalk*>(context)->warnings;
    std::unique_ptr<GlbLayout> layout(new GlbLayout());
    ChunkBlocks blocks;
    GlbSource source{&plan, layout.get(), glb.unnamedMesh, glb.uvNames, sourceFile, pass, &blocks};
    if (!layOutGlb(source, stopped)) return false;
    Materials materials;
    readMaterialFiles(plan.libraries, glb.libraryFolder, &materials, warnings);
    noteMissing(*layout, materials, warnings);
    std::vector<GlbPlacement> placements;
    std::uint64_t binaryLength = placeGlbData(*layout, &placements);
    std::string head = glbHead(*layout, placements, binaryLength, materials, glb.uvNames);
    if (head.size() + binaryLength > 0xFFFFFFFFu) {
        // glTF's lengths are 32-bit: a mesh that needs more cannot be one file
        dropTileFile(file);
        file->error = EFBIG;
        return true;
    }
    writeTileFile(file, head.data(), head.size());
    std::uint64_t base = head.size();
    std::string().swap(head);  // its room given back before the data's pass takes more
    return writeGlbData(source, placements, base, file, stopped);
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
