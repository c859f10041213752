// The plain passes of the text source built for AVX2 and BMI1. Only this file is
// compiled with it, and text_source.cpp calls it only where the processor and
// the system have it. Nothing here may use a function that the headers define
// inline: a copy of it built for AVX2 could then serve every caller.
#include <immintrin.h>

#include "tiles/text/text_source_kernels.h"

namespace varnock {

std::size_t skipPlainLinesAvx2(TextSource* s, bool* bareLineFeed) { return skipLinesAsked(s, bareLineFeed); }

char* expandLineFeedsAvx2(const char* p, const char* end, bool afterCr, char* out) {
    return expandVectors(p, end, afterCr, out);
}

const char* findRareByteAvx2(const char* p, std::size_t n, char byte) { return findRareByte(p, n, byte); }

}  // namespace varnock
