// Drawing the UV layout: the mesh read once into the faces' coverage, then
// each pixel coloured once.
#include "tiles/check/layout_picture.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "tiles/check/layout_raster.h"

#include "tiles/walk/mesh_lines.h"
#include "tiles/walk/source_pass.h"
#include "tiles/walk/elements.h"

namespace varnock {
namespace {

struct Colour {
    std::uint8_t r, g, b;
};

// Tiles side by side differ in colour: the palette runs along u and v.
const Colour palette[] = {{31, 119, 180}, {44, 160, 44},  {148, 103, 189}, {23, 190, 207},
                          {188, 189, 34}, {140, 86, 75},  {227, 119, 194}, {127, 127, 127}};
const Colour warning{230, 40, 20};
const Colour occupiedGround{236, 236, 236};
const Colour emptyGround{252, 252, 252};
const Colour gridLine{120, 120, 120};
const Colour digitInk{60, 60, 60};

// Digits 3 x 5, a row of three bits a line, top first.
const std::uint8_t digits[10][5] = {{7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {7, 1, 7, 4, 7}, {7, 1, 7, 1, 7},
                                    {5, 5, 7, 1, 1}, {7, 4, 7, 1, 7}, {7, 4, 7, 5, 7}, {7, 1, 1, 1, 1},
                                    {7, 5, 7, 5, 7}, {7, 5, 7, 1, 7}};

constexpr std::size_t colours = sizeof palette / sizeof palette[0];

std::size_t colourOf(std::uint32_t cell) {
    return static_cast<std::size_t>(cellU(cell) + 3 * cellV(cell)) % colours;
}

// A colour laid over a pixel, alpha of 256.
void blend(std::uint8_t* p, Colour c, int alpha) {
    const std::uint8_t source[3] = {c.r, c.g, c.b};
    for (int k = 0; k < 3; ++k) p[k] = static_cast<std::uint8_t>((p[k] * (256 - alpha) + source[k] * alpha) >> 8);
}

// A face's fill: its tile's colour at alpha 110; k fills of a colour over a
// ground give what k blends one after another give.
constexpr int fillAlpha = 110;

struct FillTable {
    std::uint8_t rgb[256][3];  // by fills, 255 for 255 or more
};

FillTable fillTable(Colour ground, Colour colour) {
    FillTable table{};
    std::uint8_t p[3] = {ground.r, ground.g, ground.b};
    for (int k = 0; k < 256; ++k) {
        std::memcpy(table.rgb[k], p, 3);
        blend(p, colour, fillAlpha);
    }
    return table;
}

struct LayoutHandler {
    LayoutHandler(Coverage* on, const LayoutView& shown, Crew* crew)
        : coverage(on), view(shown), drawing(on, crew), batch(drawing.filling),
          crosses(on->marks.size(), 0) {}
    Coverage* coverage;  // drawn into on a thread of the drawing's while the mesh is read
    LayoutView view;
    Drawing drawing;
    RasterBatch& batch;
    std::vector<std::uint8_t> crosses;  // the marks of coordinates outside the grid
    // the first batches small, so that what they leave done spares the faces after them
    std::size_t batchLimit = 1024;
    std::vector<float> coords;  // u, v of each texture coordinate
    std::vector<std::uint32_t> cells;
    std::uint64_t counts[vertexKinds] = {};
    std::vector<Corner> corners;

    double x(float u) const { return (static_cast<double>(u) - view.firstU) * coverage->tilePixels; }
    double y(float v) const { return (view.lastV + 1 - static_cast<double>(v)) * coverage->tilePixels; }

    void mark(int px, int py) {
        if (px < 0 || py < 0 || px >= coverage->width || py >= coverage->height) return;
        crosses[static_cast<std::size_t>(py) * static_cast<std::size_t>(coverage->width) +
                static_cast<std::size_t>(px)] = warnLine;
    }

    void texCoord(const TexLine& line) {
        TexCoord coord = line.coord;
        if (line.singleDigit != nullptr) parseTexCoordLine(line.singleDigit, 20, &coord);
        coords.push_back(coord.u);
        coords.push_back(coord.v);
        std::uint32_t cell = cellOf(coord.tileU, coord.tileV);
        cells.push_back(cell);
        ++counts[texCoords];
        if (cell != noCell || std::isnan(coord.u) || std::isnan(coord.v)) return;
        // outside the grid: a cross at the picture's edge, where it lies beyond
        constexpr int reach = 10;
        auto clampTo = [](double value, int size) { return std::min(std::max(value, double{reach}), size - 1.0 - reach); };
        int px = static_cast<int>(clampTo(x(coord.u), coverage->width));
        int py = static_cast<int>(clampTo(y(coord.v), coverage->height));
        for (int d = -reach; d <= reach; ++d) {
            for (int thick = 0; thick < 3; ++thick) {
                mark(px + d + thick, py + d);
                mark(px + d + thick, py - d);
            }
        }
    }

    // The face's corners, the batch's last ones, kept where it reaches into the picture.
    void endFace(std::size_t first, std::int32_t tileRow, bool filled, bool closed) {
        auto begin = batch.ys.begin() + static_cast<std::ptrdiff_t>(first);
        auto [low, high] = std::minmax_element(begin, batch.ys.end());
        int top = std::max(0, static_cast<int>(std::floor(*low)));
        int bottom = std::min(coverage->height - 1, static_cast<int>(std::ceil(*high)));
        if (top > bottom) {
            batch.xs.resize(first);
            batch.ys.resize(first);
            return;
        }
        bool reachesBelow = false;
        for (auto y = begin; y != batch.ys.end(); ++y) {
            double tiles = *y / coverage->tilePixels;  // within a few times the picture's tiles
            reachesBelow = reachesBelow || static_cast<double>(static_cast<int>(tiles)) == tiles;
        }
        batch.faces.push_back(RasterFace{static_cast<std::uint32_t>(first),
                                         static_cast<std::uint32_t>(batch.xs.size() - first), tileRow, filled,
                                         closed, reachesBelow, top, bottom});
        if (batch.xs.size() < batchLimit) return;
        drawFilled(&drawing);
        batchLimit = std::min(2 * batchLimit, batchCorners);
    }

    void element(const MeshLine& line) {
        readCorners(line, counts, &corners);
        std::uint32_t cell = elementCell(corners, [&](std::uint64_t k) {
            return k < cells.size() ? cells[static_cast<std::size_t>(k)] : noCell;
        });
        bool whole = cell != noCell;
        double limit = 4.0 * (coverage->width + coverage->height);
        std::size_t first = batch.xs.size();
        for (const Corner& corner : corners) {
            std::uint64_t k = corner.index[texCoords];
            if (k >= cells.size()) continue;
            auto at = static_cast<std::size_t>(k);
            whole = whole && cells[at] == cell;
            float u = coords[2 * at];
            float v = coords[2 * at + 1];
            if (std::isnan(u) || std::isnan(v)) continue;
            batch.xs.push_back(std::min(std::max(x(u), -limit), limit));
            batch.ys.push_back(std::min(std::max(y(v), -limit), limit));
        }
        std::size_t count = batch.xs.size() - first;
        if (count == 0) return;
        std::int32_t tileRow = whole ? view.lastV - cellV(cell) : -1;
        bool face = line.text[0] == 'f';
        endFace(first, tileRow, face && count >= 3, face);
    }

    void line(const MeshLine& line) {
        if (line.kind == LineKind::vertex) ++counts[positions];
        if (line.kind == LineKind::normal) ++counts[normals];
        if (line.kind == LineKind::element) element(line);
    }
};

// What the picture shows where it is no face: the occupied tiles' ground,
// the others', and the grid.
struct Ground {
    const LayoutView& view;
    int tilePixels;
    const std::vector<std::uint8_t>& occupied;
    int width;
    int height;

    std::uint32_t cellAt(int col, int row) const {
        return static_cast<std::uint32_t>((view.firstU + col / tilePixels) * uvTileCount + view.lastV - row / tilePixels);
    }

    int kindAt(int col, int row) const {
        bool border = col % tilePixels == 0 || row % tilePixels == 0 || col == width - 1 || row == height - 1;
        if (border) return 2;
        std::size_t k = static_cast<std::size_t>(col / tilePixels) * static_cast<std::size_t>(view.lastV - view.firstV + 1) +
                        static_cast<std::size_t>(view.lastV - view.firstV - row / tilePixels);
        return occupied[k] != 0 ? 0 : 1;
    }
};

// Each pixel once: its ground, its fills, the outlines over them (those of
// the tile above over its own), the warnings over all.
void composite(const Ground& ground, const Coverage& coverage, LayoutPicture* picture) {
    const Colour grounds[3] = {occupiedGround, emptyGround, gridLine};
    std::vector<FillTable> tables;
    for (const Colour& g : grounds) {
        for (const Colour& c : palette) tables.push_back(fillTable(g, c));
    }
    int tp = ground.tilePixels;
    for (int row = 0; row < picture->height; ++row) {
        bool borderRow = row % tp == 0 || row == picture->height - 1;
        // a tile's run of the row at a time: one cell, one colour, one ground
        for (int first = 0; first < picture->width; first += tp) {
            std::uint32_t cell = ground.cellAt(first, row);
            std::size_t colour = colourOf(cell);
            const FillTable& inside = tables[static_cast<std::size_t>(ground.kindAt(first + 1, row)) * colours + colour];
            const FillTable& border = tables[2 * colours + colour];
            for (int col = first; col < first + tp; ++col) {
                std::size_t at = static_cast<std::size_t>(row) * static_cast<std::size_t>(picture->width) +
                                 static_cast<std::size_t>(col);
                std::uint8_t* p = &picture->rgb[3 * at];
                bool onBorder = borderRow || col == first || col == picture->width - 1;
                std::memcpy(p, (onBorder ? border : inside).rgb[coverage.fills[at]], 3);
                std::uint8_t marks = coverage.marks[at];
                if (marks == 0) continue;
                if ((marks & ownLine) != 0) blend(p, palette[colour], 255);
                // the tile above is the next cell along v
                if ((marks & upperLine) != 0) blend(p, palette[colourOf(cell + 1)], 255);
                if ((marks & warnLine) != 0) {
                    blend(p, warning, 255);
                } else if ((marks & warnFill) != 0) {
                    blend(p, warning, 150);
                }
            }
        }
    }
}

void number(LayoutPicture* picture, int x, int y, int scale, int value) {
    std::string text = std::to_string(value);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const std::uint8_t* glyph = digits[text[i] - '0'];
        for (int row = 0; row < 5 * scale; ++row) {
            for (int col = 0; col < 3 * scale; ++col) {
                if ((glyph[row / scale] >> (2 - col / scale) & 1) == 0) continue;
                int px = x + static_cast<int>(i) * 4 * scale + col;
                int py = y + row;
                if (px < 0 || py < 0 || px >= picture->width || py >= picture->height) continue;
                blend(&picture->rgb[3 * (static_cast<std::size_t>(py) * static_cast<std::size_t>(picture->width) +
                                         static_cast<std::size_t>(px))],
                      digitInk, 255);
            }
        }
    }
}

}  // namespace

LayoutView viewOf(const MeshCheck& check) {
    if (check.tiles.empty()) return LayoutView{0, 0, 0, 0};
    LayoutView view{uvTileCount, uvTileCount, -1, -1};
    for (const CheckedTile& tile : check.tiles) {
        view.firstU = std::min(view.firstU, tile.u);
        view.firstV = std::min(view.firstV, tile.v);
        view.lastU = std::max(view.lastU, tile.u);
        view.lastV = std::max(view.lastV, tile.v);
    }
    view.firstU = std::max(0, view.firstU - 1);
    view.firstV = std::max(0, view.firstV - 1);
    view.lastU = std::min(uvTileCount - 1, view.lastU + 1);
    view.lastV = std::min(uvTileCount - 1, view.lastV + 1);
    return view;
}

bool drawLayout(const SplitJob& job, const MeshCheck& check, int longSide, LayoutPicture* picture) {
    LayoutView view = viewOf(check);
    int across = view.lastU - view.firstU + 1;
    int up = view.lastV - view.firstV + 1;
    std::vector<std::uint8_t> occupied(static_cast<std::size_t>(across) * static_cast<std::size_t>(up), 0);
    for (const CheckedTile& tile : check.tiles) {
        occupied[static_cast<std::size_t>(tile.u - view.firstU) * static_cast<std::size_t>(up) +
                 static_cast<std::size_t>(tile.v - view.firstV)] = 1;
    }
    int tilePixels = std::max(4, longSide / std::max(across, up));
    int width = across * tilePixels;
    int height = up * tilePixels;
    auto pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    Coverage coverage = emptyCoverage(width, height, tilePixels);

    Call call(job);
    WholeRead read{};
    if (!startWholeRead(&call, &read)) return false;
    // gone before the picture is coloured: its batches and the drawing threads' rows are a few MB a core
    std::unique_ptr<LayoutHandler> made(new LayoutHandler(&coverage, view, call.crew));
    LayoutHandler& handler = *made;
    // the check's count: the coordinates' arrays grow once, not by doubling (a hint: the mesh may have changed)
    std::uint64_t coordinates = check.outsideGrid.count;
    for (const CheckedTile& tile : check.tiles) coordinates += tile.coordinates;
    if (coordinates < (std::uint64_t{1} << 32)) {
        handler.coords.reserve(2 * static_cast<std::size_t>(coordinates));
        handler.cells.reserve(static_cast<std::size_t>(coordinates));
    }
    walkLines(&read.source, &handler);
    finishDrawing(&handler.drawing);
    if (!endWholeRead(&read)) return false;
    rasterize(&handler.batch, &coverage, &handler.drawing.room);
    for (std::size_t k = 0; k < pixels; ++k) coverage.marks[k] |= handler.crosses[k];
    made.reset();

    picture->width = width;
    picture->height = height;
    picture->rgb.assign(3 * pixels, 0);
    composite(Ground{view, tilePixels, occupied, width, height}, coverage, picture);
    if (tilePixels >= 24) {
        int scale = std::max(1, tilePixels / 64);
        for (int u = view.firstU; u <= view.lastU; ++u) {
            for (int v = view.firstV; v <= view.lastV; ++v) {
                number(picture, (u - view.firstU) * tilePixels + 3 * scale, (view.lastV - v) * tilePixels + 3 * scale,
                       scale, udimOf(u, v));
            }
        }
    }
    return true;
}

}  // namespace varnock
