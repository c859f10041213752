/*
 * Checks the conversions between "vt" text, floats and tile numbers in both directions. Tables of
 * fixed cases pin the edges, such as partial numbers, overflow, signed zeros, NaN and ties. Long
 * loops then hold one routine against another: the reader of the common form against the general
 * parse and print, and fixed6Float against a print followed by a parse. Outside Windows, strtof
 * and snprintf serve as the outside judge. The random loops have fixed seeds, so a failure
 * repeats.
 */
#include "tiles/text/tex_coord.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

using varnock::TexCoord;

namespace {

[[maybe_unused]] unsigned draw(std::mt19937& random) { return static_cast<unsigned>(random()); }

// The length that formatFixed6 returns ends the string, so no NUL is needed. maxFixed6Length has
// to cover the longest text tested, the 47 characters of -FLT_MAX.
std::string format(float value) {
    char out[varnock::maxFixed6Length];
    return std::string(out, varnock::formatFixed6(value, out));
}

// A plain == would take -0.0f for 0.0f and fail a NaN against itself. Comparing the bytes tells
// the zeros apart, and the second half lets any NaN match any other.
bool sameFloat(float a, float b) {
    return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b));
}

constexpr float inf = std::numeric_limits<float>::infinity();
constexpr float nan = std::numeric_limits<float>::quiet_NaN();

struct ParseCase {
    const char* text;
    bool ok;
    float value;
    int consumed;  // -1: the whole text
};

// The consumed count takes in leading blanks and the sign. "1.5e+" gives 3, since an exponent
// without digits is left unread, and "0x10" gives 1, since hexadecimal is not read. Numbers out of
// range still succeed: 1e39 becomes infinity, -1e-50 negative zero.
TEST(ParseFloat, ReadsTheLongestNumberPrefixRoundedToSingle) {
    const ParseCase cases[] = {
        {"0.25", true, 0.25f, 4},
        {"  \t0.75 rest", true, 0.75f, 7},
        {"+1.5", true, 1.5f, 4},
        {"-0", true, -0.0f, 2},
        {".5", true, 0.5f, 2},
        {"5.", true, 5.0f, 2},
        {"1e", true, 1.0f, 1},
        {"1.5e+", true, 1.5f, 3},
        {"2E-1x", true, 0.2f, 4},
        {"0x10", true, 0.0f, 1},
        {"0.99999999", true, 1.0f, 10},
        {"0.9999999", true, 0.9999999f, 9},
        {"1e-45", true, 1e-45f, 5},
        {"3.4028235e38", true, FLT_MAX, 12},
        {"inf", true, inf, 3},
        {"-Infinity", true, -inf, 9},
        {"+INF", true, inf, 4},
        {"nan", true, nan, 3},
        {"1e39", true, inf, 4},
        {"-1e39", true, -inf, 5},
        {"1e-50", true, 0.0f, 5},
        {"-1e-50", true, -0.0f, 6},
        {"1000000000000000000000000000000000000000000000000", true, inf, -1},
        {"0.00000000000000000000000000000000000000000000000001", true, 0.0f, -1},
        {"1e99999999999999999999", true, inf, 22},
        {"", false, 0, 0},
        {"   ", false, 0, 0},
        {"abc", false, 0, 0},
        {"+-1", false, 0, 0},
        {"-+1", false, 0, 0},
        {"++1", false, 0, 0},
        {"+", false, 0, 0},
        {".", false, 0, 0},
        {"e5", false, 0, 0},
    };
    for (const ParseCase& c : cases) {
        const char* p = c.text;
        // No case yields -7, so finding it afterwards shows that a refused text left the output
        // alone.
        float value = -7.0f;
        bool ok = varnock::parseFloat(&p, c.text + std::strlen(c.text), &value);
        EXPECT_EQ(ok, c.ok) << c.text;
        if (ok) {
            EXPECT_TRUE(sameFloat(value, c.value)) << c.text << " gave " << value;
            int consumed = c.consumed < 0 ? static_cast<int>(std::strlen(c.text)) : c.consumed;
            EXPECT_EQ(p - c.text, consumed) << c.text;
        } else {
            EXPECT_EQ(value, -7.0f) << c.text;
            EXPECT_EQ(p, c.text) << c.text;
        }
    }
}

