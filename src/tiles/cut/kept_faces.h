// What the plan learns of each element and the write pass takes from it, so
// that no element's corners are read from its text twice: the element's
// cell and its corners' references, packed, in pieces (one a chunk of the
// plan, or a quarter megabyte each of one walk), in the elements' order.
//
// A piece is kept in memory while the memory allowed (64 MB, and 16 bytes
// a vertex line) holds it beside the plan's tables and the write pass, else
// appended to a temporary file beside the output (named
// .varnock-PID-N.faces.tmp in the output's folder, or ~vfPIDN.tmp where
// that path is too long; removed with the plan), or in memory all the same
// where no such file can be made.
//
// An element: a byte of its corners (up to 6; 7: more, their count after),
// whether its cell changed, whether every texture and normal reference is
// its position's, and which references its corners have (none of them: each
// corner's own byte, where "same" is set); the cell + 1 where it changed;
// per corner its references, each the difference to one named before it, in
// zig-zag varints. A reference to no line, or to none there is, counts as
// none: the write pass writes neither.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "tiles/system/system_files.h"
#include "tiles/system/thread_wait.h"
#include "tiles/walk/mesh_lines.h"

namespace varnock {

// Bytes a piece of one walk holds before it is kept.
constexpr std::size_t facePieceBytes = std::size_t{256} << 10;

// The bytes of a piece being made, and what its next element is told against.
struct FaceBuffer {
    std::unique_ptr<unsigned char[]> bytes;
    std::size_t size = 0;
    std::size_t room = 0;
    std::uint32_t lastCell = 0xFFFFFFFFu;
    std::uint64_t lastFirst = 0;  // the position of the last element's first corner
};

// Empties the buffer for a new piece, its room kept.
void startPiece(FaceBuffer* buffer);

// Appends an element of cell, with its corners where withCorners (else
// none: the cut writes an element of no tile nowhere).
void keepElement(FaceBuffer* buffer, std::uint32_t cell, const std::vector<Corner>& corners, bool withCorners);

struct FacePiece {
    std::unique_ptr<unsigned char[]> bytes;  // in memory; null: in the spill file
    std::uint64_t at = 0;                   // its place in the spill file
    std::size_t size = 0;
};

// The temporary file of the pieces beyond memory: removed when it goes.
struct FaceSpill {
    FaceSpill() = default;
    FaceSpill(const FaceSpill&) = delete;
    FaceSpill& operator=(const FaceSpill&) = delete;
    ~FaceSpill();
    char path[longestSystemPath + 1] = {};
    std::FILE* file = nullptr;  // open for writes while the plan appends to it
    std::uint64_t size = 0;
};

// What the memory allows the pieces beside the plan's tables, as far as the
// plan has come: its vertex lines of each kind and further files so far, over
// share of the source read (1: all).
struct FaceBudget {
    std::uint64_t lines[vertexKinds];
    std::uint64_t furtherFiles;
    double share;
};

struct KeptFaces {
    std::vector<FacePiece> pieces;
    std::uint64_t inMemory = 0;  // bytes of the pieces in memory
    // pieces in memory at most: -1, what the memory allowed leaves (the job's
    // tuning sets it)
    std::int64_t most = -1;
    bool unpacking = false;  // the unpacking's tables: texture coordinates' only
    const char* folder = nullptr;  // the output's prefix, where the spill file goes
    int maxPath = 0;
    std::unique_ptr<FaceSpill> spill;
    // no spill file could be made beside the output (a folder that takes no
    // new file, or a path too long): the pieces stay in memory, as before
    // there was one
    bool inMemoryOnly = false;
    int error = 0;  // of a write of the spill file that failed (errno); no piece kept after it
};

// Keeps piece index (the store grows to hold it) in memory or in the spill
// file; false when the spill file cannot be written (error set).
bool keepPiece(KeptFaces* faces, std::size_t index, const FaceBuffer& piece, const FaceBudget& budget);

// Closes the spill file's writes, once the plan is made; false as keepPiece.
bool endKeeping(KeptFaces* faces);

// A reader of pieces for one thread: its own stream of the spill file.
struct PieceReader {
    PieceReader() = default;
    PieceReader(const PieceReader&) = delete;
    PieceReader& operator=(const PieceReader&) = delete;
    ~PieceReader();
    std::FILE* file = nullptr;
    std::unique_ptr<unsigned char[]> buffer;
    std::size_t room = 0;
};

// The elements of pieces from one to an end, in order, as a write pass walks them.
struct FaceStream {
    const KeptFaces* faces;
    PieceReader* reader;
    std::size_t next;  // piece
    std::size_t end;
    const unsigned char* at = nullptr;
    const unsigned char* stop = nullptr;
    std::uint32_t lastCell = 0xFFFFFFFFu;
    std::uint64_t lastFirst = 0;
    int error = 0;  // of a failed read of the spill file (errno)
};

// The next element's cell and corners (references of a line there is, or
// noReference); false when none is left, or a read of the spill failed.
bool nextElement(FaceStream* stream, std::uint32_t* cell, std::vector<Corner>* corners);

// Whether the stream holds no element more (a read of the spill aside).
bool streamEnded(FaceStream* stream);

// After a chunk's walk: whether it took every element of its piece, and
// only those. A failed read of the spill file is noted in *error (the
// first one) and abandons the call at stop.
bool chunkKept(FaceStream* stream, bool lost, std::atomic<int>* error, StopSign* stop);

}  // namespace varnock
