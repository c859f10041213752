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

#include "tiles/text/tex_coord.h"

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
    int readA = varnock::parseTexCoordLine(line.data(), line.size(), &a);
    int readB = varnock::parseTexCoordLine(line.data(), line.size(), &b);
    if (readA != readB || readA < 0 || readA > 2) std::abort();
    if (a.tileU != varnock::tileIndex(a.u) || a.tileV != varnock::tileIndex(a.v)) std::abort();
    checkFormat(a.u);
    checkFormat(a.v);
    // both values read: the starting point made no difference
    if (readA == 2 && (!same(a.u, b.u) || !same(a.v, b.v))) std::abort();
    // the commonest form: its tiles are the parse's, its values print as
    // their own text, and its line ends where it says
    std::string padded = line + std::string(22, '\0');
    std::int32_t tileU = 0;
    std::int32_t tileV = 0;
    std::size_t common = varnock::readSingleDigitTexCoord(padded.data(), &tileU, &tileV);
    if (common != 0) {
        if ((common != 21 && common != 22) || common > line.size() || line[common - 1] != '\n') std::abort();
        if (readA != 2 || tileU != a.tileU || tileV != a.tileV) std::abort();
        char out[varnock::maxFixed6Length];
        if (std::string(out, varnock::formatFixed6(a.u, out)) != line.substr(3, 8)) std::abort();
        if (std::string(out, varnock::formatFixed6(a.v, out)) != line.substr(12, 8)) std::abort();
    }
    return 0;
}
