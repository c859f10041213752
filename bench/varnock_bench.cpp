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

#include "library.h"
#include "reference/reference_split.h"
#include "tiles/tile_writers.h"
#include "tiles/uv_tiles.h"

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#include <psapi.h>
#else
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace {

struct Random {
    std::uint64_t state;
    std::uint32_t next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return static_cast<std::uint32_t>(state >> 16);
    }
};

char* writeInt(char* out, std::uint32_t n) {
    char digits[10];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n != 0);
    while (count > 0) *out++ = digits[--count];
    return out;
}

// A fixed-point number with the given decimals, from an integer count of units.
char* writeFixed(char* out, std::int64_t units, int decimals) {
    if (units < 0) {
        *out++ = '-';
        units = -units;
    }
    std::uint64_t scale = 1;
    for (int i = 0; i < decimals; ++i) scale *= 10;
    out = writeInt(out, static_cast<std::uint32_t>(static_cast<std::uint64_t>(units) / scale));
    *out++ = '.';
    std::uint64_t fraction = static_cast<std::uint64_t>(units) % scale;
    for (int i = decimals - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + fraction % 10);
        fraction /= 10;
    }
    return out + decimals;
}

// A sculpted mesh as a modeller exports it: per vertex one v, about one vt and
// one vn line, and two triangles, in groups of some vertices. The texture
// coordinates spread over the given number of UDIM tiles (five per row):
// in runs, one tile per group (UV shells as they are laid out), or with the
// tile changing on every line.
void generateMesh(const std::string& path, std::uint64_t bytes, int tiles, bool crlf, bool everyLine,
                  std::uint32_t chunk) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::exit(1);
    }
    const char* end = crlf ? "\r\n" : "\n";
    std::size_t endLength = crlf ? 2 : 1;
    std::vector<char> block(1 << 20);
    char* o = block.data();
    auto put = [&](const char* text, std::size_t length) {
        std::memcpy(o, text, length);
        o += length;
    };
    std::uint64_t written = 0;
    auto flush = [&] {
        std::size_t size = static_cast<std::size_t>(o - block.data());
        if (std::fwrite(block.data(), 1, size, file) != size) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            std::exit(1);
        }
        written += size;
        o = block.data();
    };
    auto flushIfFull = [&] {
        if (static_cast<std::size_t>(o - block.data()) > block.size() - 4096) flush();
    };
    Random random{0x9E3779B97F4A7C15ull};
    put("# generated sculpt\n", 19);
    std::uint32_t vertex = 0;
    std::uint32_t line = 0;
    for (int group = 0; written < bytes; ++group) {
        put("g patch", 7);
        o = writeInt(o, static_cast<std::uint32_t>(group));
        put(end, endLength);
        for (std::uint32_t i = 0; i < chunk; ++i) {
            put("v ", 2);
            for (int k = 0; k < 3; ++k) {
                o = writeFixed(o, static_cast<std::int64_t>(random.next() % 2000000) - 1000000, 6);
                *o++ = k < 2 ? ' ' : '\0';
            }
            --o;
            put(end, endLength);
            flushIfFull();
        }
        for (std::uint32_t i = 0; i < chunk + chunk / 10; ++i) {
            int tile = static_cast<int>((everyLine ? line++ : static_cast<std::uint32_t>(group)) % static_cast<std::uint32_t>(tiles));
            std::int64_t tileU = tile % 5, tileV = tile / 5;
            put("vt ", 3);
            o = writeFixed(o, tileU * 1000000 + random.next() % 1000000, 6);
            *o++ = ' ';
            o = writeFixed(o, tileV * 1000000 + random.next() % 1000000, 6);
            put(end, endLength);
            flushIfFull();
        }
        for (std::uint32_t i = 0; i < chunk; ++i) {
            put("vn ", 3);
            for (int k = 0; k < 3; ++k) {
                o = writeFixed(o, static_cast<std::int64_t>(random.next() % 20000) - 10000, 4);
                *o++ = k < 2 ? ' ' : '\0';
            }
            --o;
            put(end, endLength);
            flushIfFull();
        }
        for (std::uint32_t i = 0; i < 2 * chunk; ++i) {
            put("f", 1);
            for (int k = 0; k < 3; ++k) {
                std::uint32_t index = vertex + 1 + (i / 2 + static_cast<std::uint32_t>(k)) % chunk;
                *o++ = ' ';
                o = writeInt(o, index);
                *o++ = '/';
                o = writeInt(o, index);
                *o++ = '/';
                o = writeInt(o, index);
            }
            put(end, endLength);
            flushIfFull();
        }
        vertex += chunk;
        flush();
    }
    // on the disk before the timed runs: its write-back would otherwise fall
    // into some of them, split or copies, at random
    std::fflush(file);
