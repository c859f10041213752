// The plug-in's exports: what the host application calls.
//
// Every export takes (host text, host value) and returns a float, never a
// double: cdecl on 32-bit x86 (the caller removes the arguments), the Windows
// x64 convention on x86-64. Names are undecorated and, on Windows, exported
// by the fixed ordinals of Varnock.def. Each returns its own fixed value on
// every path; no C++ exception ever leaves an export. A null text is taken as
// an empty one.
#pragma once

#if defined(_WIN32)
#define VARNOCK_CALL __cdecl
#define VARNOCK_EXPORT  // the names and ordinals come from Varnock.def
#else
#define VARNOCK_CALL
#define VARNOCK_EXPORT __attribute__((visibility("default")))
#endif

extern "C" {

// The type of every export, for hosts that look them up by name.
typedef float(VARNOCK_CALL* VarnockExport)(char* text, double value);

// 2.0, the library's version. Reads neither argument.
VARNOCK_EXPORT float VARNOCK_CALL Version(const char* text, double value);

// Replaces each of \ / * ? : < > " | in the text by "_", in the host's buffer,
// and touches nothing at or beyond its terminator. Returns 4.0.
VARNOCK_EXPORT float VARNOCK_CALL cleanLayerName(char* text, double value);

// Leaves an empty file at the path in text (created, or cut to length zero).
// A path that cannot be opened for writing is passed over. Returns 0.0.
VARNOCK_EXPORT float VARNOCK_CALL createDatFile(const char* text, double value);

// Splits text + "output.obj" into one file per occupied UV tile, named
// "tile_%d.obj" by UDIM number when value is exactly 1.0, "tile_u%d_v%d.obj"
// otherwise. Reports progress and failures on standard output. Returns 1.0.
VARNOCK_EXPORT float VARNOCK_CALL processUvTiles(const char* text, double value);

}  // extern "C"