// The range ends after "0.1" with more digits behind it. A parse that ran on to the NUL would give
// 0.125, so the end pointer has to bound the read.
TEST(ParseFloat, StopsAtTheEndOfItsRange) {
    const char text[] = "0.125";
    const char* p = text;
    float value = 0.0f;
    ASSERT_TRUE(varnock::parseFloat(&p, text + 3, &value));
    EXPECT_EQ(value, 0.1f);
    EXPECT_EQ(p, text + 3);
}

struct LineCase {
    const char* line;
    float u, v;
    int tileU, tileV;
};

// The first unreadable value ends the line: "vt 3 abc" sets u and keeps v, while "vt abc 2"
// changes nothing, the 2 included. Tiles follow the values, so "vt 0.5" gives tiles 0 and 8.
TEST(ParseTexCoordLine, KeepsWhatItCannotRead) {
    // each case starts from the coordinate (7.5, 8.5)
    const LineCase cases[] = {
        {"vt 0.25 0.75\n", 0.25f, 0.75f, 0, 0},
        {"vt 1.0 0.5 0.0\n", 1.0f, 0.5f, 1, 0},
        {"vt 0.5 2.5 # comment\n", 0.5f, 2.5f, 0, 2},
        {"vt1.5\t\t-0.25\n", 1.5f, -0.25f, 1, -1},
        {"vt 0.5\n", 0.5f, 8.5f, 0, 8},
        {"vt\n", 7.5f, 8.5f, 7, 8},
        {"vt", 7.5f, 8.5f, 7, 8},
        {"vtx 1 2\n", 7.5f, 8.5f, 7, 8},
        {"vt abc 2\n", 7.5f, 8.5f, 7, 8},
        {"vt 3 abc\n", 3.0f, 8.5f, 3, 8},
        {"vt -0.0 -0.0\n", -0.0f, -0.0f, 0, 0},
        {"vt nan 1e39\n", nan, inf, INT32_MIN, INT32_MIN},
    };
    for (const LineCase& c : cases) {
        TexCoord coord{7.5f, 8.5f, 7, 8};
        varnock::parseTexCoordLine(c.line, std::strlen(c.line), &coord);
        EXPECT_TRUE(sameFloat(coord.u, c.u)) << c.line << " u=" << coord.u;
        EXPECT_TRUE(sameFloat(coord.v, c.v)) << c.line << " v=" << coord.v;
        EXPECT_EQ(coord.tileU, c.tileU) << c.line;
        EXPECT_EQ(coord.tileV, c.tileV) << c.line;
    }
}

TEST(ParseTexCoordLine, StopsAtANulByte) {
    const char line[] = "vt 0.5\0 0.25\n";
    TexCoord coord{7.5f, 8.5f, 7, 8};
    // The length leaves out the literal's own final NUL but reaches past the one inside the line,
    // so it is that inner byte, not the length, that must keep 0.25 out of v.
    varnock::parseTexCoordLine(line, sizeof line - 1, &coord);
    EXPECT_EQ(coord.u, 0.5f);
    EXPECT_EQ(coord.v, 8.5f);
}

