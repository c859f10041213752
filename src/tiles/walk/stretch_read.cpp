// Stretches of a source read side by side: the threads, where each stretch
// begins, and the calling thread's watch over progress and stops.
#include "tiles/walk/stretch_read.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "tiles/system/thread_wait.h"
#include "tiles/walk/line_start.h"

namespace varnock {
namespace {

constexpr std::size_t stretchReadSize = std::size_t{1} << 20;
// where a thread looks for the line start that begins a stretch
constexpr std::size_t lookSize = std::size_t{1} << 16;

struct Reading;

struct ThreadSlot {
    Reading* reading;
    int thread;
    std::uint64_t before;  // bytes read in its stretches before the one at hand
};

// One reading of stretches, made by readStretches and gone when it returns.
struct Reading {
    explicit Reading(const StretchSource& given) : source(&given), stop(given.stop) {
        if (*given.blocks == nullptr) given.blocks->reset(new char[maxStretchThreads * stretchReadSize]);
        blocks = given.blocks->get();
        watchCondition(stop, &changed, &lock);
    }
    ~Reading() { forgetCondition(stop, &changed); }
    Reading(const Reading&) = delete;
    Reading& operator=(const Reading&) = delete;
    const StretchSource* source;
    StopSign* stop;
    char* blocks;  // a read block a thread
    const StretchWalk* walk = nullptr;
    int threads = 0;
    int stretches = 0;
    WaitLock lock;
    WaitCondition changed{"the stretch readers to go, or to end"};
    bool go = false;
    bool quit = false;
    int finished = 0;
    bool failed = false;
    std::uint64_t bytesRead[maxStretchThreads]{};  // so far, each thread's
    std::uint64_t reads = 0;                       // of all threads: each wakes the caller, who reports
    // a walk found its stretches of no use: every thread ends at its next
    // read, and the split goes on another way (a read that failed or a stop
    // abandons the split instead, thread_wait.h)
    std::atomic<bool> gaveUp{false};
    ThreadSlot slots[maxStretchThreads]{};
};

// Where stretch j begins (line_start.h), or the text's end. False when a
// read fails.
bool stretchStart(std::FILE* file, std::uint64_t textEnd, int j, char* look, std::uint64_t* start) {
    std::uint64_t from = static_cast<std::uint64_t>(j) * stretchBytes;
    *start = from == 0 ? 0 : textEnd;
    std::uint64_t at = lineStartSearch(from);
    if (from == 0 || at >= textEnd) return true;
    if (!seekTo(file, at)) return false;
    while (at < textEnd) {
        auto want = static_cast<std::size_t>(textEnd - at < lookSize ? textEnd - at : lookSize);
        bool failed = false;
        std::size_t got = fileCalls.read(look, want, file, &failed);
        // a file that ends before the text the scan found has changed since
        if (failed || got == 0) return false;
        std::size_t first = lineStartIn(from, look, got);
        if (first != noLineStart) {
            *start = at + first;
            return true;
        }
        at += got;
    }
    return true;
}

// Before each read of a thread: what it has read goes to the caller, who
// reports it, as a pass of one reader reports before each of its reads.
bool goOnReading(void* context, std::uint64_t bytesRead) {
    auto* slot = static_cast<ThreadSlot*>(context);
    Reading* r = slot->reading;
    // only where someone hears of it: each wake is a switch of threads
    if (r->source->goOn != nullptr) {
        {
            std::lock_guard<WaitLock> hold(r->lock);
            r->bytesRead[slot->thread] = slot->before + bytesRead;
            ++r->reads;
        }
        wakeAll(&r->changed);
    }
    return !r->gaveUp.load() && !abandoned(*r->stop);
}

bool endsReading(const Reading* r) { return r->gaveUp || abandoned(*r->stop); }

// Whether a stretch that its walk wants more of read what it was to read:
// all of its bytes, no Ctrl-Z before the text's end, and where the text runs
// to the file's end, nothing past the last stretch. Anything else is a
// source that changed since its size was taken, and fails as a read does.
bool readWhole(const Reading* r, const TextSource& source, bool last, char* look) {
    if (source.failed) return false;
    if (source.stopped || endsReading(r)) return true;
    if (source.textEnd != noTextEnd || source.bytesRead != source.limit) return false;
    if (!last || !r->source->toFileEnd) return true;
    bool failed = false;
    return fileCalls.read(look, 1, source.file, &failed) == 0 && !failed;
}

// One thread's stretches: thread, thread + threads, ...
void readThread(Reading* r, int thread) {
    ThreadSlot* slot = &r->slots[thread];
    std::FILE* file = fileCalls.open(r->source->path, "rb");
    bool failed = file == nullptr;
    if (file != nullptr) std::setvbuf(file, nullptr, _IONBF, 0);
    char* block = r->blocks + static_cast<std::size_t>(thread) * stretchReadSize;
    for (int j = thread; !failed && !endsReading(r) && j < r->stretches; j += r->threads) {
        std::uint64_t start = 0;
        std::uint64_t end = 0;
        if (!stretchStart(file, r->source->textEnd, j, block, &start) ||
            !stretchStart(file, r->source->textEnd, j + 1, block, &end) || !seekTo(file, start)) {
            failed = true;
            break;
        }
        TextSource source = openTextSource(file, block, stretchReadSize);
        source.limit = end > start ? end - start : 0;
        source.beforeRead = goOnReading;
        source.readContext = slot;
        bool goOn = r->walk->walk(r->walk->context, &source, thread, j);
        if (!goOn) r->gaveUp = true;
        failed = goOn ? !readWhole(r, source, j == r->stretches - 1, block) : source.failed;
        slot->before += source.bytesRead;
        std::lock_guard<WaitLock> hold(r->lock);
        r->bytesRead[thread] = slot->before;
    }
    if (file != nullptr) fileCalls.close(file);
    if (failed) abandon(r->stop);
    {
        std::lock_guard<WaitLock> hold(r->lock);
        r->failed = r->failed || failed;
        ++r->finished;
    }
    wakeAll(&r->changed);
}

void runThread(void* slot) {
    Reading* r = static_cast<ThreadSlot*>(slot)->reading;
    int thread = static_cast<ThreadSlot*>(slot)->thread;
    {
        std::lock_guard<WaitLock> hold(r->lock);
        // abandoned before the go: readThread reads nothing, and counts its end
        waitUntil(r->stop, &r->changed, &r->lock, [&] { return r->go || r->quit; });
        if (r->quit) return;
    }
    readThread(r, thread);
}

}  // namespace

int stretchCount(std::uint64_t textEnd) { return static_cast<int>((textEnd + stretchBytes - 1) / stretchBytes); }

StretchOutcome readStretches(const StretchSource& source, const StretchWalk& walk) {
    std::unique_ptr<Reading> reading(new Reading(source));
    Reading* r = reading.get();
    r->walk = &walk;
    r->stretches = stretchCount(source.textEnd);
    Thread threads[maxStretchThreads];
    int started = 0;
    for (; started < source.threads && started < maxStretchThreads; ++started) {
        r->slots[started] = ThreadSlot{r, started, 0};
        if (!startThread(&threads[started], runThread, &r->slots[started])) break;
    }
    bool go = started >= 2 && (walk.begin == nullptr || walk.begin(walk.context, started));
    {
        std::lock_guard<WaitLock> hold(r->lock);
        r->threads = started;
        r->quit = !go;
        r->go = go;
    }
    wakeAll(&r->changed);
    bool stopped = false;
    std::uint64_t reported = 0;  // reads
    for (bool done = !go; !done;) {
        std::uint64_t bytesRead = 0;
        {
            // woken by each read, and now and then while the readers wait for the writers
            std::lock_guard<WaitLock> hold(r->lock);
            if (r->finished < started && r->reads == reported) waitAWhile(&r->changed, &r->lock, 100);
            done = r->finished == started;
            reported = r->reads;
            for (std::uint64_t read : r->bytesRead) bytesRead += read;
        }
        if (!done && !stopped && source.goOn != nullptr && !source.goOn(source.context, bytesRead)) {
            stopped = true;
            abandon(r->stop);
        }
    }
    for (int t = 0; t < started; ++t) joinThread(&threads[t]);
    if (!go) return StretchOutcome{false, false, false};
    return StretchOutcome{true, r->failed, stopped};
}

}  // namespace varnock
