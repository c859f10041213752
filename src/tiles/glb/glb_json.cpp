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

// These are glTF's own codes: the first two are a buffer view's targets for vertex data and for
// indices, the third an accessor's component type for 32-bit floats.
constexpr int arrayBuffer = 34962;
constexpr int elementArrayBuffer = 34963;
constexpr int floatComponents = 5126;

// Only ASCII letters are lowered, whatever the locale, so "  Map_Kd a.png" gives "map_kd". A blank
// statement gives an empty word, which matches no keyword.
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

// Statements are applied in their order, so a later "Kd" or "map_Kd" replaces what an earlier one
// set. A material that the libraries do not hold keeps the default look: no colour and no image.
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
            // Reading ends at the first word that is no number, and count says how many values
            // before it are good; entries of read past count are never used.
            for (; count < 3 && count < values.size(); ++count) {
                const char* cursor = values[count].data();
                if (!parseFloat(&cursor, cursor + values[count].size(), &read[count])) break;
                // glTF's colours lie in [0, 1]
                read[count] = std::isnan(read[count]) ? 0.0f : std::min(1.0f, std::max(0.0f, read[count]));
            }
            // A "Kd" with no readable value changes nothing: the colour of an earlier one stands.
            if (count == 0) continue;
            look.coloured = true;
            // Missing values repeat the first: "Kd 0.5" becomes 0.5, 0.5, 0.5, and "Kd 0.2 0.4"
            // becomes 0.2, 0.4, 0.2.
            for (std::size_t k = 0; k < 3; ++k) look.colour[k] = read[k < count ? k : 0];
        } else if (word == "map_kd") {
            std::string text = tileStatement(statement, cell);
            std::vector<std::string> words = wordsAfterFirst(text.data(), text.size());
            // A placeholder still in the text after the cell was applied names no single file, so
            // the material goes without an image.
            bool unresolved = text.find("<UDIM>") != std::string::npos || text.find("<UVTILE>") != std::string::npos;
            // The file is the statement's last word, which skips any options before it.
            look.image = words.empty() || unresolved ? std::string() : words.back();
        }
    }
    return look;
}

// The text starts with its own comma, so it must follow another member of the JSON object.
// Materials keep the layout's order, because a mesh primitive names its material by its place in
// layout.materials.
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
        // Without a "Kd" the factor is left out, and glTF's default, white, holds.
        if (look.coloured) {
            text += "\"baseColorFactor\":[" + jsonNumber(look.colour[0]) + "," + jsonNumber(look.colour[1]) + "," +
                    jsonNumber(look.colour[2]) + ",1],";
        }
        if (!look.image.empty()) {
            // Each material with an image gets a texture and an image of its own, even where two
            // name the same file. Texture k has image k as its source, so one counter numbers
            // both.
            text += "\"baseColorTexture\":{\"index\":" + std::to_string(imageCount) + "},";
            images += std::string(imageCount == 0 ? "" : ",") + "{\"uri\":" + jsonString(uriOf(look.image)) + "}";
            ++imageCount;
        }
        // Written for every material, since glTF's default is 1, fully metallic. As the last
        // member it also lets the optional ones before it end in a comma.
        text += "\"metallicFactor\":0}}";
    }
    text += "]";
    // glTF allows no empty arrays, so textures and images are left out altogether where there are
    // none.
    if (imageCount == 0) return text;
    text += ",\"textures\":[";
    for (std::size_t k = 0; k < imageCount; ++k) text += (k == 0 ? "{\"source\":" : ",{\"source\":") + std::to_string(k) + "}";
    return text + "],\"images\":[" + images + "]";
}