// A taken line returns its length with the line end: "vt " and two values of 8 characters with a
// blank between make 20, plus 1 for LF or 2 for CR LF.
TEST(SingleDigitTexCoord, TakesOnlyTheExactCommonForm) {
    const struct {
        const char* line;
        std::size_t length;  // 0: not taken
        std::int32_t tileU;
        std::int32_t tileV;
    } cases[] = {
        {"vt 0.250000 0.750000\n", 21, 0, 0},
        {"vt 9.999999 3.000000\r\nvt", 22, 9, 3},
        {"vt 15.999999 9.000000\r\n", 0, 0, 0},  // two digits
        {"vt  0.250000 0.750000\n", 0, 0, 0},
        {"vt\t0.250000 0.750000\n", 0, 0, 0},
        {"vt 0.250000 0.750000 \n", 0, 0, 0},
        {"vt 0.250000 0.750000\r\r\n", 0, 0, 0},
        {"vt 0.250000 0.750000\rx", 0, 0, 0},    // a CR alone is no line end
        {"vt 0.250000 0.750000", 0, 0, 0},
        {"vt 0.250000 0.7500001\n", 0, 0, 0},
        {"vt 0.2500x0 0.750000\n", 0, 0, 0},
        {"vt 0.250000 -.750000\n", 0, 0, 0},
        {"vt 0.250000:0.750000\n", 0, 0, 0},
        {"vt 0,250000 0.750000\n", 0, 0, 0},
        {"VT 0.250000 0.750000\n", 0, 0, 0},
        {"vn 0.250000 0.750000\n", 0, 0, 0},
    };
    for (const auto& c : cases) {
        char line[32] = {};  // the reader looks at 22 bytes
        std::memcpy(line, c.line, std::strlen(c.line));
        std::int32_t tileU = -1;
        std::int32_t tileV = -1;
        ASSERT_EQ(varnock::readSingleDigitTexCoord(line, &tileU, &tileV), c.length) << c.line;
        if (c.length == 0) continue;
        EXPECT_EQ(tileU, c.tileU) << c.line;
        EXPECT_EQ(tileV, c.tileV) << c.line;
    }
}

TEST(SingleDigitTexCoord, AgreesWithTheParseAndThePrint) {
    // Every fraction for the integer parts where floats are coarsest, a
    // sample of them for the others: the tiles are those of the parse, both
    // values are read, and "%f" of the parsed values is the line's own text.
    for (int whole = 0; whole < 10; ++whole) {
        // From 8 up to 10 neighbouring floats lie 2^-20 apart, about 0.00000095, so each
        // six-decimal text still has a float of its own. Lines with 0 are run in full as well
        // because their second value begins with 9. A step of 997 leaves 1004 fractions for each
        // other integer part.
        int step = whole == 0 || whole == 8 || whole == 9 ? 1 : 997;
        for (int millionths = 0; millionths < 1000000; millionths += step) {
            char line[64] = {};
            // The second value mirrors the first: whole 0 and millionths 1 give "vt 0.000001
            // 9.999998". Each line is 21 bytes, with u at byte 3 and v at byte 12.
            int length = std::snprintf(line, sizeof line, "vt %d.%06d %d.%06d\n", whole, millionths,
                                       9 - whole, 999999 - millionths);
            std::int32_t tileU = -1;
            std::int32_t tileV = -1;
            ASSERT_EQ(varnock::readSingleDigitTexCoord(line, &tileU, &tileV), static_cast<std::size_t>(length)) << line;
            TexCoord parsed{0.0f, 0.0f, 0, 0};
            ASSERT_EQ(varnock::parseTexCoordLine(line, static_cast<std::size_t>(length), &parsed), 2) << line;
            ASSERT_EQ(tileU, parsed.tileU) << line;
            ASSERT_EQ(tileV, parsed.tileV) << line;
            ASSERT_EQ(format(parsed.u), std::string(line + 3, 8)) << line;
            ASSERT_EQ(format(parsed.v), std::string(line + 12, 8)) << line;
            float u = -1.0f;
            float v = -1.0f;
            varnock::singleDigitValues(line, &u, &v);
            ASSERT_TRUE(sameFloat(u, parsed.u) && sameFloat(v, parsed.v)) << line;
        }
    }
}

// What "%f"'s text of a float reads back as, by the text.
float printedAndRead(float value) {
    std::string text = format(value);
    const char* cursor = text.data();
    float read = 0.0f;
    varnock::parseFloat(&cursor, text.data() + text.size(), &read);
    return read;
}

