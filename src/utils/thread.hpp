// The identity of the thread an event belongs to.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>

#include "utils/exiting.hpp"
#include "utils/pyref.hpp"

namespace tavi {

struct ThreadIdentity {
    std::string name;
    std::uint64_t native_id;
};

// A thread's identity together with what it was read from, so that later
// events of the same thread can reuse it without a Python call. It holds
// while none of the dicts that lead to the thread object changed (sys.modules,
// threading's globals and _active, all watched), the object's class was not
// modified, and its _name is still the object read: known without a lookup
// while its dict is the one watched when it last was.
struct KnownThread {
    PyRef thread;
    PyRef name;
    PyTypeObject *type = nullptr;
    unsigned int type_version = 0;
    std::uint64_t epoch = 0;
    ThreadIdentity identity;
    // Compared, never used: a dict that dies ends the epoch it was seen in.
    PyObject *fields_dict = nullptr;
    std::uint64_t fields_epoch = 0;

    bool holds() noexcept;
};

// The name of threading.current_thread(), looked up afresh on every call
// (lone surrogates become U+FFFD), and the system's id of the calling thread.
// threading's own native_id is not used: in the child of a fork, the thread
// that forked keeps its parent's. Empty with an exception set on failure
// (for example a name that is not a str).
std::optional<ThreadIdentity> current_thread();

// The same, filling `known` when the answer can be reused: threading's own
// current_thread, get_ident and _active, a thread object whose class reads
// name through threading's own property.
// Anything else (a replaced current_thread, an overriding subclass) leaves
// `known` empty, and every event asks threading again.
std::optional<ThreadIdentity> current_thread(KnownThread &known);

// The system's id of the calling thread, kept per thread.
std::uint64_t current_native_thread_id() noexcept;

// In the child of a fork, the system's id of the thread that forked, which
// threading takes for its main thread there; 0 in a process that has not
// forked. threading.main_thread().native_id is still the parent's.
std::uint64_t main_native_id_after_fork() noexcept;

// Makes every fork() reset the child's kept id; once, at module init.
bool follow_native_ids_across_forks() noexcept;

// The calling thread's state, without the checks of PyThreadState_Get(): the
// caller holds the interpreter lock, so there is one. Read at every event.
inline PyThreadState *current_thread_state() noexcept
{
#if PY_VERSION_HEX >= 0x030D0000
    return PyThreadState_GetUnchecked();
#else
    return _PyThreadState_UncheckedGet();
#endif
}

// Room beyond the recursion limits for tavi's own Python calls while it
// handles an event: the program may be right at its limit then (a runaway
// recursion's every event is), and without it each event would fail, and
// the warning about it too. The program's code does not run meanwhile.
class RecursionRoom {
public:
    RecursionRoom() noexcept : thread_(current_thread_state())
    {
        if (thread_->py_recursion_remaining >= python_calls && thread_->c_recursion_remaining >= c_calls) {
            thread_ = nullptr;  // room enough: the common case
            return;
        }
        thread_->py_recursion_remaining += python_calls;
        thread_->c_recursion_remaining += c_calls;
    }
    ~RecursionRoom()
    {
        if (thread_ == nullptr)
            return;
        if (interpreter_exiting && !holds_interpreter_lock()) [[unlikely]]
            stop_thread_for_good();  // the thread state may be freed (see exiting.hpp)
        thread_->py_recursion_remaining -= python_calls;
        thread_->c_recursion_remaining -= c_calls;
    }
    RecursionRoom(const RecursionRoom &) = delete;
    RecursionRoom &operator=(const RecursionRoom &) = delete;

private:
    // Enough for the serializer's walk of a value of the deepest nesting it
    // records, and for logging a warning.
    static constexpr int python_calls = 200;
    static constexpr int c_calls = 100;
    PyThreadState *thread_;
};

// Whether the interpreter is clearing the calling thread's state: the thread
// has ended, and what still runs on it are the finalisers of what it left
// behind (its thread-local values). threading no longer knows the thread, so
// asking it for the current thread would make up a dummy thread.
// PyThreadState_Clear() marks the state as finalizing before it releases
// anything; no public function reports the mark.
inline bool thread_state_is_clearing() noexcept { return current_thread_state()->_status.finalizing; }

// Names the calling thread's state. Thread-state ids are never reused, unlike
// native thread ids or the addresses of thread states.
inline std::uint64_t current_thread_key() noexcept { return PyThreadState_GetID(current_thread_state()); }

}  // namespace tavi
