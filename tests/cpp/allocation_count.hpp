// The number of allocations this test program has made through operator new,
// so that a test can tell whether a piece of code allocated.
#pragma once

#include <cstddef>

namespace tavi::testing_allocations {

std::size_t count() noexcept;

}  // namespace tavi::testing_allocations
