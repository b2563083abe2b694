// The interpreter's exit, as tavi meets it in threads that still run.
//
// At exit the interpreter stops every thread that then waits for its lock
// (daemon threads). On 3.12 and 3.13 it calls pthread_exit() there: the
// thread's stack unwinds, and the destructors of tavi's frames on it run
// without the lock, while the main thread frees the objects they hold. So:
//
// - Once the interpreter begins to exit (an atexit hook: the threading
//   module's threads are joined by then, the daemon threads still run), no
//   event is handled any more, and the hook gives the threads in the middle
//   of tavi's work a moment to leave it.
// - A thread that unwinds through tavi all the same stops for good at the
//   first reference it would release, or where its unwinding enters tavi
//   (guard_entry), as later interpreters stop such threads where they wait.
#pragma once

#include <Python.h>

namespace tavi {

// Set once, by the atexit hook; read with the interpreter lock held, or by a
// thread that has lost it while it exits.
inline bool interpreter_exiting = false;

// Whether the calling thread holds the interpreter lock: it has a current
// thread state, which the interpreter takes away when it lets the lock go.
inline bool holds_interpreter_lock() noexcept
{
#if PY_VERSION_HEX >= 0x030D0000
    return PyThreadState_GetUnchecked() != nullptr;
#else
    return _PyThreadState_UncheckedGet() != nullptr;
#endif
}

// Never returns: the thread sleeps until the process ends.
[[noreturn]] void stop_thread_for_good() noexcept;

// Releases a reference that a destructor holds, unless the thread is being
// unwound by the exiting interpreter (see above).
inline void release_held(PyObject *object) noexcept
{
    if (interpreter_exiting && !holds_interpreter_lock()) [[unlikely]]
        stop_thread_for_good();
    Py_DECREF(object);
}

// Counts the entries into tavi's work under way, of every thread, for the
// atexit hook, which runs outside of them. Only made and destroyed with the
// interpreter lock held, which orders the counts.
class InTavi {
public:
    InTavi() noexcept { ++under_way_; }
    ~InTavi() { --under_way_; }
    InTavi(const InTavi &) = delete;
    InTavi &operator=(const InTavi &) = delete;

    static int under_way() noexcept { return under_way_; }

private:
    static inline int under_way_ = 0;
};

// Adds the atexit hook that sets interpreter_exiting. False with an
// exception set on failure.
bool stop_at_interpreter_exit();

}  // namespace tavi
