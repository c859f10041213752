// The scan's sink: marks the tile of every texture coordinate of the walk.
#include "tiles/split/scan_sink.h"

#include "tiles/walk/source_walk.h"

namespace varnock {
namespace {

struct ScanSink {
    static constexpr bool copiesLines = false;
    std::uint8_t* grid;
    int tilesPerAxis;
    PartialCoord partial;
    bool sawFull;       // a line that set both values has come
    bool partialFirst;  // a line that set fewer came before any that set both
    bool partialLines;  // any line set fewer

    void mark(std::int32_t u, std::int32_t v) {
        if (u >= 0 && u < tilesPerAxis && v >= 0 && v < tilesPerAxis) grid[u * tilesPerAxis + v] = 1;
    }

    bool plain(const char*, const char*, bool) { return false; }

    void fullLine(const FullLine& line) {
        mark(line.tileU, line.tileV);
        partial.fullLine();
        sawFull = true;
    }

    void partialLine(const char* piece, std::size_t length, const LastFullLine& last) {
        if (!sawFull) partialFirst = true;
        partialLines = true;
        TexCoord values = partial.partialLine(piece, length, last);
        mark(values.tileU, values.tileV);
    }
};

}  // namespace

ScanResult scanSourceTiles(TextSource* source, std::uint8_t* grid, int tilesPerAxis, const TexCoord& start) {
    ScanSink sink{grid, tilesPerAxis, PartialCoord{start, true}, false, false, false};
    LastFullLine last{nullptr, 0, start};
    walkSource(source, &sink, &last);
    // the scan's coordinate after every line: as a pass per tile would leave it
    return ScanResult{sink.partial.current(last), sink.partialFirst, sink.partialLines, sink.sawFull};
}

}  // namespace varnock
