// A whole split, scan and write pass on a source file, against the reference
// model: the tile files must match it byte for byte.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "reference/reference_split.h"
#include "tiles/uv_tiles.h"

namespace {

std::string folder() {
    static const std::string path = [] {
        std::string p = (std::filesystem::temp_directory_path() / ("varnock-fuzz-" + std::to_string(getpid()))).string();
        std::filesystem::create_directories(p);
        std::freopen("/dev/null", "w", stdout);  // the passes' messages
        return p + "/";
    }();
    return path;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string raw(reinterpret_cast<const char*>(data), size);
    varnock::TexCoord start{0.5f, 0.5f, 0, 0};
    varnock::TexCoord last = start;
    auto tiles = reference::occupiedTiles(raw, &last);
    if (tiles.size() > 8) return 0;  // bound the files written per input

    std::string prefix = folder();
    for (const auto& entry : std::filesystem::directory_iterator(prefix)) std::filesystem::remove(entry.path());
    { std::ofstream(prefix + "output.obj", std::ios::binary) << raw; }
    varnock::lastTexCoord = start;
    varnock::scanUvTiles(prefix.c_str());
    varnock::writeUvTiles(prefix.c_str(), false);
    for (auto [u, v] : tiles) {
        std::string name = prefix + "tile_u" + std::to_string(u) + "_v" + std::to_string(v) + ".obj";
        if (readFile(name) != reference::tileFile(raw, u, v, &last)) std::abort();
    }
    return 0;
}
