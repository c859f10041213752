#include "tiles/text/tex_coord.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

namespace varnock {
namespace {

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

const char* skipSpace(const char* p, const char* end) {
    while (p < end && isSpace(*p)) ++p;
    return p;
}

// Where the values of a texture-coordinate line begin: past its "vt".
const char* pastVt(const char* line, std::size_t length) { return line + (length < 2 ? length : 2); }

// For a decimal number that from_chars found out of range: true when it is too
// large for a float, false when it is too small. Works on the digits alone: the
// decimal exponent of the first non-zero digit is positive for an overflow.
bool isOverflow(const char* p, const char* end) {
    if (p < end && (*p == '-' || *p == '+')) ++p;
    long leadingZeros = 0;  // zeros after the point, before the first non-zero digit
    long integerDigits = 0; // integer digits from the first non-zero one
    bool seenNonZero = false;
    for (; p < end && isDigit(*p); ++p) {
        if (*p != '0') seenNonZero = true;
        if (seenNonZero && integerDigits < 1000000) ++integerDigits;
    }
    if (p < end && *p == '.') {
        for (++p; p < end && isDigit(*p); ++p) {
            if (*p != '0') seenNonZero = true;
            if (!seenNonZero && integerDigits == 0 && leadingZeros < 1000000) ++leadingZeros;
        }
    }
    long exponent = 0;
    if (p < end && (*p == 'e' || *p == 'E')) {
        ++p;
        bool negative = false;
        if (p < end && (*p == '-' || *p == '+')) negative = *p++ == '-';
        for (; p < end && isDigit(*p); ++p) {
            if (exponent < 1000000) exponent = exponent * 10 + (*p - '0');
        }
        if (negative) exponent = -exponent;
    }
    long magnitude = integerDigits > 0 ? integerDigits + exponent : exponent - leadingZeros;
    return magnitude > 0;
}

// The common case, "[-]digits[.digits]" with at most 24 bits of digits and at
// most 10 decimals: digits and 10^decimals are both exact in a float, so one
// division rounds correctly, even when it is carried out in double or x87
// extended precision (both have more than 2 * 24 + 2 bits). Anything else
// (exponents, long digit strings, inf, nan) is left to from_chars, which gives
// the same results, only slower.
bool parseShortDecimal(const char* p, const char* end, float* out, const char** next) {
    static const double powersOfTen[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10};
    bool negative = p < end && *p == '-';
    if (negative) ++p;
    std::uint32_t digits = 0;
    int decimals = 0;
    bool any = false;
    for (; p < end && isDigit(*p); ++p, any = true) {
        digits = digits * 10 + static_cast<std::uint32_t>(*p - '0');
        if (digits >= (1u << 24)) return false;
    }
    if (p < end && *p == '.') {
        for (++p; p < end && isDigit(*p); ++p, any = true) {
            digits = digits * 10 + static_cast<std::uint32_t>(*p - '0');
            if (digits >= (1u << 24) || ++decimals > 10) return false;
        }
    }
    if (!any || (p < end && (*p == 'e' || *p == 'E'))) return false;
    double value = static_cast<double>(digits) / powersOfTen[decimals];
    float result = static_cast<float>(value);
    *out = negative ? -result : result;
    *next = p;
    return true;
}

// Appends the decimal digits of n.
char* writeUnsigned(std::uint32_t n, char* out) {
    char digits[10];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n != 0);
    while (count > 0) *out++ = digits[--count];
    return out;
}

// Integer part of m * 2^shift (shift >= 0, m < 2^24): at most 2^128, 39 digits.
char* writeLargeInteger(std::uint32_t m, int shift, char* out) {
    unsigned char digits[40] = {};  // little-endian decimal
    int count = 0;
    do {
        digits[count++] = static_cast<unsigned char>(m % 10);
        m /= 10;
    } while (m != 0);
    for (int s = 0; s < shift; ++s) {
        int carry = 0;
        for (int i = 0; i < count; ++i) {
            int d = digits[i] * 2 + carry;
            digits[i] = static_cast<unsigned char>(d % 10);
            carry = d / 10;
        }
        if (carry != 0) digits[count++] = static_cast<unsigned char>(carry);
    }
    while (count > 0) *out++ = static_cast<char>('0' + digits[--count]);
    return out;
}

// Millionths of mantissa * 2^-shift (shift > 0, mantissa < 2^24), rounded
// half away from zero (on the magnitude, half up).
std::uint64_t millionthsOf(std::uint32_t mantissa, int shift) {
    std::uint64_t scaled = static_cast<std::uint64_t>(mantissa) * 1000000u;  // < 2^44
    if (shift > 44) return 0;
    std::uint64_t half = std::uint64_t{1} << (shift - 1);
    std::uint64_t remainder = scaled & ((std::uint64_t{1} << shift) - 1);
    return (scaled >> shift) + (remainder >= half ? 1 : 0);
}

// The float nearest to millionths / 10^6 (millionths < 2^24): both are exact
// in a float, so one division in double rounds correctly, as parseShortDecimal
// reads "d.dddddd".
float fromMillionths(std::uint32_t millionths) { return static_cast<float>(static_cast<double>(millionths) / 1e6); }

}  // namespace