// The file's head as it grows. Its room is made in steps: each piece of it
// is written straight into that room, with no append of its own (a call, a
// check of the room and a copy by the C runtime each: Wine's msvcrt), and
// the room is zeroed once.
class HeadText {
public:
    explicit HeadText(std::size_t expected) { bytes.reserve(expected); }
    // room for at least most bytes more, at the text's end
    char* room(std::size_t most) {
        // The resize can move the bytes, so a pointer from an earlier call must not be used after
        // this one. Bytes past used are room only and not yet part of the text.
        if (used + most > bytes.size()) bytes.resize(used + most + roomStep);
        return &bytes[used];
    }
    // Sets the text's end to a pointer into the room last handed out; nothing counts as written
    // until this is called.
    void grown(const char* to) { used = static_cast<std::size_t>(to - bytes.data()); }
    void put(const std::string& text) {
        std::memcpy(room(text.size()), text.data(), text.size());
        used += text.size();
    }
    std::size_t size() const { return used; }
    char* at(std::size_t offset) { return &bytes[offset]; }
    std::string take() {
        // Cuts off the room that was made but not filled. The text is moved out, so this is the
        // last call on the object.
        bytes.resize(used);
        return std::move(bytes);
    }

private:
    static constexpr std::size_t roomStep = std::size_t{64} << 10;
    std::string bytes;
    std::size_t used = 0;
};

// A piece of the head of at most a known length, written at its end.
class JsonWriter {
public:
    // The writer holds a bare pointer into the head's room and checks no bound: most must cover
    // all that it writes, and nothing else may write to the head while it lives.
    JsonWriter(HeadText* into, std::size_t most) : head(into), at(into->room(most)) {}
    // Only here does the head learn how much was written, so a writer's scope must end before the
    // next piece starts.
    ~JsonWriter() { head->grown(at); }
    JsonWriter(const JsonWriter&) = delete;
    JsonWriter& operator=(const JsonWriter&) = delete;

    template <std::size_t N>
    void put(const char (&literal)[N]) {
        // N counts the literal's closing zero, which is not written.
        std::memcpy(at, literal, N - 1);
        at += N - 1;
    }
    void put(char c) { *at++ = c; }
    void word(const char* word) {
        std::size_t length = std::strlen(word);
        std::memcpy(at, word, length);
        at += length;
    }
    // printed in 32 bits where it fits: a 32-bit build divides a 64-bit
    // number by a call at every pair of digits
    void number(std::uint64_t value) {
        // Twenty characters hold the largest 64-bit number, so the conversion cannot run out of
        // room.
        if (value <= 0xFFFFFFFFu) {
            at = std::to_chars(at, at + 20, static_cast<std::uint32_t>(value)).ptr;
        } else {
            at = std::to_chars(at, at + 20, value).ptr;
        }
    }
    // the shortest decimal that reads back as the float's value in doubles
    void real(float value) { at = std::to_chars(at, at + 32, static_cast<double>(value)).ptr; }
    void vector(const float* values) {
        for (int k = 0; k < 3; ++k) {
            put(k == 0 ? '[' : ',');
            real(values[k]);
        }
        put(']');
    }

private:
    HeadText* head;
    char* at;
};

// The most that one accessor, buffer view or mesh primitive writes: words of
// at most about 120 bytes, numbers of at most 20 digits and six bounds of at
// most 32 characters.
constexpr std::size_t mostOfAPiece = 512;

// The accessors of each primitive, numbered in the primitives' order from
// first: its position, normal, texture coordinate and index accessors.
struct PrimitiveAccessors {
    // The position accessor, which every primitive has. A 0 in normal or texCoord is no mark of
    // absence; the primitive's own flags tell whether they are there.
    std::size_t first;
    std::size_t normal;
    std::size_t texCoord;
    std::size_t indices;
};

// With first 5, normals and no texture coordinates, the position is 5, the normal 6 and the
// indices 7. The index accessor is always the last, so the next primitive starts at one past it.
PrimitiveAccessors accessorsOf(const GlbPrimitive& primitive, std::size_t first) {
    PrimitiveAccessors numbers{first, 0, 0, 0};
    std::size_t next = first + 1;
    if (primitive.normals) numbers.normal = next++;
    if (primitive.texCoords) numbers.texCoord = next++;
    numbers.indices = next;
    return numbers;
}

// One accessor, numbered number, of its own buffer view of the same number;
// bounds (min and max, three each) where given.
void putAccessor(HeadText* head, std::size_t number, int components, std::uint64_t items, const char* type,
                 const float* min, const float* max) {
    JsonWriter a(head, mostOfAPiece);
    // Only number 0 goes without a comma. An accessor's number in glTF is its place in the array,
    // so they must be put in rising order from 0 with no gaps.
    if (number != 0) a.put(',');
    a.put("{\"bufferView\":");
    a.number(number);
    a.put(",\"componentType\":");
    a.number(static_cast<std::uint64_t>(components));
    a.put(",\"count\":");
    a.number(items);
    a.put(",\"type\":\"");
    a.word(type);
    a.put('"');
    if (min != nullptr) {
        a.put(",\"min\":");
        a.vector(min);
        a.put(",\"max\":");
        a.vector(max);
    }
    a.put('}');
}

