#include "exports.h"

#include <cstdio>

#include "../names/layer_name.h"
#include "../tiles/uv_tiles.h"

extern "C" {

float VARNOCK_CALL Version(const char*, double) { return 2.0f; }

float VARNOCK_CALL cleanLayerName(char* text, double) {
    try {
        varnock::cleanName(text);
    } catch (...) {
    }
    return 4.0f;
}

float VARNOCK_CALL createDatFile(const char* text, double) {
    try {
        if (text != nullptr && *text != '\0') {
            std::FILE* file = std::fopen(text, "w+");
            if (file != nullptr) std::fclose(file);
        }
    } catch (...) {
    }
    return 0.0f;
}

float VARNOCK_CALL processUvTiles(const char* text, double value) {
    try {
        const char* prefix = text != nullptr ? text : "";
        bool udimNames = value == 1.0;
        varnock::scanUvTiles(prefix);
        varnock::writeUvTiles(prefix, udimNames);
    } catch (...) {
    }
    return 1.0f;
}

}  // extern "C"
