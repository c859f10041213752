// The layout's coverage, a row span at a time: the same pixels as a fill of
// every pixel whose centre lies inside a face (even-odd rule) and an outline
// of a sample per pixel along each edge would give, found a row at a time.
#include "tiles/check/layout_raster.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "tiles/system/thread_wait.h"

namespace varnock {
namespace {

constexpr int bandRows = 16;
constexpr int blockColumns = 4;

int blocksOf(int width) { return (width + blockColumns - 1) / blockColumns; }
enum Layer { fillOwn, fillWarn, lineOwn, lineUpper, lineWarn, layers };

// One band of rows: its difference rows, a layer's after another.
struct Band {
    int first = 0;
    int rows = 0;
    int width = 0;
    std::vector<std::int32_t> diff;
    std::vector<std::uint8_t> touched;  // per row: it holds events
    std::vector<double> crossings;

    void make(int pictureWidth) {
        width = pictureWidth;
        diff.assign(static_cast<std::size_t>(layers) * bandRows * static_cast<std::size_t>(width + 1), 0);
        touched.assign(bandRows, 0);
    }

    std::int32_t* row(int layer, int y) {
        return &diff[(static_cast<std::size_t>(layer) * bandRows + static_cast<std::size_t>(y - first)) *
                     static_cast<std::size_t>(width + 1)];
    }

    void span(int layer, int y, int from, int to) {
        from = std::max(from, 0);
        to = std::min(to, width - 1);
        if (from > to) return;
        std::int32_t* events = row(layer, y);
        ++events[from];
        --events[to + 1];
        touched[static_cast<std::size_t>(y - first)] = 1;
    }
};

// The floor and the ceiling of a value well within int's range (every
// coordinate is held within a few times the picture's size), without a call
// of the C runtime's, which some runtimes make slow.
inline int floorOf(double x) {
    int i = static_cast<int>(x);
    return x < i ? i - 1 : i;
}

inline int ceilOf(double x) {
    int i = static_cast<int>(x);
    return x > i ? i + 1 : i;
}

// An edge as the outline samples it: steps + 1 samples, evenly along it.
struct Edge {
    double x0, y0, x1, y1, steps;

