// The layout picture drawn plainly, a pixel at a time: every face filled
// pixel by pixel by the even-odd rule and blended, every edge sampled a pixel
// at a time, in the mesh's order. The model that the plug-in's picture, which
// counts coverage per row span, must match within a few levels.
#include "reference/layout_picture_reference.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "tiles/walk/mesh_lines.h"
#include "tiles/walk/source_pass.h"
#include "tiles/walk/elements.h"

namespace reference {
namespace {

using namespace varnock;

// One pixel's three bytes, in the order in which the picture's rgb array holds them.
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

// A cell number is u * uvTileCount + v. A step along u moves one place in the eight colours and a
// step along v moves three, so tiles that touch, also at a corner, differ: u 0, v 1 takes entry 3,
// u 1, v 1 entry 4. The caller handles noCell, which has no colour here.
Colour tileColour(std::uint32_t cell) {
    auto u = cell / static_cast<std::uint32_t>(uvTileCount);
    auto v = cell % static_cast<std::uint32_t>(uvTileCount);
    return palette[(u + 3 * v) % (sizeof palette / sizeof palette[0])];
}

// Warnings: drawn into a layer of their own and laid over the rest at the end.
enum : std::uint8_t { noMark = 0, warnFill = 1, warnLine = 2 };

// Draws into a picture it does not own. The warnings layer has one byte a pixel, row by row like
// the picture, and must be made at the picture's size.
struct Canvas {
    LayoutPicture* picture;
    std::vector<std::uint8_t> warnings;

    // Pixels outside the picture are dropped here, so callers may draw across its edges without
    // clipping.
    void blend(int x, int y, Colour c, int alpha) {
        if (x < 0 || y < 0 || x >= picture->width || y >= picture->height) return;
        std::uint8_t* p = &picture->rgb[3 * (static_cast<std::size_t>(y) * static_cast<std::size_t>(picture->width) +
                                             static_cast<std::size_t>(x))];
        const std::uint8_t source[3] = {c.r, c.g, c.b};
        // The weights are out of 256, so alpha 255 still keeps 1/256 of what was there: 60 over
        // 252 gives (252 + 15300) >> 8 = 60.
        for (int k = 0; k < 3; ++k) p[k] = static_cast<std::uint8_t>((p[k] * (256 - alpha) + source[k] * alpha) >> 8);
    }

    void mark(int x, int y, std::uint8_t value) {
        if (x < 0 || y < 0 || x >= picture->width || y >= picture->height) return;
        std::uint8_t& w = warnings[static_cast<std::size_t>(y) * static_cast<std::size_t>(picture->width) +
                                   static_cast<std::size_t>(x)];
        // The larger value stays, so a warning outline wins over a warning fill in either order,
        // and overlapping warning fills do not deepen.
        w = std::max(w, value);
    }

    // With warn set, colour and alpha are ignored and only the mark is kept; without it, value is
    // ignored and the pixel is blended at once.
    void paint(int x, int y, bool warn, Colour c, int alpha, std::uint8_t value) {
        if (warn) {
            mark(x, y, value);
        } else {
            blend(x, y, c, alpha);
        }
    }

    void line(double x0, double y0, double x1, double y1, bool warn, Colour c) {
        double steps = std::ceil(std::max(std::fabs(x1 - x0), std::fabs(y1 - y0)));
        // At least one step, so that a line from a point to itself does not divide zero by zero
        // but paints its pixel. The upper bound keeps the work finite for edges that reach far
        // outside the picture.
        steps = std::min(std::max(steps, 1.0), 4.0 * (picture->width + picture->height));
        for (double i = 0; i <= steps; ++i) {
            double t = i / steps;
            // Floor, not a plain cast: a cast would turn -0.5 into column 0 and paint a pixel that
            // lies outside.
            paint(static_cast<int>(std::floor(x0 + (x1 - x0) * t)), static_cast<int>(std::floor(y0 + (y1 - y0) * t)),
                  warn, c, 255, warnLine);
        }
    }

