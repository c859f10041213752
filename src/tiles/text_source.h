// Reading a source file as the C runtime's text mode would present it, one
// line piece at a time, straight from large binary reads.
//
// The rules: a CR LF pair reads as one LF, a CR without a following LF reads
// as itself, and the first Ctrl-Z (0x1A) ends the file. A piece is what a read
// into a 512-byte line buffer returns: the characters up to and including the
// next LF, but at most 511 of them, so a longer line arrives as several pieces.
#pragma once

#include <cstddef>
#include <cstdio>

namespace varnock {

// Longest piece, in characters as text mode presents them.
constexpr std::size_t maxPieceLength = 511;

// Smallest block storage a TextSource can work with: a whole piece (up to 512
// raw bytes with its CR LF) plus room to read on.
constexpr std::size_t minSourceCapacity = 1024;

struct TextSource {
    std::FILE* file;      // opened in binary mode; not owned
    char* data;           // block storage, capacity bytes
    std::size_t capacity; // at least minSourceCapacity
    std::size_t begin;    // first byte not yet handed out as a piece
    std::size_t end;      // one past the last byte read
    bool exhausted;       // nothing more will be read: end of file, read error or Ctrl-Z
};

// One piece, as raw bytes of the file: [data, data + rawLength). The raw form
// differs from the text-mode form only in a final CR LF, which text mode reads
// as a single LF. A piece never ends between the CR and the LF of a pair.
struct Piece {
    const char* data;
    std::size_t rawLength;
    bool bareLineFeed;  // ends with an LF that has no CR before it
};

// Starts reading file through the given block storage.
TextSource openTextSource(std::FILE* file, char* data, std::size_t capacity);

// Hands out the next piece, valid until the next call. False at the end.
bool nextPiece(TextSource* source, Piece* piece);

// True when the piece is a texture-coordinate line: it begins with "vt".
inline bool isTexCoordPiece(const Piece& piece) {
    return piece.rawLength >= 2 && piece.data[0] == 'v' && piece.data[1] == 't';
}

}  // namespace varnock
