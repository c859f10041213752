// Classifying the mesh's lines and reading the corners of its elements.
#include "tiles/walk/mesh_lines.h"

#include <cstring>

namespace varnock {
namespace {

bool is(const char* word, std::size_t length, const char* name) {
    return std::strlen(name) == length && std::memcmp(word, name, length) == 0;
}

}  // namespace

std::vector<std::string> wordsAfterFirst(const char* text, std::size_t length) {
    std::vector<std::string> words;
    const char* end = text + length;
    const char* p = text;
    while (p < end && isBlank(*p)) ++p;
    while (p < end && !isBlank(*p)) ++p;
    while (p < end) {
        while (p < end && isBlank(*p)) ++p;
        const char* word = p;
        while (p < end && !isBlank(*p)) ++p;
        if (word != p) words.emplace_back(word, p);
    }
    return words;
}

std::string textAfterFirst(const char* text, std::size_t length) {
    const char* end = text + length;
    const char* p = text;
    while (p < end && isBlank(*p)) ++p;
    while (p < end && !isBlank(*p)) ++p;
    while (p < end && isBlank(*p)) ++p;
    while (end > p && isBlank(end[-1])) --end;
    return std::string(p, end);
}

bool namesLibraries(const MeshLine& line) {
    return line.length > 6 && std::memcmp(line.text, "mtllib", 6) == 0 && isBlank(line.text[6]);
}

LineKind lineKind(const char* text, std::size_t length, StateKind* state) {
    std::size_t word = 0;
    while (word < length && !isBlank(text[word])) ++word;
    switch (text[0]) {
        case 'v':
            if (word == 1) return LineKind::vertex;
            if (is(text, word, "vn")) return LineKind::normal;
            if (is(text, word, "vp")) return LineKind::freeForm;
            return LineKind::other;
        case 'f':
        case 'l':
        case 'p':
            if (word == 1) return LineKind::element;
            break;
        default:
            break;
    }
    static const struct {
        const char* name;
        StateKind state;
    } states[] = {{"o", StateKind::object},     {"g", StateKind::group},    {"usemtl", StateKind::material},
                  {"s", StateKind::smoothing}, {"mg", StateKind::merging}};
    for (const auto& each : states) {
        if (!is(text, word, each.name)) continue;
        *state = each.state;
        return LineKind::state;
    }
    static const char* const freeForm[] = {"cstype", "deg",  "bmat", "step", "curv", "curv2", "surf",
                                           "parm",   "trim", "hole", "scrv", "sp",   "end",   "con"};
    for (const char* name : freeForm) {
        if (is(text, word, name)) return LineKind::freeForm;
    }
    return LineKind::other;
}

void readCorners(const MeshLine& line, const std::uint64_t (&counts)[vertexKinds], std::vector<Corner>* corners,
                 bool textIsBad) {
    // one pass over the bytes: the corners of every face of a mesh go through here twice
    corners->clear();
    const char* p = line.text + 1;
    const char* end = line.text + line.length;
    for (;;) {
        while (p < end && isBlank(*p)) ++p;
        if (p == end || *p == '#') return;
        Corner corner{{noReference, noReference, noReference}};
        for (int kind = 0;; ++kind) {
            // a field: empty (no reference), or a whole number naming a line so far
            const char* field = p;
            char sign = p < end ? *p : '\0';
            bool negative = sign == '-';
            if (sign == '-' || sign == '+') ++p;
            const char* digits = p;
            std::uint64_t value = 0;
            for (; p < end; ++p) {
                unsigned digit = static_cast<unsigned char>(*p) - unsigned{'0'};
                if (digit > 9) break;
                value = value * 10 + digit;
            }
            // a field ends at a '/', a blank, a '#' or the line's end
            auto endsField = [](char c) { return c == '/' || isBlank(c) || c == '#'; };
            bool fieldEnds = p == end || endsField(*p);
            // a field of text that is no number: no reference, or a bad one
            bool named = p != field || (textIsBad && !fieldEnds);
            if (kind < vertexKinds && named) {
                std::uint64_t count = counts[kind];
                // more than eighteen digits name no line that memory could hold (and wrap the value)
                bool good = fieldEnds && p != digits && p - digits <= 18 && value != 0 && value <= count;
                corner.index[kind] = !good ? badReference : negative ? count - value : value - 1;
            }
            if (!fieldEnds) {
                while (p < end && !endsField(*p)) ++p;
            }
            if (p == end || *p != '/') break;
            ++p;
        }
        corners->push_back(corner);
    }
}

}  // namespace varnock
