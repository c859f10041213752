// The source read side by side: chunks of whole lines, each read whole by
// the worker thread that claims it and walked by worker threads side by side,
// for every pass that reads side by side (the split's scan and fill, the
// cut's passes, the unpacking), whose work on a line needs of the lines
// before it only what a first look at each chunk finds (how many vertex
// lines, the last state). This is the one reader that opens the source on
// each worker, finds where each chunk's lines start (line_start.h), reads,
// relays progress from the calling thread and gives up or abandons.
//
// Each chunk goes through, in turn:
//   count(chunk)    a worker's first look at it, any order, side by side
//   settle(chunk)   in the chunks' order, one at a time, under the walk's lock:
//                   what the chunks after it need of it (counts, offsets)
//   walk(chunk)     a worker's real work, side by side, once it and every
//                   chunk before it is settled
//   finish(chunk, lane)  for each lane, in the chunks' order, on the workers:
//                   lanes side by side, one worker at a time on each (a file
//                   each, written from its chunks' texts)
//   finish(chunk)   in the chunks' order, on the calling thread: its results,
//                   then the job's progress (a stop ends the walk there)
// A chunk is the lines that start in its stretch of chunkBytes of the file,
// read by the worker that claims it (one chunk in memory a worker); a pass's
// own data of a chunk (its slot) is reused once it is finished, and workers
// claim at most two chunks more than there are workers past the next to
// finish (or the pass's window): memory is bound, whatever the source's
// size. A window of w also means that chunk i + w is claimed only once chunk
// i is finished: a pass that walks chunk i into lane i % w of its own never
// has two workers in one lane, and each lane gets its chunks in order. Every
// wait ends at the abandonment of the call (thread_wait.h): a stop, or a
// failed read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "tiles/walk/source_pass.h"
#include "tiles/text/text_source.h"

namespace varnock {

constexpr int maxChunkWorkers = 16;
constexpr int chunkSlots = 3 * maxChunkWorkers + 4;
constexpr int maxChunkLanes = 64;

// Where the text's end is not known before the walk: the first Ctrl-Z ends
// it, and gives the walk up.
constexpr std::uint64_t textToCtrlZ = ~std::uint64_t{0};

// The workers' read blocks, which a caller that walks again and again may
// keep from one walk to the next, so that their pages are there already.
struct ChunkBlocks {
    std::unique_ptr<char[]> data;
    std::size_t size = 0;
};

struct Chunk {
    std::uint64_t index;  // from 0, in the source's order
    int slot;             // its place among the chunks in memory, below the window (and chunkSlots): a pass's own data per chunk
    char* data;           // whole lines of the text (the last may lack its line end), raw bytes; valid until walked
    std::size_t size;
};

struct ChunkWork {
    void* context = nullptr;
    void (*count)(void* context, const Chunk& chunk, int worker) = nullptr;  // may be null
    void (*settle)(void* context, const Chunk& chunk) = nullptr;             // may be null
    void (*walk)(void* context, const Chunk& chunk, int worker) = nullptr;  // may be null with ownLanes
    void (*finish)(void* context, const Chunk& chunk) = nullptr;             // may be null
    // chunks claimed and not yet finished, at most (up to chunkSlots; 0: the
    // workers and two more): a pass whose chunks hold little of their own
    // takes more, so that a slow chunk holds up fewer
    int window = 0;
    int lanes = 0;  // 0 to maxChunkLanes
    void (*finishLane)(void* context, const Chunk& chunk, int lane) = nullptr;
    // after settle: true when the chunks cannot be walked apart after all
    // (a line that needs the lines before it): the walk gives up
    bool (*givesUp)(void* context) = nullptr;
    // on each worker once it has walked its last chunk (may be null)
    void (*workerDone)(void* context, int worker) = nullptr;
    // the bytes of a chunk's stretch (0: the job's tuning.chunkBytes)
    std::size_t chunkBytes = 0;
    // where the text ends, where the caller knows it (the split's scan found
    // it): the chunks end there, a Ctrl-Z there ends the text, and one before
    // it, or none there, fails as a source that changed does
    std::uint64_t textEnd = textToCtrlZ;
    // where the workers' read blocks are kept (null: the walk's own)
    ChunkBlocks* blocks = nullptr;
    // Worker w of the n started walks chunks w, w + n, w + 2n, ..., each
    // counted then walked at once, in place of the next unclaimed chunk: a
    // lane of its own, whose chunks come in order (the split's). No settle,
    // finish or lanes then: the workers free their chunks in order themselves
    // and the calling thread reports the progress as they go; givesUp is
    // asked after each chunk.
    bool ownLanes = false;
    // With ownLanes, on the calling thread once the workers have started and
    // before any chunk is read: workers tells how many. False gives the walk
    // up (may be null).
    bool (*begin)(void* context, int workers) = nullptr;
    // On each worker that ends once the walk is given up, with no lock of the
    // walk held (may be null): a walk that waits elsewhere for what a chunk
    // given up will never bring (the split's writers) ends that wait, so that
    // its worker comes back to find the walk over.
    void (*gaveUp)(void* context) = nullptr;
};

enum class ChunkOutcome {
    done,
    notMade,  // given up, a line of over 256 KiB, a Ctrl-Z (textToCtrlZ), or no two workers: the source is to be read whole
    failed,   // a read failed, or the source changed while read
    stopped,  // the job's progress asked to stop
};

struct ChunkResult {
    ChunkOutcome outcome;
    std::uint64_t textEnd;  // raw bytes of the text read: to the Ctrl-Z the caller gave, or all
};

// Reads the source at path, size bytes as measured when it was opened, with
// workers threads (2 to maxChunkWorkers) that open it each, reporting
// progress through pass. A source of another size fails as a read does.
ChunkResult walkChunks(const char* path, std::uint64_t size, PassProgress* pass, int workers, const ChunkWork& work);

// How many chunks a source of size bytes makes (of its text where it ends
// earlier), at most chunkBytes each.
std::uint64_t chunkCount(std::uint64_t size, std::size_t chunkBytes);

// The chunk as a source that its walk reads (source_walk.h), all of it there.
TextSource chunkSource(const Chunk& chunk);

}  // namespace varnock