std::int32_t tileIndex(float value) {
    // The comparisons are false for NaN, so it falls through to INT32_MIN.
    float floored = std::floor(value);
    if (floored >= -2147483648.0f && floored < 2147483648.0f) {
        return static_cast<std::int32_t>(floored);
    }
    return std::numeric_limits<std::int32_t>::min();
}

bool parseFloat(const char** cursor, const char* end, float* out) {
    const char* p = skipSpace(*cursor, end);
    // from_chars takes a leading "-" but no "+"; scanf takes one sign of either kind.
    if (p < end && *p == '+') {
        ++p;
        if (p < end && (*p == '+' || *p == '-')) return false;
    }
    float value = 0.0f;
    const char* next = nullptr;
    if (parseShortDecimal(p, end, &value, &next)) {
        *out = value;
        *cursor = next;
        return true;
    }
    std::from_chars_result result = std::from_chars(p, end, value, std::chars_format::general);
    if (result.ec == std::errc::result_out_of_range) {
        bool negative = *p == '-';
        if (isOverflow(p, result.ptr)) {
            value = std::numeric_limits<float>::infinity();
        } else {
            value = 0.0f;
        }
        if (negative) value = -value;
    } else if (result.ec != std::errc()) {
        return false;
    }
    *out = value;
    *cursor = result.ptr;
    return true;
}

int parseTexCoordLine(const char* line, std::size_t length, TexCoord* coord) {
    const char* end = line + length;
    const char* p = pastVt(line, length);
    float value = 0.0f;
    int read = 0;
    if (parseFloat(&p, end, &value)) {
        coord->u = value;
        read = 1;
        if (parseFloat(&p, end, &value)) {
            coord->v = value;
            read = 2;
        }
    }
    coord->tileU = tileIndex(coord->u);
    coord->tileV = tileIndex(coord->v);
    return read;
}

std::size_t formatFixed6(float value, char* out) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    char* o = out;
    if (bits >> 31) *o++ = '-';
    std::uint32_t exponentBits = (bits >> 23) & 0xFFu;
    std::uint32_t fraction = bits & 0x7FFFFFu;
    if (exponentBits == 0xFFu) {
        std::memcpy(o, fraction != 0 ? "nan" : "inf", 3);
        return static_cast<std::size_t>(o + 3 - out);
    }
    // value = mantissa * 2^exponent exactly
    std::uint32_t mantissa = exponentBits == 0 ? fraction : (fraction | 0x800000u);
    int exponent = exponentBits == 0 ? -149 : static_cast<int>(exponentBits) - 150;
    if (exponent >= 0) {
        o = writeLargeInteger(mantissa, exponent, o);
        std::memcpy(o, ".000000", 7);
        return static_cast<std::size_t>(o + 7 - out);
    }
    std::uint64_t millionths = millionthsOf(mantissa, -exponent);
    // coordinates stay below 512, so 32-bit arithmetic nearly always serves
    std::uint32_t whole = 0;
    std::uint32_t decimals = 0;
    if (millionths <= 0xFFFFFFFFu) {
        whole = static_cast<std::uint32_t>(millionths) / 1000000u;
        decimals = static_cast<std::uint32_t>(millionths) % 1000000u;
    } else {
        whole = static_cast<std::uint32_t>(millionths / 1000000u);
        decimals = static_cast<std::uint32_t>(millionths % 1000000u);
    }
    o = writeUnsigned(whole, o);
    *o++ = '.';
    for (int i = 5; i >= 0; --i) {
        o[i] = static_cast<char>('0' + decimals % 10);
        decimals /= 10;
    }
    return static_cast<std::size_t>(o + 6 - out);
}

std::size_t formatTexCoordLine(float u, float v, char* out) {
    char* o = out;
    *o++ = 'v';
    *o++ = 't';
    *o++ = ' ';
    o += formatFixed6(u, o);
    *o++ = ' ';
    o += formatFixed6(v, o);
    *o++ = '\r';
    *o++ = '\n';
    return static_cast<std::size_t>(o - out);
}

float fixed6Float(float value) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    std::uint32_t exponentBits = (bits >> 23) & 0xFFu;
    int exponent = exponentBits == 0 ? -149 : static_cast<int>(exponentBits) - 150;
    if (exponentBits != 0xFFu && exponent < 0) {
        std::uint32_t fraction = bits & 0x7FFFFFu;
        std::uint64_t millionths = millionthsOf(exponentBits == 0 ? fraction : (fraction | 0x800000u), -exponent);
        if (millionths < (std::uint64_t{1} << 24)) {
            float result = fromMillionths(static_cast<std::uint32_t>(millionths));
            return bits >> 31 ? -result : result;
        }
    }
    char text[maxFixed6Length];
    std::size_t length = formatFixed6(value, text);
    const char* cursor = text;
    float read = 0.0f;
    parseFloat(&cursor, text + length, &read);
    return read;
}

void singleDigitValues(const char* line, float* u, float* v) {
    auto millionths = [](const char* at) {
        std::uint32_t value = static_cast<std::uint32_t>(at[0] - '0');
        for (int k = 2; k < 8; ++k) value = value * 10 + static_cast<std::uint32_t>(at[k] - '0');
        return value;
    };
    *u = fromMillionths(millionths(line + 3));
    *v = fromMillionths(millionths(line + 12));
}

}  // namespace varnock
