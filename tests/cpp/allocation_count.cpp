// Replaces the global operator new and delete of the test program with ones
// that count. In a file of their own, so that no test sees malloc() and
// free() behind them.
#include "allocation_count.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<std::size_t> allocations{0};
}

std::size_t tavi::testing_allocations::count() noexcept { return allocations.load(); }

void *operator new(std::size_t size)
{
    ++allocations;
    if (void *memory = std::malloc(size == 0 ? 1 : size))
        return memory;
    throw std::bad_alloc();
}

// The standard's nothrow form calls the one above, but ASan's runtime brings
// its own, whose memory the delete here would then free() (simdjson
// allocates with it): replaced too, so every form pairs with this delete.
void *operator new(std::size_t size, const std::nothrow_t &) noexcept
{
    ++allocations;
    return std::malloc(size == 0 ? 1 : size);
}

void operator delete(void *memory) noexcept { std::free(memory); }
void operator delete(void *memory, std::size_t) noexcept { std::free(memory); }