// The offset counts from the start of the binary chunk's data, which is buffer 0. Like the
// accessors, views must be put in the order of their numbers.
void putView(HeadText* head, std::size_t number, std::uint64_t offset, std::uint64_t length, int target) {
    JsonWriter v(head, mostOfAPiece);
    if (number != 0) v.put(',');
    v.put("{\"buffer\":0,\"byteOffset\":");
    v.number(offset);
    v.put(",\"byteLength\":");
    v.number(length);
    v.put(",\"target\":");
    v.number(static_cast<std::uint64_t>(target));
    v.put('}');
}

// glTF's component types for unsigned 16-bit and unsigned 32-bit indices.
int indexComponents(const GlbPlacement& at) { return at.indexSize == 2 ? 5123 : 5125; }

void putAccessors(HeadText* head, const GlbPrimitive& primitive, const GlbPlacement& at, const PrimitiveAccessors& numbers) {
    std::uint64_t n = primitive.vertices;
    // Only positions carry bounds: glTF requires min and max for them.
    putAccessor(head, numbers.first, floatComponents, n, "VEC3", primitive.min, primitive.max);
    if (primitive.normals) putAccessor(head, numbers.normal, floatComponents, n, "VEC3", nullptr, nullptr);
    if (primitive.texCoords) putAccessor(head, numbers.texCoord, floatComponents, n, "VEC2", nullptr, nullptr);
    putAccessor(head, numbers.indices, indexComponents(at), primitive.indices, "SCALAR", nullptr, nullptr);
}

void putViews(HeadText* head, const GlbPrimitive& primitive, const GlbPlacement& at, const PrimitiveAccessors& numbers) {
    std::uint64_t n = primitive.vertices;
    // 12 bytes are three floats and the 8 below two, the same sizes by which placeGlbData laid the
    // data out.
    putView(head, numbers.first, at.position, 12 * n, arrayBuffer);
    if (primitive.normals) putView(head, numbers.normal, at.normal, 12 * n, arrayBuffer);
    if (primitive.texCoords) putView(head, numbers.texCoord, at.texCoord, 8 * n, arrayBuffer);
    // The length without padding: three 16-bit indices make a view of 6 bytes, though their
    // placement takes 8.
    putView(head, numbers.indices, at.index, primitive.indices * static_cast<std::uint64_t>(at.indexSize),
            elementArrayBuffer);
}

// A primitive among its mesh's, after the first (first: the mesh's first).
void putMeshPrimitive(HeadText* head, const GlbPrimitive& primitive, const PrimitiveAccessors& numbers, bool first) {
    JsonWriter mesh(head, mostOfAPiece);
    if (!first) mesh.put(',');
    mesh.put("{\"attributes\":{\"POSITION\":");
    mesh.number(numbers.first);
    if (primitive.normals) {
        mesh.put(",\"NORMAL\":");
        mesh.number(numbers.normal);
    }
    if (primitive.texCoords) {
        mesh.put(",\"TEXCOORD_0\":");
        mesh.number(numbers.texCoord);
    }
    mesh.put("},\"indices\":");
    mesh.number(numbers.indices);
    mesh.put(",\"material\":");
    mesh.number(primitive.material);
    mesh.put(",\"mode\":");
    // The enum's value goes into the file as it is, so GlbMode's values must stay glTF's mode
    // numbers.
    mesh.number(static_cast<std::uint64_t>(primitive.mode));
    mesh.put('}');
}

// The little-endian word at offset in the head.
void setWord(HeadText* head, std::size_t offset, std::uint32_t word) {
    // Overwrites bytes already in the text. Shifting the word apart gives little-endian order on
    // any machine.
    char* at = head->at(offset);
    for (int k = 0; k < 4; ++k) at[k] = static_cast<char>((word >> (8 * k)) & 0xFFu);
}

