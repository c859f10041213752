/* libvarnock: the split as a library call, for programs and scripts (the
 * Python package among them) that would otherwise run the varnock tool.
 *
 * Every call does what the tool's command of the same name does, with the
 * same files, names and rules, and hands back what happened as a result:
 * the files written, the failures (a path, what failed and the system's
 * error number), the tool's messages and, for tiles and check, the tool's
 * JSON. Nothing is printed, and no signal handler is installed: a caller's
 * process keeps its own. Paths are UTF-8 on every system.
 *
 * The library: libvarnock.so.2 on Linux (its soname; every function of this
 * header is of the symbol version VARNOCK_2.2), libvarnock-2.dll on Windows.
 * The number in the name is the major version: it changes, with the file's
 * name, only when a caller built against an earlier header would no longer
 * work. Within a major version the library only grows: new functions, new
 * option fields at the end of varnock_options, new statuses and failure
 * kinds (a caller takes an unknown one as a failure; varnock_status_text
 * and varnock_failure_text tell it).
 *
 * Threads: every call keeps all it needs while it runs to itself, so that
 * calls on any number of threads run side by side, each as it would alone,
 * and a stop or a failure of one ends that one only. A progress callback is
 * called on the calling thread, and may call the library again: that call
 * runs to its end before the callback returns. Two calls that write the
 * same files at once leave each file whole, one call's or the other's. */
#ifndef VARNOCK_H
#define VARNOCK_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#if defined(VARNOCK_BUILDING)
#define VARNOCK_API __declspec(dllexport)
#else
#define VARNOCK_API __declspec(dllimport)
#endif
#define VARNOCK_CALL __cdecl
#else
#define VARNOCK_API __attribute__((visibility("default")))
#define VARNOCK_CALL
#endif

/* The version of this header. varnock_version_number() gives the library's:
 * a library of the same major version and a minor one at least the header's
 * has everything the header declares. */
#define VARNOCK_VERSION_MAJOR 2
#define VARNOCK_VERSION_MINOR 2
#define VARNOCK_VERSION_PATCH 0
#define VARNOCK_VERSION_NUMBER \
    (VARNOCK_VERSION_MAJOR * 10000 + VARNOCK_VERSION_MINOR * 100 + VARNOCK_VERSION_PATCH)
#define VARNOCK_TEXT_OF_(x) #x
#define VARNOCK_TEXT_(x) VARNOCK_TEXT_OF_(x)
#define VARNOCK_VERSION_STRING                                                   \
    VARNOCK_TEXT_(VARNOCK_VERSION_MAJOR) "." VARNOCK_TEXT_(VARNOCK_VERSION_MINOR) "." \
    VARNOCK_TEXT_(VARNOCK_VERSION_PATCH)