    // Fills the polygon by the even-odd rule, a pixel where its centre lies inside.
    void fill(const std::vector<double>& xs, const std::vector<double>& ys, bool warn, Colour c) {
        double top = *std::min_element(ys.begin(), ys.end());
        double bottom = *std::max_element(ys.begin(), ys.end());
        // Only the picture's own rows are visited, however far the polygon reaches above or below
        // it.
        int first = std::max(0, static_cast<int>(std::floor(top)));
        int last = std::min(picture->height - 1, static_cast<int>(std::ceil(bottom)));
        std::vector<double> crossings;
        for (int y = first; y <= last; ++y) {
            double centre = y + 0.5;
            crossings.clear();
            for (std::size_t i = 0, j = xs.size() - 1; i < xs.size(); j = i++) {
                // An end exactly on the centre line counts as above it, so a corner shared by two
                // edges is not counted twice. Horizontal edges are skipped too, which keeps the
                // division below from being by zero.
                if ((ys[i] <= centre) == (ys[j] <= centre)) continue;
                crossings.push_back(xs[i] + (centre - ys[i]) * (xs[j] - xs[i]) / (ys[j] - ys[i]));
            }
            std::sort(crossings.begin(), crossings.end());
            // A closed outline crosses a row an even number of times. Sorted, the crossings pair
            // up as enter and leave; between the second and the third the row is outside, which
            // leaves holes in self-crossing polygons.
            for (std::size_t k = 0; k + 1 < crossings.size(); k += 2) {
                // Pixel x has its centre at x + 0.5. Crossings at 2.3 and 5.5 give ceil(1.8) = 2
                // to floor(5.0) = 5, the pixels with centres 2.5 to 5.5.
                int from = std::max(0, static_cast<int>(std::ceil(crossings[k] - 0.5)));
                int to = std::min(picture->width - 1, static_cast<int>(std::floor(crossings[k + 1] - 0.5)));
                for (int x = from; x <= to; ++x) paint(x, y, warn, c, 110, warnFill);
            }
        }
    }

    // The value must not be negative, as each character indexes the digit table. A digit advances
    // four columns times scale: three of glyph and one of gap.
    void number(int x, int y, int scale, int value) {
        std::string text = std::to_string(value);
        for (std::size_t i = 0; i < text.size(); ++i) {
            const std::uint8_t* glyph = digits[text[i] - '0'];
            for (int row = 0; row < 5 * scale; ++row) {
                for (int col = 0; col < 3 * scale; ++col) {
                    // Bit 2 is the left column. A row of 6, binary 110, lights the left and middle
                    // ones; at scale 2 each bit covers two columns and two rows.
                    if ((glyph[row / scale] >> (2 - col / scale) & 1) == 0) continue;
                    blend(x + static_cast<int>(i) * 4 * scale + col, y + row, digitInk, 255);
                }
            }
        }
    }
};

// Takes the mesh's lines in file order. Coordinates and counts grow as lines arrive, so an element
// is drawn at once from what came before it.
struct LayoutHandler {
    LayoutHandler(Canvas* on, const LayoutView& shown, int pixels) : canvas(on), view(shown), tilePixels(pixels) {}
    Canvas* canvas;
    LayoutView view;
    int tilePixels;
    std::vector<float> coords;  // u, v of each texture coordinate
    // Parallel to coords: coordinate k has its tile here at k and its u and v at 2k and 2k + 1. An
    // entry is added even for noCell, or later references would point at the wrong coordinate.
    std::vector<std::uint32_t> cells;
    std::uint64_t counts[vertexKinds] = {};
    std::vector<Corner> corners;
    std::vector<double> xs;
    std::vector<double> ys;

    double x(float u) const { return (static_cast<double>(u) - view.firstU) * tilePixels; }
    // v grows upwards but rows grow downwards, so the upper border of lastV is row 0. With lastV 2
    // and 682 pixels a tile, v 1.0 falls on row 1364, the first row of the tile below that border.
    double y(float v) const { return (view.lastV + 1 - static_cast<double>(v)) * tilePixels; }

