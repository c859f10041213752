// The PNG writer is stb's (Debian's libstb-dev); this file holds it alone,
// without our warnings, as its code is not ours.
#include "picture.h"

#include <memory>
#include <new>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
#include <stb_image_write.h>

#include "tiles/files/tile_file.h"
#include "tiles/uv_tiles.h"

namespace tool {

bool writePng(const Session& session, const std::string& path, const varnock::LayoutPicture& picture) {
    struct Encoded {
        std::string bytes;
        bool outOfMemory = false;
    } png;
    // nothing thrown through stb's code, which would keep its buffer
    auto append = [](void* context, void* data, int size) {
        auto* encoded = static_cast<Encoded*>(context);
        try {
            encoded->bytes.append(static_cast<const char*>(data), static_cast<std::size_t>(size));
        } catch (const std::bad_alloc&) {
            encoded->outOfMemory = true;
        }
    };
    // the encoder fails only where its memory runs out (the picture's sizes
    // are its own): said as such, and not as a file that cannot be written
    if (stbi_write_png_to_func(append, &png, picture.width, picture.height, 3, picture.rgb.data(),
                               3 * picture.width) == 0 ||
        png.outOfMemory) {
        throw std::bad_alloc();
    }
    // an interrupt while it was encoded: no file begun
    if (*session.stop) return false;
    // a call's own: calls on other threads write pictures of their own meanwhile
    std::unique_ptr<varnock::TileFile> file(new varnock::TileFile{});
    if (!varnock::openTileFile(file.get(), path.c_str(), varnock::longestSplitPath)) return false;
    varnock::writeTileFile(file.get(), png.bytes.data(), png.bytes.size());
    varnock::closeTileFile(file.get());
    return !file->failed && !file->refused;
}

}  // namespace tool
