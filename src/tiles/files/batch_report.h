// What the receiver hears of a batch of files written in one pass: the
// reports of one pass per file, in the batch's order, whatever order the
// files were settled in. The split's and the cut's batches use it; the
// unpacking uses its last step for each of its two files.
#pragma once

#include "tiles/files/tile_file.h"
#include "tiles/walk/job.h"

namespace varnock {

// A failed read: the file's path, and the system's error number.
struct FailedRead {
    const char* path;
    int error;
};

// One file of a batch: its name after the job's prefix, and its file where
// it could be opened (null: it could not be created, for the reason error).
struct BatchFile {
    const char* name;
    const TileFile* file;
    int error;
};

// How a closed file went: cannotCreate where it could not be put in place
// of a file held open, cannotWrite where it was not written in full, else
// written. Whether it was written.
bool reportClosed(const SplitJob& job, const char* name, const TileFile& file);

// Reports writing and then the outcome of each file in order. Where the
// pass met a failed read or a stop, the file at which it did so is the
// last reported (every opened file from it on gets interrupted at a stop,
// then the file read, by default the source, gets cannotRead for a failed
// read): returns its index. Each failure carries its system error number:
// the file's own, EINTR for a stop and read's (by default EIO) for a failed
// read. Else every file is reported: returns count.
int reportBatch(const SplitJob& job, const BatchFile* files, int count, bool failed, bool stopped,
                FailedRead read = FailedRead{nullptr, 0});

}  // namespace varnock
