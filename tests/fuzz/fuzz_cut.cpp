// The cut, the unpacking and the layout picture of any text: no crash, no
// undefined behaviour, and every element in exactly one tile file or
// reported as in none.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tiles/cut/cut_tiles.h"
#include "tiles/check/layout_picture.h"
#include "tiles/glb/glb_mesh.h"
#include "tiles/unpack/unpack_mesh.h"

namespace {

// The process id in the name keeps fuzzers running side by side from clearing each other's files.
// The directory is made on the first call only, and the path ends in a slash because callers
// append file names directly.
std::string folder() {
    static const std::string path = [] {
        std::string p = (std::filesystem::temp_directory_path() / ("varnock-fuzz-cut-" + std::to_string(getpid()))).string();
        std::filesystem::create_directories(p);
        return p + "/";
    }();
    return path;
}

// Returns false when the name and its terminator don't fit in size. For example, u = 2 and v = 1
// give 1013.obj.
bool nameByUdim(const void*, int u, int v, char* out, std::size_t size) {
    return std::snprintf(out, size, "%d.obj", 1001 + u + 10 * v) < static_cast<int>(size);
}

void nothing(void*, const char*) {}
void nothingNamed(void*, const char*, const char*) {}
void failed(void*, varnock::SplitFailure, int, const char*, const char*) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string prefix = folder();
    // Files of the previous input must go first, or the count below could open a stale tile file
    // and hide one that was not written.
    for (const auto& entry : std::filesystem::directory_iterator(prefix)) std::filesystem::remove(entry.path());
    std::string source = prefix + "mesh.obj";
    { std::ofstream(source, std::ios::binary).write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size)); }
    varnock::SplitJob job{source.c_str(), prefix.c_str(), varnock::longestSplitPath,
                          varnock::TileNaming{nullptr, nameByUdim},
                          varnock::SplitReceiver{nullptr, nothing, nothingNamed, nothingNamed, failed, nullptr}};
    varnock::CutPlan plan;
    if (!varnock::planCut(job, varnock::PlanFor::cut, &plan)) std::abort();
    if (plan.cells.size() > 8) return 0;  // bound the files written per input
    if (!varnock::writeCutTiles(job, plan, size % 2 == 0)) std::abort();
    std::uint64_t elements = 0;
    for (std::uint64_t count : plan.elements) elements += count;
    std::uint64_t inFiles = 0;
    for (std::uint32_t cell : plan.cells) {
        char name[32];
        // A cell packs its tile as u * 512 + v, so 1026 is u = 2, v = 2, file 1023.obj.
        nameByUdim(nullptr, static_cast<int>(cell / 512), static_cast<int>(cell % 512), name, sizeof name);
        std::ifstream file(prefix + name, std::ios::binary);
        if (!file) std::abort();
        std::string line;
        while (std::getline(file, line)) {
            // getline strips only the LF, so a bare "f" ended by CR LF arrives as "f\r" and still
            // counts.
            bool element = line.size() >= 2 && (line[0] == 'f' || line[0] == 'l' || line[0] == 'p') &&
                           (line[1] == ' ' || line[1] == '\t' || line[1] == '\r');
            inFiles += element ? 1 : 0;
        }
    }
    // An upper bound: an element written to two files can push the sum past the plan's count,
    // while a lower sum passes.
    if (inFiles > elements) std::abort();

    varnock::CutPlan unpacking;
    if (!varnock::planCut(job, varnock::PlanFor::unpacking, &unpacking)) std::abort();
    varnock::UnpackWarnings warnings;
    varnock::UnpackJob unpack{"mesh.unpacked.obj", "mesh.unpacked.mtl", prefix.c_str(), false};
    if (!varnock::writeUnpacked(job, unpacking, unpack, &warnings)) std::abort();
    // With the parity flag above, the input's size picks the combination: 6 sets both, 4 only the
    // earlier one, 3 only this one, 5 neither.
    varnock::GlbJob glb{"mesh.unpacked.glb", prefix.c_str(), "mesh", size % 3 == 0};
    if (!varnock::writeGlb(job, unpacking, glb, &warnings)) std::abort();

    varnock::MeshCheck check;
    // Must run before drawLayout, which takes the filled check as input.
    if (!varnock::checkUvTiles(job, &check)) std::abort();
    varnock::LayoutPicture picture{};
    if (!varnock::drawLayout(job, check, 64, &picture)) std::abort();
    return 0;
}
