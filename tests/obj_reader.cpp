// The reader is compiled here alone, without our warnings: its code is not ours.
#define TINYOBJLOADER_IMPLEMENTATION
#include "obj_reader.h"

#include <tiny_obj_loader.h>

namespace objreader {

Loaded load(const std::string& path, const std::string& materialFolder) {
    tinyobj::attrib_t attrib;
    std::vector<tinyobj::shape_t> shapes;
    std::vector<tinyobj::material_t> materials;
    std::string warn;
    std::string err;
    Loaded loaded{};
    // The final false turns triangulation off, so a quad stays one face with one material id
    // instead of becoming two triangles.
    loaded.ok = tinyobj::LoadObj(&attrib, &shapes, &materials, &warn, &err, path.c_str(), materialFolder.c_str(),
                                 false);
    loaded.errors = warn + err;
    for (const tinyobj::material_t& material : materials) loaded.materials.push_back(material.name);
    for (const tinyobj::shape_t& shape : shapes) {
        // Each face and each polyline has one entry here, whatever its vertex count, while points
        // are counted by index.
        loaded.faces += shape.mesh.num_face_vertices.size() + shape.lines.num_line_vertices.size() +
                        shape.points.indices.size();
        for (int id : shape.mesh.material_ids) loaded.faceMaterials.push_back(id);
        for (const tinyobj::index_t& index : shape.mesh.indices) {
            if (index.texcoord_index < 0) continue;
            // The array is flat, u then v: index 3 reads elements 6 and 7. A coordinate shared by
            // several corners is pushed again for each of them.
            loaded.texCoords.push_back(attrib.texcoords[2 * static_cast<std::size_t>(index.texcoord_index)]);
            loaded.texCoords.push_back(attrib.texcoords[2 * static_cast<std::size_t>(index.texcoord_index) + 1]);
        }
    }
    return loaded;
}

}  // namespace objreader