    int rowAt(double i) const { return floorOf(y0 + (y1 - y0) * (i / steps)); }
    int columnAt(double i) const { return floorOf(x0 + (x1 - x0) * (i / steps)); }
};

Edge edgeOf(double x0, double y0, double x1, double y1, const Coverage& coverage) {
    double steps = ceilOf(std::max(std::fabs(x1 - x0), std::fabs(y1 - y0)));
    steps = std::min(std::max(steps, 1.0), 4.0 * (coverage.width + coverage.height));
    return Edge{x0, y0, x1, y1, steps};
}

// The first sample of the edge in the band's rows, or one past the last.
double entryOf(const Edge& e, int top, int bottom) {
    int first = e.rowAt(0);
    if (first >= top && first <= bottom) return 0;
    bool down = e.y1 >= e.y0;
    auto inside = [&](double i) { return down ? e.rowAt(i) >= top : e.rowAt(i) <= bottom; };
    double boundary = down ? top : bottom + 1;
    double i = ceilOf(std::min(std::max((boundary - e.y0) / (e.y1 - e.y0) * e.steps, 0.0), e.steps));
    while (i > 0 && inside(i - 1)) --i;
    while (i <= e.steps && !inside(i)) ++i;
    return i;
}

// The last sample in the row of sample i.
double lastInRow(const Edge& e, double i, int row) {
    if (e.y1 == e.y0) return e.steps;
    double boundary = e.y1 > e.y0 ? row + 1 : row;
    double j = ceilOf(std::min(std::max((boundary - e.y0) / (e.y1 - e.y0) * e.steps, 0.0), e.steps + 1)) - 1;
    j = std::min(std::max(j, i), e.steps);
    while (j < e.steps && e.rowAt(j + 1) == row) ++j;
    while (j > i && e.rowAt(j) != row) --j;
    return j;
}

// The layer of an outline's pixels in a row: a face whole in a tile reaches
// one row below it where a corner's v is a whole number.
int lineLayer(const RasterFace& face, int row, int tilePixels) {
    if (face.tileRow < 0) return lineWarn;
    return row / tilePixels == face.tileRow + 1 ? lineUpper : lineOwn;
}

// Samples i to j of a row, each pixel of them, runs of neighbours as one span.
void spanSamples(const Edge& e, double i, double j, int row, int layer, Band* band) {
    int from = e.columnAt(i);
    int to = from;
    for (double k = i + 1; k <= j; ++k) {
        int column = e.columnAt(k);
        if (column >= from - 1 && column <= to + 1) {
            from = std::min(from, column);
            to = std::max(to, column);
        } else {
            band->span(layer, row, from, to);
            from = to = column;
        }
    }
    band->span(layer, row, from, to);
}

void drawEdge(const Edge& e, const RasterFace& face, const Coverage& coverage, Band* band) {
    int top = band->first;
    int bottom = band->first + band->rows - 1;
    int a = e.rowAt(0);
    int b = e.rowAt(e.steps);
    if (std::max(a, b) < top || std::min(a, b) > bottom) return;
    // samples about a pixel apart or more (a whole number of pixels along x, or an edge shortened to the
    // longest outline) may leave a pixel out between them: each is taken, and runs of them made spans
    bool sampled = std::fabs(e.x1 - e.x0) >= e.steps * (1 - 1e-9);
    for (double i = entryOf(e, top, bottom); i <= e.steps;) {
        int row = e.rowAt(i);
        if (row < top || row > bottom) break;
        double j = lastInRow(e, i, row);
        int layer = lineLayer(face, row, coverage.tilePixels);
        if (sampled) {
            spanSamples(e, i, j, row, layer, band);
        } else {
            int from = e.columnAt(i);
            int to = e.columnAt(j);
            band->span(layer, row, std::min(from, to), std::max(from, to));
        }
        i = j + 1;
    }
}

void fillFace(const double* xs, const double* ys, const RasterFace& face, Band* band) {
    int layer = face.tileRow < 0 ? fillWarn : fillOwn;
    int first = std::max(face.top, band->first);
    int last = std::min(face.bottom, band->first + band->rows - 1);
    std::vector<double>& crossings = band->crossings;
    std::size_t n = face.count;
    for (int y = first; y <= last; ++y) {
        double centre = y + 0.5;
        crossings.clear();
        for (std::size_t i = 0, j = n - 1; i < n; j = i++) {
            if ((ys[i] <= centre) == (ys[j] <= centre)) continue;
            crossings.push_back(xs[i] + (centre - ys[i]) * (xs[j] - xs[i]) / (ys[j] - ys[i]));
        }
        std::sort(crossings.begin(), crossings.end());
        for (std::size_t k = 0; k + 1 < crossings.size(); k += 2) {
            band->span(layer, y, ceilOf(crossings[k] - 0.5), floorOf(crossings[k + 1] - 0.5));
        }
    }
}

void drawFace(const RasterBatch& batch, const RasterFace& face, const Coverage& coverage, Band* band) {
    const double* xs = &batch.xs[face.first];
    const double* ys = &batch.ys[face.first];
    if (face.filled) fillFace(xs, ys, face, band);
    for (std::uint32_t i = 0; i < face.count; ++i) {
        std::uint32_t j = i + 1 == face.count ? (face.closed ? 0 : i) : i + 1;
        drawEdge(edgeOf(xs[i], ys[i], xs[j], ys[j], coverage), face, coverage, band);
    }
}

// The band's events summed along each row into the coverage, and cleared.
void fold(Band* band, Coverage* coverage) {
    auto width = static_cast<std::size_t>(band->width);
    for (int r = 0; r < band->rows; ++r) {
        if (band->touched[static_cast<std::size_t>(r)] == 0) continue;
        int y = band->first + r;
        std::int32_t* events[layers];
        for (int l = 0; l < layers; ++l) events[l] = band->row(l, y);
        std::int32_t sums[layers] = {};
        std::uint8_t* fills = &coverage->fills[static_cast<std::size_t>(y) * width];
        std::uint8_t* marks = &coverage->marks[static_cast<std::size_t>(y) * width];
        for (std::size_t x = 0; x < width; ++x) {
            for (int l = 0; l < layers; ++l) sums[l] += events[l][x];
            if (sums[fillOwn] > 0) fills[x] = static_cast<std::uint8_t>(std::min(255, fills[x] + sums[fillOwn]));
            marks[x] = static_cast<std::uint8_t>(marks[x] | (sums[lineOwn] > 0 ? ownLine : 0) |
                                                 (sums[lineUpper] > 0 ? upperLine : 0) |
                                                 (sums[fillWarn] > 0 ? warnFill : 0) |
                                                 (sums[lineWarn] > 0 ? warnLine : 0));
        }
        for (int l = 0; l < layers; ++l) std::memset(events[l], 0, (width + 1) * sizeof(std::int32_t));
        band->touched[static_cast<std::size_t>(r)] = 0;
    }
}

// Whether a pixel is past any change by a face whole in a tile: an outline
// of its tile, or settled fills, lies on it (for a face that reaches the
// tile below, on a tile's top row the outline of the tile above too); by a
// face whole in no tile: its outline.
bool ownDone(const Coverage& coverage, std::size_t at) {
    return (coverage.marks[at] & ownLine) != 0 || coverage.fills[at] >= settledFills;
}

// The band's blocks that faces can still change, counted anew.
void countOpen(const Band& band, Coverage* coverage) {
    int blocks = blocksOf(coverage->width);
    auto base = static_cast<std::size_t>(band.first / bandRows) * static_cast<std::size_t>(blocks + 1);
    std::uint16_t* own = &coverage->openOwn[base];
    std::uint16_t* below = &coverage->openBelow[base];
    std::uint16_t* warn = &coverage->openWarn[base];
    for (int b = 0; b < blocks; ++b) {
        bool ownOpen = false;
        bool belowOpen = false;
        bool warnOpen = false;
        int end = std::min(coverage->width, (b + 1) * blockColumns);
        for (int y = band.first; y < band.first + band.rows; ++y) {
            bool topRow = y % coverage->tilePixels == 0;
            for (int x = b * blockColumns; x < end; ++x) {
                std::size_t at = static_cast<std::size_t>(y) * static_cast<std::size_t>(coverage->width) +
                                 static_cast<std::size_t>(x);
                bool done = ownDone(*coverage, at);
                ownOpen = ownOpen || !done;
                belowOpen = belowOpen || !done || (topRow && (coverage->marks[at] & upperLine) == 0);
                warnOpen = warnOpen || (coverage->marks[at] & warnLine) == 0;
            }
        }
        own[b + 1] = static_cast<std::uint16_t>(own[b] + (ownOpen ? 1 : 0));
        below[b + 1] = static_cast<std::uint16_t>(below[b] + (belowOpen ? 1 : 0));
        warn[b + 1] = static_cast<std::uint16_t>(warn[b] + (warnOpen ? 1 : 0));
    }
}

const std::vector<std::uint16_t>& openOf(const Coverage& coverage, int kind) {
    return kind == 0 ? coverage.openOwn : kind == 1 ? coverage.openBelow : coverage.openWarn;
}

int kindOf(const RasterFace& face) { return face.tileRow < 0 ? 2 : face.reachesBelow ? 1 : 0; }

// Whether nothing the face draws in the band's rows can change a pixel: the
// columns its edges reach there lie in blocks that are done.
bool doneFor(const RasterBatch& batch, const RasterFace& face, const Band& band, const Coverage& coverage) {
    const double* xs = &batch.xs[face.first];
    const double* ys = &batch.ys[face.first];
    double top = band.first;
    double bottom = band.first + band.rows;
    double left = 1e300;
    double right = -1e300;
    for (std::uint32_t i = 0; i < face.count; ++i) {
        std::uint32_t j = i + 1 == face.count ? (face.closed ? 0 : i) : i + 1;
        double y0 = ys[i], y1 = ys[j], x0 = xs[i], x1 = xs[j];
        if (std::max(y0, y1) < top || std::min(y0, y1) > bottom) continue;
        if (y0 == y1) {
            left = std::min({left, x0, x1});
            right = std::max({right, x0, x1});
            continue;
        }
        double from = std::max(0.0, std::min((top - y0) / (y1 - y0), (bottom - y0) / (y1 - y0)));
        double to = std::min(1.0, std::max((top - y0) / (y1 - y0), (bottom - y0) / (y1 - y0)));
        double a = x0 + (x1 - x0) * from;
        double b = x0 + (x1 - x0) * to;
        left = std::min({left, a, b});
        right = std::max({right, a, b});
    }
    if (left > right) return true;
    // a pixel of margin for the rounding of the samples
    int first = std::max(0, floorOf(left) - 2) / blockColumns;
    int last = std::min(coverage.width - 1, floorOf(right) + 2) / blockColumns;
    if (last < first) return true;
    const auto& open = openOf(coverage, kindOf(face));
    auto base = static_cast<std::size_t>(band.first / bandRows) * static_cast<std::size_t>(blocksOf(coverage.width) + 1);
    return open[base + static_cast<std::size_t>(last) + 1] == open[base + static_cast<std::size_t>(first)];
}

// The bands of one batch, taken in turn by every thread that draws it.
// Bands a thread takes at a time: it picks out their faces once.
constexpr int chunkBands = 4;

// Threads that draw a batch's bands, at most.
constexpr unsigned maxDrawingThreads = 16;

struct BatchWork {
    const RasterBatch* batch;
    Coverage* coverage;
    std::atomic<int> next{0};
    int chunks = 0;
};

struct Worker {
    BatchWork* work;
    Band band;
    std::vector<std::uint32_t> faces;  // those of the chunk's rows, reserved for all
};

}  // namespace

// Each drawing thread's band, zero again after each band is folded.
struct RasterWorkers {
    std::vector<Worker> workers;
};

namespace {

void drawBand(Worker* worker, int first) {
    BatchWork& work = *worker->work;
    Band& band = worker->band;
    band.first = first;
    band.rows = std::min(bandRows, work.coverage->height - band.first);
    int bottom = band.first + band.rows - 1;
    bool drawn = false;
    for (std::uint32_t k : worker->faces) {
        const RasterFace& face = work.batch->faces[k];
        if (face.bottom < band.first || face.top > bottom) continue;
        if (doneFor(*work.batch, face, band, *work.coverage)) continue;
        drawFace(*work.batch, face, *work.coverage, &band);
        drawn = true;
    }
    fold(&band, work.coverage);
    if (drawn) countOpen(band, work.coverage);
}

void drawBands(void* context) {
    auto* worker = static_cast<Worker*>(context);
    BatchWork& work = *worker->work;
    const std::vector<RasterFace>& faces = work.batch->faces;
    for (int k = work.next++; k < work.chunks; k = work.next++) {
        int top = k * chunkBands * bandRows;
        int bottom = std::min(work.coverage->height, top + chunkBands * bandRows) - 1;
        worker->faces.clear();
        for (std::size_t f = 0; f < faces.size(); ++f) {
            if (faces[f].bottom >= top && faces[f].top <= bottom) worker->faces.push_back(static_cast<std::uint32_t>(f));
        }
        for (int first = top; first <= bottom; first += bandRows) drawBand(worker, first);
    }
}

// The open blocks of each kind summed over bands and blocks, for a count of
// those in any rectangle of them.
void sumOpenAreas(Coverage* coverage) {
    std::size_t blocks = static_cast<std::size_t>(blocksOf(coverage->width));
    std::size_t bands = static_cast<std::size_t>((coverage->height + bandRows - 1) / bandRows);
    std::size_t plane = (bands + 1) * (blocks + 1);
    coverage->openAreas.assign(3 * plane, 0);
    for (int kind = 0; kind < 3; ++kind) {
        const std::vector<std::uint16_t>& open = openOf(*coverage, kind);
        std::uint32_t* area = &coverage->openAreas[static_cast<std::size_t>(kind) * plane];
        for (std::size_t k = 0; k < bands; ++k) {
            for (std::size_t b = 0; b <= blocks; ++b) {
                area[(k + 1) * (blocks + 1) + b] = area[k * (blocks + 1) + b] + open[k * (blocks + 1) + b];
            }
        }
    }
}

// Whether every block that the face's rows and columns span is done for it.
bool doneWhole(const RasterBatch& batch, const RasterFace& face, const Coverage& coverage) {
    const double* xs = &batch.xs[face.first];
    auto [low, high] = std::minmax_element(xs, xs + face.count);
    int left = std::max(0, static_cast<int>(std::max(*low, -1e9)) - 3) / blockColumns;
    int right = std::min(coverage.width - 1, static_cast<int>(std::min(*high, 1e9)) + 3) / blockColumns;
    if (right < left) return true;
    std::size_t blocks = static_cast<std::size_t>(blocksOf(coverage.width));
    std::size_t bands = static_cast<std::size_t>((coverage.height + bandRows - 1) / bandRows);
    const std::uint32_t* area = &coverage.openAreas[static_cast<std::size_t>(kindOf(face)) * (bands + 1) * (blocks + 1)];
    auto first = static_cast<std::size_t>(face.top / bandRows);
    auto last = static_cast<std::size_t>(face.bottom / bandRows) + 1;
    auto at = [&](std::size_t k, int b) { return area[k * (blocks + 1) + static_cast<std::size_t>(b)]; };
    // a band's counts run from the left: the band's open blocks in [left, right] are count(right + 1) - count(left)
    return at(last, right + 1) - at(first, right + 1) == at(last, left) - at(first, left);
}

}  // namespace

Coverage emptyCoverage(int width, int height, int tilePixels) {
    auto pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    int bands = (height + bandRows - 1) / bandRows;
    std::size_t counts = static_cast<std::size_t>(bands) * static_cast<std::size_t>(blocksOf(width) + 1);
    Coverage coverage{width, height, tilePixels, std::vector<std::uint8_t>(pixels, 0),
                      std::vector<std::uint8_t>(pixels, 0), std::vector<std::uint16_t>(counts, 0),
                      std::vector<std::uint16_t>(counts, 0), std::vector<std::uint16_t>(counts, 0), {}};
    // every block open: a count that rises by one a block
    for (std::size_t k = 0; k < counts; ++k) {
        auto b = static_cast<std::uint16_t>(k % static_cast<std::size_t>(blocksOf(width) + 1));
        coverage.openOwn[k] = b;
        coverage.openBelow[k] = b;
        coverage.openWarn[k] = b;
    }
    sumOpenAreas(&coverage);
    return coverage;
}

RasterRoom::RasterRoom(Crew* on) : crew(on), workers(new RasterWorkers) {}

RasterRoom::~RasterRoom() = default;

void rasterize(RasterBatch* batch, Coverage* coverage, RasterRoom* room) {
    auto done = [&](const RasterFace& face) { return doneWhole(*batch, face, *coverage); };
    batch->faces.erase(std::remove_if(batch->faces.begin(), batch->faces.end(), done), batch->faces.end());
    std::uint64_t rows = 0;
    for (const RasterFace& face : batch->faces) rows += static_cast<std::uint64_t>(face.bottom - face.top + 1);
    // a small batch is drawn at once: threads would cost more than they save
    unsigned threads = rows < (std::uint64_t{1} << 16) ? 1 : std::min(usableCores(), maxDrawingThreads);
    BatchWork work;
    work.batch = batch;
    work.coverage = coverage;
    work.chunks = (coverage->height + chunkBands * bandRows - 1) / (chunkBands * bandRows);
    std::vector<Worker>& workers = room->workers->workers;
    if (workers.size() < threads) workers.resize(threads);
    for (unsigned t = 0; t < threads; ++t) {
        Worker& worker = workers[t];
        worker.work = &work;
        if (worker.band.width != coverage->width) worker.band.make(coverage->width);
        worker.faces.reserve(batch->faces.size());
    }
    // bands go to whichever thread is free; where none starts the calling thread draws them all
    CrewTask tasks[maxDrawingThreads];
    bool running[maxDrawingThreads] = {};
    for (unsigned t = 1; t < threads; ++t) running[t] = startOn(room->crew, &tasks[t], drawBands, &workers[t]);
    drawBands(&workers[0]);
    for (unsigned t = 1; t < threads; ++t) {
        if (running[t]) joinTask(&tasks[t]);
    }
    sumOpenAreas(coverage);
    batch->xs.clear();
    batch->ys.clear();
    batch->faces.clear();
}

}  // namespace varnock
