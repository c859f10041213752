// What every pass over the source shares: its path, opening it, reading it
// through the one read block with the job's progress and stop, and telling
// the job's receiver what failed. The split's passes and the cut's use it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "text_source.h"
#include "uv_tiles.h"

namespace varnock {

// A path of a prefix and a file name, as "%s%s" would form it.
struct Path {
    char text[longestSplitPath + 1];
    bool fits;  // false when prefix + name is longer than the job's maxPath
};

std::size_t pathLimit(int maxPath);
Path makePath(const char* prefix, const char* name, int maxPath);

// The size of an open file, for the progress; 0 where it cannot be told.
std::uint64_t fileSize(std::FILE* file);

// Whether the open file is one whose size tells how much a read of it
// gives: a disk file (Linux: every source is a regular file).
bool sizeHolds(std::FILE* file);

// Where the text of a source read to its end ends: its Ctrl-Z, or all it held.
std::uint64_t textEndOf(const TextSource& source);

// Whether a source read to its end (no failure, no stop) held other than
// size bytes, with no Ctrl-Z to end it before: the file changed while it was
// read, and what was read is no one version of it.
bool changedWhileRead(const TextSource& source, std::uint64_t size, bool sizeKnown);

// The source, opened for unbuffered binary reads, or null: only a regular
// file is a source (a pipe or a device may block the caller forever).
std::FILE* openSource(const Path& path);

// The source of a pass that reads it whole, reported opened; or null, after
// failed(cannotOpen).
std::FILE* openReading(const SplitJob& job);

// The progress of one pass, as the source's beforeRead reports it.
struct PassProgress {
    const SplitJob* job;
    SplitProgress progress;
};

// Whether the job's progress lets the split go on.
bool goOn(const SplitJob& job, const SplitProgress& progress);

// A source's beforeRead for a PassProgress: a stop abandons the split
// (thread_wait.h), so that no thread of it waits on.
bool beforeRead(void* context, std::uint64_t bytesRead);

// Reads the source through the read block (one, reused by every pass: the
// mesh streams through it and is never held whole), reporting progress where
// the job wants it.
TextSource readSource(std::FILE* file, const SplitJob& job, PassProgress* pass);

// error: the system's error number of the failure, 0 where it is not known
void fail(const SplitJob& job, SplitFailure failure, const char* prefix, const char* name, int error = 0);

// A pass that reads the source whole, by one reader. It stays where it is
// while read: the source's progress points into it.
struct WholeRead {
    std::FILE* file;
    PassProgress pass;
    bool sizeKnown;
    TextSource source;
};

// Opens the source (reported opened, or failed(cannotOpen)) and starts
// reading it; false when it cannot be opened.
bool startWholeRead(const SplitJob& job, WholeRead* read);

// Closes the source, reporting failed(cannotRead) for a failed read or a
// source that changed while read. Whether it was read whole: no failure
// and no stop.
bool endWholeRead(const SplitJob& job, WholeRead* read);

}  // namespace varnock
