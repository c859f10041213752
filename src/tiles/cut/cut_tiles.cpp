// The cut's second pass: the tile files of a batch, from one walk or from chunks side by side.
#include "tiles/cut/cut_tiles.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <string>

#include "tiles/files/batch_report.h"
#include "tiles/walk/source_pass.h"
#include "tiles/walk/chunk_walk.h"
#include "tiles/system/thread_wait.h"
#include "tiles/files/tile_file.h"

namespace varnock {
namespace {

static_assert(maxCutBatch <= maxChunkLanes, "each file of a batch is a lane of the chunks' walk");

// Text a file of the batch collects before it is written out, where one walk
// writes the files: its writes are of about this size.
constexpr std::size_t cutWriteSize = std::size_t{256} << 10;

// One file of the batch.
struct CutFile {
    std::uint32_t cell;
    char name[longestSplitPath + 1];
    Path path;
    bool open;
    TileFile file;
};

// What a walk writes to one file of the batch, and the state lines it holds:
// on cache lines of its own, as the chunks' walks beside it write theirs.
struct alignas(64) FileText {
    TextBuffer text;
    std::uint64_t stated[stateKinds];  // the state lines it holds last, by their line numbers
};

struct Batch {
    const CutPlan* plan;
    bool unit;
    CutFile* files;
    int count;
    std::vector<std::int16_t> fileOfCell;  // the batch's file of each cell, or -1
};

// One walk over the source or a chunk of it, writing every file's text.
struct CutWriter {
    const Batch* batch;
    FileText* out;                      // one a file of the batch
    std::size_t flushAt;                // a file's text is written out when it grows to this
    std::uint64_t seen[vertexKinds];    // vertex lines of each kind so far
    std::size_t cursor[vertexKinds];
    StateLine state[stateKinds];
    std::vector<Corner> corners;
    FaceStream* faces = nullptr;  // the plan's elements, in the walk's order
    bool lost = false;            // an element the plan has not: the source changed

    FileText* fileOf(std::uint32_t cell);

    void put(FileText* file, const char* data, std::size_t length);

    void flushIfFull(FileText* file);

    void putLine(FileText* file, const MeshLine& line);

    void vertex(const MeshLine& line, int kind);

    // The state lines that govern the element and the file lacks, in the
    // mesh's order.
    void putState(FileText* file);

    void element(const MeshLine& line);

    void line(const MeshLine& line);