// The word appended.
void putWord(HeadText* head, std::uint32_t word) {
    // Taken before the text grows, as the growth moves its end past the new word.
    std::size_t offset = head->size();
    head->grown(head->room(4) + 4);
    setWord(head, offset, word);
}

}  // namespace

// Offsets count from the start of the binary data, and the result is its whole length. Three
// vertices with normals, no texture coordinates and three indices give position 0, normal 36,
// texCoord and index 72; the indices take 8 bytes, so the next primitive starts at 80.
std::uint64_t placeGlbData(const GlbLayout& layout, std::vector<GlbPlacement>* placements) {
    placements->clear();
    std::uint64_t at = 0;
    for (const GlbPrimitive& primitive : layout.primitives) {
        GlbPlacement place{};
        std::uint64_t n = primitive.vertices;
        place.position = at;
        at += 12 * n;
        // An absent attribute still gets an offset, that of whatever comes next, but takes no
        // bytes.
        place.normal = at;
        if (primitive.normals) at += 12 * n;
        place.texCoord = at;
        if (primitive.texCoords) at += 8 * n;
        place.index = at;
        // At 65535 vertices the highest index is 65534. Index 65535 is kept out of 16-bit data
        // because glTF reserves it for primitive restart.
        place.indexSize = n <= 65535 ? 2 : 4;
        // Rounded up to a multiple of 4, so that the next primitive's floats are aligned and the
        // binary chunk's length is the multiple of 4 that a glb needs.
        place.indexBytes = (primitive.indices * static_cast<std::uint64_t>(place.indexSize) + 3) / 4 * 4;
        at += place.indexBytes;
        placements->push_back(place);
    }
    return at;
}

// Makes everything that stands before the binary data: the file's header, the JSON chunk and the
// binary chunk's header. The placements must be those placeGlbData made of this layout, one for
// each primitive in the same order, and binaryLength its result.
std::string glbHead(const GlbLayout& layout, const std::vector<GlbPlacement>& placements, std::uint64_t binaryLength,
                    const Materials& materials, bool uvNames) {
    // about what a primitive's pieces take, and the names: where more, the room grows
    std::size_t expected = 1024 + 1024 * layout.primitives.size();
    for (const std::string& mesh : layout.meshes) expected += 64 + 2 * mesh.size();
    HeadText head(expected);
    head.put(std::string("glTF", 4));
    putWord(&head, 2);
    putWord(&head, 0);  // the file's length, set at the end
    putWord(&head, 0);  // the JSON's
    head.put(std::string("JSON", 4));
    // The JSON starts at byte 20, after the 12-byte file header and the chunk's 8-byte header.
    std::size_t json = head.size();
    head.put("{\"asset\":{\"version\":\"2.0\",\"generator\":\"Varnock\"}");
    // With no primitives only the asset member is written, as the arrays would be empty.
    if (!layout.primitives.empty()) {
        // The accessors' numbers are settled first, because the meshes that refer to them are
        // written before the accessors.
        std::vector<PrimitiveAccessors> numbers;
        numbers.reserve(layout.primitives.size());
        std::size_t next = 0;
        // each mesh's primitives, in their order: first met, as the accessors are numbered
        std::vector<std::vector<std::uint32_t>> ofMesh(layout.meshes.size());
        for (std::size_t k = 0; k < layout.primitives.size(); ++k) {
            const GlbPrimitive& primitive = layout.primitives[k];
            numbers.push_back(accessorsOf(primitive, next));
            next = numbers.back().indices + 1;
            ofMesh[primitive.mesh].push_back(static_cast<std::uint32_t>(k));
        }
        std::string nodes;
        std::string sceneNodes;
        std::vector<std::string> names;  // as JSON strings: a node's and its mesh's
        names.reserve(layout.meshes.size());
        for (std::size_t k = 0; k < layout.meshes.size(); ++k) {
            std::string comma = k == 0 ? "" : ",";
            names.push_back(jsonString(layout.meshes[k]));
            // One node for each mesh, under the same number, so the scene lists 0 to the last
            // mesh.
            nodes += comma + "{\"mesh\":" + std::to_string(k) + ",\"name\":" + names[k] + "}";
            sceneNodes += comma + std::to_string(k);
        }
        head.put(",\"scene\":0,\"scenes\":[{\"nodes\":[" + sceneNodes + "]}],\"nodes\":[" + nodes + "],\"meshes\":[");
        for (std::size_t k = 0; k < layout.meshes.size(); ++k) {
            head.put(std::string(k == 0 ? "" : ",") + "{\"name\":" + names[k] + ",\"primitives\":[");
            bool first = true;
            for (std::uint32_t p : ofMesh[k]) {
                putMeshPrimitive(&head, layout.primitives[p], numbers[p], first);
                first = false;
            }
            head.put("]}");
        }
        head.put("]");
        head.put(jsonMaterials(layout, materials, uvNames));
        head.put(",\"accessors\":[");
        // This loop and the one for the views run over the primitives in the order in which they
        // were numbered, which keeps accessor n on view n.
        for (std::size_t k = 0; k < layout.primitives.size(); ++k) putAccessors(&head, layout.primitives[k], placements[k], numbers[k]);
        head.put("],\"bufferViews\":[");
        for (std::size_t k = 0; k < layout.primitives.size(); ++k) putViews(&head, layout.primitives[k], placements[k], numbers[k]);
        head.put("]");
        head.put(",\"buffers\":[{\"byteLength\":" + std::to_string(binaryLength) + "}]");
    }
    head.put("}");
    // Spaces fill the chunk to a multiple of 4: 101 bytes get three, and the outer remainder makes
    // it none where the length fits already.
    head.put(std::string((4 - (head.size() - json) % 4) % 4, ' '));
    // Taken before the binary chunk's header is added; the padding counts as part of the chunk.
    std::size_t jsonLength = head.size() - json;
    if (binaryLength != 0) {
        putWord(&head, static_cast<std::uint32_t>(binaryLength));
        // The length is given because the type ends in a zero byte, at which a plain C string
        // would stop.
        head.put(std::string("BIN\0", 4));
    }
    std::uint64_t total = head.size() + binaryLength;
    // Bytes 8 and 12 are the two words put as 0 above; their values are known only now.
    setWord(&head, 8, static_cast<std::uint32_t>(total));
    setWord(&head, 12, static_cast<std::uint32_t>(jsonLength));
    return head.take();
}

