// The reports of a batch's files.
#include "tiles/files/batch_report.h"

#include <cerrno>

#include "tiles/walk/source_pass.h"

namespace varnock {

// Turns the outcomes of tile files into calls on the job's receiver. reportBatch announces each
// file in order and hands the opened ones to reportClosed, so after a full pass they must be
// closed first, as closing can still set refused or failed.
bool reportClosed(const SplitJob& job, const char* name, const TileFile& file) {
    if (file.refused) {
        fail(job, SplitFailure::cannotCreate, job.outputPrefix, name, file.error);
    } else if (file.failed) {
        fail(job, SplitFailure::cannotWrite, job.outputPrefix, name, file.error);
    } else {
        job.receiver.written(job.receiver.context, job.outputPrefix, name);
        return true;
    }
    return false;
}

int reportBatch(const SplitJob& job, const BatchFile* files, int count, bool failed, bool stopped, FailedRead read) {
    if (read.path == nullptr) read = FailedRead{job.sourcePath, EIO};
    for (int k = 0; k < count; ++k) {
        const BatchFile& file = files[k];
        job.receiver.writing(job.receiver.context, job.outputPrefix, file.name);
        if (file.file == nullptr) {
            fail(job, SplitFailure::cannotCreate, job.outputPrefix, file.name, file.error);
            continue;
        }
        // With three files of which the first was not created, a stop gives cannotCreate, then
        // interrupted twice, and returns 1.
        if (failed || stopped) {
            // this file's pass met the failed read or the stop, and none after it ran
            for (int i = k; i < count && stopped; ++i) {
                if (files[i].file != nullptr) fail(job, SplitFailure::interrupted, job.outputPrefix, files[i].name, EINTR);
            }
            if (failed) fail(job, SplitFailure::cannotRead, read.path, "", read.error);
            return k;
        }
        // The result is not used, so one file's failure does not keep the next from being
        // reported.
        reportClosed(job, file.name, *file.file);
    }
    return count;
}

}  // namespace varnock
