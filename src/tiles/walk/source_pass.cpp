// Opening and reading the source for every pass, and the receiver's failures.
#include "tiles/walk/source_pass.h"

#include <algorithm>
#include <cerrno>
#include <cstring>


#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <sys/stat.h>
#endif

namespace varnock {
namespace {

// The read block of a call, fixed in size and reused by every pass: the
// mesh streams through it and is never held whole.
constexpr std::size_t readBlockSize = std::size_t{1} << 20;

#if !defined(_WIN32)
// Only a regular file is a source, as on Windows, where a folder cannot be
// opened: a folder opens here but fails every read, and a pipe or a device
// may block the caller forever. 0, or why it is none.
int notRegular(const struct stat& status) {
    if (S_ISREG(status.st_mode)) return 0;
    return S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
}

int notRegularFile(const char* path) {
    struct stat status {};
    return stat(path, &status) == 0 ? notRegular(status) : errno;
}

int notRegularFile(std::FILE* file) {
    struct stat status {};
    return fstat(fileno(file), &status) == 0 ? notRegular(status) : errno;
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
std::FILE* openSource(const Path& path, int* error) {
    *error = ENAMETOOLONG;
    if (!path.fits) return nullptr;
#if !defined(_WIN32)
    *error = notRegularFile(path.text);
    if (*error != 0) return nullptr;
#endif
    errno = 0;
    std::FILE* file = fileCalls.open(path.text, "rb");
    *error = errno != 0 ? errno : EIO;
    // Windows refuses a folder as it refuses a file it may not read: told apart here
    if (file == nullptr && pathKind(path.text) == PathKind::folder) *error = EISDIR;
    if (file == nullptr) return nullptr;
#if !defined(_WIN32)
    *error = notRegularFile(file);
    if (*error != 0) {
        fileCalls.close(file);
        return nullptr;
    }
#endif
    *error = 0;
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
    if (goOn(pass->call->job, pass->progress)) return true;
    abandon(&pass->call->stop);
    return false;
}

// Reads the source through the read block, reporting progress where the job
// wants it.
TextSource readSource(std::FILE* file, PassProgress* pass) {
    Call* call = pass->call;
    std::unique_ptr<char[]>& block = *call->readBlock;
    if (block == nullptr) block.reset(new char[readBlockSize]);
    TextSource source = openTextSource(file, block.get(), readBlockSize);
    if (call->job.receiver.progress != nullptr) {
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
    int error = 0;
    std::FILE* file = openSource(sourcePath, &error);
    if (file == nullptr) {
        fail(job, SplitFailure::cannotOpen, job.sourcePath, "", error);
        return nullptr;
    }
    job.receiver.opened(job.receiver.context, sourcePath.text);
    return file;
}


bool startWholeRead(Call* call, WholeRead* read) {
    read->file = openReading(call->job);
    if (read->file == nullptr) return false;
    read->pass = PassProgress{call, SplitProgress{true, 0, fileSize(read->file), 0, 0}};
    read->sizeKnown = sizeHolds(read->file);
    read->source = readSource(read->file, &read->pass);
    return true;
}

bool endWholeRead(WholeRead* read) {
    const SplitJob& job = read->pass.call->job;
    fileCalls.close(read->file);
    read->file = nullptr;
    const TextSource& source = read->source;
    bool failed = source.failed || changedWhileRead(source, read->pass.progress.sourceBytes, read->sizeKnown);
    if (failed) fail(job, SplitFailure::cannotRead, job.sourcePath, "", EIO);
    return !failed && !source.stopped;
}

}  // namespace varnock
