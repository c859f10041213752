// varnock-cut-bench: the cut (one file per tile of its own elements) and the
// unpacked mesh of a large mesh, next to the full split of the same mesh, to
// the plain copies it is measured against, and to one copy, all with the
// core linked in, best of five rounds in turn on a cleared folder.
//
//   varnock-cut-bench FOLDER MEGABYTES MESH [cut|unpack|glb|disk]
//       (MESH: runs4-lf, runs4-crlf or every12-crlf)
//
// Prints one row: the times, the cut over the split and the unpacking over
// one copy and over the split; then the unpacking and the glb timed in turn,
// five rounds more, and the glb over the unpacking. With cut, unpack or glb
// it makes that one alone, once, on the mesh the row's run left in FOLDER,
// and prints its peak memory (and for unpack the memory allowed, 64 MB and
// 16 bytes per vertex line; for glb 64 MB and 16 bytes per distinct corner):
// in a process of its own, so that neither the other runs nor memory the
// heap kept from them count. With disk (Linux only) it times the split, the
// cut and the unpacking to the disk, the median of five rounds in turn: a
// sync before each, untimed, and the time to the end of a sync after it.

#include <algorithm>
#include <chrono>
#include <vector>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>

#include "bench_support.h"
#include "tiles/system/crew.h"
#include "tiles/cut/cut_tiles.h"
#include "tiles/glb/glb_mesh.h"
#include "tiles/unpack/unpack_mesh.h"
#include "tiles/uv_tiles.h"

#if !defined(_WIN32)
#include <unistd.h>
#endif

using namespace bench;