// Gives the text in quotes, valid as JSON and as UTF-8 whatever bytes come in. Well-formed
// sequences are copied as they are, and each byte that belongs to none becomes the escape for
// U+FFFD.
std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (std::size_t k = 0; k < text.size();) {
        auto c = static_cast<unsigned char>(text[k]);
        // a UTF-8 sequence's length by its first byte, 0 where it starts none
        std::size_t length = c < 0x80 ? 1 : (c >> 5) == 6 && c >= 0xC2 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 && c <= 0xF4 ? 4 : 0;
        // The length is tested first, so a sequence cut short by the text's end is not read past
        // it.
        bool whole = length != 0 && k + length <= text.size();
        for (std::size_t j = 1; whole && j < length; ++j) whole = (static_cast<unsigned char>(text[k + j]) >> 6) == 2;
        if (whole && length == 3) {
            auto second = static_cast<unsigned char>(text[k + 1]);
            // After 0xE0 a low second byte is an overlong form; after 0xED a high one is a
            // surrogate. Neither is valid UTF-8.
            whole = !(c == 0xE0 && second < 0xA0) && !(c == 0xED && second >= 0xA0);
        }
        if (whole && length == 4) {
            auto second = static_cast<unsigned char>(text[k + 1]);
            // The same for four bytes: overlong after 0xF0, beyond U+10FFFF after 0xF4.
            whole = !(c == 0xF0 && second < 0x90) && !(c == 0xF4 && second >= 0x90);
        }
        if (!whole) {
            out += "\\ufffd";
            // Only one byte is passed over, and the next is judged anew: E2 82 41 gives two
            // replacements and then "A".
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

// The shortest decimal for the value as a double, as JsonWriter::real prints it: 0.1f gives
// 0.10000000149011612. The decimal point does not depend on the locale.
std::string jsonNumber(float value) {
    char text[32];
    auto result = std::to_chars(text, text + sizeof text, static_cast<double>(value));
    return std::string(text, result.ptr);
}

// Percent-encodes the path byte by byte, with backslashes turned to slashes: "a b\c.png" becomes
// "a%20b/c.png". A percent sign is encoded too, so a path that already holds escapes is taken
// literally.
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
