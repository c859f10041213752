// The streaming reader as the tile passes drive it, with the fast pass over
// plain lines at every line start, checked against the byte-by-byte model:
// the pieces it hands out, the lines the fast pass passes over (each a plain
// single piece, with the right answer about bare LFs, and the same without
// that question), and the expansion of LF to CR LF of what it passed and of
// the whole text. Runs at the vector level in use.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace reference {

// file holds raw, read from its start through a block of capacity bytes.
// Returns the first difference found, or an empty string.
std::string checkTextSource(std::FILE* file, const std::string& raw, std::size_t capacity);

}  // namespace reference
