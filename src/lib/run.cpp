// The three things `python -m tavi run` cannot do in Python to run a program
// as `python script.py` runs it: recursion counted from the program's code,
// an uncaught exception reported by the interpreter's own PyErr_Print, and
// the end by SIGINT after an uncaught KeyboardInterrupt.
#include "lib/run.hpp"

#include <csignal>

#include <unistd.h>

namespace tavi {
namespace {

// The frames beneath the program (runpy's and tavi's own) would take part
// of the recursion limit, so the program is credited with them while it
// runs. The credit is taken back afterwards: sys.setrecursionlimit keeps
// every thread's depth as it changes the limit, so whatever limit the
// program left, the frames beneath have their own depth again.
PyObject *call_as_outermost(PyObject *, PyObject *const *args, Py_ssize_t nargs)
{
    if (nargs < 1) {
        PyErr_SetString(PyExc_TypeError, "_call_as_outermost() needs a function to call");
        return nullptr;
    }
    PyThreadState *thread = PyThreadState_Get();
    const int beneath = thread->py_recursion_limit - thread->py_recursion_remaining;
    thread->py_recursion_remaining += beneath;
    PyObject *result = PyObject_Vectorcall(args[0], args + 1, static_cast<size_t>(nargs - 1), nullptr);
    thread->py_recursion_remaining -= beneath;
    return result;
}

// PyErr_Print acts on a SystemExit at once, ending the process before the
// trace is saved: the caller works out a SystemExit's status itself.
PyObject *print_uncaught(PyObject *, PyObject *exception)
{
    if (!PyExceptionInstance_Check(exception) || PyErr_GivenExceptionMatches(exception, PyExc_SystemExit)) {
        PyErr_SetString(PyExc_TypeError, "_print_uncaught() takes an exception other than SystemExit");
        return nullptr;
    }
    PyErr_SetRaisedException(Py_NewRef(exception));
    PyErr_Print();
    Py_RETURN_NONE;
}

// Modules/main.c's exit_sigint: the process dies of SIGINT, so that the
// shell that ran it knows it was interrupted. Runs at the end of
// Py_FinalizeEx, where the Python API is gone.
void die_of_sigint()
{
    if (std::signal(SIGINT, SIG_DFL) != SIG_ERR)
        kill(getpid(), SIGINT);
}

PyObject *exit_by_sigint_at_exit(PyObject *, PyObject *)
{
    if (Py_AtExit(die_of_sigint) < 0) {
        PyErr_SetString(PyExc_RuntimeError, "no room left for a Py_AtExit function");
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyMethodDef run_functions[] = {
    {"_call_as_outermost", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(call_as_outermost)),
     METH_FASTCALL,
     "_call_as_outermost(function, /, *args)\n--\n\n"
     "Calls function(*args) as the outermost Python code of the thread: the\n"
     "frames beneath take none of the recursion limit."},
    {"_print_uncaught", print_uncaught, METH_O,
     "_print_uncaught(exception, /)\n--\n\n"
     "Reports an exception that ended the program as the interpreter reports\n"
     "one (PyErr_Print): sets sys.last_exc, last_type, last_value and\n"
     "last_traceback, and hands it to sys.excepthook."},
    {"_exit_by_sigint_at_exit", exit_by_sigint_at_exit, METH_NOARGS,
     "_exit_by_sigint_at_exit()\n--\n\n"
     "Ends the process by SIGINT once the interpreter has finalized, as after\n"
     "an uncaught KeyboardInterrupt."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

bool add_run_functions(PyObject *module) { return PyModule_AddFunctions(module, run_functions) == 0; }

}  // namespace tavi
