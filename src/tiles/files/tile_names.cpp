// Tile names from a format with placeholders.
#include "tiles/files/tile_names.h"

#include <cstring>

#include "tiles/walk/job.h"

namespace varnock {
namespace {

// checkFormat accepts only these; formatName tests for the same four in branches of its own, so a
// new placeholder needs both.
const char* const placeholders[] = {"{udim}", "{u}", "{v}", "{stem}"};

}  // namespace

// Every '{' must begin a known placeholder, so a name can't hold a literal one; a lone '}' passes
// as text.
std::string checkFormat(const std::string& format) {
    if (format.empty()) return "the name format is empty";
    for (std::size_t at = format.find('{'); at != std::string::npos; at = format.find('{', at + 1)) {
        bool known = false;
        for (const char* placeholder : placeholders) {
            known = known || format.compare(at, std::strlen(placeholder), placeholder) == 0;
        }
        if (!known) return "unknown placeholder at '" + format.substr(at) + "' (use {udim}, {u}, {v} or {stem})";
    }
    return "";
}

// One pass from left to right: "tile_u{u}_v{v}.obj" with u 2 and v 0 gives "tile_u2_v0.obj".
// Inserted text isn't scanned again, so braces in the stem stay as they are.
std::string formatName(const NameFormat& naming, int u, int v) {
    std::string name;
    for (std::size_t i = 0; i < naming.format.size();) {
        auto takes = [&](const char* placeholder) {
            return naming.format.compare(i, std::strlen(placeholder), placeholder) == 0;
        };
        if (takes("{udim}")) {
            name += std::to_string(udimOf(u, v));
            // Steps past the placeholder's own length, braces included.
            i += 6;
        } else if (takes("{u}")) {
            name += std::to_string(u);
            i += 3;
        } else if (takes("{v}")) {
            name += std::to_string(v);
            i += 3;
        } else if (takes("{stem}")) {
            name += naming.stem;
            i += 6;
        } else {
            name += naming.format[i++];
        }
    }
    return name;
}

bool nameTile(const void* naming, int u, int v, char* out, std::size_t size) {
    std::string name = formatName(*static_cast<const NameFormat*>(naming), u, v);
    // The terminating null needs room too: a name of 14 characters takes a size of 15. On false,
    // out is untouched.
    if (name.size() >= size) return false;
    std::memcpy(out, name.c_str(), name.size() + 1);
    return true;
}

}  // namespace varnock
