// Stretches of a source read side by side: the source cut into stretches,
// each from a line start to a line start, and threads that each open the
// source again and walk their own stretches (thread t the stretches t,
// t + threads, ...) through a read block of their own, each from its line
// start (line_start.h). Progress and stops stay on the calling thread: it
// reports before each read of any thread, as a pass of one reader does
// before each of its reads, and a few times a second while they wait.
//
// Each stretch is walked as a source of its own, so this serves only a walk
// whose result for a stretch does not depend on the lines before it.
#pragma once

#include <cstdint>
#include <memory>

#include "tiles/system/thread_wait.h"
#include "tiles/text/text_source.h"

namespace varnock {

// Threads that read stretches side by side, at most.
constexpr int maxStretchThreads = 4;

// Raw bytes of the source a stretch holds, about: its text then fills two
// of the writers' blocks (tile_writers.h), the second not quite, so that a
// lane's ring holds two stretches and its thread goes on to the next while
// the writers write the ones before.
constexpr std::uint64_t stretchBytes = std::uint64_t{15} << 16;

struct StretchSource {
    StopSign* stop;         // the call's: a failed read abandons it, and it ends the reading
    const char* path;       // opened again by each thread, binary
    std::uint64_t textEnd;  // raw bytes to read: the text's end, or the file's size
    bool toFileEnd;         // the text runs to the file's end: a byte past it fails the read
    int threads;            // 2 to maxStretchThreads
    // Called on the calling thread before each read of a thread, and a few
    // times a second while none reads, with the raw bytes read so far; false
    // stops the reading.
    bool (*goOn)(void* context, std::uint64_t bytesRead);
    void* context;
    // where the threads' read blocks are kept: made where empty, and left for
    // the caller's next reading
    std::unique_ptr<char[]>* blocks;
};

// What the threads do with their stretches.
struct StretchWalk {
    void* context;
    // Once the threads have started, on the calling thread, before any
    // stretch is read: threads tells how many. False gives the reading up.
    // May be null.
    bool (*begin)(void* context, int threads);
    // Walks stretch number stretch, on thread number thread; source ends at
    // the stretch's end. A failed read sets source->failed. False: the other
    // stretches are of no use, and every thread ends at its next read (no
    // failure, no stop).
    bool (*walk)(void* context, TextSource* source, int thread, int stretch);
};

// A failed read or open, a source that changed since the scan and a stop
// abandon the call (thread_wait.h): every thread ends at its next read, and
// every wait of the split ends too.
struct StretchOutcome {
    bool ran;      // false: not even two threads started, or begin said no; nothing was read
    bool failed;   // a read failed, the source could not be opened again, or it is not as long as textEnd says
    bool stopped;  // goOn asked to stop
};

// The number of stretches of a text of textEnd bytes.
int stretchCount(std::uint64_t textEnd);

// Reads every stretch of the source with walk, side by side; returns once
// every thread has ended.
StretchOutcome readStretches(const StretchSource& source, const StretchWalk& walk);

}  // namespace varnock
