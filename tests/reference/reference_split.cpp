/*
 * Models the split with whole strings: readTextMode makes the logical text, splitPieces cuts it,
 * and occupiedTiles and tileFile parse the pieces that begin with vt. Both start from the caller's
 * last without resetting it, so the state one call leaves is what the next begins with, and calls
 * must come in the order of the passes they model.
 */
#include "reference_split.h"

#include <set>

namespace reference {
namespace {

bool isTexCoordLine(const std::string& piece) {
    return piece.size() >= 2 && piece[0] == 'v' && piece[1] == 't';
}

}  // namespace

std::string readTextMode(const std::string& raw) {
    std::string text;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (c == '\x1a') break;
        // Only the CR directly before an LF goes: CR CR LF becomes CR LF, and a CR that ends the
        // file stays.
        if (c == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
        text += c;
    }
    return text;
}

std::vector<std::string> splitPieces(const std::string& text) {
    std::vector<std::string> pieces;
    std::string piece;
    for (char c : text) {
        piece += c;
        // A 600-byte line gives pieces of 511 and 89 bytes, and the second is then judged by its
        // own first characters.
        if (c == '\n' || piece.size() == 511) {
            pieces.push_back(piece);
            piece.clear();
        }
    }
    if (!piece.empty()) pieces.push_back(piece);
    return pieces;
}

std::string writeTextMode(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

std::vector<std::pair<int, int>> occupiedTiles(const std::string& raw, varnock::TexCoord* last) {
    // The set drops repeated tiles and sorts by u, then v, which gives the promised order.
    std::set<std::pair<int, int>> tiles;
    for (const std::string& piece : splitPieces(readTextMode(raw))) {
        if (!isTexCoordLine(piece)) continue;
        varnock::parseTexCoordLine(piece.data(), piece.size(), last);
        if (last->tileU >= 0 && last->tileU < 512 && last->tileV >= 0 && last->tileV < 512) {
            tiles.insert({last->tileU, last->tileV});
        }
    }
    return {tiles.begin(), tiles.end()};
}

std::string tileFile(const std::string& raw, int u, int v, varnock::TexCoord* last) {
    std::string text;
    for (const std::string& piece : splitPieces(readTextMode(raw))) {
        if (!isTexCoordLine(piece)) {
            text += piece;
            continue;
        }
        varnock::parseTexCoordLine(piece.data(), piece.size(), last);
        // A coordinate of another tile is zeroed, not dropped, so the vt lines keep their count
        // and face indices still match. The zeros also stay in last for the next parse.
        if (last->tileU != u || last->tileV != v) *last = varnock::TexCoord{0.0f, 0.0f, 0, 0};
        char u6[varnock::maxFixed6Length];
        char v6[varnock::maxFixed6Length];
        text += "vt " + std::string(u6, varnock::formatFixed6(last->u, u6)) + " " +
                std::string(v6, varnock::formatFixed6(last->v, v6)) + "\n";
    }
    return writeTextMode(text);
}

}  // namespace reference
