// The elements kept by the plan: packed, in memory or in the spill file, and
// unpacked again by the write pass.
#include "tiles/cut/kept_faces.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace varnock {
namespace {

// Writer and reader both start a piece from this cell, so a first element whose cell has this very
// value is written as unchanged and still read back right.
constexpr std::uint32_t noCellKept = 0xFFFFFFFFu;
// The memory allowed a cut or an unpacking: 64 MB, and 16 bytes a vertex line.
constexpr double allowedBytes = 64.0 * 1024 * 1024;
constexpr double allowedPerLine = 16.0;
// What the write pass takes beside the plan (its workers' chunks and the
// chunks' texts), and the plan's own walk: left to them.
constexpr double writePassBytes = 32.0 * 1024 * 1024;
// The most bytes an element's head, count and cell take, and each corner.
constexpr std::size_t headRoom = 1 + 10 + 5;
constexpr std::size_t cornerRoom = 1 + 3 * 10;

// These bits are also made as 1 << kind (referencesOf, and the loops over texCoords and normals),
// so they hold only while positions is 0, texCoords 1 and normals 2.
constexpr unsigned hasPosition = 1;
constexpr unsigned hasTex = 2;  // and hasTex << 1: a normal

// Differences wrap in 64 bits and the top bit counts as the sign, so a small step either way
// becomes a small number: 0, -1, 1, -2 give 0, 1, 2, 3.
inline std::uint64_t zigZag(std::uint64_t difference) { return difference << 1 ^ (0 - (difference >> 63)); }
inline std::uint64_t unZigZag(std::uint64_t value) { return value >> 1 ^ (0 - (value & 1)); }

// Seven bits a byte, the lowest first, the top bit set where more follow: 300 becomes 0xAC 0x02. A
// 64-bit value takes up to ten bytes, and no room is checked here: keepElement reserves it
// beforehand.
inline unsigned char* putVarint(unsigned char* out, std::uint64_t value) {
    for (; value >= 0x80; value >>= 7) *out++ = static_cast<unsigned char>(value | 0x80);
    *out++ = static_cast<unsigned char>(value);
    return out;
}

// A varint at *at, before stop; false where the bytes end first.
inline bool getVarint(const unsigned char** at, const unsigned char* stop, std::uint64_t* value) {
    if (*at != stop && **at < 0x80) {
        *value = *(*at)++;
        return true;
    }
    std::uint64_t result = 0;
    // Ten bytes at most, the last at shift 63: a longer run ends the loop and fails, so no shift
    // reaches the width of the result.
    for (unsigned shift = 0; *at != stop && shift < 64; shift += 7) {
        unsigned char byte = *(*at)++;
        result |= std::uint64_t{byte & 0x7Fu} << shift;
        if (byte < 0x80) {
            *value = result;
            return true;
        }
    }
    return false;
}

inline unsigned referencesOf(const Corner& corner) {
    unsigned mask = 0;
    for (int kind = 0; kind < vertexKinds; ++kind) {
        // Every value from badReference up counts as no reference, so a bad one is packed like a
        // missing one and comes back as noReference.
        if (corner.index[kind] < badReference) mask |= 1u << kind;
    }
    return mask;
}

// What memory leaves the pieces, by the plan's tables at its end as what it
// found so far tells them (eight bytes a numbered line, four a texture
// coordinate's cell, sixteen a further file while merged).
double memoryLeft(const KeptFaces& faces, const FaceBudget& budget) {
    const std::uint64_t* lines = budget.lines;
    double all = static_cast<double>(lines[positions] + lines[texCoords] + lines[normals]);
    double numbered = faces.unpacking ? static_cast<double>(lines[texCoords]) : all;
    double tables = 8.0 * numbered + 4.0 * static_cast<double>(lines[texCoords]) +
                    16.0 * static_cast<double>(budget.furtherFiles);
    // Lines and further files counted part way through the source are scaled up to the whole. With
    // half of it read, 1,000,000 lines of which 400,000 are texture coordinates, and no further
    // file, a cut has (16,000,000 - 9,600,000) * 2 = 12,800,000 bytes, and with the 32 MB left of
    // the fixed part 46,354,432. Many further files can take the result below zero, which the
    // double holds: then no piece fits.
    double scale = budget.share > 0.0 ? 1.0 / budget.share : 1.0;
    return allowedBytes + (allowedPerLine * all - tables) * scale - writePassBytes;
}

// The spill file, new, beside the output: false where none can be made.
bool makeSpill(KeptFaces* faces) {
    std::unique_ptr<FaceSpill> spill(new FaceSpill);
    std::size_t folder = folderLength(faces->folder);
    std::size_t most = std::min<std::size_t>(static_cast<std::size_t>(faces->maxPath), longestSystemPath);
    for (int attempt = 0; attempt < 16; ++attempt) {
        char name[64];
        int length = std::snprintf(name, sizeof name, ".varnock-%lu-%d.faces.tmp", processId(), attempt);
        if (folder + static_cast<std::size_t>(length) > most) {
            length = std::snprintf(name, sizeof name, "~vf%lx%d.tmp", processId(), attempt);
        }
        if (length < 0 || folder + static_cast<std::size_t>(length) > most) break;
        std::memcpy(spill->path, faces->folder, folder);
        std::memcpy(spill->path + folder, name, static_cast<std::size_t>(length) + 1);
        bool taken = false;
        errno = 0;
        spill->file = fileCalls.create(spill->path, &taken);
        if (spill->file != nullptr) {
            // each piece one write, its failure seen at once
            std::setvbuf(spill->file, nullptr, _IONBF, 0);
            faces->spill = std::move(spill);
            return true;
        }
        // Only a name already taken is worth another attempt; a folder that refuses one new file
        // would refuse the next name too.
        if (!taken) break;
    }
    // The destructor removes whatever path names, and the last one tried may be another's file:
    // emptied, nothing is removed.
    spill->path[0] = '\0';
    return false;
}

// Reads the piece into the reader's buffer from the spill file.
bool readPiece(const KeptFaces& faces, const FacePiece& piece, PieceReader* reader, int* error) {
    if (faces.spill == nullptr) {
        *error = EIO;
        return false;
    }
    if (reader->file == nullptr) {
        errno = 0;
        reader->file = fileCalls.open(faces.spill->path, "rb");
        if (reader->file == nullptr) {
            *error = errno != 0 ? errno : EIO;
            return false;
        }
        std::setvbuf(reader->file, nullptr, _IONBF, 0);
    }
    // The buffer grows to the largest piece read so far and is overwritten by the next one, so
    // bytes of a spilled piece hold only until the same reader reads again.
    if (reader->room < piece.size) {
        reader->buffer.reset(new unsigned char[piece.size]);
        reader->room = piece.size;
    }
    errno = 0;
    bool failed = !seekTo(reader->file, piece.at);
    std::size_t got = failed ? 0 : fileCalls.read(reinterpret_cast<char*>(reader->buffer.get()), piece.size, reader->file, &failed);
    // A short read may leave errno at 0; EIO then stands in, since an error of 0 would pass for
    // success in the stream.
    if (failed || got != piece.size) {
        *error = errno != 0 ? errno : EIO;
        return false;
    }
    return true;
}

}  // namespace

