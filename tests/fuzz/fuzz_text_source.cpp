// The streaming reader, with the fast pass over plain lines as the passes use
// it, against the byte-by-byte model of the same text-mode rules, and the
// expansion of LF to CR LF on writing. The first input byte picks the block
// size, so that lines straddle block ends.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "reference/reference_split.h"
#include "tiles/text_source.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::size_t capacity = varnock::minSourceCapacity + data[0] * 7u;
    std::string raw(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::vector<std::string> expected = reference::splitPieces(reference::readTextMode(raw));

    // The expansion of text mode's writes, on the whole input and after a CR
    for (bool afterCr : {false, true}) {
        std::string written;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            bool crBefore = i == 0 ? afterCr : raw[i - 1] == '\r';
            if (raw[i] == '\n' && !crBefore) written += '\r';
            written += raw[i];
        }
        std::vector<char> out(2 * raw.size() + 33);
        char* outEnd = varnock::expandLineFeeds(raw.data(), raw.data() + raw.size(), afterCr, out.data());
        if (std::string(out.data(), outEnd) != written) std::abort();
    }

    std::FILE* file = fmemopen(raw.empty() ? nullptr : &raw[0], raw.size(), "rb");
    if (file == nullptr) return 0;
    std::vector<char> block(capacity);
    varnock::TextSource source = varnock::openTextSource(file, block.data(), capacity);
    std::size_t next = 0;  // the model's next piece
    bool atLineStart = true;
    varnock::Piece piece{};
    for (;;) {
        if (atLineStart) {
            const char* from = source.data + source.begin;
            bool bare = false;
            // without the question about bare LFs it passes the same lines
            varnock::TextSource probe = source;
            std::size_t probed = varnock::skipPlainLines(&probe, nullptr);
            std::size_t skipped = varnock::skipPlainLines(&source, &bare);
            if (probed != skipped) std::abort();
            std::vector<std::string> lines = reference::splitPieces(reference::readTextMode(std::string(from, skipped)));
            for (const std::string& line : lines) {
                if (next >= expected.size() || line != expected[next++]) std::abort();
                if (line.back() != '\n' || (line.size() >= 2 && line[0] == 'v' && line[1] == 't')) std::abort();
            }
            // the skipped raw bytes: a bare LF is one without a CR before it in the file
            bool rawBare = false;
            for (std::size_t i = 0; i < skipped; ++i) {
                if (from[i] == '\n' && (i == 0 || from[i - 1] != '\r')) rawBare = true;
            }
            if (bare != rawBare) std::abort();
            // written out as text mode would: a CR before each bare LF
            std::string written;
            for (std::size_t i = 0; i < skipped; ++i) {
                if (from[i] == '\n' && (i == 0 || from[i - 1] != '\r')) written += '\r';
                written += from[i];
            }
            std::vector<char> out(2 * skipped + 33);
            char* outEnd = varnock::expandLineFeeds(from, from + skipped, false, out.data());
            if (std::string(out.data(), outEnd) != written) std::abort();
        }
        if (!varnock::nextPiece(&source, &piece)) break;
        std::string text(piece.data, piece.rawLength);
        if (text.back() == '\n' && !piece.bareLineFeed) text.erase(text.size() - 2, 1);
        if (next >= expected.size() || text != expected[next++]) std::abort();
        atLineStart = piece.data[piece.rawLength - 1] == '\n';
    }
    if (next != expected.size()) std::abort();
    std::fclose(file);
    return 0;
}
