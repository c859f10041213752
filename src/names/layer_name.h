// Layer name cleaning: makes a layer name usable as a Windows file name.
#pragma once

namespace varnock {

// The nine bytes that Windows file names refuse, in this order.
inline constexpr char invalidNameChars[9] = {'\\', '/', '*', '?', ':', '<', '>', '"', '|'};

// Replaces every byte of invalidNameChars in the NUL-terminated text by "_",
// in place, in one pass. Writes no byte at or beyond the terminator; every
// other byte keeps its value. A null text is left alone.
void cleanName(char* text);

}  // namespace varnock
