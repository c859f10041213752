// Classifying the mesh's lines and reading the corners of its elements.
#include "mesh_lines.h"

#include <cstring>

namespace varnock {
namespace {

// A carriage return counts as blank, so one left at a line's end never sticks to the last word or
// index.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

bool is(const char* word, std::size_t length, const char* name) {
    return std::strlen(name) == length && std::memcmp(word, name, length) == 0;
}

// One reference of a corner, [begin, end): its index from 0 among count lines.
std::uint64_t reference(const char* begin, const char* end, std::uint64_t count) {
    // An empty field, like the middle one of "5//2", is absent rather than bad.
    if (begin == end) return noReference;
    const char* p = begin;
    bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    std::uint64_t value = 0;
    const char* digits = p;
    // more than eighteen digits name no line that memory could hold
    for (; p < end && *p >= '0' && *p <= '9' && p - digits < 18; ++p) value = value * 10 + static_cast<unsigned>(*p - '0');
    // Leftover characters, a nineteenth digit among them, make the field bad. Checking value
    // against count first keeps count - value from wrapping: with count 10, "10" and "-1" both
    // give 9, "-10" gives 0 and "-11" is bad.
    if (p != end || p == digits || value == 0 || value > count) return badReference;
    return negative ? count - value : value - 1;
}

}  // namespace

// Needs at least one character, as text[0] is read whatever the length. *state is set only when
// the result is LineKind::state.
LineKind lineKind(const char* text, std::size_t length, StateKind* state) {
    std::size_t word = 0;
    while (word < length && !isBlank(text[word])) ++word;
    switch (text[0]) {
        case 'v':
            if (word == 1) return LineKind::vertex;
            if (is(text, word, "vn")) return LineKind::normal;
            if (is(text, word, "vp")) return LineKind::freeForm;
            // "vt" ends here too; no name in the tables below starts with v.
            return LineKind::other;
        case 'f':
        case 'l':
        case 'p':
            if (word == 1) return LineKind::element;
            // Longer words go on to the tables, which hold "parm" for one.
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

void readCorners(const MeshLine& line, const std::uint64_t (&counts)[vertexKinds], std::vector<Corner>* corners) {
    corners->clear();
    const char* end = line.text + line.length;
    const char* hash = static_cast<const char*>(std::memchr(line.text, '#', line.length));
    if (hash != nullptr) end = hash;
    // Starts past the keyword, which must therefore be a single letter, as in element lines.
    for (const char* p = line.text + 1; p < end;) {
        while (p < end && isBlank(*p)) ++p;
        const char* token = p;
        while (p < end && !isBlank(*p)) ++p;
        // Only blanks were left before the end.
        if (token == p) break;
        Corner corner{{noReference, noReference, noReference}};
        const char* field = token;
        // For "7" the next field starts beyond p, so the loop ends and the other kinds keep
        // noReference; "7/" still gets an empty second field. Fields past vertexKinds are ignored.
        for (int kind = 0; kind < vertexKinds && field <= p; ++kind) {
            const char* slash = static_cast<const char*>(std::memchr(field, '/', static_cast<std::size_t>(p - field)));
            const char* fieldEnd = slash != nullptr ? slash : p;
            corner.index[kind] = reference(field, fieldEnd, counts[kind]);
            field = fieldEnd + 1;
        }
        // Corners with a badReference are kept as well, so the caller has to look for it.
        corners->push_back(corner);
    }
}

}  // namespace varnock
