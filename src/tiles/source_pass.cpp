// Opening and reading the source for every pass, and the receiver's failures.
#include "source_pass.h"

#include <algorithm>
#include <cstring>

#include "thread_wait.h"

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <sys/stat.h>
#endif

namespace varnock {
namespace {

// The read block, fixed in size and reused by every pass: the mesh streams
// through it and is never held whole.
constexpr std::size_t readBlockSize = std::size_t{1} << 20;
char readBlock[readBlockSize];

#if !defined(_WIN32)
// Only a regular file is a source, as on Windows, where a folder cannot be
// opened: a folder opens here but fails every read, and a pipe or a device
// may block the caller forever.
bool isRegularFile(const char* path) {
    struct stat status {};
    return stat(path, &status) == 0 && S_ISREG(status.st_mode);
}

bool isRegularFile(std::FILE* file) {
    struct stat status {};
    return fstat(fileno(file), &status) == 0 && S_ISREG(status.st_mode);
}
#endif

}  // namespace

std::size_t pathLimit(int maxPath) { return static_cast<std::size_t>(std::clamp(maxPath, 0, longestSplitPath)); }

Path makePath(const char* prefix, const char* name, int maxPath) {
    Path path{};
    std::size_t prefixLength = std::strlen(prefix);
    std::size_t nameLength = std::strlen(name);
    std::size_t limit = pathLimit(maxPath);
    path.fits = prefixLength + nameLength <= limit;
    if (path.fits) {
        std::memcpy(path.text, prefix, prefixLength);
        std::memcpy(path.text + prefixLength, name, nameLength + 1);
    }
    return path;
}


// The size of an open file, for the progress; 0 where it cannot be told.
std::uint64_t fileSize(std::FILE* file) {
#if defined(_WIN32)
    __int64 length = _filelengthi64(_fileno(file));
    return length > 0 ? static_cast<std::uint64_t>(length) : 0;
#else
    struct stat status {};
    return fstat(fileno(file), &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
#endif
}

// Whether the open file is one whose size tells how much a read of it
// gives: a disk file (Linux: every source is a regular file).
bool sizeHolds(std::FILE* file) {
#if defined(_WIN32)
    return GetFileType(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)))) == FILE_TYPE_DISK;
#else
    (void)file;
    return true;
#endif
}

// Where the text of a source read to its end ends: its Ctrl-Z, or all it held.
std::uint64_t textEndOf(const TextSource& source) {
    return source.textEnd != noTextEnd ? source.textEnd : source.bytesRead;
}

// Whether a source read to its end (no failure, no stop) held other than
// size bytes, with no Ctrl-Z to end it before: the file changed while it was
// read, and what was read is no one version of it.
bool changedWhileRead(const TextSource& source, std::uint64_t size, bool sizeKnown) {
    return sizeKnown && !source.failed && !source.stopped && source.textEnd == noTextEnd && source.bytesRead != size;
}

// The source, opened for binary reads, or null.
std::FILE* openSource(const Path& path) {
    if (!path.fits) return nullptr;
#if !defined(_WIN32)
    if (!isRegularFile(path.text)) return nullptr;
#endif
    std::FILE* file = fileCalls.open(path.text, "rb");
    if (file == nullptr) return nullptr;
#if !defined(_WIN32)
    if (!isRegularFile(file)) {
        fileCalls.close(file);
        return nullptr;
    }
#endif
    // our own blocks are the buffer; the stream's would only add a copy
    std::setvbuf(file, nullptr, _IONBF, 0);
    return file;
}


bool goOn(const SplitJob& job, const SplitProgress& progress) {
    return job.receiver.progress == nullptr || job.receiver.progress(job.receiver.context, progress);
}

// A stop abandons the split (thread_wait.h), so that no thread of it waits on.
bool beforeRead(void* context, std::uint64_t bytesRead) {
    auto* pass = static_cast<PassProgress*>(context);
    pass->progress.bytesRead = bytesRead;
    if (goOn(*pass->job, pass->progress)) return true;
    abandonSplit();
    return false;
}

// Reads the source through the read block, reporting progress where the job
// wants it.
TextSource readSource(std::FILE* file, const SplitJob& job, PassProgress* pass) {
    TextSource source = openTextSource(file, readBlock, readBlockSize);
    if (job.receiver.progress != nullptr) {
        pass->progress.sourceBytes = fileSize(file);
        source.beforeRead = beforeRead;
        source.readContext = pass;
    }
    return source;
}

void fail(const SplitJob& job, SplitFailure failure, const char* prefix, const char* name, int error) {
    job.receiver.failed(job.receiver.context, failure, error, prefix, name);
}

// The source of a pass that reads it whole, reported opened; or null, after
// failed(cannotOpen).
std::FILE* openReading(const SplitJob& job) {
    Path sourcePath = makePath(job.sourcePath, "", job.maxPath);
    std::FILE* file = openSource(sourcePath);
    if (file == nullptr) {
        fail(job, SplitFailure::cannotOpen, job.sourcePath, "");
        return nullptr;
    }
    job.receiver.opened(job.receiver.context, sourcePath.text);
    return file;
}


bool startWholeRead(const SplitJob& job, WholeRead* read) {
    read->file = openReading(job);
    if (read->file == nullptr) return false;
    read->pass = PassProgress{&job, SplitProgress{true, 0, fileSize(read->file), 0, 0}};
    read->sizeKnown = sizeHolds(read->file);
    read->source = readSource(read->file, job, &read->pass);
    return true;
}

bool endWholeRead(const SplitJob& job, WholeRead* read) {
    fileCalls.close(read->file);
    read->file = nullptr;
    const TextSource& source = read->source;
    bool failed = source.failed || changedWhileRead(source, read->pass.progress.sourceBytes, read->sizeKnown);
    if (failed) fail(job, SplitFailure::cannotRead, job.sourcePath, "");
    return !failed && !source.stopped;
}

}  // namespace varnock
