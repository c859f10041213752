// The reader's threads: stretches of the source walked side by side, each
// thread in its own lane of the writers' blocks.
#include "stretch_fill.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "text_source.h"
#include "thread_wait.h"

namespace varnock {
namespace {

constexpr std::size_t fillReadSize = std::size_t{1} << 20;
// One block per lane, so threads never share a read buffer. fillLane also lends its block to
// stretchStart as the look buffer, so lookSize must not exceed fillReadSize.
char readBlocks[maxFillLanes][fillReadSize];
// where a thread looks for the line start that begins a stretch
constexpr std::size_t lookSize = std::size_t{1} << 16;

// The calling thread and the fillers share this. lock guards go, quit, finished, failed and
// bytesRead while threads run; lanes is set under it before go, and abandoned is atomic because it
// is read without the lock.
struct Fill {
    const StretchSource* source;
    const TileState* tiles;
    int count;
    TileWriters* writers;
    int lanes;
    int stretches;
    WaitLock lock;
    WaitCondition changed;  // the threads may go, or one is done
    bool go;
    bool quit;
    int finished;
    bool failed;
    std::uint64_t bytesRead[maxFillLanes];
    std::atomic<bool> abandoned;  // a read failed or a stop came: every thread ends at its next read
};

// fillStretches resets this one state at its start, so two calls must not overlap.
Fill fill;

struct FillSlot {
    Fill* fill;
    int lane;
};
FillSlot slots[maxFillLanes];

bool seekTo(std::FILE* file, std::uint64_t at) {
#if defined(_WIN32)
    return _fseeki64(file, static_cast<__int64>(at), SEEK_SET) == 0;
#else
    return fseeko(file, static_cast<off_t>(at), SEEK_SET) == 0;
#endif
}

// Where stretch j begins: just past the first LF at or after its nominal
// start, or at the text's end. False when a read fails.
bool stretchStart(std::FILE* file, std::uint64_t textEnd, int j, char* look, std::uint64_t* start) {
    *start = textEnd;
    if (j == 0) {
        *start = 0;
        return true;
    }
    // The search starts one byte early, so that an LF just before the nominal start counts. For j
    // = 1 it looks from byte 1572863; if that is the LF, the stretch begins at exactly 1572864.
    std::uint64_t at = static_cast<std::uint64_t>(j) * stretchBytes - 1;
    if (at >= textEnd) return true;
    if (!seekTo(file, at)) return false;
    while (at < textEnd) {
        auto want = static_cast<std::size_t>(textEnd - at < lookSize ? textEnd - at : lookSize);
        bool failed = false;
        std::size_t got = fileCalls.read(look, want, file, &failed);
        if (failed) return false;
        // The file ended before textEnd: start stays at textEnd, and that is not a failure.
        if (got == 0) return true;
        const auto* lineFeed = static_cast<const char*>(std::memchr(look, '\n', got));
        if (lineFeed != nullptr) {
            *start = at + static_cast<std::uint64_t>(lineFeed - look) + 1;
            return true;
        }
        at += got;
    }
    return true;
}

bool goOnReading(void* context, std::uint64_t) { return !static_cast<Fill*>(context)->abandoned.load(); }

// Runs on a thread whose read failed or on the calling thread after a stop, so it may run more
// than once for a batch.
void giveUp(Fill* f) {
    f->abandoned = true;
    abortTileBatch(f->writers);
}

// One thread's stretches: lane, lane + lanes, ...
void fillLane(Fill* f, int lane) {
    std::FILE* file = fileCalls.open(f->source->path, "rb");
    bool failed = file == nullptr;
    if (file != nullptr) std::setvbuf(file, nullptr, _IONBF, 0);
    char* block = readBlocks[lane];
    // With 3 lanes, lane 1 takes stretches 1, 4, 7 and so on.
    for (int j = lane; !failed && !f->abandoned && j < f->stretches; j += f->lanes) {
        std::uint64_t start = 0;
        std::uint64_t end = 0;
        // A stretch ends where the same search puts the start of the next, so neighbours meet
        // without gap or overlap. The last seek is needed because both searches move the file
        // position.
        if (!stretchStart(file, f->source->textEnd, j, block, &start) ||
            !stretchStart(file, f->source->textEnd, j + 1, block, &end) || !seekTo(file, start)) {
            failed = true;
            break;
        }
        auto busy = std::chrono::steady_clock::now();
        TextSource source = openTextSource(file, block, fillReadSize);
        // A line that runs across a whole stretch gives both searches the same LF, and the stretch
        // is empty.
        source.limit = end > start ? end - start : 0;
        source.beforeRead = goOnReading;
        source.readContext = f;
        fillStretch(&source, f->tiles, f->count, f->writers, lane, j == 0);
        failed = source.failed;
        // the waits for free blocks of the lane are in it too: an upper bound
        countFillerBusy(f->writers, lane,
                        std::chrono::duration<double>(std::chrono::steady_clock::now() - busy).count());
        std::lock_guard<WaitLock> hold(f->lock);
        f->bytesRead[lane] += source.bytesRead;
    }
    if (file != nullptr) fileCalls.close(file);
    if (failed) giveUp(f);
    {
        std::lock_guard<WaitLock> hold(f->lock);
        f->failed = f->failed || failed;
        ++f->finished;
    }
    wakeAll(&f->changed);
}

void runFiller(void* slot) {
    Fill* f = static_cast<FillSlot*>(slot)->fill;
    int lane = static_cast<FillSlot*>(slot)->lane;
    {
        std::lock_guard<WaitLock> hold(f->lock);
        // Threads wait here because the number of lanes is known only once the starts are over.
        // One that quits never counts in finished.
        waitUntil(&f->changed, &f->lock, [&] { return f->go || f->quit; });
        if (f->quit) return;
    }
    fillLane(f, lane);
}

}  // namespace

// Rounds up: 4000000 bytes make 3 stretches, the last one shorter; 0 bytes make none.
int stretchCount(std::uint64_t textEnd) { return static_cast<int>((textEnd + stretchBytes - 1) / stretchBytes); }

StretchOutcome fillStretches(const StretchSource& source, const TileState* tiles, TileFile* files, int count,
                             int writerCount, TileWriters* writers) {
    Fill* f = &fill;
    f->source = &source;
    f->tiles = tiles;
    f->count = count;
    f->writers = writers;
    f->stretches = stretchCount(source.textEnd);
    f->go = f->quit = f->failed = false;
    f->finished = 0;
    f->abandoned = false;
    std::fill(std::begin(f->bytesRead), std::end(f->bytesRead), std::uint64_t{0});
    Thread threads[maxFillLanes];
    int started = 0;
    for (; started < source.threads && started < maxFillLanes; ++started) {
        slots[started] = FillSlot{f, started};
        if (!startThread(&threads[started], runFiller, &slots[started])) break;
    }
    {
        std::lock_guard<WaitLock> hold(f->lock);
        f->lanes = started;
        f->quit = started < 2;
        f->go = !f->quit;
        // Begun under the lock, so no filler gets past its wait before the batch is ready for
        // exactly the lanes that started.
        if (f->go) beginTileBatch(writers, files, count, writerCount, started);
    }
    wakeAll(&f->changed);
    bool stopped = false;
    for (bool done = started < 2; !done;) {
        std::uint64_t bytesRead = 0;
        {
            std::lock_guard<WaitLock> hold(f->lock);
            // The wait is timed so that goOn is asked even while no thread finishes; finished is
            // tested first, since the last wake may already have passed.
            if (f->finished < started) waitAWhile(&f->changed, &f->lock, 100);
            done = f->finished == started;
            for (std::uint64_t lane : f->bytesRead) bytesRead += lane;
        }
        // Called without the lock, so a slow goOn does not hold up the fillers. After a stop the
        // loop still runs until every thread has finished.
        if (!done && !stopped && source.goOn != nullptr && !source.goOn(source.context, bytesRead)) {
            stopped = true;
            giveUp(f);
        }
    }
    // The threads use the caller's source and tiles, so they must end before the batch is ended
    // and the call returns.
    for (int t = 0; t < started; ++t) joinThread(&threads[t]);
    if (started < 2) return StretchOutcome{false, false, false};
    endTileBatch(writers, !f->failed && !stopped);
    return StretchOutcome{true, f->failed, stopped};
}

}  // namespace varnock
