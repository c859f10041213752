/* libvarnock: the split as a library call, for programs and scripts (the
 * Python package among them) that would otherwise run the varnock tool.
 *
 * Every call does what the tool's command of the same name does, with the
 * same files, names and rules, and hands back what happened as a result:
 * the files written, the failures (a path and what failed), the tool's
 * messages and, for tiles and check, the tool's JSON. Nothing is printed.
 * Paths are UTF-8 on every system.
 *
 * One call runs at a time in a process: a call that comes meanwhile, from
 * another thread, waits. A progress callback is called on the calling
 * thread, about every MiB read and before each batch of files; returning 0
 * stops the call as the tool's Ctrl-C does (the files under way removed,
 * status 130). */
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

#ifdef __cplusplus
extern "C" {
#endif

/* The result of a call. */
typedef struct varnock_result varnock_result;

/* What failed of a file. */
enum varnock_failure {
    VARNOCK_CANNOT_OPEN = 1,   /* the mesh could not be opened */
    VARNOCK_CANNOT_READ = 2,   /* a read of the mesh failed */
    VARNOCK_CANNOT_CREATE = 3, /* a file could not be created */
    VARNOCK_CANNOT_WRITE = 4,  /* a file could not be written in full, and was removed */
    VARNOCK_INTERRUPTED = 5    /* a file under way when the call was stopped, removed */
};

/* How far a call has come. */
typedef struct varnock_progress {
    const char* mesh;
    int scanning;           /* the first read of the mesh, else one that writes files */
    uint64_t bytes_read;    /* of the mesh, in this read */
    uint64_t mesh_bytes;
    int files_done;         /* tile files finished in earlier batches */
    int file_count;
} varnock_progress;

/* 0 stops the call. */
typedef int(VARNOCK_CALL* varnock_progress_callback)(void* context, const varnock_progress* progress);

typedef struct varnock_split_options {
    const char* out;          /* the folder of the tile files, made where missing; NULL or "": the mesh's */
    const char* names;        /* NULL or "udim": tile_1001.obj; "uv": tile_u0_v0.obj */
    const char* name_format;  /* NULL, or names from {udim}, {u}, {v} and {stem}, in place of names */
    int cut;                  /* each file only its tile's elements and the vertex lines they use */
    int unit;                 /* each file's texture coordinates moved by its tile's corner into [0, 1) */
    varnock_progress_callback progress;  /* NULL: none */
    void* context;            /* handed to progress */
} varnock_split_options;

/* The library's version, "MAJOR.MINOR.PATCH". */
VARNOCK_API const char* VARNOCK_CALL varnock_version(void);

/* varnock split MESH: options NULL for the defaults (full copies by UDIM). */
VARNOCK_API varnock_result* VARNOCK_CALL varnock_split(const char* mesh, const varnock_split_options* options);

/* varnock unpack MESH: STEM.unpacked.obj and STEM.unpacked.mtl in out (NULL
 * or "": beside the mesh); names NULL or "udim" (M_1001) or "uv" (M_u0_v0). */
VARNOCK_API varnock_result* VARNOCK_CALL varnock_unpack(const char* mesh, const char* out, const char* names,
                                                        varnock_progress_callback progress, void* context);

/* varnock tiles MESH --json: the JSON array is the result's text. */
VARNOCK_API varnock_result* VARNOCK_CALL varnock_tiles(const char* mesh);

/* varnock check MESH --json [--picture PICTURE]: the JSON object (one line)
 * is the result's text; picture NULL or "" for none. */
VARNOCK_API varnock_result* VARNOCK_CALL varnock_check(const char* mesh, const char* picture);

/* The tool's exit status: 0 done, 1 the mesh or a file failed, 2 a usage
 * error or names that would clash (nothing written), 3 findings (check:
 * faces that a split breaks; a cut: elements in no tile), 130 stopped. */
VARNOCK_API int VARNOCK_CALL varnock_status(const varnock_result* result);

/* The files written, complete, in the order written. */
VARNOCK_API size_t VARNOCK_CALL varnock_file_count(const varnock_result* result);
VARNOCK_API const char* VARNOCK_CALL varnock_file(const varnock_result* result, size_t index);

/* The files that failed: each one's path and what failed (varnock_failure). */
VARNOCK_API size_t VARNOCK_CALL varnock_failure_count(const varnock_result* result);
VARNOCK_API const char* VARNOCK_CALL varnock_failure_path(const varnock_result* result, size_t index);
VARNOCK_API int VARNOCK_CALL varnock_failure_kind(const varnock_result* result, size_t index);

/* What the tool would say on standard error, a message each: failures,
 * warnings and findings. */
VARNOCK_API size_t VARNOCK_CALL varnock_message_count(const varnock_result* result);
VARNOCK_API const char* VARNOCK_CALL varnock_message(const varnock_result* result, size_t index);

/* The JSON of tiles and check; "" for the others. */
VARNOCK_API const char* VARNOCK_CALL varnock_text(const varnock_result* result);

/* Frees the result and its texts; NULL is passed over. */
VARNOCK_API void VARNOCK_CALL varnock_free(varnock_result* result);

#ifdef __cplusplus
}
#endif

#endif /* VARNOCK_H */
