/*
 * Walks the streaming reader and the model's list of pieces in step: the fast pass and nextPiece
 * both advance one index into that list, so a lost, repeated or altered piece shows up as a
 * mismatch at that index. The first mismatch ends the check with a message saying which comparison
 * failed.
 */
#include "reference/text_source_check.h"

#include <vector>

#include "reference/reference_split.h"
#include "tiles/text/text_source.h"

namespace reference {
namespace {

// What text mode writes for raw bytes that it read: a CR before each LF that
// has none before it.
std::string expanded(const char* raw, std::size_t length, bool afterCr) {
    std::string written;
    for (std::size_t i = 0; i < length; ++i) {
        // The byte before raw[0] is out of reach, so afterCr stands in for it: "\n" becomes
        // "\r\n", or stays "\n" after a CR.
        bool crBefore = i == 0 ? afterCr : raw[i - 1] == '\r';
        if (raw[i] == '\n' && !crBefore) written += '\r';
        written += raw[i];
    }
    return written;
}

std::string expandedByThePass(const char* raw, std::size_t length, bool afterCr) {
    // At worst every byte is a bare LF and doubles.
    std::vector<char> out(2 * length + varnock::expandScratch);
    char* end = varnock::expandLineFeeds(raw, raw + length, afterCr, out.data());
    return std::string(out.data(), end);
}

}  // namespace

std::string checkTextSource(std::FILE* file, const std::string& raw, std::size_t capacity) {
    for (bool afterCr : {false, true}) {
        if (expandedByThePass(raw.data(), raw.size(), afterCr) != expanded(raw.data(), raw.size(), afterCr)) {
            return afterCr ? "expansion of the whole text after a CR" : "expansion of the whole text";
        }
    }
    std::vector<std::string> expected = splitPieces(readTextMode(raw));
    std::vector<char> block(capacity);
    varnock::TextSource source = varnock::openTextSource(file, block.data(), capacity);
    std::size_t next = 0;  // the model's next piece
    bool atLineStart = true;
    varnock::Piece piece{};
    for (;;) {
        if (atLineStart) {
            const char* from = source.data + source.begin;
            std::string at = " at piece " + std::to_string(next);
            // Copied before the pass moves source on, so that both calls start from the same
            // position.
            varnock::TextSource probe = source;
            bool bare = false;
            std::size_t skipped = varnock::skipPlainLines(&source, &bare);
            if (varnock::skipPlainLines(&probe, nullptr) != skipped) return "pass without the bare-LF question" + at;
            for (const std::string& line : splitPieces(readTextMode(std::string(from, skipped)))) {
                if (next >= expected.size() || line != expected[next++]) return "line passed over" + at;
                if (line.back() != '\n' || (line.size() >= 2 && line[0] == 'v' && line[1] == 't')) {
                    return "passed over a line that is not plain" + at;
                }
            }
            std::string written = expanded(from, skipped, false);
            // Expansion adds one byte per bare LF, so the sizes differ exactly when there is one:
            // "a\nb\r\n" grows from 5 to 6.
            if (bare != (written.size() != skipped)) return "answer about bare LFs" + at;
            if (expandedByThePass(from, skipped, false) != written) return "expansion of the lines passed" + at;
        }
        if (!varnock::nextPiece(&source, &piece)) break;
        std::string text(piece.data, piece.rawLength);
        // The model's pieces end in LF alone, so the CR goes: "ab\r\n" becomes "ab\n".
        if (text.back() == '\n' && !piece.bareLineFeed) text.erase(text.size() - 2, 1);
        if (next >= expected.size() || text != expected[next++]) return "piece " + std::to_string(next - 1);
        // A piece cut off inside a long line has no LF, which holds the fast pass back until that
        // line ends.
        atLineStart = piece.data[piece.rawLength - 1] == '\n';
    }
    if (next != expected.size()) return "pieces missing from " + std::to_string(next);
    return "";
}

}  // namespace reference