// Closed before it is removed, as Windows does not delete a file that is still open this way.
// After endKeeping the file is null already, and only the removal is left.
FaceSpill::~FaceSpill() {
    if (file != nullptr) fileCalls.close(file);
    if (path[0] != '\0') fileCalls.remove(path);
}

PieceReader::~PieceReader() {
    if (file != nullptr) fileCalls.close(file);
}

// The cell and position go back to the values nextElement takes at each new piece, so that a piece
// can be unpacked without the ones before it. Change both places together.
void startPiece(FaceBuffer* buffer) {
    buffer->size = 0;
    buffer->lastCell = noCellKept;
    buffer->lastFirst = 0;
}

void keepElement(FaceBuffer* buffer, std::uint32_t cell, const std::vector<Corner>& corners, bool withCorners) {
    std::size_t count = withCorners ? corners.size() : 0;
    // The worst case is reserved once for the whole element, since the writes below check nothing:
    // 16 bytes, and 31 for each corner.
    std::size_t most = headRoom + cornerRoom * count;
    if (buffer->room - buffer->size < most) {
        std::size_t room = std::max(buffer->room * 2, std::max(buffer->size + most, std::size_t{4096}));
        std::unique_ptr<unsigned char[]> bytes(new unsigned char[room]);
        if (buffer->size != 0) std::memcpy(bytes.get(), buffer->bytes.get(), buffer->size);
        buffer->bytes = std::move(bytes);
        buffer->room = room;
    }
    // one set of references for all corners where they share it, and none
    // but the position's where the others name the same number
    unsigned mask = count != 0 ? referencesOf(corners[0]) : 0;
    bool mixed = false;
    bool same = (mask & hasPosition) != 0;
    for (std::size_t k = 0; k < count; ++k) {
        const Corner& corner = corners[k];
        mixed = mixed || referencesOf(corner) != mask;
        for (int kind : {texCoords, normals}) {
            same = same && (corner.index[kind] >= badReference || corner.index[kind] == corner.index[positions]);
        }
    }
    // "Same" needs a position in the mask, so "same" with an empty mask cannot come from an
    // ordinary element. That spare pairing marks mixed corners, and nextElement tests for exactly
    // it.
    if (mixed) {
        mask = 0;
        same = true;  // with no references: each corner has its own byte
    }
    bool changed = cell != buffer->lastCell;
    // For example, a piece's first element, in cell 2, with corners whose position and texture
    // indices are 5, 6 and 7 and no normals: the head is 3 << 5 | 16 | 8 | 3 = 123, the cell 3,
    // the positions' differences 5, 1, 1 become 10, 2, 2. Six bytes in all.
    unsigned char* out = buffer->bytes.get() + buffer->size;
    *out++ = static_cast<unsigned char>(std::min<std::size_t>(count, 7) << 5 | (changed ? 16u : 0u) | (same ? 8u : 0u) | mask);
    if (count >= 7) out = putVarint(out, count - 7);
    if (changed) out = putVarint(out, std::uint64_t{static_cast<std::uint32_t>(cell + 1)});
    buffer->lastCell = cell;
    // The first corner's position is told against the first corner of the element before, later
    // ones against the last position named in this element. The order must stay that of
    // nextElement, which rebuilds the same bases.
    std::uint64_t before[vertexKinds] = {buffer->lastFirst, 0, 0};
    for (std::size_t k = 0; k < count; ++k) {
        const Corner& corner = corners[k];
        unsigned own = mask;
        if (mixed) *out++ = static_cast<unsigned char>(own = referencesOf(corner));
        std::uint64_t position = corner.index[positions];
        if ((own & hasPosition) != 0) {
            out = putVarint(out, zigZag(position - before[positions]));
            before[positions] = position;
            if (k == 0) buffer->lastFirst = position;
        }
        if (same && !mixed) continue;
        for (int kind : {texCoords, normals}) {
            if ((own & (1u << kind)) == 0) continue;
            // Texture and normal numbers often run close to the position's, so that is their base:
            // position 100 with texture 98 gives -2, packed as 3. Without a position the base is
            // the last reference of the same kind in this element, 0 at first.
            std::uint64_t base = (own & hasPosition) != 0 ? position : before[kind];
            out = putVarint(out, zigZag(corner.index[kind] - base));
            before[kind] = corner.index[kind];
        }
    }
    buffer->size = static_cast<std::size_t>(out - buffer->bytes.get());
}