    void texCoord(const TexLine& line);
};

inline FileText* CutWriter::fileOf(std::uint32_t cell) {
    if (cell >= batch->fileOfCell.size()) return nullptr;
    int k = batch->fileOfCell[cell];
    return k >= 0 && batch->files[k].open ? &out[k] : nullptr;
}

inline void CutWriter::put(FileText* file, const char* data, std::size_t length) {
    appendText(&file->text, data, length);
    flushIfFull(file);
}

inline void CutWriter::flushIfFull(FileText* file) {
    if (file->text.size < flushAt) return;
    writeTileFile(&batch->files[file - out].file, file->text.bytes.get(), file->text.size);
    file->text.size = 0;
}

inline void CutWriter::putLine(FileText* file, const MeshLine& line) {
    put(file, line.text, line.length);
    if (line.endsLine) put(file, "\r\n", 2);
}

inline void CutWriter::vertex(const MeshLine& line, int kind) {
    std::uint64_t index = seen[kind]++;
    forEachFile(batch->plan->uses[kind], index, &cursor[kind], [&](std::uint32_t cell, std::uint32_t) {
        if (FileText* file = fileOf(cell)) putLine(file, line);
    });
}

inline void CutWriter::putState(FileText* file) {
    int order[stateKinds];
    int due = 0;
    for (int k = 0; k < stateKinds; ++k) {
        if (state[k].number == 0 || state[k].number == file->stated[k]) continue;
        int at = due++;
        for (; at > 0 && state[order[at - 1]].number > state[k].number; --at) order[at] = order[at - 1];
        order[at] = k;
    }
    for (int i = 0; i < due; ++i) {
        const StateLine& line = state[order[i]];
        put(file, line.text.data(), line.text.size());
        put(file, "\r\n", 2);
        file->stated[order[i]] = line.number;
    }
}

inline void CutWriter::element(const MeshLine& line) {
    const CutPlan& plan = *batch->plan;
    std::uint32_t cell = noCell;
    if (!nextElement(faces, &cell, &corners)) {
        lost = true;
        return;
    }
    FileText* file = fileOf(cell);
    if (file == nullptr) return;
    putState(file);
    put(file, line.text, 1);
    for (const Corner& corner : corners) {
        std::uint32_t position = numberIn(plan.uses[positions], corner.index[positions], cell);
        if (position == 0) continue;  // a corner with no vertex: left out
        std::uint32_t tex = numberIn(plan.uses[texCoords], corner.index[texCoords], cell);
        std::uint32_t normal = numberIn(plan.uses[normals], corner.index[normals], cell);
        file->text.size += cornerText(textRoom(&file->text, 72), position, tex, normal);
    }
    if (line.endsLine) appendText(&file->text, "\r\n", 2);
    flushIfFull(file);
}

inline void CutWriter::line(const MeshLine& line) {
    switch (line.kind) {
        case LineKind::vertex: vertex(line, positions); break;
        case LineKind::normal: vertex(line, normals); break;
        case LineKind::element: element(line); break;
        case LineKind::state:
            state[static_cast<int>(line.state)] = StateLine{std::string(line.text, line.length), line.number};
            break;
        case LineKind::freeForm: break;
        case LineKind::other:
            for (int k = 0; k < batch->count; ++k) {
                if (batch->files[k].open) putLine(&out[k], line);
            }
            break;
    }
}

inline void CutWriter::texCoord(const TexLine& line) {
    std::uint64_t index = seen[texCoords]++;
    forEachFile(batch->plan->uses[texCoords], index, &cursor[texCoords], [&](std::uint32_t cell, std::uint32_t) {
        FileText* file = fileOf(cell);
        if (file == nullptr) return;
        file->text.size += texLineText(line, cell, batch->unit, textRoom(&file->text, 2 * maxFixed6Length + 6));
        flushIfFull(file);
    });
}

// The files' texts of the chunks in memory, and how far the chunks' walks
// agreed with the plan.
struct ChunkTexts {
    const Batch* batch;
    FileText texts[chunkSlots][maxCutBatch];
    std::uint64_t seen[chunkSlots][vertexKinds];
    bool differs;  // a chunk's walk met other vertex lines than the plan has: the source changed
    PieceReader readers[maxChunkWorkers];  // of the plan's elements, one a worker
    StopSign* stop;                        // abandoned at a failed read of the elements kept
    std::atomic<int> keptError;            // of that read (errno), or 0
};

void walkCutChunk(void* context, const Chunk& chunk, int worker) {
    auto* chunks = static_cast<ChunkTexts*>(context);
    const Batch& batch = *chunks->batch;
    const CutPlan& plan = *batch.plan;
    FileText* out = chunks->texts[chunk.slot];
    auto index = static_cast<std::size_t>(chunk.index);
    if (index >= plan.chunks.size()) {
        chunks->seen[chunk.slot][0] = ~std::uint64_t{0};
        return;
    }
    const ChunkStart& start = plan.chunks[index];
    for (int k = 0; k < batch.count; ++k) {
        out[k].text.size = 0;
        std::fill(std::begin(out[k].stated), std::end(out[k].stated), 0);
    }
    for (const Stated& stated : start.statedBefore) {
        int k = stated.cell < batch.fileOfCell.size() ? batch.fileOfCell[stated.cell] : -1;
        if (k >= 0) std::copy(std::begin(stated.numbers), std::end(stated.numbers), std::begin(out[k].stated));
    }
    CutWriter writer{&batch, out, ~std::size_t{0}, {}, {}, {}, {}};
    for (int kind = 0; kind < vertexKinds; ++kind) {
        writer.seen[kind] = start.first[kind];
        writer.cursor[kind] = othersFrom(plan.uses[kind], start.first[kind]);
    }
    for (int kind = 0; kind < stateKinds; ++kind) writer.state[kind] = start.state[kind];
    FaceStream faces{&plan.faces, &chunks->readers[worker], index, index + 1};
    writer.faces = &faces;
    TextSource source = chunkSource(chunk);
    walkLines(&source, &writer, start.firstLine + 1);
    std::copy(std::begin(writer.seen), std::end(writer.seen), std::begin(chunks->seen[chunk.slot]));
    if (!chunkKept(&faces, writer.lost, &chunks->keptError, chunks->stop)) chunks->seen[chunk.slot][0] = ~std::uint64_t{0};
}

// In the chunks' order: whether the chunk's walk met the plan's vertex lines.
void finishCutChunk(void* context, const Chunk& chunk) {
    auto* chunks = static_cast<ChunkTexts*>(context);
    if (!chunkAsPlanned(*chunks->batch->plan, chunk.index, chunks->seen[chunk.slot])) chunks->differs = true;
}

// File k's text of the chunk written out, in the chunks' order: the files
// are written side by side.
void writeCutChunk(void* context, const Chunk& chunk, int k) {
    auto* chunks = static_cast<ChunkTexts*>(context);
    CutFile& file = chunks->batch->files[k];
    TextBuffer& text = chunks->texts[chunk.slot][k].text;
    if (file.open && text.size != 0) writeTileFile(&file.file, text.bytes.get(), text.size);
    text.size = 0;
}

// Walks the source for the batch: in chunks side by side where the plan was
// made so, else in one walk. False when a read failed or the source is not
// the plan's; *stopped at a stop; *keptError at a failed read of the
// elements kept (errno).
bool walkBatch(const Batch& batch, std::FILE* sourceFile, PassProgress* pass, bool* stopped, int* keptError) {
    const SplitJob& job = pass->call->job;
    const CutPlan& plan = *batch.plan;
    int workers = secondPassWorkers(job.tuning);
    std::uint64_t size = fileSize(sourceFile);
    if (!plan.chunks.empty() && workers >= 2) {
        std::unique_ptr<ChunkTexts> chunks(new ChunkTexts());
        chunks->batch = &batch;
        chunks->stop = &pass->call->stop;
        Path sourcePath = makePath(job.sourcePath, "", job.maxPath);
        ChunkWork work;
        work.context = chunks.get();
        work.walk = walkCutChunk;
        work.finish = finishCutChunk;
        work.lanes = batch.count;
        work.finishLane = writeCutChunk;
        ChunkResult result = walkChunks(sourcePath.text, size, pass, workers, work);
        *keptError = chunks->keptError.load();
        *stopped = result.outcome == ChunkOutcome::stopped && *keptError == 0;
        return result.outcome == ChunkOutcome::done && !chunks->differs && size == plan.textEnd;
    }
    std::unique_ptr<FileText[]> batchTexts(new FileText[maxCutBatch]());
    FileText* texts = batchTexts.get();
    TextSource source = readSource(sourceFile, pass);
    CutWriter writer{&batch, texts, cutWriteSize, {}, {}, {}, {}};
    PieceReader reader;
    FaceStream faces{&plan.faces, &reader, 0, plan.faces.pieces.size()};
    writer.faces = &faces;
    walkLines(&source, &writer);
    *keptError = faces.error;
    for (int k = 0; k < batch.count; ++k) {
        if (batch.files[k].open && texts[k].text.size != 0) {
            writeTileFile(&batch.files[k].file, texts[k].text.bytes.get(), texts[k].text.size);
        }
    }
    *stopped = source.stopped;
    bool allKept = !writer.lost && streamEnded(&faces);
    return readAsPlanned(plan, source, writer.seen) && (source.stopped || allKept);
}

// Opens the batch's files, each where its cell's elements go.
void openCutFiles(const SplitJob& job, Batch* batch) {
    for (int k = 0; k < batch->count; ++k) {
        CutFile& file = batch->files[k];
        file.file = TileFile{};
        file.open = file.path.fits && openTileFile(&file.file, file.path.text, pathLimit(job.maxPath));
        batch->fileOfCell[file.cell] = static_cast<std::int16_t>(k);
    }
}

// Puts each open file in place where the walk was whole, else drops it.
void settleCutFiles(Batch* batch, bool whole) {
    for (int k = 0; k < batch->count; ++k) {
        CutFile& file = batch->files[k];
        batch->fileOfCell[file.cell] = -1;
        if (!file.open) continue;
        if (whole) {
            closeTileFile(&file.file);
        } else {
            dropTileFile(&file.file);
        }
    }
}

// Writes the batch's files in one pass; reports as the split's batches do.
bool writeCutBatch(Batch* batch, PassProgress* pass) {
    const SplitJob& job = pass->call->job;
    CutFile* files = batch->files;
    int count = batch->count;
    pass->progress.bytesRead = 0;
    if (!goOn(job, pass->progress)) {
        abandon(&pass->call->stop);
        return false;
    }
    int error = 0;
    std::FILE* sourceFile = openSource(makePath(job.sourcePath, "", job.maxPath), &error);
    if (sourceFile == nullptr) {
        job.receiver.writing(job.receiver.context, job.outputPrefix, files[0].name);
        fail(job, SplitFailure::cannotOpen, job.sourcePath, "", error);
        return false;
    }
    pass->progress.sourceBytes = fileSize(sourceFile);
    openCutFiles(job, batch);
    bool stopped = false;
    bool whole = false;
    int keptError = 0;
    try {
        whole = walkBatch(*batch, sourceFile, pass, &stopped, &keptError);
    } catch (...) {
        // out of memory for a line: no file of the batch is left half written
        settleCutFiles(batch, false);
        fileCalls.close(sourceFile);
        throw;
    }
    fileCalls.close(sourceFile);
    bool failed = !whole && !stopped;
    settleCutFiles(batch, !failed && !stopped);
    BatchFile reported[maxCutBatch];
    for (int k = 0; k < count; ++k) {
        const CutFile& file = files[k];
        int why = file.path.fits ? file.file.error : ENAMETOOLONG;
        reported[k] = BatchFile{file.name, file.open ? &file.file : nullptr, why};
    }
    const KeptFaces& kept = batch->plan->faces;
    FailedRead read{job.sourcePath, EIO};
    if (keptError != 0) read = FailedRead{kept.spill != nullptr ? kept.spill->path : "", keptError};
    if (reportBatch(job, reported, count, failed, stopped, read) != count) return false;
    pass->progress.tilesDone += count;
    return true;
}

}  // namespace

void growText(TextBuffer* text, std::size_t more) {
    std::size_t room = std::max(text->room * 2, std::max(text->size + more, std::size_t{4096}));
    std::unique_ptr<char[]> bytes(new char[room]);
    if (text->size != 0) std::memcpy(bytes.get(), text->bytes.get(), text->size);
    text->bytes = std::move(bytes);
    text->room = room;
}

std::size_t cornerText(char* text, std::uint64_t position, std::uint64_t tex, std::uint64_t normal) {
    std::size_t used = 0;
    auto number = [&](std::uint64_t value) {
        // in 32 bits where it fits: the common case, and half the work of 64
        auto* end = value <= 0xFFFFFFFFu ? std::to_chars(text + used, text + used + 20, static_cast<std::uint32_t>(value)).ptr
                                         : std::to_chars(text + used, text + used + 20, value).ptr;
        used = static_cast<std::size_t>(end - text);
    };
    text[used++] = ' ';
    number(position);
    if (tex != 0) {
        text[used++] = '/';
        number(tex);
    }
    if (normal != 0) {
        text[used++] = '/';
        if (tex == 0) text[used++] = '/';
        number(normal);
    }
    return used;
}

std::size_t texLineText(const TexLine& line, std::uint32_t cell, bool unit, char* out) {
    std::int32_t cornerU = cellU(cell);
    std::int32_t cornerV = cellV(cell);
    if (line.singleDigit != nullptr && (!unit || (line.coord.tileU == cornerU && line.coord.tileV == cornerV))) {
        // "%f" prints such values as their own text, and their tile's corner
        // comes off exactly: "vt 0.dddddd 0.dddddd"
        std::memcpy(out, line.singleDigit, 20);
        if (unit) out[3] = out[12] = '0';
        std::memcpy(out + 20, "\r\n", 2);
        return 22;
    }
    TexCoord coord = line.coord;
    if (line.singleDigit != nullptr) parseTexCoordLine(line.singleDigit, 20, &coord);
    if (!unit) return formatTexCoordLine(coord.u, coord.v, out);
    return formatTexCoordLine(coord.u - static_cast<float>(cornerU), coord.v - static_cast<float>(cornerV), out);
}

bool writeCutTiles(const SplitJob& job, const CutPlan& plan, bool unit) {
    Call call(job);
    PassProgress pass{&call, SplitProgress{false, 0, 0, 0, static_cast<int>(plan.cells.size())}};
    std::unique_ptr<CutFile[]> batchFiles(new CutFile[maxCutBatch]);
    CutFile* files = batchFiles.get();
    Batch batch{&plan, unit, files, 0, std::vector<std::int16_t>(std::size_t{uvTileCount} * uvTileCount, -1)};
    for (std::size_t first = 0; first < plan.cells.size(); first += maxCutBatch) {
        batch.count = static_cast<int>(std::min<std::size_t>(maxCutBatch, plan.cells.size() - first));
        for (int k = 0; k < batch.count; ++k) {
            CutFile& file = files[k];
            file.cell = plan.cells[first + static_cast<std::size_t>(k)];
            int u = cellU(file.cell);
            int v = cellV(file.cell);
            bool named = job.naming.name(job.naming.context, u, v, file.name, sizeof file.name);
            if (!named) file.name[0] = '\0';
            file.path = makePath(job.outputPrefix, file.name, job.maxPath);
            file.path.fits = file.path.fits && named;
        }
        if (!writeCutBatch(&batch, &pass)) return false;
    }
    return true;
}

}  // namespace varnock
