/* The C interface from a C program, as other languages' bindings call it:
 * a split of the example mesh under a path in two scripts gives the plug-in's
 * files; a cut, an unpacked mesh, the tiles and the check hand back what they
 * wrote and their JSON; a mesh that is missing fails with its path and
 * ENOENT, an output folder that cannot be made with the folder's path; a
 * progress callback that says stop leaves no file, and one that calls the
 * library again gets its answer (a watchdog fails a hang); two calls on two
 * threads at once each give their own files; the version
 * macros are the library's; options of another size are taken or refused
 * as the header says.
 *
 *   varnock_capi_test MESH EXPECTED_DIR SCRATCH_DIR   (EXPECTED_DIR: the plug-in's tile files of MESH) */
#include <errno.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "capi/varnock.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

/* Calls the library through its C functions on one copy of the mesh and counts what goes wrong
   here, so a failed check does not stop the run and main turns the count into the exit code. The
   copy must exist before the first split, since the later calls read it, apart from the one given
   a missing path. Each result is read in full before varnock_free, as its file names, messages and
   text are asked for through it. */
static int failures = 0;

/* The do/while (0) makes the macro one statement, so it can stand in a loop or before an else.
   __LINE__ gives the line of the use, not of this definition. */
#define CHECK(condition, what)                                               \
    do {                                                                     \
        if (!(condition)) {                                                  \
            fprintf(stderr, "FAIL: %s (line %d)\n", what, __LINE__);         \
            ++failures;                                                      \
        }                                                                    \
    } while (0)

/* Paths are UTF-8: on Windows they are made wide here, as the library does. */
#if defined(_WIN32)
static wchar_t* widen(const char* path) {
    /* Static, so the pointer is still good after the return, but the next call overwrites it: use
       the path before widening another. The length -1 makes the conversion include the terminator. */
    static wchar_t wide[4096];
    MultiByteToWideChar(CP_UTF8, 0, path, -1, wide, 4096);
    return wide;
}
static FILE* openFile(const char* path, const char* mode) {
    /* A buffer apart from the one in widen, because _wfopen needs the path and the mode at the
       same time. */
    wchar_t wideMode[8];
    MultiByteToWideChar(CP_UTF8, 0, mode, -1, wideMode, 8);
    return _wfopen(widen(path), wideMode);
}
/* The result is dropped, so a folder left by an earlier run is no error. One level is made per
   call: the parent has to come first. */
static void makeFolder(const char* path) { CreateDirectoryW(widen(path), NULL); }
#else
static FILE* openFile(const char* path, const char* mode) { return fopen(path, mode); }
static void makeFolder(const char* path) { mkdir(path, 0777); }
#endif

/* The folder and those above it, where missing. */
static void makeFolders(const char* path) {
    char above[1024];
    size_t k;
    for (k = 1; path[k] != '\0' && k < sizeof above; ++k) {
        if (path[k] != '/' && path[k] != '\\') continue;
        memcpy(above, path, k);
        above[k] = '\0';
        makeFolder(above);
    }
    makeFolder(path);
}

/* The whole file, or NULL; *size its bytes. */
static char* readAll(const char* path, long* size) {
    FILE* file = openFile(path, "rb");
    char* data = NULL;
    if (file == NULL) return NULL;
    /* Seeking to the end and asking for the position gives the byte count, which holds because the
       file is open in binary mode. The second seek goes back for the read. */
    if (fseek(file, 0, SEEK_END) == 0 && (*size = ftell(file)) >= 0 && fseek(file, 0, SEEK_SET) == 0) {
        /* The extra byte keeps the request above zero for an empty file, where malloc(0) could
           return NULL and look like a failure. It is not set, so the data has no terminator. The
           caller frees the buffer. */
        data = malloc((size_t)*size + 1);
        if (data != NULL && fread(data, 1, (size_t)*size, file) != (size_t)*size) {
            free(data);
            data = NULL;
        }
    }
    fclose(file);
    return data;
}