// The sign of zero has to survive too: -1e-30f prints as "-0.000000", so fixed6Float must return
// -0.0f for it.
TEST(Fixed6Float, IsWhatTheTextOfFormatFixed6ReadsBackAs) {
    // the short way's edges: ties of the sixth decimal, its 2^24 millionths,
    // the smallest and largest shifts, zeros, and the values it leaves to the text
    const float table[] = {0.0f, -0.0f, 1.0f, -1.0f, 0.5f, 0.0000005f, -0.0000005f, 0.00000049999997f,
                           0.0000015f, 0.9999995f, 0.99999994f, 1.0000001f, 16.777215f, 16.777216f, 16.777218f,
                           -16.777216f, 0.3f, 0.1f, 1e-30f, -1e-30f, FLT_MIN, FLT_TRUE_MIN, 5.684342e-14f,
                           1048576.5f, 8388607.5f, 16777216.0f, 3.4e38f, -3.4e38f, FLT_MAX, inf, -inf, nan};
    for (float value : table) EXPECT_TRUE(sameFloat(varnock::fixed6Float(value), printedAndRead(value))) << value;
    // and a sample of every float, most of them where coordinates lie
    std::mt19937 random(6);
    for (int i = 0; i < 1000000; ++i) {
        std::uint32_t bits = draw(random);
        // The mask keeps the sign and the 23 fraction bits, and the new exponent field of 98 to
        // 131 gives magnitudes from 2^-29 to just under 2^5. Every fourth value keeps its raw
        // bits, which can also be subnormal, huge, infinite or NaN.
        if (i % 4 != 0) bits = (bits & 0x807FFFFFu) | ((draw(random) % 34 + 98) << 23);  // around [2^-29, 16)
        float value = 0.0f;
        std::memcpy(&value, &bits, sizeof value);
        ASSERT_TRUE(sameFloat(varnock::fixed6Float(value), printedAndRead(value))) << bits;
    }
}

// Rounding goes down, not towards zero, so -0.25 lies in tile -1. INT32_MIN is both the true floor
// of -2147483648.0f and the answer for NaN and values out of range. 2147483520 is the largest
// float below 2^31.
TEST(TileIndex, FloorsIntoASigned32BitIndex) {
    const struct {
        float value;
        std::int32_t tile;
    } cases[] = {
        {0.0f, 0},           {-0.0f, 0},         {1.0f, 1},        {0.9999999f, 0},
        {-0.25f, -1},        {-1e-7f, -1},       {511.999f, 511},  {512.0f, 512},
        {2147483520.0f, 2147483520},             {-2147483648.0f, INT32_MIN},
        {2147483648.0f, INT32_MIN},              {3e9f, INT32_MIN}, {-3e9f, INT32_MIN},
        {inf, INT32_MIN},    {-inf, INT32_MIN},  {nan, INT32_MIN},
    };
    for (const auto& c : cases) EXPECT_EQ(varnock::tileIndex(c.value), c.tile) << c.value;
}

// 0.0078125 is exactly 2^-7 and so a true tie: away from zero gives 0.007813, where rounding to
// even would give 0.007812. 5e-7f is no tie, as its nearest float lies a little lower and prints
// as zero.
TEST(FormatFixed6, PrintsSixDecimalsRoundingTiesAwayFromZero) {
    const struct {
        float value;
        const char* text;
    } cases[] = {
        {0.0f, "0.000000"},
        {-0.0f, "-0.000000"},
        {0.25f, "0.250000"},
        {0.75f, "0.750000"},
        {0.0078125f, "0.007813"},
        {0.0234375f, "0.023438"},
        {-0.0078125f, "-0.007813"},
        {0.9999999f, "1.000000"},
        {511.999f, "511.998993"},
        {511.999023f, "511.999023"},
        {1e-7f, "0.000000"},
        {-1e-7f, "-0.000000"},
        {5e-7f, "0.000000"},
        {6e-7f, "0.000001"},
        {16777216.0f, "16777216.000000"},
        {FLT_MAX, "340282346638528859811704183484516925440.000000"},
        {-FLT_MAX, "-340282346638528859811704183484516925440.000000"},
        {std::numeric_limits<float>::denorm_min(), "0.000000"},
        {inf, "inf"},
        {-inf, "-inf"},
        {nan, "nan"},
    };
    for (const auto& c : cases) EXPECT_EQ(format(c.value), c.text) << c.value;
}

