// Reading the mesh's material files and writing the unpacked mesh's.
#include "tiles/unpack/material_file.h"

#include <algorithm>
#include <memory>

#include "tiles/walk/mesh_lines.h"
#include "tiles/system/system_files.h"
#include "tiles/cut/tile_numbering.h"
#include "tiles/walk/elements.h"
#include "tiles/walk/job.h"

namespace varnock {
namespace {

// Turns material files into a table from name to statement lines, and writes that table back out
// with one copy of a material for each tile that uses it. readMaterialFile adds to the table.
// putMaterials then looks up each used pair of material and cell, taking the copy's name from
// tileMaterialName and its lines from tileStatement, which fills in the tile placeholders of
// texture maps.
constexpr std::size_t longestMaterialFile = std::size_t{16} << 20;

std::string firstWord(const std::string& line) {
    std::size_t begin = 0;
    while (begin < line.size() && isBlank(line[begin])) ++begin;
    std::size_t end = begin;
    while (end < line.size() && !isBlank(line[end])) ++end;
    return line.substr(begin, end - begin);
}

// The search resumes behind the inserted text, so a replacement that contains the pattern is not
// expanded again. The pattern must not be empty.
void replaceAll(std::string* text, const std::string& from, const std::string& to) {
    for (std::size_t at = text->find(from); at != std::string::npos; at = text->find(from, at + to.size())) {
        text->replace(at, from.size(), to);
    }
}

void putLine(BufferedTileFile* out, const std::string& line) {
    putTileFile(out, line.data(), line.size());
    putTileFile(out, "\r\n", 2);
}

}  // namespace

// Parsing starts only after the whole file is read, so a failed or oversized read leaves the table
// untouched.
bool readMaterialFile(const char* path, Materials* materials) {
    std::FILE* file = fileCalls.open(path, "rb");
    if (file == nullptr) return false;
    std::string text;
    std::unique_ptr<char[]> block(new char[1 << 16]);
    bool read = true;
    for (;;) {
        bool failed = false;
        std::size_t got = fileCalls.read(block.get(), 1 << 16, file, &failed);
        text.append(block.get(), got);
        // Checked after each block, so an oversized file stops at most one block past the limit;
        // one of exactly 16 MiB still passes.
        read = !failed && text.size() <= longestMaterialFile;
        if (got < (1 << 16) || !read) break;
    }
    fileCalls.close(file);
    if (!read) return false;
    // text mode: the first Ctrl-Z ends the text
    text = text.substr(0, text.find('\x1a'));
    std::vector<std::string>* current = nullptr;
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t end = text.find('\n', begin);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(begin, end - begin);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        begin = end + 1;
        if (firstWord(line) == "newmtl") {
            // The first definition of a name wins, also across calls on the same table: a repeat
            // sets current to null, and its statements are skipped like those ahead of any newmtl.
            auto added = materials->emplace(textAfterFirst(line.data(), line.size()), std::vector<std::string>{});
            current = added.second ? &added.first->second : nullptr;
        } else if (current != nullptr && !line.empty()) {
            current->push_back(line);
        }
    }
    return true;
}

std::string tileMaterialName(const std::string& material, std::uint32_t cell, bool uvNames) {
    std::string name = material.empty() ? "default" : material;
    if (cell == unmovedCell || cell == noCell) return name;
    std::int32_t u = cellU(cell);
    std::int32_t v = cellV(cell);
    // Counted from 0 here, but from 1 in <UVTILE>: for u 1, v 2, "wood" becomes "wood_u1_v2" while
    // the placeholder becomes "u2_v3".
    if (uvNames) return name + "_u" + std::to_string(u) + "_v" + std::to_string(v);
    return name + "_" + std::to_string(udimOf(u, v));
}

std::string tileStatement(const std::string& statement, std::uint32_t cell) {
    std::string word = firstWord(statement);
    // Only this copy is lowered for the comparison; the statement keeps its own case.
    std::transform(word.begin(), word.end(), word.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
    bool map = word.compare(0, 4, "map_") == 0 || word == "bump" || word == "disp" || word == "decal" ||
               word == "refl" || word == "norm";
    if (!map || cell == unmovedCell || cell == noCell) return statement;
    std::int32_t u = cellU(cell);
    std::int32_t v = cellV(cell);
    std::string text = statement;
    replaceAll(&text, "<UDIM>", std::to_string(udimOf(u, v)));
    replaceAll(&text, "<UVTILE>", "u" + std::to_string(u + 1) + "_v" + std::to_string(v + 1));
    return text;
}

void putMaterials(BufferedTileFile* out, const std::vector<std::pair<std::string, std::uint32_t>>& used,
                  const Materials& materials, bool uvNames, std::vector<std::string>* missing) {
    for (const auto& [material, cell] : used) {
        putLine(out, "newmtl " + tileMaterialName(material, cell, uvNames));
        auto found = materials.find(material);
        if (found == materials.end()) {
            // An unnamed material is not reported, and a name used in several tiles is reported
            // once. Its newmtl line is written all the same, with no statements under it.
            bool named = material.empty() || std::find(missing->begin(), missing->end(), material) != missing->end();
            if (!named) missing->push_back(material);
        } else {
            for (const std::string& statement : found->second) putLine(out, tileStatement(statement, cell));
        }
        putTileFile(out, "\r\n", 2);
    }
}

}  // namespace varnock
