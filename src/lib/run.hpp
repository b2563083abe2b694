// What `python -m tavi run` needs from C to run a program as the interpreter
// runs it from its command line.
#pragma once

#include <Python.h>

namespace tavi {

// Adds the private functions _call_as_outermost, _print_uncaught and
// _exit_by_sigint_at_exit to the module.
bool add_run_functions(PyObject *module);

}  // namespace tavi
