/*
 * Checks that nextPiece, reading raw bytes block by block, cuts a text into the same pieces as a
 * model that converts the whole text to text mode and then splits it. The first three tests
 * compare the two lists of pieces, with capacities chosen so that block ends fall at many places
 * in the text. The last one hands the open file to a shared checker, once for each of two vector
 * levels.
 */
#include "tiles/text/text_source.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "reference/reference_split.h"
#include "reference/text_source_check.h"
#include "support.h"

namespace {

unsigned draw(std::mt19937& random) { return static_cast<unsigned>(random()); }

// The pieces that nextPiece hands out for raw, in their text-mode form.
std::vector<std::string> streamPieces(const std::string& path, const std::string& raw,
                                      std::size_t capacity) {
    support::writeFile(path, raw);
    // Binary mode delivers CR, LF and Ctrl-Z as they stand in the file; text mode on Windows would
    // convert them before the reader saw them.
    std::FILE* file = std::fopen(path.c_str(), "rb");
    EXPECT_NE(file, nullptr);
    std::vector<char> block(capacity);
    varnock::TextSource source = varnock::openTextSource(file, block.data(), capacity);
    std::vector<std::string> pieces;
    varnock::Piece piece{};
    while (varnock::nextPiece(&source, &piece)) {
        std::string text(piece.data, piece.rawLength);
        // rawLength counts the CR of a CR LF, which the model's text no longer has, so it is taken
        // out below: "a\r\n" becomes "a\n". The length limit is checked after that, on the text
        // form.
        bool crlf = text.size() >= 2 && text.back() == '\n' && !piece.bareLineFeed;
        if (crlf) {
            EXPECT_EQ(text[text.size() - 2], '\r');
            text.erase(text.size() - 2, 1);
        }
        EXPECT_LE(text.size(), varnock::maxPieceLength);
        pieces.push_back(text);
    }
    std::fclose(file);
    return pieces;
}

void expectModelPieces(const std::string& path, const std::string& raw, std::size_t capacity) {
    std::vector<std::string> expected = reference::splitPieces(reference::readTextMode(raw));
    std::vector<std::string> actual = streamPieces(path, raw, capacity);
    ASSERT_EQ(actual, expected) << "length " << raw.size() << ", capacity " << capacity;
}

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

TEST(TextSource, MatchesTheModelOnLineEndsAndPieceLimits) {
    std::string dir = support::scratchDir();
    // The literal with "after" is split because a hex escape takes in every hex digit that
    // follows, and the "a" would become part of it.
    const std::string cases[] = {
        "",
        "no line end",
        "a\nb\n",
        "a\r\nb\r\n",
        "lone\rcr\r",
        "cr cr lf\r\r\n",
        "\r\n\r\n\n\r",
        "before\x1a" "after\n",
        "\x1a",
        "nul\0inside\n" + std::string(1, '\0') + "\n",
        repeat('x', 510) + "\n",
        repeat('x', 511) + "\n",
        repeat('x', 512) + "\n",
        repeat('x', 509) + "\r\n",
        repeat('x', 510) + "\r\n",
        repeat('x', 511) + "\r\n",
        repeat('x', 510) + "\r\r\n",
        repeat('x', 511) + "vt 1 2\n",
        repeat('x', 1022) + "\r",
        repeat('x', 5000),
    };
    for (const std::string& raw : cases) {
        // The longest case, 5000 bytes, needs several blocks at the two smaller capacities and
        // fits whole in the largest.
        for (std::size_t capacity : {std::size_t{1024}, std::size_t{1536}, std::size_t{1} << 16}) {
            expectModelPieces(dir + "source", raw, capacity);
        }
    }
}

TEST(TextSource, MatchesTheModelOnEveryTruncation) {
    std::string dir = support::scratchDir();
    std::string raw = "vt 0.5 0.5\r\n" + repeat('y', 600) + "\r\n\r" + repeat('z', 508) +
                      "\r\n\n\rvt 1 1\n\x1a" "tail";
    // Each prefix ends the file at another byte: 11 bytes end in a lone CR, 12 in CR LF. The whole
    // text has 1139 bytes, so the longest prefixes run past the first block.
    for (std::size_t length = 0; length <= raw.size(); ++length) {
        expectModelPieces(dir + "source", raw.substr(0, length), 1024);
    }
}

TEST(TextSource, MatchesTheModelOnRandomText) {
    std::string dir = support::scratchDir();
    std::mt19937 random(7);
    const char alphabet[] = {'a', 'v', 't', ' ', '\r', '\n', '\r', '\n', '\0'};
    for (int round = 0; round < 300; ++round) {
        std::string raw;
        std::size_t length = draw(random) % 5000;
        std::size_t run = draw(random) % 700;  // long stretches without line ends
        for (std::size_t i = 0; i < length; ++i) {
            // With run at 600, bytes 0 to 599 are x, 600 to 996 are drawn, and the x's begin again
            // at 997. Four of the nine characters to draw from are CR or LF.
            raw += i % 997 < run ? 'x' : alphabet[draw(random) % sizeof alphabet];
        }
        if (round % 10 == 0) raw += '\x1a';
        expectModelPieces(dir + "source", raw, 1024 + draw(random) % 600);
    }
}

// The fast pass over plain lines and the expansion of LF on writing, at each
// vector level, on text like a mesh's: plain lines of every kind, "vt" lines
// among them, "t" inside plain lines, line ends of both kinds, blank lines,
// lone CRs, and lines long enough to stop the pass.
TEST(TextSource, PlainLinePassMatchesTheModelAtEveryVectorLevel) {
    std::string path = support::scratchDir() + "source";
    std::mt19937 random(11);
    const std::string lines[] = {"v 0.125000 -2.500000 1.000000", "vn 0.0000 1.0000 0.0000", "f 1/1/1 2/2/2 3/3/3",
                                 "vt 0.500000 0.250000", "usemtl stone", "g patch7", "", " vt 1 1", "vtx", "\r",
                                 repeat('x', 300), repeat('y', 509)};
    for (int round = 0; round < 200; ++round) {
        std::string raw;
        std::size_t count = draw(random) % 400;
        unsigned crlfShare = draw(random) % 3;  // none, half, all
        for (std::size_t i = 0; i < count; ++i) {
            raw += lines[draw(random) % (sizeof lines / sizeof lines[0])];
            // A crlfShare of 0 makes the product 0, so LF; 1 makes it 1 or 2, so CR LF half the
            // time; 2 makes it 2 or 4, so CR LF throughout.
            raw += crlfShare * (draw(random) % 2 + 1) > 1 ? "\r\n" : "\n";
        }
        std::size_t capacity = 1024 + draw(random) % 3000;
        for (varnock::VectorLevel level : {varnock::VectorLevel::build, varnock::bestVectorLevel()}) {
            varnock::useVectorLevel(level);
            support::writeFile(path, raw);
            std::FILE* file = std::fopen(path.c_str(), "rb");
            ASSERT_NE(file, nullptr);
            // An empty string means agreement. EXPECT, unlike ASSERT, lets the test go on after a
            // mismatch, so the file is still closed.
            EXPECT_EQ(reference::checkTextSource(file, raw, capacity), "")
                << "round " << round << ", level " << static_cast<int>(level);
            std::fclose(file);
        }
    }
}

}  // namespace
