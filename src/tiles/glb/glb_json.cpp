// The glb's JSON chunk.
#include "tiles/glb/glb_json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "tiles/text/tex_coord.h"
#include "tiles/walk/mesh_lines.h"

namespace varnock {
namespace {

constexpr int arrayBuffer = 34962;
constexpr int elementArrayBuffer = 34963;
constexpr int floatComponents = 5126;

std::string lowerFirstWord(const std::string& line) {
    std::size_t begin = 0;
    while (begin < line.size() && isBlank(line[begin])) ++begin;
    std::string word;
    for (std::size_t k = begin; k < line.size() && !isBlank(line[k]); ++k) {
        char c = line[k];
        word += c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
    }
    return word;
}

// What a material of the glb takes of the mesh's: its diffuse colour and its texture's file.
struct GlbLook {
    bool coloured = false;
    float colour[3] = {1.0f, 1.0f, 1.0f};
    std::string image;  // empty: none
};

GlbLook lookOf(const Materials& materials, const std::string& material, std::uint32_t cell) {
    GlbLook look;
    auto found = materials.find(material);
    if (found == materials.end()) return look;
    for (const std::string& statement : found->second) {
        std::string word = lowerFirstWord(statement);
        if (word == "kd") {
            std::vector<std::string> values = wordsAfterFirst(statement.data(), statement.size());
            float read[3];
            std::size_t count = 0;
            for (; count < 3 && count < values.size(); ++count) {
                const char* cursor = values[count].data();
                if (!parseFloat(&cursor, cursor + values[count].size(), &read[count])) break;
                // glTF's colours lie in [0, 1]
                read[count] = std::isnan(read[count]) ? 0.0f : std::min(1.0f, std::max(0.0f, read[count]));
            }
            if (count == 0) continue;
            look.coloured = true;
            for (std::size_t k = 0; k < 3; ++k) look.colour[k] = read[k < count ? k : 0];
        } else if (word == "map_kd") {
            std::string text = tileStatement(statement, cell);
            std::vector<std::string> words = wordsAfterFirst(text.data(), text.size());
            bool unresolved = text.find("<UDIM>") != std::string::npos || text.find("<UVTILE>") != std::string::npos;
            look.image = words.empty() || unresolved ? std::string() : words.back();
        }
    }
    return look;
}

std::string jsonMaterials(const GlbLayout& layout, const Materials& materials, bool uvNames) {
    std::string text = ",\"materials\":[";
    std::string images;
    std::size_t imageCount = 0;
    for (std::size_t k = 0; k < layout.materials.size(); ++k) {
        const auto& [material, cell] = layout.materials[k];
        GlbLook look = lookOf(materials, material, cell);
        text += k == 0 ? "{" : ",{";
        text += "\"name\":" + jsonString(tileMaterialName(material, cell, uvNames));
        text += ",\"pbrMetallicRoughness\":{";
        if (look.coloured) {
            text += "\"baseColorFactor\":[" + jsonNumber(look.colour[0]) + "," + jsonNumber(look.colour[1]) + "," +
                    jsonNumber(look.colour[2]) + ",1],";
        }
        if (!look.image.empty()) {
            text += "\"baseColorTexture\":{\"index\":" + std::to_string(imageCount) + "},";
            images += std::string(imageCount == 0 ? "" : ",") + "{\"uri\":" + jsonString(uriOf(look.image)) + "}";
            ++imageCount;
        }
        text += "\"metallicFactor\":0}}";
    }
    text += "]";
    if (imageCount == 0) return text;
    text += ",\"textures\":[";
    for (std::size_t k = 0; k < imageCount; ++k) text += (k == 0 ? "{\"source\":" : ",{\"source\":") + std::to_string(k) + "}";
    return text + "],\"images\":[" + images + "]";
}

// A whole number or a float, appended: the JSON of a mesh of many primitives
// is hundreds of thousands of them, each a string of its own made and
// dropped where it was built of sums of strings.
template <typename Number>
void append(std::string* text, Number value) {
    char digits[24];
    auto result = std::to_chars(digits, digits + sizeof digits, value);
    text->append(digits, result.ptr);
}

void appendFloat(std::string* text, float value) {
    char digits[32];
    auto result = std::to_chars(digits, digits + sizeof digits, static_cast<double>(value));
    text->append(digits, result.ptr);
}

void appendVector(std::string* text, const float* values) {
    for (int k = 0; k < 3; ++k) {
        *text += k == 0 ? '[' : ',';
        appendFloat(text, values[k]);
    }
    *text += ']';
}

// The primitives' accessors and buffer views, and each mesh's primitives.
struct JsonParts {
    std::string accessors;
    std::string views;
    std::vector<std::string> meshPrimitives;
};

// One accessor and its own buffer view, both numbered *count; the number.
// Bounds (min and max, three each) where given.
std::size_t addAccessor(JsonParts* parts, std::size_t* count, int components, std::uint64_t items, const char* type,
                        const float* min, const float* max, std::uint64_t offset, std::uint64_t length, int target) {
    std::size_t number = (*count)++;
    std::string& a = parts->accessors;
    if (number != 0) a += ',';
    a += "{\"bufferView\":";
    append(&a, number);
    a += ",\"componentType\":";
    append(&a, components);
    a += ",\"count\":";
    append(&a, items);
    a += ",\"type\":\"";
    a += type;
    a += '"';
    if (min != nullptr) {
        a += ",\"min\":";
        appendVector(&a, min);
        a += ",\"max\":";
        appendVector(&a, max);
    }
    a += '}';
    std::string& v = parts->views;
    if (number != 0) v += ',';
    v += "{\"buffer\":0,\"byteOffset\":";
    append(&v, offset);
    v += ",\"byteLength\":";
    append(&v, length);
    v += ",\"target\":";
    append(&v, target);
    v += '}';
    return number;
}

void addPrimitive(JsonParts* parts, const GlbPrimitive& primitive, const GlbPlacement& at, std::size_t* count) {
    std::uint64_t n = primitive.vertices;
    std::size_t position = addAccessor(parts, count, floatComponents, n, "VEC3", primitive.min, primitive.max, at.position,
                                       12 * n, arrayBuffer);
    std::size_t normal = 0;
    if (primitive.normals) normal = addAccessor(parts, count, floatComponents, n, "VEC3", nullptr, nullptr, at.normal, 12 * n, arrayBuffer);
    std::size_t texCoord = 0;
    if (primitive.texCoords) {
        texCoord = addAccessor(parts, count, floatComponents, n, "VEC2", nullptr, nullptr, at.texCoord, 8 * n, arrayBuffer);
    }
    int components = at.indexSize == 2 ? 5123 : 5125;
    std::size_t indices = addAccessor(parts, count, components, primitive.indices, "SCALAR", nullptr, nullptr, at.index,
                                      primitive.indices * static_cast<std::uint64_t>(at.indexSize), elementArrayBuffer);
    std::string& mesh = parts->meshPrimitives[primitive.mesh];
    if (!mesh.empty()) mesh += ',';
    mesh += "{\"attributes\":{\"POSITION\":";
    append(&mesh, position);
    if (primitive.normals) {
        mesh += ",\"NORMAL\":";
        append(&mesh, normal);
    }
    if (primitive.texCoords) {
        mesh += ",\"TEXCOORD_0\":";
        append(&mesh, texCoord);
    }
    mesh += "},\"indices\":";
    append(&mesh, indices);
    mesh += ",\"material\":";
    append(&mesh, primitive.material);
    mesh += ",\"mode\":";
    append(&mesh, static_cast<int>(primitive.mode));
    mesh += '}';
}

}  // namespace

std::uint64_t placeGlbData(const GlbLayout& layout, std::vector<GlbPlacement>* placements) {
    placements->clear();
    std::uint64_t at = 0;
    for (const GlbPrimitive& primitive : layout.primitives) {
        GlbPlacement place{};
        std::uint64_t n = primitive.vertices;
        place.position = at;
        at += 12 * n;
        place.normal = at;
        if (primitive.normals) at += 12 * n;
        place.texCoord = at;
        if (primitive.texCoords) at += 8 * n;
        place.index = at;
        place.indexSize = n <= 65535 ? 2 : 4;
        place.indexBytes = (primitive.indices * static_cast<std::uint64_t>(place.indexSize) + 3) / 4 * 4;
        at += place.indexBytes;
        placements->push_back(place);
    }
    return at;
}

std::string glbJson(const GlbLayout& layout, const std::vector<GlbPlacement>& placements, std::uint64_t binaryLength,
                    const Materials& materials, bool uvNames) {
    std::string text = "{\"asset\":{\"version\":\"2.0\",\"generator\":\"Varnock\"}";
    if (!layout.primitives.empty()) {
        JsonParts parts;
        parts.meshPrimitives.resize(layout.meshes.size());
        std::size_t count = 0;
        for (std::size_t k = 0; k < layout.primitives.size(); ++k) addPrimitive(&parts, layout.primitives[k], placements[k], &count);
        std::string nodes;
        std::string meshes;
        for (std::size_t k = 0; k < layout.meshes.size(); ++k) {
            std::string comma = k == 0 ? "" : ",";
            std::string name = jsonString(layout.meshes[k]);
            nodes += comma + "{\"mesh\":" + std::to_string(k) + ",\"name\":" + name + "}";
            meshes += comma + "{\"name\":" + name + ",\"primitives\":[";
            meshes += parts.meshPrimitives[k];
            meshes += "]}";
        }
        std::string sceneNodes;
        for (std::size_t k = 0; k < layout.meshes.size(); ++k) sceneNodes += (k == 0 ? "" : ",") + std::to_string(k);
        text += ",\"scene\":0,\"scenes\":[{\"nodes\":[" + sceneNodes + "]}],\"nodes\":[" + nodes + "],\"meshes\":[";
        text += meshes;
        text += "]";
        text += jsonMaterials(layout, materials, uvNames);
        text += ",\"accessors\":[";
        text += parts.accessors;
        text += "],\"bufferViews\":[";
        text += parts.views;
        text += "]";
        text += ",\"buffers\":[{\"byteLength\":" + std::to_string(binaryLength) + "}]";
    }
    text += "}";
    text.append((4 - text.size() % 4) % 4, ' ');
    return text;
}

std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (std::size_t k = 0; k < text.size();) {
        auto c = static_cast<unsigned char>(text[k]);
        // a UTF-8 sequence's length by its first byte, 0 where it starts none
        std::size_t length = c < 0x80 ? 1 : (c >> 5) == 6 && c >= 0xC2 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 && c <= 0xF4 ? 4 : 0;
        bool whole = length != 0 && k + length <= text.size();
        for (std::size_t j = 1; whole && j < length; ++j) whole = (static_cast<unsigned char>(text[k + j]) >> 6) == 2;
        if (whole && length == 3) {
            auto second = static_cast<unsigned char>(text[k + 1]);
            whole = !(c == 0xE0 && second < 0xA0) && !(c == 0xED && second >= 0xA0);
        }
        if (whole && length == 4) {
            auto second = static_cast<unsigned char>(text[k + 1]);
            whole = !(c == 0xF0 && second < 0x90) && !(c == 0xF4 && second >= 0x90);
        }
        if (!whole) {
            out += "\\ufffd";
            ++k;
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++k;
        } else if (c < 0x20) {
            const char hex[] = "0123456789abcdef";
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
            ++k;
        } else {
            out.append(text, k, length);
            k += length;
        }
    }
    return out + "\"";
}

std::string jsonNumber(float value) {
    char text[32];
    auto result = std::to_chars(text, text + sizeof text, static_cast<double>(value));
    return std::string(text, result.ptr);
}

std::string uriOf(const std::string& path) {
    const char kept[] = "-._~!$&'()*+,;=@/";
    const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : path) {
        auto byte = static_cast<unsigned char>(c);
        if (c == '\\') c = '/';
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     (c != '\0' && std::strchr(kept, c) != nullptr);
        if (plain) {
            out += c;
        } else {
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 15];
        }
    }
    return out;
}

}  // namespace varnock
