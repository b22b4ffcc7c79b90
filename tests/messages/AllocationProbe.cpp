/*
 * Replaces the global operator new and delete with malloc and free, and while an AllocationProbe
 * lives, records the largest size any allocation asked for. Two global atomics hold the state:
 * constructing a probe resets the maximum and switches recording on, and destroying one switches
 * it off. The state is shared by all threads and all probes, so a nested probe resets the outer
 * one's maximum and ends its recording.
 */
#include "messages/AllocationProbe.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<bool> probing{false};
std::atomic<size_t> largest{0};

void note(size_t size) {
    if (!probing.load(std::memory_order_relaxed)) {
        return;
    }
    size_t seen = largest.load(std::memory_order_relaxed);
    // Compare-and-swap loop: a failed exchange reloads seen, so the loop ends once the stored
    // maximum is at least size. With 100 stored and a request of 300, 300 is stored; a request of
    // 50 changes nothing.
    while (size > seen && !largest.compare_exchange_weak(seen, size)) {
    }
}

void* allocateOrNull(size_t size) {
    note(size);
    // malloc(0) may return null, so a zero-size request asks for one byte; otherwise allocate
    // would throw bad_alloc for it.
    return std::malloc(size != 0 ? size : 1);
}

void* allocate(size_t size) {
    void* p = allocateOrNull(size);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}

}  // namespace

AllocationProbe::AllocationProbe() {
    // The maximum is cleared before recording starts, so allocations made before this probe cannot
    // count.
    largest.store(0);
    probing.store(true);
}

AllocationProbe::~AllocationProbe() { probing.store(false); }

size_t AllocationProbe::largestRequest() const { return largest.load(); }

void* operator new(size_t size) { return allocate(size); }
void* operator new[](size_t size) { return allocate(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return allocateOrNull(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return allocateOrNull(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
