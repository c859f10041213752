// What every pass over the source shares: the call that runs it, its path,
// opening it, reading it through the call's read block with the job's
// progress and stop, and telling the job's receiver what failed. Every
// product's passes use it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "tiles/text/text_source.h"
#include <memory>

#include "tiles/system/crew.h"
#include "tiles/system/thread_wait.h"
#include "tiles/walk/job.h"

namespace varnock {

// One call of the core, made by whoever calls it and handed down to every
// room that the call runs through: its job, the sign that abandons it (a
// stop, a failed read), and the block its whole reads stream through. No
// room keeps state of its own between calls, so calls on other threads,
// each with its own Call, run side by side.
struct Call {
    explicit Call(const SplitJob& given) : job(given), crew(given.crew != nullptr ? given.crew : &ownCrew) {}
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    const SplitJob& job;
    StopSign stop;
    Crew ownCrew;
    Crew* crew;  // the threads of its passes: the job's, else its own
    // the block its whole reads stream through, made at the first: its own,
    // or one its caller keeps from call to call
    std::unique_ptr<char[]> ownReadBlock;
    std::unique_ptr<char[]>* readBlock = &ownReadBlock;
};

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
// *error: why it could not be opened, as the system's error number.
std::FILE* openSource(const Path& path, int* error);

// The source of a pass that reads it whole, reported opened; or null, after
// failed(cannotOpen).
std::FILE* openReading(const SplitJob& job);

// The progress of one pass, as the source's beforeRead reports it.
struct PassProgress {
    Call* call;
    SplitProgress progress;
};

// Whether the job's progress lets the split go on.
bool goOn(const SplitJob& job, const SplitProgress& progress);

// A source's beforeRead for a PassProgress: a stop abandons the call
// (thread_wait.h), so that no thread of it waits on.
bool beforeRead(void* context, std::uint64_t bytesRead);

// Reads the source through the call's read block (one, reused by every pass
// of the call: the mesh streams through it and is never held whole),
// reporting progress where the job wants it.
TextSource readSource(std::FILE* file, PassProgress* pass);

// error: the system's error number of the failure (EIO for a read that
// failed or a source that changed while read, EINTR for a stop)
void fail(const SplitJob& job, SplitFailure failure, const char* prefix, const char* name, int error);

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
bool startWholeRead(Call* call, WholeRead* read);

// Closes the source, reporting failed(cannotRead) for a failed read or a
// source that changed while read. Whether it was read whole: no failure
// and no stop.
bool endWholeRead(WholeRead* read);

}  // namespace varnock
