// cleanName against a byte-wise replace, in a buffer with bytes after the
// terminator that must stay as they were.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "names/layer_name.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<char> buffer(data, data + size);
    buffer.push_back('\0');
    buffer.push_back('|');  // beyond the terminator
    std::vector<char> expected = buffer;
    for (char& c : expected) {
        if (c == '\0') break;
        if (std::memchr(varnock::invalidNameChars, c, sizeof varnock::invalidNameChars) != nullptr) c = '_';
    }
    varnock::cleanName(buffer.data());
    if (buffer != expected) std::abort();
    return 0;
}
