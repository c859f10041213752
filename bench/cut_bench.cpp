// varnock-cut-bench: the cut (one file per tile of its own elements) and the
// unpacked mesh of a large mesh, next to the full split of the same mesh, to
// the plain copies it is measured against, and to one copy, all with the
// core linked in, best of five rounds in turn on a cleared folder.
//
//   varnock-cut-bench FOLDER MEGABYTES MESH     (MESH: runs4-lf, runs4-crlf or every12-crlf)
//
// Prints one row: the times, the cut over the split, the unpacking over one
// copy, the process's peak memory and the memory allowed the cut (64 MB and
// 16 bytes per vertex line).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench_support.h"
#include "tiles/cut_tiles.h"
#include "tiles/unpack_mesh.h"
#include "tiles/uv_tiles.h"

using namespace bench;

namespace {

bool cutName(const void*, int u, int v, char* out, std::size_t size) {
    return std::snprintf(out, size, "cut_%d.obj", 1001 + u + 10 * v) < static_cast<int>(size);
}

void quiet(void*, const char*) {}
void quietNamed(void*, const char*, const char*) {}
void failed(void*, varnock::SplitFailure, const char* prefix, const char* name) {
    std::fprintf(stderr, "failed: %s%s\n", prefix, name);
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: varnock-cut-bench FOLDER MEGABYTES MESH\n");
        return 2;
    }
    std::string prefix = std::string(argv[1]) + "/";
    std::uint64_t megabytes = std::strtoull(argv[2], nullptr, 10);
    const Mesh* mesh = nullptr;
    for (const Mesh& m : meshes) {
        if (std::strcmp(m.name, argv[3]) == 0) mesh = &m;
    }
    if (mesh == nullptr || megabytes == 0) return 2;
    std::string source = prefix + "output.obj";
    generateMesh(source, megabytes << 20, mesh->tiles, mesh->crlf, mesh->everyLine, 2000);
    int tiles = mesh->tiles;
    auto removeOutputs = [&] {
        for (int t = 0; t < 40; ++t) {
            std::remove((prefix + tileName(t % 5, t / 5)).c_str());
            std::remove((prefix + "cut_" + std::to_string(1001 + t % 5 + 10 * (t / 5)) + ".obj").c_str());
            std::remove((prefix + "copy_" + std::to_string(t) + ".obj").c_str());
        }
        std::remove((prefix + "output.unpacked.obj").c_str());
        std::remove((prefix + "output.unpacked.mtl").c_str());
    };
    varnock::SplitJob job{source.c_str(), prefix.c_str(), varnock::longestSplitPath,
                          varnock::TileNaming{nullptr, cutName},
                          varnock::SplitReceiver{nullptr, quiet, quietNamed, quietNamed, failed, nullptr}};
    std::uint64_t vertexLines = 0;

    constexpr int kinds = 5;
    double best[kinds] = {1e300, 1e300, 1e300, 1e300, 1e300};
    auto timed = [&](int which) {
        removeOutputs();
        std::fflush(stdout);
        auto start = std::chrono::steady_clock::now();
        if (which == 0) {
            varnock::splitUvTiles(prefix.c_str(), true);
        } else if (which == 1 || which == 2) {
            varnock::CutPlan plan;
            if (!varnock::planCut(job, which == 2, &plan)) return;
            vertexLines = plan.counts[0] + plan.counts[1] + plan.counts[2];
            if (which == 1) {
                varnock::writeCutTiles(job, plan, false);
            } else {
                varnock::UnpackWarnings warnings;
                varnock::UnpackJob unpack{"output.unpacked.obj", "output.unpacked.mtl", prefix.c_str(), false};
                varnock::writeUnpacked(job, plan, unpack, &warnings);
            }
        } else if (which == 3) {
            for (int t = 0; t < tiles; ++t) copyFile(source, prefix + "copy_" + std::to_string(t) + ".obj");
        } else {
            copyFile(source, prefix + "copy_0.obj");
        }
        best[which] = std::min(best[which], seconds(start));
        std::fflush(stdout);
    };
    for (int round = 0; round < 5; ++round) {
        for (int k = 0; k < kinds; ++k) timed(round % 2 == 0 ? (round + k) % kinds : (round + kinds - 1 - k) % kinds);
    }
    removeOutputs();
    double allowed = 64.0 + 16.0 * static_cast<double>(vertexLines) / (1024.0 * 1024.0);
    std::printf("%-6s %-12s %6.0f MB %5d %6.2f s %6.2f s %7.2f %6.2f s %6.2f s %6.2f s %7.2f %6.1f MB %6.1f MB\n",
                buildName, mesh->name, static_cast<double>(fileSize(source)) / (1024.0 * 1024.0), tiles, best[0],
                best[1], best[1] / best[0], best[3], best[2], best[4], best[2] / best[4], peakMegabytes(), allowed);
    return 0;
}
