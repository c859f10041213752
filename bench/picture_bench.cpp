// varnock-picture-bench: the layout picture (drawLayout, 2048 pixels, as the
// tool draws it) beside the check of the same mesh (checkUvTiles), with the
// core linked in, best of three rounds each, the mesh in the page cache.
//
//   varnock-picture-bench FOLDER MEGABYTES MESH
//       MESH: runs4-lf, runs4-crlf or every12-crlf (the split's sculpts,
//       corners anywhere in their tile), laid4 (faces of a laid-out mesh,
//       small, inside their tile) or across4 (every face across tiles, in
//       the warning colour)
//
// Prints one row: the check's and the picture's times, the picture over the
// check, the picture's allowance (twice the check, or the check and 1 s) and
// the process's peak memory.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "bench_support.h"
#include "tiles/check/layout_picture.h"
#include "tiles/uv_tiles.h"

using namespace bench;

namespace {

void quiet(void*, const char*) {}
void quietNamed(void*, const char*, const char*) {}
void failed(void*, varnock::SplitFailure, int, const char* prefix, const char* name) {
    std::fprintf(stderr, "failed: %s%s\n", prefix, name);
    std::exit(1);
}
bool noName(const void*, int, int, char*, std::size_t) { return false; }

// Faces of three coordinates each, over four tiles: small and inside their
// tile, or with their corners in three tiles.
void generateFaces(const std::string& path, std::uint64_t bytes, bool across) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::exit(1);
    }
    std::mt19937_64 random(12345);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::string block;
    std::uint64_t written = 0;
    char line[64];
    std::fputs("v 0 0 0\n", file);
    for (std::uint64_t face = 0; written < bytes; ++face) {
        int tile = static_cast<int>(face / 1000 % 4);
        double cu = 0.02 + 0.96 * unit(random), cv = 0.02 + 0.96 * unit(random);
        for (int k = 0; k < 3; ++k) {
            int t = across ? (tile + k) % 4 : tile;
            double u = across ? unit(random) * 0.998 + 0.001 : cu + 0.02 * (unit(random) - 0.5);
            double v = across ? unit(random) * 0.998 + 0.001 : cv + 0.02 * (unit(random) - 0.5);
            std::snprintf(line, sizeof line, "vt %.6f %.6f\n", t % 2 + u, t / 2 + v);
            block += line;
        }
        block += "f 1/-3 1/-2 1/-1\n";
        if (block.size() > (1u << 20)) {
            if (std::fwrite(block.data(), 1, block.size(), file) != block.size()) std::exit(1);
            written += block.size();
            block.clear();
        }
    }
    if (std::fwrite(block.data(), 1, block.size(), file) != block.size() || std::fclose(file) != 0) std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: varnock-picture-bench FOLDER MEGABYTES MESH\n");
        return 2;
    }
    std::string prefix = std::string(argv[1]) + "/";
    std::uint64_t megabytes = std::strtoull(argv[2], nullptr, 10);
    std::string name = argv[3];
    std::string source = prefix + "picture.obj";
    const Mesh* mesh = nullptr;
    for (const Mesh& m : meshes) {
        if (name == m.name) mesh = &m;
    }
    if (megabytes == 0 || (mesh == nullptr && name != "laid4" && name != "across4")) return 2;
    if (mesh != nullptr) {
        generateMesh(source, megabytes << 20, mesh->tiles, mesh->crlf, mesh->everyLine, 2000);
    } else {
        generateFaces(source, megabytes << 20, name == "across4");
    }
    varnock::SplitJob job{source.c_str(), prefix.c_str(), varnock::longestSplitPath,
                          varnock::TileNaming{nullptr, noName},
                          varnock::SplitReceiver{nullptr, quiet, quietNamed, quietNamed, failed, nullptr}};
    double check = 1e300;
    double picture = 1e300;
    varnock::MeshCheck checked;
    std::uint64_t faces = 0;
    for (int round = 0; round < 3; ++round) {
        auto start = std::chrono::steady_clock::now();
        varnock::MeshCheck each;
        if (!varnock::checkUvTiles(job, &each)) return 1;
        check = std::min(check, seconds(start));
        checked = each;
        start = std::chrono::steady_clock::now();
        varnock::LayoutPicture drawn{};
        if (!varnock::drawLayout(job, checked, 2048, &drawn)) return 1;
        picture = std::min(picture, seconds(start));
    }
    for (const varnock::CheckedTile& tile : checked.tiles) faces += tile.faces;
    std::printf("%-6s %-12s %6.0f MB %5zu %6.2f M %6.2f M %6.2f s %6.2f s %7.2f %6.2f s %6.1f MB\n", buildName,
                name.c_str(), static_cast<double>(fileSize(source)) / (1024.0 * 1024.0), checked.tiles.size(),
                static_cast<double>(faces) / 1e6, static_cast<double>(checked.crossingFaces.count) / 1e6, check,
                picture, picture / check, std::max(2 * check, check + 1.0), peakMegabytes());
    if (std::getenv("VARNOCK_KEEP_MESH") == nullptr) std::remove(source.c_str());
    return 0;
}
