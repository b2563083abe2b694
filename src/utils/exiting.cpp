#include "utils/exiting.hpp"

#include <unistd.h>

#include <chrono>
#include <thread>

#include "utils/pyref.hpp"
#include "utils/python.hpp"

namespace tavi {

namespace {

// How long the exit waits for threads in the middle of tavi's work: one that
// is not out by then (a save waiting for a locked database) is stopped where
// it is by the interpreter, and stops for good in tavi.
constexpr auto longest_wait = std::chrono::seconds(2);

PyObject *at_interpreter_exit(PyObject *, PyObject *)
{
    interpreter_exiting = true;
    const auto deadline = std::chrono::steady_clock::now() + longest_wait;
    while (InTavi::under_way() > 0 && std::chrono::steady_clock::now() < deadline) {
        Py_BEGIN_ALLOW_THREADS
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        Py_END_ALLOW_THREADS
    }
    Py_RETURN_NONE;
}

PyMethodDef at_interpreter_exit_def = {"_at_interpreter_exit", at_interpreter_exit, METH_NOARGS, nullptr};

}  // namespace

void stop_thread_for_good() noexcept
{
    for (;;)
        pause();
}

bool stop_at_interpreter_exit()
{
    PyRef atexit = import_module("atexit");
    PyRef hook = PyRef::steal(PyCFunction_New(&at_interpreter_exit_def, nullptr));
    if (!atexit || !hook)
        return false;
    return static_cast<bool>(PyRef::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get())));
}

}  // namespace tavi
