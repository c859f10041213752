// How tile files are named: a format with {udim}, {u}, {v} and {stem}, the
// host's two among them ("tile_{udim}.obj" and "tile_u{u}_v{v}.obj").
#pragma once

#include <cstddef>
#include <string>

namespace varnock {

struct NameFormat {
    std::string format;
    std::string stem;  // the mesh's name without its folder and extension
};

// An empty text when format is one, else what is wrong with it.
std::string checkFormat(const std::string& format);

std::string formatName(const NameFormat& naming, int u, int v);

// A job's naming call (TileNaming) over a NameFormat.
bool nameTile(const void* naming, int u, int v, char* out, std::size_t size);

}  // namespace varnock