#if defined(_WIN32)
    _commit(_fileno(file));
#else
    fsync(fileno(file));
#endif
    std::fclose(file);
}

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// The pieces the plug-in writes a tile file in: 512 KiB, the first a page
// short. The floors move the same pieces through one page-aligned buffer,
// so that neither pays for where its buffer lies or how its writes fall.
constexpr std::size_t pieceSize = std::size_t{1} << 19;
constexpr std::size_t firstPieceSize = pieceSize - 4096;
alignas(4096) char buffer[pieceSize];

std::FILE* openUnbuffered(const std::string& path, const char* mode) {
    std::FILE* file = std::fopen(path.c_str(), mode);
    if (file == nullptr) {
        std::fprintf(stderr, "cannot open %s\n", path.c_str());
        std::exit(1);
    }
    std::setvbuf(file, nullptr, _IONBF, 0);
    return file;
}

void writeAll(std::FILE* file, std::size_t size) {
    if (std::fwrite(buffer, 1, size, file) != size) {
        std::fprintf(stderr, "a write failed\n");
        std::exit(1);
    }
}

// One plain binary copy of the source: a tile file read and written with the
// least work there is.
void copyFile(const std::string& from, const std::string& to) {
    std::FILE* in = openUnbuffered(from, "rb");
    std::FILE* out = openUnbuffered(to, "wb+");
    std::size_t got = 0;
    std::size_t piece = firstPieceSize;
    while ((got = std::fread(buffer, 1, piece, in)) != 0) {
        writeAll(out, got);
        piece = pieceSize;
    }
    std::fclose(out);
    std::fclose(in);
}

// A file of the given size written from the hot buffer: the writes alone.
void writeFile(const std::string& to, std::uint64_t size) {
    std::FILE* out = openUnbuffered(to, "wb+");
    std::size_t piece = firstPieceSize;
    for (std::uint64_t done = 0; done < size; done += piece, piece = pieceSize) {
        writeAll(out, static_cast<std::size_t>(std::min<std::uint64_t>(piece, size - done)));
    }
    std::fclose(out);
}

double peakMegabytes() {
#if defined(_WIN32)
    PROCESS_MEMORY_COUNTERS counters{};
    K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
    return static_cast<double>(counters.PeakWorkingSetSize) / (1024.0 * 1024.0);
#else
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
#endif
}

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

#if defined(_WIN32) && defined(_WIN64)
const char* const buildName = "win64";
#elif defined(_WIN32)
const char* const buildName = "win32";
#else
const char* const buildName = "native";
#endif

std::string tileName(int u, int v) { return "tile_" + std::to_string(1001 + u + 10 * v) + ".obj"; }

// The three meshes of the timed runs.
struct Mesh {
    const char* name;
    int tiles;
    bool crlf;
    bool everyLine;
};
const Mesh meshes[] = {
    {"runs4-lf", 4, false, false},
    {"runs4-crlf", 4, true, false},
    {"every12-crlf", 12, true, true},
};

std::uint64_t fileSize(const std::string& path) {
    std::FILE* probe = std::fopen(path.c_str(), "rb");
    if (probe == nullptr) return 0;
    std::fseek(probe, 0, SEEK_END);
    auto size = static_cast<std::uint64_t>(std::ftell(probe));
    std::fclose(probe);
    return size;
}

}  // namespace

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
    varnock::TileWriterCounts counts = varnock::lastTileWriterCounts();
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
