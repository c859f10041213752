// Texture-coordinate values: parsing "vt %f %f" and printing "%f", with one
// behaviour in every build, independent of the C runtime underneath.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace varnock {

// The last texture coordinate parsed (or collapsed), with its tile indices.
struct TexCoord {
    float u;
    float v;
    std::int32_t tileU;
    std::int32_t tileV;
};

// Floor of a float as a signed 32-bit tile index. NaN and values whose floor
// does not fit in 32 bits give INT32_MIN, which lies outside every grid.
std::int32_t tileIndex(float value);

// Reads one number at [*cursor, end) as scanf's "%f" would, with fixed rules:
// an optional sign ("+" or "-"), then the longest prefix that std::from_chars
// takes in chars_format::general (decimal or inf/infinity/nan), rounded
// correctly to single precision; overflow gives an infinity, underflow a zero.
// Leading white space is skipped. On success *cursor moves past the number.
bool parseFloat(const char** cursor, const char* end, float* out);

// Applies a texture-coordinate line ("vt" at [line, line + length)) to coord
// as "vt %f %f" would: each value that cannot be read keeps its old value, and
// when the first fails the second is not read. The tile indices are then
// recomputed from the two values. Returns the number of values read: with 2,
// the result no longer depends on what coord held.
int parseTexCoordLine(const char* line, std::size_t length, TexCoord* coord);

// The commonest texture-coordinate line of all, the kind mesh exporters fill
// the long runs of them with: "vt d.dddddd d.dddddd" with single spaces, one
// digit before each point, and the line end (LF or CR LF) right after. Such a
// line lies in tile (d of u, d of v), and "%f" prints its values as their own
// text: below 16 a float holds a decimal to within half a millionth. Reads the
// 22 bytes at line, whatever its length: returns the line's raw length (21 or
// 22) and its tiles for such a line, 0 for any other text.
inline std::size_t readSingleDigitTexCoord(const char* line, std::int32_t* tileU, std::int32_t* tileV) {
#if defined(__SSE2__)
    // fixed bytes and digits share out the first sixteen bytes between them
    constexpr unsigned digitsAhead = 0xD7E8u;  // at 3, 5 to 10, 12, 14 and 15
    constexpr unsigned digitsBehind = 0x3F00u; // at 14 to 19, counted from 6
    auto digits = [](__m128i bytes) {
        __m128i value = _mm_sub_epi8(bytes, _mm_set1_epi8('0'));
        return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(value, _mm_set1_epi8(9)), value)));
    };
    __m128i ahead = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line));
    __m128i behind = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line + 6));
    const __m128i fixed = _mm_setr_epi8('v', 't', ' ', 0, '.', 0, 0, 0, 0, 0, 0, ' ', 0, '.', 0, 0);
    auto same = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(ahead, fixed)));
    if (((same & ~digitsAhead) | (digits(ahead) & digitsAhead)) != 0xFFFFu) return 0;
    if ((digits(behind) & digitsBehind) != digitsBehind) return 0;
#else
    // a digit wherever the form has a zero
    const char form[] = "vt 0.000000 0.000000";
    for (int i = 0; i < 20; ++i) {
        bool ok = form[i] == '0' ? line[i] >= '0' && line[i] <= '9' : line[i] == form[i];
        if (!ok) return 0;
    }
#endif
    std::size_t length = 0;
    if (line[20] == '\n') {
        length = 21;
    } else if (line[20] == '\r' && line[21] == '\n') {
        length = 22;
    } else {
        return 0;
    }
    *tileU = line[3] - '0';
    *tileV = line[12] - '0';
    return length;
}

// Longest text formatFixed6 writes: sign, 39 integer digits, point, 6 decimals.
constexpr std::size_t maxFixed6Length = 1 + 39 + 1 + 6;

// Prints value as "%f" does (fixed, six decimals) with ties rounded half away
// from zero and the sign of negative zero kept. Writes no terminator; returns
// the number of characters written (at most maxFixed6Length).
std::size_t formatFixed6(float value, char* out);

// What the text formatFixed6 writes of value reads back as (parseFloat), made
// without the text where it is short: the values of a line that the unpacked
// mesh writes, as a reader of it finds them.
float fixed6Float(float value);

// The values of a single-digit line (readSingleDigitTexCoord), as
// parseTexCoordLine reads them, from its digits alone.
void singleDigitValues(const char* line, float* u, float* v);

// Writes "vt U V\r\n" (the text-mode form of "vt %f %f\n") for the two values.
// out must hold 2 * maxFixed6Length + 6 characters; returns the length.
std::size_t formatTexCoordLine(float u, float v, char* out);

}  // namespace varnock
