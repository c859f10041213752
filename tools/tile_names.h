// Tile names of the tool: a format with {udim}, {u}, {v} and {stem}.
#pragma once

#include <cstddef>
#include <string>

namespace tool {

struct NameFormat {
    std::string format;
    std::string stem;  // the mesh's name without its folder and extension
};

// An empty text when format is one, else what is wrong with it.
std::string checkFormat(const std::string& format);

std::string formatName(const NameFormat& naming, int u, int v);

// The split's naming call (varnock::TileNaming) over a NameFormat.
bool nameTile(const void* naming, int u, int v, char* out, std::size_t size);

}  // namespace tool