static int sameBytes(const char* a, const char* b) {
    long sizeA = 0, sizeB = 0;
    char* dataA = readAll(a, &sizeA);
    char* dataB = readAll(b, &sizeB);
    /* A file that cannot be read counts as different, even from another unreadable one. The sizes
       are compared first, so memcmp stays within both buffers. */
    int same = dataA != NULL && dataB != NULL && sizeA == sizeB && memcmp(dataA, dataB, (size_t)sizeA) == 0;
    free(dataA);
    free(dataB);
    return same;
}

static int exists(const char* path) {
    FILE* file = openFile(path, "rb");
    if (file == NULL) return 0;
    fclose(file);
    return 1;
}

static const char* nameOf(const char* path) {
    /* Both separators count, so "a/b\c.obj" gives "c.obj". The result points into path, and a path
       with no separator comes back whole. */
    const char* name = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '/' || *p == '\\') name = p + 1;
    }
    return name;
}

/* What a result says, for a check that fails. */
static void explain(const varnock_result* result) {
    size_t k;
    fprintf(stderr, "  status %d\n", varnock_status(result));
    for (k = 0; k < varnock_message_count(result); ++k) fprintf(stderr, "  message: %s\n", varnock_message(result, k));
    for (k = 0; k < varnock_failure_count(result); ++k) {
        fprintf(stderr, "  failure %d: %s\n", varnock_failure_kind(result, k), varnock_failure_path(result, k));
    }
}

static int stopAtOnce(void* context, const varnock_progress* progress) {
    (void)progress;
    /* The context is main's counter; a value above 1 would show that the callback was asked again
       after it had returned 0, which means stop. */
    ++*(int*)context;
    return 0;
}

/* A callback that calls the library: each answer's status, and the outer call's progress. */
struct Again {
    const char* mesh;
    int calls;
    int answered;
    int sized;
};

static int callAgain(void* context, const varnock_progress* progress) {
    struct Again* again = (struct Again*)context;
    varnock_result* inner = varnock_tiles(again->mesh, NULL);
    ++again->calls;
    if (varnock_status(inner) == VARNOCK_STATUS_DONE && strstr(varnock_text(inner), "\"udim\": 1012") != NULL) {
        ++again->answered;
    }
    if (progress->size == sizeof(varnock_progress) && progress->mesh_bytes > 0) ++again->sized;
    varnock_free(inner);
    return 1;
}

/* A split on a thread of its own, into a folder of its own. */
struct Beside {
    const char* mesh;
    char out[1100];
    int status;
    int files;
};

static void splitBeside(struct Beside* beside) {
    varnock_options options = VARNOCK_OPTIONS_INIT;
    varnock_result* result;
    options.out = beside->out;
    result = varnock_split(beside->mesh, &options);
    beside->status = varnock_status(result);
    beside->files = (int)varnock_file_count(result);
    varnock_free(result);
}

#if defined(_WIN32)
static DWORD WINAPI runBeside(LPVOID beside) {
    splitBeside((struct Beside*)beside);
    return 0;
}
/* Runs the first split on a new thread and the second on this one, at once. */
static void splitSideBySide(struct Beside* first, struct Beside* second) {
    HANDLE thread = CreateThread(NULL, 0, runBeside, first, 0, NULL);
    splitBeside(second);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
}
#else
static void* runBeside(void* beside) {
    splitBeside((struct Beside*)beside);
    return NULL;
}
static void splitSideBySide(struct Beside* first, struct Beside* second) {
    pthread_t thread;
    pthread_create(&thread, NULL, runBeside, first);
    splitBeside(second);
    pthread_join(thread, NULL);
}
#endif

