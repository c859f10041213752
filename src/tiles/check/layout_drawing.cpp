// Batches of faces drawn on a thread of their own while the next is read.
#include <new>
#include <utility>

#include "tiles/check/layout_raster.h"

namespace varnock {
namespace {

void drawOnThread(void* context) {
    auto* drawing = static_cast<Drawing*>(context);
    try {
        rasterize(&drawing->drawn, drawing->coverage, &drawing->room);
    } catch (...) {
        // the memory a batch takes: told on the calling thread, which throws it on
        drawing->outOfMemory = true;
    }
}

}  // namespace

void joinDrawing(Drawing* drawing) noexcept {
    if (!drawing->running) return;
    joinTask(&drawing->task);
    drawing->running = false;
}

void finishDrawing(Drawing* drawing) {
    joinDrawing(drawing);
    if (!drawing->outOfMemory) return;
    drawing->outOfMemory = false;
    throw std::bad_alloc();
}

void drawFilled(Drawing* drawing) {
    finishDrawing(drawing);
    std::swap(drawing->filling, drawing->drawn);
    drawing->running = startOn(drawing->room.crew, &drawing->task, drawOnThread, drawing);
    if (!drawing->running) rasterize(&drawing->drawn, drawing->coverage, &drawing->room);
}

}  // namespace varnock
