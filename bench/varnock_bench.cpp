// varnock-bench: how long processUvTiles takes on a large mesh, next to the
// floor set by the disk and the C runtime: one plain binary copy of the
// source per tile file, made with the same build's C runtime.
//
//   varnock-bench LIBRARY FOLDER time MEGABYTES TILES lf|crlf
//   varnock-bench LIBRARY FOLDER check MEGABYTES TILES lf|crlf
//
// "time" prints one row of figures; "check" compares every tile file with the
// plain reference model of the tests, byte for byte, and exits non-zero on a
// difference.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "library.h"
#include "reference/reference_split.h"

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
// one vn line, and two triangles; the texture coordinates spread over the
// given number of UDIM tiles (five per row), in one group per tile.
void generateMesh(const std::string& path, std::uint64_t bytes, int tiles, bool crlf) {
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
    auto flush = [&] {
        std::fwrite(block.data(), 1, static_cast<std::size_t>(o - block.data()), file);
        o = block.data();
    };
    Random random{0x9E3779B97F4A7C15ull};
    std::uint64_t written = 0;
    put("# generated sculpt\n", 19);
    const std::uint32_t chunk = 2000;  // vertices per group
    std::uint32_t vertex = 0;
    for (int group = 0; written < bytes; ++group) {
        int tile = group % tiles;
        std::int64_t tileU = tile % 5, tileV = tile / 5;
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
        }
        for (std::uint32_t i = 0; i < chunk + chunk / 10; ++i) {
            put("vt ", 3);
            o = writeFixed(o, tileU * 1000000 + random.next() % 1000000, 6);
            *o++ = ' ';
            o = writeFixed(o, tileV * 1000000 + random.next() % 1000000, 6);
            put(end, endLength);
        }
        for (std::uint32_t i = 0; i < chunk; ++i) {
            put("vn ", 3);
            for (int k = 0; k < 3; ++k) {
                o = writeFixed(o, static_cast<std::int64_t>(random.next() % 20000) - 10000, 4);
                *o++ = k < 2 ? ' ' : '\0';
            }
            --o;
            put(end, endLength);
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
            if (static_cast<std::size_t>(o - block.data()) > block.size() - 4096) {
                written += static_cast<std::uint64_t>(o - block.data());
                flush();
            }
        }
        vertex += chunk;
        written += static_cast<std::uint64_t>(o - block.data());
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

// One plain copy: what writing a tile file costs at the least. It moves the
// pieces the plug-in writes (512 KiB, the first a page short), through a
// buffer that starts on a page: the system's copy into a buffer that starts
// a few bytes past a page boundary was four times slower here.
void copyFile(const std::string& from, const std::string& to) {
    constexpr std::size_t size = std::size_t{1} << 19;
    alignas(4096) static char buffer[size];
    std::FILE* in = std::fopen(from.c_str(), "rb");
    std::FILE* out = std::fopen(to.c_str(), "wb");
    if (in == nullptr || out == nullptr) std::exit(1);
    std::size_t got = 0;
    std::size_t piece = size - 4096;
    while ((got = std::fread(buffer, 1, piece, in)) != 0) {
        std::fwrite(buffer, 1, got, out);
        piece = size;
    }
    std::fclose(out);
    std::fclose(in);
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

}  // namespace

int main(int argc, char** argv) {
#if defined(_WIN32)
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
#endif
    if (argc != 7) {
        std::fprintf(stderr, "usage: varnock-bench LIBRARY FOLDER time|check MEGABYTES TILES lf|crlf\n");
        return 2;
    }
    std::string error;
    if (!library::load(argv[1], &error)) {
        std::fprintf(stderr, "cannot load %s: %s\n", argv[1], error.c_str());
        return 1;
    }
    VarnockExport processUvTiles = library::find("processUvTiles");
    std::string folder = argv[2];
    std::string mode = argv[3];
    std::uint64_t megabytes = std::strtoull(argv[4], nullptr, 10);
    int tiles = std::atoi(argv[5]);
    bool crlf = std::strcmp(argv[6], "crlf") == 0;
    if (processUvTiles == nullptr || tiles < 1 || tiles > 10 || megabytes == 0) return 2;

    std::string prefix = folder + "/";
    std::string source = prefix + "output.obj";
    generateMesh(source, megabytes << 20, tiles, crlf);
    std::FILE* probe = std::fopen(source.c_str(), "rb");
    std::fseek(probe, 0, SEEK_END);
    double sourceMegabytes = static_cast<double>(std::ftell(probe)) / (1024.0 * 1024.0);
    std::fclose(probe);

    std::vector<char> text(prefix.begin(), prefix.end());
    text.push_back('\0');
    auto removeOutputs = [&] {
        for (int t = 0; t < 10; ++t) {
            std::remove((prefix + tileName(t % 5, t / 5)).c_str());
            std::remove((prefix + "copy_" + std::to_string(t) + ".obj").c_str());
        }
    };

    if (mode == "check") {
        removeOutputs();
        processUvTiles(text.data(), 1.0);
        std::fflush(stdout);
        std::string raw = readAll(source);
        varnock::TexCoord last{0.0f, 0.0f, 0, 0};
        int differences = 0;
        auto occupied = reference::occupiedTiles(raw, &last);
        for (auto [u, v] : occupied) {
            if (readAll(prefix + tileName(u, v)) != reference::tileFile(raw, u, v, &last)) {
                std::printf("DIFFERS: %s\n", tileName(u, v).c_str());
                ++differences;
            }
        }
        std::printf("check: %s, %zu tiles of a %.0f MB %s mesh, %s\n", buildName, occupied.size(), sourceMegabytes,
                    crlf ? "CR LF" : "LF", differences == 0 ? "identical to the reference" : "DIFFERENT");
        return differences == 0 && static_cast<int>(occupied.size()) == tiles ? 0 : 1;
    }

    // The machine is shared and its disk cache busy: the best of five rounds,
    // copies and split taking turns on a folder cleared before each, the one
    // that goes first changing from round to round.
    double split = 1e300;
    double copies = 1e300;
    auto timeCopies = [&] {
        removeOutputs();
        auto start = std::chrono::steady_clock::now();
        for (int t = 0; t < tiles; ++t) copyFile(source, prefix + "copy_" + std::to_string(t) + ".obj");
        copies = std::min(copies, seconds(start));
    };
    auto timeSplit = [&] {
        removeOutputs();
        std::fflush(stdout);
        auto start = std::chrono::steady_clock::now();
        processUvTiles(text.data(), 1.0);
        split = std::min(split, seconds(start));
        std::fflush(stdout);
    };
    for (int round = 0; round < 5; ++round) {
        if (round % 2 == 0) {
            timeCopies();
            timeSplit();
        } else {
            timeSplit();
            timeCopies();
        }
    }
    removeOutputs();
    std::printf("%-6s %5s %7.0f MB %5d %7.2f s %7.2f s %7.2f %9.0f MB/s %10.1f MB\n", buildName, crlf ? "crlf" : "lf", sourceMegabytes, tiles, split, copies, split / copies,
                sourceMegabytes * tiles / split, peakMegabytes());
    return 0;
}
