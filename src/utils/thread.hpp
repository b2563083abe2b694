// The identity of the thread an event belongs to.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tavi {

struct ThreadIdentity {
    std::string name;
    std::uint64_t native_id;
};

// The name and native id of threading.current_thread(), looked up afresh on
// every call; lone surrogates in the name become U+FFFD. Empty with an
// exception set on failure (for example a native_id of None).
std::optional<ThreadIdentity> current_thread();

// Whether the interpreter is clearing the calling thread's state: the thread
// has ended, and what still runs on it are the finalisers of what it left
// behind (its thread-local values). threading no longer knows the thread, so
// asking it for the current thread would make up a dummy thread.
bool thread_state_is_clearing() noexcept;

}  // namespace tavi