TEST(FormatTexCoordLine, EndsWithCrLf) {
    // Room for two values of the greatest length and 6 bytes more: "vt ", the blank between the
    // values, CR and LF.
    char out[2 * varnock::maxFixed6Length + 6];
    std::size_t length = varnock::formatTexCoordLine(0.25f, -0.0f, out);
    EXPECT_EQ(std::string(out, length), "vt 0.250000 -0.000000\r\n");
}

#if !defined(_WIN32)
// Against the C library on ordinary input: both read and print the exact
// value, so they agree everywhere but on ties, which glibc rounds to even.
TEST(Differential, ParseAgreesWithStrtofOnDecimals) {
    std::mt19937 random(1234);
    char text[64];
    for (int i = 0; i < 200000; ++i) {
        // Three kinds of text take turns: finite floats of any size cut to 1 to 12 significant
        // digits, plain decimals below 600, and numbers with exponents from -45 to 44, which reach
        // both subnormals and overflow.
        switch (i % 3) {
        case 0: {
            std::uint32_t bits = draw(random);
            float f = 0.0f;
            std::memcpy(&f, &bits, sizeof f);
            if (!std::isfinite(f)) continue;
            std::snprintf(text, sizeof text, "%.*g", static_cast<int>(draw(random) % 12 + 1),
                          static_cast<double>(f));
            break;
        }
        case 1:
            std::snprintf(text, sizeof text, "%u.%06u", draw(random) % 600, draw(random) % 1000000);
            break;
        default:
            std::snprintf(text, sizeof text, "%s%u.%ue%d", draw(random) % 2 ? "-" : "",
                          draw(random) % 100000, draw(random) % 100000,
                          static_cast<int>(draw(random) % 90) - 45);
        }
        const char* p = text;
        float ours = 0.0f;
        ASSERT_TRUE(varnock::parseFloat(&p, text + std::strlen(text), &ours)) << text;
        char* end = nullptr;
        // strtof also reads hexadecimal, which parseFloat does not. None of the three forms can
        // produce "0x", so both must stop at the same character.
        float theirs = std::strtof(text, &end);
        ASSERT_TRUE(sameFloat(ours, theirs)) << text << ": " << ours << " vs " << theirs;
        ASSERT_EQ(p, end) << text;
    }
}

TEST(Differential, FormatAgreesWithPrintfExceptOnTies) {
    std::mt19937 random(99);
    for (int i = 0; i < 300000; ++i) {
        std::uint32_t bits = draw(random);
        if (i % 2 == 0) bits = (bits & 0x807FFFFFu) | ((draw(random) % 40 + 100) << 23);  // around [0, 2^12)
        float f = 0.0f;
        std::memcpy(&f, &bits, sizeof f);
        if (!std::isfinite(f)) continue;
        double scaled = static_cast<double>(f) * 1e6;  // exact for |f| < 2^29
        // A tie leaves exactly one half after scaling: 0.0078125 gives 7812.5. Floor serves
        // negative values too, as -7812.5 less -7813 is 0.5. From 2^23 on a float has no fraction,
        // so the bound misses no tie.
        if (std::fabs(f) < 536870912.0f && scaled - std::floor(scaled) == 0.5) continue;
        char theirs[400];
        std::snprintf(theirs, sizeof theirs, "%f", static_cast<double>(f));
        ASSERT_EQ(format(f), theirs) << bits;
    }
}
#endif

}  // namespace
