// The layout picture as a plain per-pixel renderer draws it: the model of
// drawLayout (tiles/check/layout_picture.h), the same view and the same size.
#pragma once

#include "tiles/check/layout_picture.h"

namespace reference {

bool drawLayoutPlainly(const varnock::SplitJob& job, const varnock::MeshCheck& check, int longSide,
                       varnock::LayoutPicture* picture);

}  // namespace reference
