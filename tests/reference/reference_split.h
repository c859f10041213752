// A plain model of the tile split, written as a literal reading of its rules,
// one byte at a time: text-mode reading into a logical text, fgets-style
// pieces of at most 511 characters, and LF written as CR LF. It holds whole
// files in memory and is slow; the tests and the benchmark compare the
// streaming code against it.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tiles/text/tex_coord.h"

namespace reference {

// The source as text mode reads it: CR LF as LF, a lone CR as itself, and
// nothing from the first Ctrl-Z on.
std::string readTextMode(const std::string& raw);

// What successive reads into a 512-byte line buffer return.
std::vector<std::string> splitPieces(const std::string& text);

// The text-mode bytes written for a logical text: each LF as CR LF.
std::string writeTextMode(const std::string& text);

// The tiles (u, v) that the source's texture coordinates occupy, u outer and
// v inner, as the scan pass marks them. Updates last as the pass does.
std::vector<std::pair<int, int>> occupiedTiles(const std::string& raw, varnock::TexCoord* last);

// The bytes of the tile file of (u, v). Updates last as the pass does.
std::string tileFile(const std::string& raw, int u, int v, varnock::TexCoord* last);

}  // namespace reference