/* A hang fails the run at once, where the test runner would wait for its time limit. */
#if defined(_WIN32)
static DWORD WINAPI watch(LPVOID seconds) {
    Sleep((DWORD)(size_t)seconds * 1000);
    fprintf(stderr, "FAIL: no answer in %u seconds\n", (unsigned)(size_t)seconds);
    fflush(stderr);
    ExitProcess(3);
    return 0;
}
static void startWatchdog(unsigned seconds) { CreateThread(NULL, 0, watch, (LPVOID)(size_t)seconds, 0, NULL); }
#else
static void startWatchdog(unsigned seconds) { alarm(seconds); }
#endif

int main(int argc, char** argv) {
    char folder[512], mesh[1024], out[1024], path[1536];
    long size = 0;
    char* source;
    FILE* copy;
    varnock_result* result;
    varnock_options options = VARNOCK_OPTIONS_INIT;
    const varnock_options defaults = VARNOCK_OPTIONS_INIT;
    struct Again again = {NULL, 0, 0, 0};
    size_t k;
    int calls = 0;
    if (argc != 4) {
        fprintf(stderr, "usage: varnock_capi_test MESH EXPECTED_DIR SCRATCH_DIR\n");
        return 2;
    }
#if defined(_WIN32)
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
#endif
    startWatchdog(120);
    CHECK(strcmp(varnock_version(), VARNOCK_VERSION) == 0, "the version is the project's");
    CHECK(strcmp(VARNOCK_VERSION_STRING, VARNOCK_VERSION) == 0, "the header's version is the project's");
    CHECK(varnock_version_number() == VARNOCK_VERSION_NUMBER && VARNOCK_VERSION_MAJOR == 2 &&
              VARNOCK_VERSION_NUMBER == VARNOCK_VERSION_MAJOR * 10000 + VARNOCK_VERSION_MINOR * 100 +
                                            VARNOCK_VERSION_PATCH,
          "the version number is the header's");
    CHECK(strcmp(varnock_status_text(VARNOCK_STATUS_STOPPED), "stopped") == 0 &&
              strcmp(varnock_status_text(VARNOCK_STATUS_DONE), "done") == 0 &&
              strstr(varnock_status_text(VARNOCK_STATUS_FINDINGS), "findings") != NULL &&
              strcmp(varnock_status_text(77), "unknown status") == 0,
          "each status has its text");
    CHECK(strcmp(varnock_failure_text(VARNOCK_CANNOT_OPEN), "cannot open") == 0 &&
              strcmp(varnock_failure_text(VARNOCK_INTERRUPTED), "interrupted") == 0 &&
              strcmp(varnock_failure_text(0), "unknown failure") == 0,
          "each failure kind has its text");

    /* the mesh under a folder and a name in two scripts */
    makeFolders(argv[3]);
    snprintf(folder, sizeof folder, "%s/W\xc3\xbcrfel", argv[3]);
    makeFolder(folder);
    snprintf(mesh, sizeof mesh, "%s/\xe7\xbd\x91\xe6\xa0\xbc.obj", folder);
    source = readAll(argv[1], &size);
    CHECK(source != NULL, "the example mesh is read");
    copy = openFile(mesh, "wb");
    CHECK(copy != NULL && fwrite(source, 1, (size_t)size, copy) == (size_t)size && fclose(copy) == 0,
          "the mesh is copied");
    free(source);

    snprintf(out, sizeof out, "%s/\xd1\x82\xd0\xb0\xd0\xb9\xd0\xbb\xd1\x8b", folder);
    options.out = out;
    result = varnock_split(mesh, &options);
    CHECK(varnock_status(result) == 0, "the split is done");
    if (varnock_status(result) != 0) explain(result);
    CHECK(varnock_file_count(result) == 4, "four tile files");
    CHECK(varnock_failure_count(result) == 0, "no failure");
    for (k = 0; k < varnock_file_count(result); ++k) {
        snprintf(path, sizeof path, "%s/%s", argv[2], nameOf(varnock_file(result, k)));
        CHECK(sameBytes(varnock_file(result, k), path), "each tile file is the plug-in's");
    }
    varnock_free(result);

    options.cut = 1;
    options.unit = 1;
    options.names = "uv";
    result = varnock_split(mesh, &options);
    CHECK(varnock_status(result) == 0 && varnock_file_count(result) == 4, "the cut writes four files");
    CHECK(strstr(varnock_file(result, 0), "tile_u0_v0.obj") != NULL, "named by u and v");
    varnock_free(result);

    options = defaults;
    options.out = out;
    result = varnock_unpack(mesh, &options);
    CHECK(varnock_status(result) == 0 && varnock_file_count(result) == 2, "the unpacked mesh and its materials");
    CHECK(varnock_message_count(result) >= 1, "a warning: the mesh's material file is not beside it");
    varnock_free(result);

    options.format = "glb";
    result = varnock_unpack(mesh, &options);
    CHECK(varnock_status(result) == 0 && varnock_file_count(result) == 1 &&
              strstr(varnock_file(result, 0), ".unpacked.glb") != NULL,
          "the unpacked mesh as a glb");
    if (varnock_file_count(result) != 1) explain(result);
    varnock_free(result);
    options.format = "fbx";
    result = varnock_unpack(mesh, &options);
    CHECK(varnock_status(result) == VARNOCK_STATUS_USAGE && varnock_file_count(result) == 0 &&
              strstr(varnock_message(result, 0), "format") != NULL,
          "a format of no kind is refused");
    varnock_free(result);
    /* a caller built against the header before the format: its options end before it */
    options = defaults;
    options.out = out;
    options.size = offsetof(varnock_options, format);
    result = varnock_unpack(mesh, &options);
    CHECK(varnock_status(result) == 0 && varnock_file_count(result) == 2, "the options of the first version");
    varnock_free(result);

    result = varnock_tiles(mesh, NULL);
    CHECK(varnock_status(result) == 0 && strstr(varnock_text(result), "\"udim\": 1012") != NULL,
          "the tiles as JSON");
    varnock_free(result);

    result = varnock_check(mesh, &defaults);
    CHECK(varnock_status(result) == 0 && strstr(varnock_text(result), "\"crossingFaces\": {\"count\": 0") != NULL,
          "the check as JSON");
    varnock_free(result);

    /* a mesh that is missing: failed, with its path */
    snprintf(path, sizeof path, "%s/missing.obj", folder);
    result = varnock_split(path, NULL);
    CHECK(varnock_status(result) == 1, "a missing mesh fails");
    CHECK(varnock_failure_count(result) == 1 && varnock_failure_kind(result, 0) == VARNOCK_CANNOT_OPEN &&
              strcmp(varnock_failure_path(result, 0), path) == 0,
          "the failure names the mesh and says it cannot be opened");
    CHECK(varnock_failure_error(result, 0) == ENOENT, "a missing mesh is ENOENT");
    CHECK(varnock_failure_error(result, 1) == 0, "no error past the failures");
    varnock_free(result);

    /* an output folder under the mesh, a file: the failure is the folder's */
    snprintf(path, sizeof path, "%s/tiles", mesh);
    options = defaults;
    options.out = path;
    result = varnock_split(mesh, &options);
    CHECK(varnock_status(result) == VARNOCK_STATUS_FAILED && varnock_failure_count(result) == 1 &&
              varnock_failure_kind(result, 0) == VARNOCK_CANNOT_CREATE &&
              strcmp(varnock_failure_path(result, 0), path) == 0 && varnock_failure_error(result, 0) != 0,
          "the output folder that cannot be made is the failure");
    if (varnock_failure_count(result) != 1) explain(result);
    varnock_free(result);

    /* options of a caller built against another header */
    {
        struct Later {
            varnock_options known;
            int added;
        } later;
        memset(&later, 0, sizeof later);
        later.known = defaults;
        later.known.size = sizeof later;
        snprintf(path, sizeof path, "%s/later", folder);
        later.known.out = path;
        result = varnock_split(mesh, &later.known);
        CHECK(varnock_status(result) == 0 && varnock_file_count(result) == 4, "a later header's options, unset");
        varnock_free(result);
        later.added = 1;
        result = varnock_split(mesh, &later.known);
        CHECK(varnock_status(result) == VARNOCK_STATUS_USAGE && varnock_file_count(result) == 0 &&
                  strstr(varnock_message(result, 0), "does not know") != NULL,
              "a later header's option, set, is refused");
        varnock_free(result);
        options = defaults;
        options.size = sizeof(size_t);
        result = varnock_split(mesh, &options);
        CHECK(varnock_status(result) == VARNOCK_STATUS_USAGE && strstr(varnock_message(result, 0), "size") != NULL,
              "options too small for any version are refused");
        varnock_free(result);
        options.size = (size_t)-1;
        result = varnock_split(mesh, &options);
        CHECK(varnock_status(result) == VARNOCK_STATUS_USAGE && strstr(varnock_message(result, 0), "size") != NULL,
              "a size no version will have (one not set) is refused, its bytes unread");
        varnock_free(result);
    }

    /* a callback that calls the library again: each call answered in full, and the call goes on */
    snprintf(path, sizeof path, "%s/again", folder);
    options = defaults;
    options.out = path;
    options.cut = 1;
    options.progress = callAgain;
    again.mesh = mesh;
    options.context = &again;
    result = varnock_split(mesh, &options);
    CHECK(varnock_status(result) == 0 && varnock_file_count(result) == 4, "the call that was called again is done");
    CHECK(again.calls > 0 && again.answered == again.calls && again.sized == again.calls,
          "each call from the callback is answered, with the tiles of the mesh");
    varnock_free(result);
    result = varnock_tiles(mesh, NULL);
    CHECK(varnock_status(result) == 0, "a call after it is answered as ever");
    varnock_free(result);

    /* two splits on two threads at once, each into a folder of its own: each gives the plug-in's files */
    {
        struct Beside beside[2];
        const char* names[] = {"tile_1001.obj", "tile_1002.obj", "tile_1011.obj", "tile_1012.obj"};
        int b;
        for (b = 0; b < 2; ++b) {
            beside[b].mesh = mesh;
            snprintf(beside[b].out, sizeof beside[b].out, "%s/beside%d", folder, b);
            beside[b].status = -1;
            beside[b].files = 0;
        }
        splitSideBySide(&beside[0], &beside[1]);
        for (b = 0; b < 2; ++b) {
            CHECK(beside[b].status == 0 && beside[b].files == 4, "each split side by side is done");
            for (k = 0; k < 4; ++k) {
                char written[1300], expected[1300];
                snprintf(written, sizeof written, "%s/%s", beside[b].out, names[k]);
                snprintf(expected, sizeof expected, "%s/%s", argv[2], names[k]);
                CHECK(sameBytes(written, expected), "each file of a split side by side is the plug-in's");
            }
        }
    }

    /* stopped at once: no file */
    snprintf(path, sizeof path, "%s/stopped", folder);
    options = defaults;
    options.out = path;
    options.progress = stopAtOnce;
    options.context = &calls;
    result = varnock_split(mesh, &options);
    CHECK(varnock_status(result) == 130 && calls == 1, "the callback stops the split");
    CHECK(varnock_file_count(result) == 0, "no file written");
    snprintf(path, sizeof path, "%s/stopped/tile_1001.obj", folder);
    CHECK(!exists(path), "no tile file left");
    varnock_free(result);

    varnock_free(NULL);
    CHECK(varnock_status(NULL) == 1 && varnock_file_count(NULL) == 0, "no result is a failure with nothing in it");
    if (failures == 0) printf("capi: all checks passed\n");
    return failures == 0 ? 0 : 1;
}
