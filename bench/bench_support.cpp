// Helpers of the benchmarks: the generated meshes, the floors, the clock and
// the peak memory.
#include "bench_support.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#include <psapi.h>
#else
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace bench {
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

char* writeInt(char* out, std::uint32_t n) { return std::to_chars(out, out + 10, n).ptr; }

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

}  // namespace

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
extern const char* const buildName = "win64";
#elif defined(_WIN32)
extern const char* const buildName = "win32";
#else
extern const char* const buildName = "native";
#endif

std::string tileName(int u, int v) { return "tile_" + std::to_string(1001 + u + 10 * v) + ".obj"; }

extern const Mesh meshes[3] = {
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

}  // namespace bench
