// Faults at the split's file system calls, where no real fault can be made,
// for the tests that fail and stop splits: a table of file calls that fails
// a chosen open, read, write, close, replacement or cut, cuts a source short,
// raises a stop at a chosen read, or slows reads and writes down.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "tiles/system/thread_wait.h"
#include "tiles/text/tex_coord.h"

namespace faulty {

// Faults at the split's file system calls, where no real fault can be made:
// sources and tile files are each counted in the order they are opened, from
// 1. Tile files are written from several threads.
struct Faults {
    int readStream = 0;       // the source stream whose read fails (1: the scan's)
    std::size_t readAt = 0;   // the read that would reach past this byte fails
    int writeStream = 0;      // the tile file whose write fails
    std::size_t writeAt = 0;  // the write that would reach past this byte writes up to it only
    int closeStream = 0;      // the tile file whose close fails
    int cutStream = 0;        // the tile file whose reserved room cannot be cut away
    std::string replaceTarget;  // the tile file that cannot be put in place
    bool replaceHeld = false;   // because another program holds the file it would replace
    // When set, the room that all tile files share: a write that does not
    // fit puts what fits in the file and reports nothing written, as Windows
    // does; a file's removal gives its room back.
    std::size_t diskRoom = 0;
    int openStream = 0;         // the source stream that cannot be opened
    int shortStream = 0;        // the source stream that ends early, as a file cut short
    std::size_t shortAt = 0;    // after this many bytes
    int stopStream = 0;         // the source stream whose read raises stopRaised, as a Ctrl-C would
    std::size_t stopAt = 0;     // the read that would reach past this byte
    bool stopWaits = false;     // that read waits for the stop to reach the split (a reader of
                                // stretches, beside the thread that looks for stops)
    std::string readPath;       // the streams read whose path holds this text: each read fails, errno EBADF
    int readDelay = 0;          // milliseconds each read of a source takes on top
    int slowStream = 0;         // from this source stream on, a read that starts in
    std::size_t slowFrom = 0;   // [slowFrom, slowTo) takes slowDelay milliseconds on
    std::size_t slowTo = 0;     // top (a reader held up)
    int slowDelay = 0;
    int writeDelay = 0;         // microseconds each write of a tile file takes on top
};


// Set by a read that faults.stopStream makes, as a Ctrl-C sets the tool's
// flag; cleared by useFaults.
extern std::atomic<bool> stopRaised;

// Set where a read waited for that stop for ten seconds and the split never
// heard of it while it read; cleared by useFaults.
extern std::atomic<bool> stopUnheard;

// Set by a read that faults.readStream fails or faults.shortStream cuts
// short; cleared by useFaults. A stream whose thread reads nothing meets no fault.
extern std::atomic<bool> readFaultMet;

// Puts the faulty calls in the split's table, with the given faults and
// every count at 0; useSystemCalls puts the system's back.
void useFaults(const Faults& given);
void useSystemCalls();

// The host's split of prefix's output.obj, scan and write pass; returns
// what it printed.
std::string split(const std::string& prefix, bool udim);

// Splits raw by UDIM names with the given faults; checks that no file stays
// open, and returns the messages.
std::string splitWithFaults(const std::string& prefix, const std::string& raw, const Faults& given);

// Tiles of some megabytes each, so that faults fall inside blocks.
std::string tileMesh(int tiles);

// The reference model's files of tileMesh's tiles, (0, 0) to (tiles - 1, 0).
std::vector<std::string> tileModels(const std::string& raw, int tiles);

// The call whose abandonment the faulty reads and the watchdog look at: a
// test that makes its own call names its stop sign here for as long as it
// runs; else (null) the host's split under way is the one.
void watchCall(varnock::StopSign* stop);

// Runs call, and fails the test program at once, with what and the split's
// waits, when it has not returned within seconds: a split that hangs ends
// the run in seconds rather than at CI's limit.
void returnsWithin(int seconds, const std::string& what, const std::function<void()>& call);

}  // namespace faulty
