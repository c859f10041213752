// The layout picture as a PNG file, whole or absent.
#pragma once

#include <string>

#include "tiles/check/layout_picture.h"

namespace tool {

// Writes the picture to path as a PNG, through a temporary file put in its
// place once complete; false when it cannot be written, or after an
// interrupt while it was encoded (no file begun).
bool writePng(const std::string& path, const varnock::LayoutPicture& picture);

}  // namespace tool