#ifdef __cplusplus
extern "C" {
#endif

/* The result of a call: made by the call, owned by the caller, freed by
 * varnock_free. */
typedef struct varnock_result varnock_result;

/* What a call's status says: the tool's exit statuses. */
enum varnock_status_code {
    VARNOCK_STATUS_DONE = 0,
    VARNOCK_STATUS_FAILED = 1,    /* the mesh or a file failed (see the failures) */
    VARNOCK_STATUS_USAGE = 2,     /* a usage error or names that would clash: nothing written */
    VARNOCK_STATUS_FINDINGS = 3,  /* check: faces that a split breaks; a cut: elements in no tile */
    VARNOCK_STATUS_STOPPED = 130  /* stopped by the progress callback: the files under way removed */
};

/* What failed of a file. */
enum varnock_failure {
    VARNOCK_CANNOT_OPEN = 1,   /* the mesh could not be opened */
    VARNOCK_CANNOT_READ = 2,   /* a read of the mesh failed */
    VARNOCK_CANNOT_CREATE = 3, /* a file, or the output folder, could not be created */
    VARNOCK_CANNOT_WRITE = 4,  /* a file could not be written in full, and was removed */
    VARNOCK_INTERRUPTED = 5    /* a file under way when the call was stopped, removed */
};

/* How far a call has come. The library fills it and owns it: it, and the
 * mesh text, hold only for the length of the callback. */
typedef struct varnock_progress {
    size_t size;            /* sizeof(varnock_progress) of the library: fields past it are not there */
    const char* mesh;
    int scanning;           /* the first read of the mesh, else one that writes files */
    uint64_t bytes_read;    /* of the mesh, in this read */
    uint64_t mesh_bytes;    /* the mesh's size */
    int files_done;         /* files finished in earlier batches */
    int file_count;         /* files this read writes: the tiles, or 1 (unpack: the unpacked mesh) */
} varnock_progress;

/* Called about every MiB read and before each batch of files, on the
 * calling thread; 0 stops the call as the tool's Ctrl-C does (the files
 * under way removed, status VARNOCK_STATUS_STOPPED). It must not longjmp or
 * throw out of the library. */
typedef int(VARNOCK_CALL* varnock_progress_callback)(void* context, const varnock_progress* progress);

/* The options of every call, each read by the calls named; NULL options are
 * the defaults. Set size to sizeof(varnock_options), as VARNOCK_OPTIONS_INIT
 * does: fields that later versions add go at the end, and the library takes
 * those that a caller's size leaves out as their defaults (0, NULL). A size
 * below this version's or over 1024, or one with fields past the library's
 * own set (not 0), is refused with VARNOCK_STATUS_USAGE. The library reads the options
 * and their texts during the call only, and keeps none of them. */
typedef struct varnock_options {
    size_t size;
    const char* out;          /* split, unpack: the folder of the files, made where missing; NULL or "": the mesh's */
    const char* names;        /* split: NULL or "udim": tile_1001.obj; "uv": tile_u0_v0.obj;
                                 unpack: NULL or "udim": materials M_1001; "uv": M_u0_v0 */
    const char* name_format;  /* split: NULL, or names from {udim}, {u}, {v} and {stem}, in place of names */
    int cut;                  /* split: each file only its tile's elements and the vertex lines they use */
    int unit;                 /* split: each file's texture coordinates moved by its tile's corner into [0, 1) */
    const char* picture;      /* check: NULL or "", or the path of a PNG of the UV layout to write */
    varnock_progress_callback progress;  /* every call: NULL for none */
    void* context;            /* handed to progress as it is */
    /* added after 2.3.0: */
    const char* format;       /* unpack: NULL, "" or "obj": STEM.unpacked.obj and .mtl; "glb": STEM.unpacked.glb */
} varnock_options;

#define VARNOCK_OPTIONS_INIT {sizeof(varnock_options), NULL, NULL, NULL, 0, 0, NULL, NULL, NULL, NULL}

/* The library's version: "MAJOR.MINOR.PATCH" (a static text), and as
 * MAJOR * 10000 + MINOR * 100 + PATCH. */
VARNOCK_API const char* VARNOCK_CALL varnock_version(void);
VARNOCK_API int VARNOCK_CALL varnock_version_number(void);

/* Each call returns its result, or NULL when there is no memory for one
 * (which varnock_status takes as VARNOCK_STATUS_FAILED). mesh: the path of
 * the OBJ mesh; NULL or "" is a usage error. */

/* varnock split MESH. */
VARNOCK_API varnock_result* VARNOCK_CALL varnock_split(const char* mesh, const varnock_options* options);

/* varnock unpack MESH: STEM.unpacked.obj and STEM.unpacked.mtl in out; with
 * format "glb" (varnock unpack MESH --glb) STEM.unpacked.glb. */
VARNOCK_API varnock_result* VARNOCK_CALL varnock_unpack(const char* mesh, const varnock_options* options);

/* varnock tiles MESH --json: the JSON array is the result's text. */
VARNOCK_API varnock_result* VARNOCK_CALL varnock_tiles(const char* mesh, const varnock_options* options);

/* varnock check MESH --json [--picture PICTURE]: the JSON object (one line)
 * is the result's text. */
VARNOCK_API varnock_result* VARNOCK_CALL varnock_check(const char* mesh, const varnock_options* options);

/* The call's status, a varnock_status_code. */
VARNOCK_API int VARNOCK_CALL varnock_status(const varnock_result* result);

/* What a status or a failure kind means, in a few words (static texts; an
 * unknown number gets "unknown status" or "unknown failure"). */
VARNOCK_API const char* VARNOCK_CALL varnock_status_text(int status);
VARNOCK_API const char* VARNOCK_CALL varnock_failure_text(int kind);

/* Every text below belongs to the result and lasts until varnock_free of
 * it; an index out of range gives "" (or 0). A NULL result has none. */

/* The files written, complete, in the order written. */
VARNOCK_API size_t VARNOCK_CALL varnock_file_count(const varnock_result* result);
VARNOCK_API const char* VARNOCK_CALL varnock_file(const varnock_result* result, size_t index);

/* The files that failed: each one's path, what failed (varnock_failure) and
 * the system's error number (an errno value: ENOENT for a mesh that is
 * missing, EISDIR for a folder, EACCES for no permission, EINTR for a file
 * removed at a stop, EIO where nothing more is known). */
VARNOCK_API size_t VARNOCK_CALL varnock_failure_count(const varnock_result* result);
VARNOCK_API const char* VARNOCK_CALL varnock_failure_path(const varnock_result* result, size_t index);
VARNOCK_API int VARNOCK_CALL varnock_failure_kind(const varnock_result* result, size_t index);
VARNOCK_API int VARNOCK_CALL varnock_failure_error(const varnock_result* result, size_t index);

/* What the tool would say on standard error, a message each: failures,
 * warnings and findings, naming the options as this header does. */
VARNOCK_API size_t VARNOCK_CALL varnock_message_count(const varnock_result* result);
VARNOCK_API const char* VARNOCK_CALL varnock_message(const varnock_result* result, size_t index);

/* The JSON of tiles and check; "" for the others. */
VARNOCK_API const char* VARNOCK_CALL varnock_text(const varnock_result* result);

/* Frees the result and its texts; NULL is passed over. Once only. */
VARNOCK_API void VARNOCK_CALL varnock_free(varnock_result* result);

#ifdef __cplusplus
}
#endif

#endif /* VARNOCK_H */
