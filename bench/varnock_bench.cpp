// varnock-bench: how long processUvTiles takes on a large mesh, next to two
// floors made with the same build's C runtime: one plain binary copy of the
// source per tile file, and the tile files' bytes written alone.
//
//   varnock-bench LIBRARY FOLDER check
//   varnock-bench LIBRARY FOLDER time MEGABYTES MESH
//
// "check" compares every tile file of meshes of 1, 4, 12 and 40 tiles with
// the plain reference model of the tests, byte for byte, and exits non-zero
// on a difference. "time" prints one row of figures for MESH: runs4-lf,
// runs4-crlf or every12-crlf: the split and its floors into a cleared
// folder, then the split and the copies into one that holds their files of
// the run before.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "library.h"
#include "reference/reference_split.h"
#include "tiles/files/tile_writers.h"
#include "tiles/uv_tiles.h"

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#include <psapi.h>
#else
#include <sys/resource.h>
#include <unistd.h>
#endif

using namespace bench;

int main(int argc, char** argv) {
#if defined(_WIN32)
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
#endif
    if (argc < 4) {
        std::fprintf(stderr, "usage: varnock-bench LIBRARY FOLDER check\n"
                             "       varnock-bench LIBRARY FOLDER time MEGABYTES MESH\n");
        return 2;
    }
    std::string error;
    if (!library::load(argv[1], &error)) {
        std::fprintf(stderr, "cannot load %s: %s\n", argv[1], error.c_str());
        return 1;
    }
    VarnockExport processUvTiles = library::find("processUvTiles");
    if (processUvTiles == nullptr) return 2;
    std::string prefix = std::string(argv[2]) + "/";
    std::string mode = argv[3];
    std::string source = prefix + "output.obj";
    std::vector<char> text(prefix.begin(), prefix.end());
    text.push_back('\0');
    auto removeOutputs = [&] {
        for (int t = 0; t < 40; ++t) {
            std::remove((prefix + tileName(t % 5, t / 5)).c_str());
            std::remove((prefix + "copy_" + std::to_string(t) + ".obj").c_str());
            std::remove((prefix + "write_" + std::to_string(t) + ".obj").c_str());
        }
    };

    if (mode == "check") {
        // every tile byte-identical to the reference model's: tiles in runs
        // and changing on every line, across the batches of the write pass
        int differences = 0;
        for (bool crlf : {false, true}) {
            for (int tiles : {1, 4, 12, 40}) {
                for (bool everyLine : {false, true}) {
                    if (everyLine && tiles == 1) continue;
                    removeOutputs();
                    // 3 MB, read by one thread; 4 and 12 tiles also at 10 MB, in stretches side by side
                    std::uint64_t megabytes = (tiles == 4 && !crlf) || (tiles == 12 && crlf) ? 10 : 3;
                    generateMesh(source, megabytes << 20, tiles, crlf, everyLine, 100);
                    processUvTiles(text.data(), 1.0);
                    std::fflush(stdout);
                    std::string raw = readAll(source);
                    varnock::TexCoord last{0.0f, 0.0f, 0, 0};
                    auto occupied = reference::occupiedTiles(raw, &last);
                    int wrong = static_cast<int>(occupied.size()) == tiles ? 0 : 1;
                    for (auto [u, v] : occupied) {
                        if (readAll(prefix + tileName(u, v)) != reference::tileFile(raw, u, v, &last)) ++wrong;
                    }
                    if (wrong != 0) {
                        std::printf("DIFFERS: %d tiles, %s, %s\n", tiles, crlf ? "CR LF" : "LF",
                                    everyLine ? "every line" : "runs");
                    }
                    differences += wrong;
                }
            }
        }
        removeOutputs();
        std::printf("check: %s, 1, 4, 12 and 40 tiles, LF and CR LF, runs and every line, 3 and 10 MB: %s\n", buildName,
                    differences == 0 ? "identical to the reference" : "DIFFERENT");
        return differences == 0 ? 0 : 1;
    }

    if (mode != "time" || argc != 6) return 2;
    std::uint64_t megabytes = std::strtoull(argv[4], nullptr, 10);
    const Mesh* mesh = nullptr;
    for (const Mesh& m : meshes) {
        if (std::strcmp(m.name, argv[5]) == 0) mesh = &m;
    }
    if (mesh == nullptr || megabytes == 0) return 2;
    generateMesh(source, megabytes << 20, mesh->tiles, mesh->crlf, mesh->everyLine, 2000);
    std::uint64_t size = fileSize(source);
    double sourceMegabytes = static_cast<double>(size) / (1024.0 * 1024.0);
    int tiles = mesh->tiles;

    // The machine is shared and its disk cache busy: the best of five rounds,
    // the split, the copies and the writes taking turns on a folder cleared
    // before each, the order changing from round to round. The split and the
    // copies are also timed once more into a folder that still holds the
    // files of the run before, as after every change of the mesh: their
    // files are then overwritten.
    constexpr int kinds = 6;
    double best[kinds] = {1e300, 1e300, 1e300, 1e300, 1e300, 1e300};
    auto split = [&] { processUvTiles(text.data(), 1.0); };
    auto copies = [&] {
        for (int t = 0; t < tiles; ++t) copyFile(source, prefix + "copy_" + std::to_string(t) + ".obj");
    };
    auto timed = [&](int which) {
        removeOutputs();
        if (which == 3) split();
        if (which == 4) copies();
        std::fflush(stdout);
        auto start = std::chrono::steady_clock::now();
        if (which == 0 || which == 3) {
            split();
        } else if (which == 1 || which == 4) {
            copies();
        } else if (which == 5) {
            // every file at once, a thread each: the fastest a process writes them
            std::vector<std::thread> writers;
            for (int t = 0; t < tiles; ++t) {
                writers.emplace_back([&, t] { writeFile(prefix + "write_" + std::to_string(t) + ".obj", size); });
            }
            for (std::thread& writer : writers) writer.join();
        } else {
            for (int t = 0; t < tiles; ++t) writeFile(prefix + "write_" + std::to_string(t) + ".obj", size);
        }
        best[which] = std::min(best[which], seconds(start));
        std::fflush(stdout);
    };
    for (int round = 0; round < 5; ++round) {
        for (int k = 0; k < kinds; ++k) timed(round % 2 == 0 ? (round + k) % kinds : (round + kinds - 1 - k) % kinds);
    }
    removeOutputs();
    double peak = peakMegabytes();
    // once more through the core linked in here, the same code as the
    // library's, for what its threads did: hand-offs and busy shares
    std::fflush(stdout);
    varnock::splitUvTiles(prefix.c_str(), true);
    std::fflush(stdout);
    removeOutputs();
    varnock::TileWriterCounts counts = varnock::hostWriterCounts();
    double busiestWriter = 0;
    for (int w = 0; w < counts.threads; ++w) busiestWriter = std::max(busiestWriter, counts.writerBusy[w]);
    // the reading thread, or the busiest of those that read side by side
    double reader = counts.fillers == 0 ? counts.readerBusy : 0;
    for (int f = 0; f < counts.fillers; ++f) reader = std::max(reader, counts.fillerBusy[f]);
    std::printf("%-6s %-12s %6.0f MB %5d %6.2f s %7.2f s %7.2f s %8.2f %8.2f %6.2f s %7.2f s %8.2f %6.2f s %8.2f "
                "%6.1f MB %6llu %6llu %5.0f%% %5.0f%%\n",
                buildName, mesh->name, sourceMegabytes, tiles, best[0], best[1], best[2], best[0] / best[1],
                best[0] / best[2], best[3], best[4], best[3] / best[4], best[5], best[0] / best[5], peak,
                static_cast<unsigned long long>(counts.blocks), static_cast<unsigned long long>(counts.wakes),
                100.0 * reader / counts.seconds, 100.0 * busiestWriter / counts.seconds);
    return 0;
}
