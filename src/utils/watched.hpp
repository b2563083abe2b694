// Answers that hold while some dicts stay as they are: sys.modules, a
// module's globals, a thread object's attributes. The dicts are watched, and
// any change to one of them (or its death) starts a new epoch of its kind;
// an answer kept with the epoch it was worked out in holds while the epoch
// is the same.
#pragma once

#include <Python.h>

#include <cstdint>

namespace tavi {

// What the changes of a watched dict void. LOOKUPS: answers found through
// sys.modules and the modules tavi reads from, which seldom change. FIELDS:
// the fields kept of thread objects, and GLOBALS: the module names kept of
// the program's globals; a program may change either at any time (a worker
// thread counting its jobs on itself, a module its own counter), and their
// changes void nothing else.
enum class Watched { LOOKUPS, FIELDS, GLOBALS };

// The current epoch of a kind. Read it before working out an answer from
// watched dicts, so that a change made meanwhile voids the answer.
std::uint64_t watch_epoch(Watched kind = Watched::LOOKUPS) noexcept;

// Starts watching an exact dict; a watched dict stays watched until it dies.
// False, with no exception set, when it cannot be watched (not an exact dict,
// or the interpreter has no watcher left): an answer from it is not kept.
bool watch(PyObject *dict, Watched kind = Watched::LOOKUPS);

}  // namespace tavi
