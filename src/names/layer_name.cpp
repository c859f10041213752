/*
 * Turns the refused characters into a compile-time table indexed by byte value, which cleaning
 * then consults once for each byte before the terminator.
 */
#include "layer_name.h"

#include <array>

namespace varnock {

namespace {

constexpr std::array<bool, 256> makeInvalidTable() {
    std::array<bool, 256> table{};
    for (char c : invalidNameChars) table[static_cast<unsigned char>(c)] = true;
    return table;
}

constexpr std::array<bool, 256> invalidTable = makeInvalidTable();

}  // namespace

void cleanName(char* text) {
    if (text == nullptr) return;
    for (char* p = text; *p != '\0'; ++p) {
        // The cast keeps bytes above 127 from becoming negative indexes.
        if (invalidTable[static_cast<unsigned char>(*p)]) *p = '_';
    }
}

}  // namespace varnock
