// The PNG writer is stb's (Debian's libstb-dev); this file holds it alone,
// without our warnings, as its code is not ours.
#include "picture.h"

#include <memory>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
#include <stb_image_write.h>

#include "tiles/files/tile_file.h"
#include "tiles/uv_tiles.h"

namespace tool {

bool writePng(const Session& session, const std::string& path, const varnock::LayoutPicture& picture) {
    std::string png;
    auto append = [](void* context, void* data, int size) {
        static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
    };
    if (stbi_write_png_to_func(append, &png, picture.width, picture.height, 3, picture.rgb.data(),
                               3 * picture.width) == 0) {
        return false;
    }
    // an interrupt while it was encoded: no file begun
    if (*session.stop) return false;
    // a call's own: calls on other threads write pictures of their own meanwhile
    std::unique_ptr<varnock::TileFile> file(new varnock::TileFile{});
    if (!varnock::openTileFile(file.get(), path.c_str(), varnock::longestSplitPath)) return false;
    varnock::writeTileFile(file.get(), png.data(), png.size());
    varnock::closeTileFile(file.get());
    return !file->failed && !file->refused;
}

}  // namespace tool
