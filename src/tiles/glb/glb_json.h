// The glb's head, its JSON chunk, and where its binary chunk puts each primitive's data.
//
// Each primitive has its own buffer views, in its order: POSITION, NORMAL
// (where a corner of it names a normal), TEXCOORD_0 (where one names a
// texture coordinate), then its indices (unsigned short where its vertices
// are at most 65,535, else unsigned int), each view's start a multiple of 4.
// A material per (material, tile): its name as the unpacked mesh's, the
// diffuse colour ("Kd") of the mesh's material as baseColorFactor, and its
// "map_Kd" (its "<UDIM>" or "<UVTILE>" made the tile's) as baseColorTexture,
// the image a relative URI; no metal (metallicFactor 0), as OBJ's have none.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tiles/glb/glb_layout.h"
#include "tiles/unpack/material_file.h"

namespace varnock {

// The bytes of one primitive's data in the binary chunk, from its start.
struct GlbPlacement {
    std::uint64_t position;
    std::uint64_t normal;
    std::uint64_t texCoord;
    std::uint64_t index;
    std::uint64_t indexBytes;  // its indices' bytes, padded to a multiple of 4
    int indexSize;             // 2 or 4
};

// Places every primitive's data; the binary chunk's length.
std::uint64_t placeGlbData(const GlbLayout& layout, std::vector<GlbPlacement>* placements);

// The file's head: its header, its JSON chunk (padded with spaces to a
// multiple of 4 bytes) and, where there is data, its binary chunk's header.
std::string glbHead(const GlbLayout& layout, const std::vector<GlbPlacement>& placements, std::uint64_t binaryLength,
                    const Materials& materials, bool uvNames);

// Text as a JSON string: quoted, escaped, and each byte that is no part of
// UTF-8 made U+FFFD.
std::string jsonString(const std::string& text);

// A float as the shortest decimal that reads back as its value in doubles.
std::string jsonNumber(float value);

// A relative path as a URI reference: "\" made "/", and every byte but
// letters, digits and "-._~!$&'()*+,;=@/" percent-encoded.
std::string uriOf(const std::string& path);

}  // namespace varnock
