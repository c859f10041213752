// Texture-coordinate lines: the parse against strtof on decimal text, the
// print against printf away from ties, and the tiles told from the digits
// against those of the full parse.
#include <cerrno>
#include <cmath>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tiles/tex_coord.h"

namespace {

bool same(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b)); }

void checkFormat(float value) {
    char ours[varnock::maxFixed6Length + 1];
    std::size_t length = varnock::formatFixed6(value, ours);
    if (length > varnock::maxFixed6Length) std::abort();
    ours[length] = '\0';
    if (!std::isfinite(value)) return;
    double scaled = static_cast<double>(value) * 1e6;
    if (std::fabs(value) < 536870912.0f && scaled - std::floor(scaled) == 0.5) return;  // a tie
    char theirs[400];
    std::snprintf(theirs, sizeof theirs, "%.6f", static_cast<double>(value));
    if (std::strcmp(ours, theirs) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);

    // parseFloat against strtof, where both read the same language
    if (text.find_first_not_of("0123456789+-.eE \t") == std::string::npos) {
        const char* p = text.c_str();
        float ours = 0.0f;
        bool ok = varnock::parseFloat(&p, text.c_str() + text.size(), &ours);
        char* end = nullptr;
        float theirs = std::strtof(text.c_str(), &end);
        bool theirsOk = end != text.c_str();
        if (ok != theirsOk) std::abort();
        if (ok && (!same(ours, theirs) || p != end)) std::abort();
        if (ok) checkFormat(ours);
    }

    // a line: the parse from two different starting points, and the tiles
    std::string line = "vt" + text;
    varnock::TexCoord a{0.25f, 0.75f, 0, 0};
    varnock::TexCoord b{7.5f, -3.5f, 7, -4};
    varnock::parseTexCoordLine(line.data(), line.size(), &a);
    varnock::parseTexCoordLine(line.data(), line.size(), &b);
    if (a.tileU != varnock::tileIndex(a.u) || a.tileV != varnock::tileIndex(a.v)) std::abort();
    checkFormat(a.u);
    checkFormat(a.v);
    std::int32_t tileU = 0;
    std::int32_t tileV = 0;
    if (varnock::plainTexCoordTile(line.data(), line.size(), &tileU, &tileV)) {
        if (tileU != a.tileU || tileV != a.tileV) std::abort();
        // both values read in full: the starting point made no difference
        if (!same(a.u, b.u) || !same(a.v, b.v)) std::abort();
    }
    varnock::SixDecimalTexCoord six{};
    if (varnock::readSixDecimalTexCoord(line.data(), line.size(), &six)) {
        if (six.tileU != a.tileU || six.tileV != a.tileV) std::abort();
        if (!same(a.u, b.u) || !same(a.v, b.v)) std::abort();
        // the print of each value is its own text
        char out[varnock::maxFixed6Length];
        if (std::string(out, varnock::formatFixed6(a.u, out)) != std::string(six.u, six.uLength)) std::abort();
        if (std::string(out, varnock::formatFixed6(a.v, out)) != std::string(six.v, six.vLength)) std::abort();
    }
    // the commonest form is of the six-decimal form, and its line ends where it says
    std::string padded = line + std::string(22, '\0');
    std::size_t common = varnock::readSingleDigitTexCoord(padded.data(), &tileU, &tileV);
    if (common != 0) {
        if ((common != 21 && common != 22) || common > line.size() || line[common - 1] != '\n') std::abort();
        if (!varnock::readSixDecimalTexCoord(line.data(), common, &six)) std::abort();
        if (six.tileU != tileU || six.tileV != tileV) std::abort();
    }
    // told from the digits to lie outside a tile: the parse agrees
    for (std::int64_t du = -1; du <= 1; ++du) {
        for (std::int64_t dv = -1; dv <= 1; ++dv) {
            std::int64_t u64 = a.tileU + du;
            std::int64_t v64 = a.tileV + dv;
            if (u64 < INT32_MIN || u64 > INT32_MAX || v64 < INT32_MIN || v64 > INT32_MAX) continue;
            auto u = static_cast<std::int32_t>(u64);
            auto v = static_cast<std::int32_t>(v64);
            if (varnock::plainTexCoordOutside(line.data(), line.size(), u, v) && a.tileU == u && a.tileV == v) {
                std::abort();
            }
        }
    }
    return 0;
}