    void texCoord(const TexLine& line) {
        TexCoord coord = line.coord;
        if (line.singleDigit != nullptr) parseTexCoordLine(line.singleDigit, 20, &coord);
        coords.push_back(coord.u);
        coords.push_back(coord.v);
        std::uint32_t cell = cellOf(coord.tileU, coord.tileV);
        cells.push_back(cell);
        ++counts[texCoords];
        // A coordinate that is not a number has no place to mark, and converting it to a pixel
        // would be undefined.
        if (cell != noCell || std::isnan(coord.u) || std::isnan(coord.v)) return;
        // outside the grid: a cross at the picture's edge, where it lies beyond
        constexpr int reach = 10;
        // Keeps the cross's centre ten pixels inside the picture, so that its arms stay in view;
        // the extra thickness may pass the right edge, where mark drops it.
        auto clampTo = [](double value, int size) { return std::min(std::max(value, double{reach}), size - 1.0 - reach); };
        int px = static_cast<int>(clampTo(x(coord.u), canvas->picture->width));
        int py = static_cast<int>(clampTo(y(coord.v), canvas->picture->height));
        for (int d = -reach; d <= reach; ++d) {
            for (int thick = 0; thick < 3; ++thick) {
                canvas->mark(px + d + thick, py + d, warnLine);
                canvas->mark(px + d + thick, py - d, warnLine);
            }
        }
    }

    void element(const MeshLine& line) {
        readCorners(line, counts, &corners);
        xs.clear();
        ys.clear();
        std::uint32_t cell = elementCell(corners, [&](std::uint64_t k) {
            return k < cells.size() ? cells[static_cast<std::size_t>(k)] : noCell;
        });
        bool whole = cell != noCell;
        // Far corners are pulled in to this distance, each axis on its own: a picture of 100 by 50
        // gives 600 pixels either way. This can change an edge's slope.
        double limit = 4.0 * (canvas->picture->width + canvas->picture->height);
        for (const Corner& corner : corners) {
            std::uint64_t k = corner.index[texCoords];
            // A corner with no texture coordinate read so far is left out of the outline and has
            // no say in whether the element stays in its tile.
            if (k >= cells.size()) continue;
            auto at = static_cast<std::size_t>(k);
            // One corner in another tile is enough to send the whole element to the warnings
            // layer. This stands before the test for NaN, so such a corner still counts here.
            whole = whole && cells[at] == cell;
            float u = coords[2 * at];
            float v = coords[2 * at + 1];
            if (std::isnan(u) || std::isnan(v)) continue;
            xs.push_back(std::min(std::max(x(u), -limit), limit));
            ys.push_back(std::min(std::max(y(v), -limit), limit));
        }
        if (xs.empty()) return;
        Colour colour = cell == noCell ? warning : tileColour(cell);
        // Filled before its edges are drawn, so that the outline lies on top. Lines and points get
        // no fill.
        if (line.text[0] == 'f' && xs.size() >= 3) canvas->fill(xs, ys, !whole, colour);
        bool closed = line.text[0] == 'f';
        for (std::size_t i = 0; i < xs.size(); ++i) {
            // A face's last corner joins its first. Otherwise the last joins itself, so an element
            // of one corner still shows as a dot: three corners give 0-1, 1-2, 2-0 for a face and
            // 0-1, 1-2, 2-2 for a line.
            std::size_t j = i + 1 == xs.size() ? (closed ? 0 : i) : i + 1;
            canvas->line(xs[i], ys[i], xs[j], ys[j], !whole, colour);
        }
    }

