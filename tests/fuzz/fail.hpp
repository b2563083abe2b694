// How a fuzz target that reads MessagePack reports what it found: the
// finding, the input's bytes in hex (for a seed to reproduce it), an abort.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace tavi::fuzz {

[[noreturn]] inline void fail_on_bytes(const char *target, const char *what, std::string_view bytes)
{
    std::fprintf(stderr, "\n*** %s: %s\nbytes (%zu):", target, what, bytes.size());
    for (unsigned char c : bytes)
        std::fprintf(stderr, " %02x", c);
    std::fprintf(stderr, "\n");
    std::abort();
}

}  // namespace tavi::fuzz
