#include "exports.h"

#include <cstdio>

#include "../names/layer_name.h"
#include "../tiles/uv_tiles.h"
#include "float_state.h"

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

// Version, cleanLayerName and createDatFile compute nothing with floating
// point and keep no state, so they need neither the guard nor the lock.
float VARNOCK_CALL processUvTiles(const char* text, double value) {
    // even the comparison of the value runs in our own state: a signalling
    // NaN would trap on it where the host unmasked invalid operations
    varnock::FloatState caller = varnock::enterDefaultFloatState();
    try {
        const char* prefix = text != nullptr ? text : "";
        bool udimNames = value == 1.0;
        varnock::splitUvTiles(prefix, udimNames);
    } catch (...) {
    }
    varnock::leaveDefaultFloatState(caller);
    return 1.0f;
}

}  // extern "C"
