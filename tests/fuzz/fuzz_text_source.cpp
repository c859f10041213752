// The streaming reader, with the fast pass over plain lines as the passes use
// it, against the byte-by-byte model of the same text-mode rules, and the
// expansion of LF to CR LF on writing, at every vector level. The first input
// byte picks the block size, so that lines straddle block ends.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "reference/text_source_check.h"
#include "tiles/text/text_source.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::size_t capacity = varnock::minSourceCapacity + data[0] * 7u;
    std::string raw(reinterpret_cast<const char*>(data) + 1, size - 1);
    for (varnock::VectorLevel level : {varnock::VectorLevel::build, varnock::bestVectorLevel()}) {
        varnock::useVectorLevel(level);
        std::FILE* file = fmemopen(raw.empty() ? nullptr : &raw[0], raw.size(), "rb");
        if (file == nullptr) return 0;
        bool same = reference::checkTextSource(file, raw, capacity).empty();
        std::fclose(file);
        if (!same) std::abort();
    }
    return 0;
}
