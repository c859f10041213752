// A real OBJ reader's view of a file (Debian's tinyobjloader): what it
// loaded, and what it had to say.
#pragma once

#include <string>
#include <vector>

namespace objreader {

struct Loaded {
    bool ok;
    std::string errors;    // the reader's errors and warnings
    std::size_t faces;     // faces, lines and points, over all shapes
    std::vector<std::string> materials;   // loaded from the mesh's material files
    std::vector<int> faceMaterials;       // each face's material, -1 for none
    std::vector<float> texCoords;         // u, v of every texture coordinate the faces use
};

Loaded load(const std::string& path, const std::string& materialFolder);

}  // namespace objreader