namespace {

bool cutName(const void*, int u, int v, char* out, std::size_t size) {
    return std::snprintf(out, size, "cut_%d.obj", 1001 + u + 10 * v) < static_cast<int>(size);
}

// The glb's distinct corners: the counts of its POSITION accessors, the
// only ones with bounds.
std::uint64_t glbCorners(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    unsigned char head[20] = {};
    file.read(reinterpret_cast<char*>(head), sizeof head);
    std::uint32_t length = head[12] | head[13] << 8 | head[14] << 16 | static_cast<std::uint32_t>(head[15]) << 24;
    std::string json(length, '\0');
    file.read(&json[0], static_cast<std::streamsize>(length));
    std::uint64_t corners = 0;
    std::regex position("\"count\":([0-9]+),\"type\":\"VEC3\",\"min\"");
    for (std::sregex_iterator it(json.begin(), json.end(), position), end; it != end; ++it) {
        corners += std::strtoull((*it)[1].str().c_str(), nullptr, 10);
    }
    return corners;
}

void quiet(void*, const char*) {}
void quietNamed(void*, const char*, const char*) {}
void failed(void*, varnock::SplitFailure, int, const char* prefix, const char* name) {
    std::fprintf(stderr, "failed: %s%s\n", prefix, name);
    std::exit(1);
}

// The files of the runs before in the folder prefix names.
void removeFiles(const std::string& prefix) {
    for (int t = 0; t < 40; ++t) {
        std::remove((prefix + tileName(t % 5, t / 5)).c_str());
        std::remove((prefix + "cut_" + std::to_string(1001 + t % 5 + 10 * (t / 5)) + ".obj").c_str());
        std::remove((prefix + "copy_" + std::to_string(t) + ".obj").c_str());
    }
    std::remove((prefix + "output.unpacked.obj").c_str());
    std::remove((prefix + "output.unpacked.mtl").c_str());
    std::remove((prefix + "output.unpacked.glb").c_str());
}

// Every file written so far on the disk (Linux: the whole system's).
void toDisk() {
#if !defined(_WIN32)
    ::sync();
#endif
}

double median(std::vector<double> times) {
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// The row to the disk: the split's, the cut's and the unpacking's medians.
void printDiskRow(const Mesh& mesh, const std::string& source, const std::vector<double>* onDisk) {
    double split = median(onDisk[0]), cut = median(onDisk[1]), unpack = median(onDisk[2]);
    std::printf("%-6s %-12s %6.0f MB %5d %6.3f s %6.3f s %7.2f %6.3f s %7.2f\n", buildName, mesh.name,
                static_cast<double>(fileSize(source)) / (1024.0 * 1024.0), mesh.tiles, split, cut, cut / split, unpack,
                unpack / split);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr, "usage: varnock-cut-bench FOLDER MEGABYTES MESH [cut|unpack|glb|disk]\n");
        return 2;
    }
    const char* alone = argc == 5 ? argv[4] : nullptr;
    bool disk = alone != nullptr && std::strcmp(alone, "disk") == 0;
    if (disk) alone = nullptr;
    if (alone != nullptr && std::strcmp(alone, "cut") != 0 && std::strcmp(alone, "unpack") != 0 &&
        std::strcmp(alone, "glb") != 0) {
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
    if (alone == nullptr || fileSize(source) == 0) {
        generateMesh(source, megabytes << 20, mesh->tiles, mesh->crlf, mesh->everyLine, 2000);
    }
    int tiles = mesh->tiles;
    auto removeOutputs = [&] { removeFiles(prefix); };
    varnock::SplitJob job{source.c_str(), prefix.c_str(), varnock::longestSplitPath,
                          varnock::TileNaming{nullptr, cutName},
                          varnock::SplitReceiver{nullptr, quiet, quietNamed, quietNamed, failed, nullptr}};
    std::uint64_t vertexLines = 0;

    constexpr int kinds = 5;
    double best[kinds + 1] = {1e300, 1e300, 1e300, 1e300, 1e300, 1e300};
    std::vector<double> onDisk[kinds + 1];
    auto timed = [&](int which) {
        removeOutputs();
        std::fflush(stdout);
        if (disk) toDisk();
        auto start = std::chrono::steady_clock::now();
        if (which == 0) {
            varnock::splitUvTiles(prefix.c_str(), true);
        } else if (which == 1 || which == 2 || which == kinds) {
            // the plan and its write pass on one crew of threads, as the tool runs them
            varnock::Crew crew;
            varnock::SplitJob onCrew = job;
            onCrew.crew = &crew;
            varnock::CutPlan plan;
            varnock::PlanFor use = which == 1 ? varnock::PlanFor::cut : which == 2 ? varnock::PlanFor::unpacking : varnock::PlanFor::glb;
            if (!varnock::planCut(onCrew, use, &plan)) return;
            vertexLines = plan.counts[0] + plan.counts[1] + plan.counts[2];
            if (which == 1) {
                varnock::writeCutTiles(onCrew, plan, false);
            } else if (which == kinds) {
                varnock::UnpackWarnings warnings;
                varnock::GlbJob glb{"output.unpacked.glb", prefix.c_str(), "output", false};
                varnock::writeGlb(onCrew, plan, glb, &warnings);
            } else {
                varnock::UnpackWarnings warnings;
                varnock::UnpackJob unpack{"output.unpacked.obj", "output.unpacked.mtl", prefix.c_str(), false};
                varnock::writeUnpacked(onCrew, plan, unpack, &warnings);
            }
        } else if (which == 3) {
            for (int t = 0; t < tiles; ++t) copyFile(source, prefix + "copy_" + std::to_string(t) + ".obj");
        } else {
            copyFile(source, prefix + "copy_0.obj");
        }
        if (disk) toDisk();
        best[which] = std::min(best[which], seconds(start));
        onDisk[which].push_back(seconds(start));
        std::fflush(stdout);
    };
    if (alone != nullptr) {
        bool unpacking = std::strcmp(alone, "unpack") == 0;
        bool glb = std::strcmp(alone, "glb") == 0;
        timed(glb ? kinds : unpacking ? 2 : 1);
        std::uint64_t corners = glb ? glbCorners(prefix + "output.unpacked.glb") : 0;
        removeOutputs();
        std::printf("%6.1f MB", peakMegabytes());
        if (unpacking) std::printf(" %6.1f MB", 64.0 + 16.0 * static_cast<double>(vertexLines) / (1024.0 * 1024.0));
        if (glb) std::printf(" %6.1f MB", 64.0 + 16.0 * static_cast<double>(corners) / (1024.0 * 1024.0));
        std::printf("\n");
        return 0;
    }
    if (disk) {
        // the split, the cut and the unpacking, each round in another order
        for (int round = 0; round < 5; ++round) {
            for (int k = 0; k < 3; ++k) timed(round % 2 == 0 ? (round + k) % 3 : (round + 2 - k) % 3);
        }
        removeOutputs();
        printDiskRow(*mesh, source, onDisk);
        return 0;
    }
    for (int round = 0; round < 5; ++round) {
        for (int k = 0; k < kinds; ++k) timed(round % 2 == 0 ? (round + k) % kinds : (round + kinds - 1 - k) % kinds);
    }
    removeOutputs();
    std::printf("%-6s %-12s %6.0f MB %5d %6.3f s %6.3f s %7.2f %6.2f s %6.3f s %6.2f s %7.2f %7.2f", buildName,
                mesh->name, static_cast<double>(fileSize(source)) / (1024.0 * 1024.0), tiles, best[0], best[1],
                best[1] / best[0], best[3], best[2], best[4], best[2] / best[4], best[2] / best[0]);
    // the glb beside the unpacking, in turn
    double unpacked = best[2];
    best[2] = 1e300;
    for (int round = 0; round < 5; ++round) {
        timed(round % 2 == 0 ? 2 : kinds);
        timed(round % 2 == 0 ? kinds : 2);
    }
    removeOutputs();
    best[2] = std::min(best[2], unpacked);
    std::printf(" %6.2f s %7.2f\n", best[kinds], best[kinds] / best[2]);
    return 0;
}
