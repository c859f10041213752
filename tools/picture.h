// The layout picture as a PNG file, whole or absent.
#pragma once

#include <string>

#include "console.h"
#include "tiles/check/layout_picture.h"

namespace tool {

// Writes the picture to path as a PNG, through a temporary file put in its
// place once complete; false when it cannot be written, or after an
// interrupt of the session while it was encoded (no file begun). Throws
// std::bad_alloc where the encoding runs out of memory (no file begun).
bool writePng(const Session& session, const std::string& path, const varnock::LayoutPicture& picture);

}  // namespace tool