bool keepPiece(KeptFaces* faces, std::size_t index, const FaceBuffer& piece, const FaceBudget& budget) {
    if (faces->pieces.size() <= index) faces->pieces.resize(index + 1);
    FacePiece& kept = faces->pieces[index];
    kept.size = piece.size;
    // An empty piece keeps null bytes and size 0, which nextElement and streamEnded pass over
    // without a read.
    if (piece.size == 0) return true;
    if (faces->error != 0) return false;
    double room = faces->most >= 0 ? static_cast<double>(faces->most) : memoryLeft(*faces, budget);
    bool fits = static_cast<double>(faces->inMemory + piece.size) <= room;
    // The spill file is made at the first piece that does not fit. A failure is remembered, so it
    // is not tried again for every later piece.
    if (!fits && !faces->inMemoryOnly && faces->spill == nullptr) faces->inMemoryOnly = !makeSpill(faces);
    if (fits || faces->inMemoryOnly) {
        kept.bytes.reset(new unsigned char[piece.size]);
        std::memcpy(kept.bytes.get(), piece.bytes.get(), piece.size);
        faces->inMemory += piece.size;
        return true;
    }
    FaceSpill& spill = *faces->spill;
    errno = 0;
    if (fileCalls.write(reinterpret_cast<const char*>(piece.bytes.get()), piece.size, spill.file) != piece.size) {
        faces->error = errno != 0 ? errno : EIO;
        return false;
    }
    // The place is noted, and the size moved on, only after a full write. Pieces lie in the file
    // in the order they were kept, not by index, so this place is the only way to find one.
    kept.at = spill.size;
    spill.size += piece.size;
    return true;
}