    // Positions and normals are only counted, for readCorners to use; texCoord counts its own
    // kind.
    void line(const MeshLine& line) {
        if (line.kind == LineKind::vertex) ++counts[positions];
        if (line.kind == LineKind::normal) ++counts[normals];
        if (line.kind == LineKind::element) element(line);
    }
};

// Overwrites every pixel, so it must come before any face is drawn.
void drawGround(Canvas* canvas, const LayoutView& view, int tilePixels, const std::vector<std::uint8_t>& occupied) {
    LayoutPicture* picture = canvas->picture;
    for (int row = 0; row < picture->height; ++row) {
        for (int col = 0; col < picture->width; ++col) {
            int u = view.firstU + col / tilePixels;
            int v = view.lastV - row / tilePixels;
            // Tiles are stored column by column, v running fastest, as drawLayoutPlainly fills
            // them: with three tiles up, the lowest of the second column is entry 3.
            std::size_t k = static_cast<std::size_t>(u - view.firstU) * static_cast<std::size_t>(view.lastV - view.firstV + 1) +
                            static_cast<std::size_t>(v - view.firstV);
            Colour c = occupied[k] != 0 ? occupiedGround : emptyGround;
            // Each tile draws its own left and top border; the picture's last column and row close
            // the grid.
            bool border = col % tilePixels == 0 || row % tilePixels == 0 || col == picture->width - 1 ||
                          row == picture->height - 1;
            if (border) c = gridLine;
            std::uint8_t* p = &picture->rgb[3 * (static_cast<std::size_t>(row) * static_cast<std::size_t>(picture->width) +
                                                 static_cast<std::size_t>(col))];
            p[0] = c.r;
            p[1] = c.g;
            p[2] = c.b;
        }
    }
}

}  // namespace

// Layers go down in a fixed order: ground, elements within their tile, warnings, tile numbers. The
// check must be of the same mesh, as it sets the view and the occupied tiles. On false the picture
// is already sized and may be partly drawn.
bool drawLayoutPlainly(const varnock::SplitJob& job, const varnock::MeshCheck& check, int longSide,
                        varnock::LayoutPicture* picture) {
    using namespace varnock;
    LayoutView view = viewOf(check);
    int across = view.lastU - view.firstU + 1;
    int up = view.lastV - view.firstV + 1;
    std::vector<std::uint8_t> occupied(static_cast<std::size_t>(across) * static_cast<std::size_t>(up), 0);
    for (const CheckedTile& tile : check.tiles) {
        occupied[static_cast<std::size_t>(tile.u - view.firstU) * static_cast<std::size_t>(up) +
                 static_cast<std::size_t>(tile.v - view.firstV)] = 1;
    }
    // Rounded down, so the longer side may fall short: 2048 over three tiles gives 682 each, 2046
    // in all. The minimum of four can make it longer than asked.
    int tilePixels = std::max(4, longSide / std::max(across, up));
    picture->width = across * tilePixels;
    picture->height = up * tilePixels;
    picture->rgb.assign(3 * static_cast<std::size_t>(picture->width) * static_cast<std::size_t>(picture->height), 0);
    Canvas canvas{picture, std::vector<std::uint8_t>(static_cast<std::size_t>(picture->width) *
                                                         static_cast<std::size_t>(picture->height),
                                                     noMark)};
    drawGround(&canvas, view, tilePixels, occupied);

    Call call(job);
    WholeRead read{};
    if (!startWholeRead(&call, &read)) return false;
    LayoutHandler handler(&canvas, view, tilePixels);
    walkLines(&read.source, &handler);
    if (!endWholeRead(&read)) return false;

    // Laid on only after the whole mesh is read, so warnings cover the other faces whatever their
    // order, and each pixel is tinted once.
    for (std::size_t k = 0; k < canvas.warnings.size(); ++k) {
        if (canvas.warnings[k] == noMark) continue;
        auto px = static_cast<int>(k % static_cast<std::size_t>(picture->width));
        auto py = static_cast<int>(k / static_cast<std::size_t>(picture->width));
        canvas.blend(px, py, warning, canvas.warnings[k] == warnFill ? 150 : 255);
    }
    // Four digits at scale 1 end 18 pixels from the tile's left, which fits in 24; smaller tiles
    // go without a number.
    if (tilePixels >= 24) {
        int scale = std::max(1, tilePixels / 64);
        for (int u = view.firstU; u <= view.lastU; ++u) {
            for (int v = view.firstV; v <= view.lastV; ++v) {
                canvas.number((u - view.firstU) * tilePixels + 3 * scale, (view.lastV - v) * tilePixels + 3 * scale,
                              scale, udimOf(u, v));
            }
        }
    }
    return true;
}

}  // namespace reference
