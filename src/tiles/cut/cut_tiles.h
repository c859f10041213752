// The cut: one file per tile that elements go to, holding only that tile's
// elements and the vertex lines they use, from a plan (cut_plan.h).
//
// Each file, in the mesh's order: every line that is no vertex, element,
// state or free-form line (the mesh's head of comments and material
// libraries among them); each "v" and "vn" line as it stands and each "vt"
// line as the split writes it ("vt 0.250000 0.750000"), where an element of
// the file uses it; the file's elements with every reference a positive
// number in the file; and an "o", "g", "usemtl", "s" or "mg" line only
// ahead of an element of the file that it governs. Lines end in CR LF.
// unit: each file's texture coordinates moved by its tile's corner (u - U,
// v - V), its own into [0, 1).
#pragma once

#include <cstring>
#include <memory>

#include "tiles/cut/cut_plan.h"
#include "tiles/files/tile_file.h"
#include "tiles/walk/job.h"

namespace varnock {

// Tiles whose files are written in one pass over the source, at most.
constexpr int maxCutBatch = 64;

// Writes a file for every cell of the plan, u outer and v inner, in batches
// of up to maxCutBatch, one pass over the source each (in chunks side by
// side where the plan was made so), with the files, reports and failures of
// writeUvTiles. A source that is not the one the plan was made of fails as a
// read does.
bool writeCutTiles(const SplitJob& job, const CutPlan& plan, bool unit);

// The texture-coordinate line as the file of cell writes it, moved by its
// corner where unit: into out (2 * maxFixed6Length + 6 bytes); its length.
std::size_t texLineText(const TexLine& line, std::uint32_t cell, bool unit, char* out);

// " v", " v/vt", " v/vt/vn" or " v//vn" of a corner's numbers in its file,
// a texture or normal number of 0 left out, into text (72 bytes); its length.
std::size_t cornerText(char* text, std::uint64_t position, std::uint64_t tex, std::uint64_t normal);

// Text made for a file in small pieces: a piece costs a copy and no call, the
// room growing in doublings (and kept when the text is emptied).
struct TextBuffer {
    std::unique_ptr<char[]> bytes;
    std::size_t size = 0;
    std::size_t room = 0;
};

// Makes room for more bytes after the text's end (or throws std::bad_alloc).
void growText(TextBuffer* text, std::size_t more);

// Where up to most bytes may be written after the text's end (its size then
// grown by those written).
inline char* textRoom(TextBuffer* text, std::size_t most) {
    if (text->room - text->size < most) growText(text, most);
    return text->bytes.get() + text->size;
}

// An empty piece copies nothing: an empty text has no bytes to copy to yet.
inline void appendText(TextBuffer* text, const char* data, std::size_t length) {
    if (length == 0) return;
    std::memcpy(textRoom(text, length), data, length);
    text->size += length;
}

}  // namespace varnock