bool endKeeping(KeptFaces* faces) {
    if (faces->spill == nullptr || faces->spill->file == nullptr) return faces->error == 0;
    errno = 0;
    std::FILE* file = faces->spill->file;
    // Cleared before the close so that the destructor cannot close it again; the path stays, for
    // the readers to open and the destructor to remove.
    faces->spill->file = nullptr;
    bool flushed = std::fflush(file) == 0;
    if (fileCalls.close(file) != 0 || !flushed) {
        if (faces->error == 0) faces->error = errno != 0 ? errno : EIO;
    }
    return faces->error == 0;
}

bool nextElement(FaceStream* stream, std::uint32_t* cell, std::vector<Corner>* corners) {
    while (stream->at == stream->stop) {
        if (stream->next >= stream->end || stream->next >= stream->faces->pieces.size()) return false;
        const FacePiece& piece = stream->faces->pieces[stream->next++];
        stream->lastCell = noCellKept;
        stream->lastFirst = 0;
        const unsigned char* bytes = piece.bytes.get();
        if (bytes == nullptr && piece.size != 0) {
            if (!readPiece(*stream->faces, piece, stream->reader, &stream->error)) return false;
            bytes = stream->reader->buffer.get();
        }
        stream->at = bytes;
        stream->stop = bytes + piece.size;
    }
    // read through locals, written back once: the corners' stores would
    // otherwise keep them in memory
    const unsigned char* at = stream->at;
    const unsigned char* stop = stream->stop;
    unsigned head = *at++;
    std::uint64_t count = head >> 5;
    std::uint64_t more = 0;
    // Bytes that end too early return false with stream->at still at the element's head and no
    // error set, so streamEnded finds the piece unfinished and chunkKept returns false.
    if (count == 7 && !getVarint(&at, stop, &more)) return false;
    count += more;
    unsigned mask = head & 7u;
    bool same = (head & 8u) != 0;
    bool mixed = mask == 0 && same;
    if ((head & 16u) != 0) {
        std::uint64_t kept = 0;
        if (!getVarint(&at, stop, &kept)) return false;
        // The cell was kept as cell + 1 in 32 bits, so 0 wraps back here to 0xFFFFFFFF.
        stream->lastCell = static_cast<std::uint32_t>(kept) - 1;
    }
    *cell = stream->lastCell;
    // each corner made where it stays: one put together beside it and copied
    // in is read back before its writes are done
    corners->resize(static_cast<std::size_t>(count));
    Corner* corner = corners->data();
    std::uint64_t position = stream->lastFirst;  // the references before, of each kind
    std::uint64_t before[2] = {0, 0};
    // Where the first corner has no position the earlier base stays, just as keepElement leaves
    // its lastFirst alone.
    std::uint64_t first = stream->lastFirst;
    std::uint64_t value = 0;
    for (std::uint64_t k = 0; k < count; ++k, ++corner) {
        unsigned own = mask;
        if (mixed) {
            if (at == stop) return false;
            own = *at++;
        }
        std::uint64_t here = noReference;
        if ((own & hasPosition) != 0) {
            if (!getVarint(&at, stop, &value)) return false;
            here = position += unZigZag(value);
            if (k == 0) first = here;
        }
        corner->index[positions] = here;
        for (int other = 0; other < 2; ++other) {
            std::uint64_t reference = noReference;
            if ((own & (hasTex << other)) != 0) {
                if (same && !mixed) {
                    reference = here;
                } else {
                    if (!getVarint(&at, stop, &value)) return false;
                    reference = before[other] = ((own & hasPosition) != 0 ? here : before[other]) + unZigZag(value);
                }
            }
            corner->index[texCoords + other] = reference;
        }
    }
    stream->at = at;
    stream->lastFirst = first;
    return true;
}

// Only sizes are looked at, so nothing is read from the spill file. A piece whose read failed is
// already passed by next and is not seen here, which is why chunkKept looks at the stream's error
// as well.
bool streamEnded(FaceStream* stream) {
    while (stream->at == stream->stop) {
        if (stream->next >= stream->end || stream->next >= stream->faces->pieces.size()) return true;
        if (stream->faces->pieces[stream->next].size != 0) return false;
        ++stream->next;
    }
    return false;
}

bool chunkKept(FaceStream* stream, bool lost, std::atomic<int>* error, StopSign* stop) {
    if (stream->error != 0) {
        int none = 0;
        // The exchange succeeds only while *error is still 0, so among threads failing side by
        // side the first error stays.
        error->compare_exchange_strong(none, stream->error);
        abandon(stop);
    }
    return !lost && streamEnded(stream);
}


}  // namespace varnock
