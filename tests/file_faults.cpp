/*
 * Puts a layer between the split and the system's file calls: each wrapper passes its call on to
 * varnock::systemFileCalls unless the faults in force make it fail, fall short or wait. An opened
 * stream gets a number and a record of its progress, found again by its FILE pointer, from which
 * reads and writes tell whether their fault is due. The records and counts are shared by the
 * split's threads under streamsLock. A test installs the faults, runs a split under a watchdog and
 * puts the system's calls back, in that order, as splitWithFaults does.
 */
#include "file_faults.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "reference/reference_split.h"
#include "support.h"
#include "tiles/system/system_files.h"
#include "tiles/uv_tiles.h"

using varnock::TexCoord;

namespace faulty {
namespace {

// Atomic because the test's thread sets it while reading threads and the watchdog look at it.
std::atomic<varnock::StopSign*> watchedCall{nullptr};

bool callAbandoned() {
    // Loaded once, so that the null test and the use see the same pointer even if watchCall
    // changes it in between.
    varnock::StopSign* stop = watchedCall.load();
    return stop != nullptr ? varnock::abandoned(*stop) : varnock::hostSplitAbandoned();
}

std::string callWaits() {
    varnock::StopSign* stop = watchedCall.load();
    return stop != nullptr ? varnock::describeWaits(stop) : varnock::describeHostWaits();
}

// Long enough for the slowest build (ThreadSanitizer) to split the tests'
// meshes many times over.
constexpr int watchdogSeconds = 60;

// One open file. bytes counts what this stream has read or written and decides when a fault is
// due; extent is kept up only while faults.diskRoom is set.
struct FaultyStream {
    int index;
    std::size_t bytes;
    std::size_t extent = 0;  // the file's size
    std::string path;
};
// The room taken by open and closed tile files together, guarded by streamsLock. Only written
// bytes count, not room that was merely reserved.
std::size_t diskUsed = 0;
std::map<std::string, std::size_t> roomOf;  // the room of each closed file, by its path

// Read by the wrappers without a lock, so it may change only while no split is running.
Faults faults;
std::mutex streamsLock;
std::map<std::FILE*, FaultyStream> readStreams;
std::map<std::FILE*, FaultyStream> writeStreams;
int readStreamsSeen = 0;
int writeStreamsSeen = 0;

FaultyStream* streamOf(std::map<std::FILE*, FaultyStream>& streams, std::FILE* file) {
    std::lock_guard<std::mutex> hold(streamsLock);
    // The pointer stays good after the lock is released, because a std::map doesn't move its
    // entries when others are added or erased. A file that wasn't opened through these wrappers
    // makes at() throw.
    return &streams.at(file);
}

std::FILE* faultyOpen(const char* path, const char* mode) {
    int index = 0;
    if (mode[0] == 'r') {
        std::lock_guard<std::mutex> hold(streamsLock);
        // Sources are numbered before the open is tried, so a failed open uses up a number; tile
        // files get theirs only once open. Numbers start at 1, which lets 0 in Faults mean no
        // stream.
        index = ++readStreamsSeen;
        if (index == faults.openStream) return nullptr;
    }
    std::FILE* file = varnock::systemFileCalls.open(path, mode);
    if (file == nullptr) return nullptr;
    std::lock_guard<std::mutex> hold(streamsLock);
    if (mode[0] == 'r') {
        readStreams[file] = FaultyStream{index, 0, 0, path};
    } else {
        writeStreams[file] = FaultyStream{++writeStreamsSeen, 0, 0, path};
    }
    return file;
}

std::FILE* faultyCreate(const char* path, bool* taken) {
    std::FILE* file = varnock::systemFileCalls.create(path, taken);
    if (file == nullptr) return nullptr;
    std::lock_guard<std::mutex> hold(streamsLock);
    writeStreams[file] = FaultyStream{++writeStreamsSeen, 0, 0, path};
    return file;
}

// A read that waits for the stop to reach the split, for ten seconds at
// most: a split that hears of the stop only once its reads return ends
// anyway, and the test sees it in stopUnheard.
void waitForTheStop() {
    for (int i = 0; i < 1000; ++i) {
        if (callAbandoned()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stopUnheard = true;
}

std::size_t faultyRead(char* data, std::size_t size, std::FILE* file, bool* failed) {
    FaultyStream* stream = streamOf(readStreams, file);
    if (faults.readDelay != 0) std::this_thread::sleep_for(std::chrono::milliseconds(faults.readDelay));
    if (faults.slowDelay != 0 && stream->index >= faults.slowStream) {
        // The slow range goes by the position in the file, while the other faults go by the bytes
        // this stream has read, which differ once a reader starts in the middle.
        auto at = static_cast<std::size_t>(std::ftell(file));
        if (at >= faults.slowFrom && at < faults.slowTo) {
            std::this_thread::sleep_for(std::chrono::milliseconds(faults.slowDelay));
        }
    }
    if (stopRaised) {
        // the other reads wait for the stop to reach the split, so that it
        // meets them still reading, as a Ctrl-C meets a split of a large mesh
        waitForTheStop();
    } else if (stream->index == faults.stopStream && stream->bytes + size > faults.stopAt) {
        // With stopAt 100 and reads of 64 bytes, the second read raises the stop, as 64 + 64
        // passes 100. The read itself still goes on and returns its data.
        stopRaised = true;
        if (faults.stopWaits) waitForTheStop();
    }
    if (!faults.readPath.empty() && stream->path.find(faults.readPath) != std::string::npos) {
        *failed = true;
        errno = EBADF;
        return 0;
    }
    if (stream->index == faults.readStream && stream->bytes + size > faults.readAt) {
        readFaultMet = true;
        *failed = true;
        return 0;
    }
    if (stream->index == faults.shortStream && stream->bytes + size > faults.shortAt) {
        readFaultMet = true;
        // With shortAt 100 and 64 bytes read, a read of 64 is cut to 36 and the next to 0. Nothing
        // is marked as failed, so the split sees an ordinary end of file.
        size = faults.shortAt > stream->bytes ? faults.shortAt - stream->bytes : 0;
    }
    std::size_t got = size == 0 ? 0 : varnock::systemFileCalls.read(data, size, file, failed);
    stream->bytes += got;
    return got;
}

// A write to the shared room of faults.diskRoom.
std::size_t writeToFullDisk(FaultyStream* stream, const char* data, std::size_t size, std::FILE* file) {
    auto at = static_cast<std::size_t>(std::ftell(file));
    std::size_t fits = size;
    {
        std::lock_guard<std::mutex> hold(streamsLock);
        // Only growth past the file's end takes room. Say extent is 100, diskUsed 990 and diskRoom
        // 1000: a write of 50 bytes at 80 would grow the file by 30, but 10 are left, so fits is
        // 100 + 10 - 80 = 30 and the disk is then exactly full. The lock covers the reckoning, so
        // two threads can't both take the last room.
        std::size_t growth = at + size > stream->extent ? at + size - stream->extent : 0;
        if (diskUsed + growth > faults.diskRoom) fits = stream->extent + (faults.diskRoom - diskUsed) - at;
        std::size_t end = std::max(stream->extent, at + fits);
        diskUsed += end - stream->extent;
        stream->extent = end;
    }
    std::size_t written = varnock::systemFileCalls.write(data, fits, file);
    if (written == size) return size;
    // a failing write takes its time, so that other files' writes meet the full disk meanwhile
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return 0;
}

std::size_t faultyWrite(const char* data, std::size_t size, std::FILE* file) {
    FaultyStream* stream = streamOf(writeStreams, file);
    if (faults.writeDelay != 0) std::this_thread::sleep_for(std::chrono::microseconds(faults.writeDelay));
    if (faults.diskRoom != 0) return writeToFullDisk(stream, data, size, file);
    std::size_t allowed = size;
    if (stream->index == faults.writeStream && stream->bytes + size > faults.writeAt) {
        // Writes up to the limit and returns the short count; later writes to this file then get 0
        // bytes through.
        allowed = faults.writeAt > stream->bytes ? faults.writeAt - stream->bytes : 0;
    }
    std::size_t written = varnock::systemFileCalls.write(data, allowed, file);
    stream->bytes += written;
    return written;
}

int faultyClose(std::FILE* file) {
    bool fail = false;
    {
        // The record goes before the file is closed: once closed, the same FILE pointer may be
        // handed to another thread's open, whose new record would otherwise be erased here.
        std::lock_guard<std::mutex> hold(streamsLock);
        auto writer = writeStreams.find(file);
        fail = writer != writeStreams.end() && writer->second.index == faults.closeStream;
        if (writer != writeStreams.end()) {
            roomOf[writer->second.path] = writer->second.extent;
            writeStreams.erase(writer);
        }
        readStreams.erase(file);
    }
    // The file is closed even where a failure is reported, so a close fault leaves no handle open.
    int result = varnock::systemFileCalls.close(file);
    return fail ? EOF : result;
}

// A file's room is given back when it is removed, or replaced by another.
void freeRoom(const std::string& path) {
    // The caller must hold streamsLock. A path with no recorded room is left alone.
    auto file = roomOf.find(path);
    if (file == roomOf.end()) return;
    diskUsed -= file->second;
    roomOf.erase(file);
}

bool faultyReplace(const char* from, const char* to, bool* held) {
    const std::string& target = faults.replaceTarget;
    std::string path = to;
    // Matches the end of the path, so a test can name a tile file without its folder.
    if (!target.empty() && path.size() >= target.size() && path.compare(path.size() - target.size(), target.size(), target) == 0) {
        *held = faults.replaceHeld;
        return false;
    }
    if (!varnock::systemFileCalls.replace(from, to, held)) return false;
    std::lock_guard<std::mutex> hold(streamsLock);
    // The replaced file's room is freed first, then the new file's record moves to its path. With
    // an old file of 300 bytes and a new one of 200, diskUsed falls from 500 to 200.
    freeRoom(path);
    auto moved = roomOf.find(from);
    if (moved != roomOf.end()) {
        roomOf[path] = moved->second;
        roomOf.erase(from);
    }
    return true;
}

// Room reserved as the Windows builds reserve it, here too: the new file
// takes the length of the one it replaces.
std::uint64_t faultyReserve(std::FILE* file, const char* from) {
    std::uint64_t reserved = varnock::systemFileCalls.reserve(file, from);
    if (reserved != 0) return reserved;
    std::error_code error;
    std::uint64_t size = std::filesystem::file_size(from, error);
    // Calls the system's cut directly, so faults.cutStream strikes only when the split itself cuts
    // the file. A missing or empty old file reserves nothing and gives 0.
    return !error && size != 0 && varnock::systemFileCalls.cut(file, size) ? size : 0;
}

bool faultyCut(std::FILE* file, std::uint64_t length) {
    if (streamOf(writeStreams, file)->index == faults.cutStream) return false;
    return varnock::systemFileCalls.cut(file, length);
}

bool faultyRemove(const char* path) {
    {
        std::lock_guard<std::mutex> hold(streamsLock);
        freeRoom(path);
    }
    return varnock::systemFileCalls.remove(path);
}

}  // namespace

std::atomic<bool> stopRaised{false};
std::atomic<bool> stopUnheard{false};
std::atomic<bool> readFaultMet{false};

void watchCall(varnock::StopSign* stop) { watchedCall = stop; }

// Clears the records without taking streamsLock, so no split may be running and no wrapped file
// may still be open.
void useFaults(const Faults& given) {
    faults = given;
    stopRaised = false;
    stopUnheard = false;
    readFaultMet = false;
    readStreams.clear();
    writeStreams.clear();
    readStreamsSeen = writeStreamsSeen = 0;
    diskUsed = 0;
    roomOf.clear();
    varnock::fileCalls = varnock::FileCalls{faultyOpen,    faultyCreate, faultyRead,    faultyWrite, faultyClose,
                                           faultyReplace, faultyRemove, faultyReserve, faultyCut};
}

void useSystemCalls() { varnock::fileCalls = varnock::systemFileCalls; }

std::string split(const std::string& prefix, bool udim) {
    support::startCapture();
    varnock::scanUvTiles(prefix.c_str());
    varnock::writeUvTiles(prefix.c_str(), udim);
    return support::endCapture();
}

std::string splitWithFaults(const std::string& prefix, const std::string& raw, const Faults& given) {
    support::writeFile(prefix + "output.obj", raw);
    useFaults(given);
    // Counted after the source is written and before the split, so that the comparison below sees
    // only handles the split leaves behind.
    const int handles = support::openHandleCount();
    std::string messages;
    returnsWithin(watchdogSeconds, "the split of " + prefix, [&] { messages = split(prefix, true); });
    useSystemCalls();
    EXPECT_EQ(support::openHandleCount(), handles) << "a file was left open";
    return messages;
}

std::string tileMesh(int tiles) {
    std::string raw;
    for (int block = 0; block < 12000; ++block) {
        raw += "v 0.100000 0.200000 0.300000\n";
        for (int tile = 0; tile < tiles; ++tile) {
            // The second number changes with each block, 0.100005 in block 5, so a line lost or
            // out of order shows up in a comparison. Only these lines end in CR LF, which gives
            // the split mixed line ends.
            raw += "vt " + std::to_string(tile) + ".250000 0." + std::to_string(100000 + block % 900000) + "\r\n";
        }
        raw += "f 1/1/1 2/2/2 3/3/3\n";
    }
    return raw;
}

std::vector<std::string> tileModels(const std::string& raw, int tiles) {
    std::vector<std::string> model;
    TexCoord last{};
    for (int tile = 0; tile < tiles; ++tile) model.push_back(reference::tileFile(raw, tile, 0, &last));
    return model;
}


void returnsWithin(int seconds, const std::string& what, const std::function<void()>& call) {
    std::mutex lock;
    std::condition_variable returned;
    bool done = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> hold(lock);
        // The condition is checked before waiting and after each wake, so neither a call that has
        // already returned nor a stray wake-up is taken for a hang.
        if (returned.wait_for(hold, std::chrono::seconds(seconds), [&] { return done; })) return;
        std::fprintf(stderr, "watchdog: %s did not return within %d s (%s)\n", what.c_str(), seconds,
                     callWaits().c_str());
        std::fflush(stderr);
        // Ends the program without running destructors or exit handlers, which could themselves
        // wait on the hung split; hence the flush just before.
        std::_Exit(1);
    });
    // the watchdog is woken and joined however the call ends: a test that
    // throws (a full disk under its fixture) fails, and does not terminate
    std::exception_ptr thrown;
    try {
        call();
    } catch (...) {
        thrown = std::current_exception();
    }
    {
        // Setting done under the lock keeps the notification from falling between the watchdog's
        // check and its wait, which would hold up the join until the time ran out.
        std::lock_guard<std::mutex> hold(lock);
        done = true;
    }
    returned.notify_all();
    watchdog.join();
    if (thrown) std::rethrow_exception(thrown);
}

}  // namespace faulty
