// Answers that hold while some dicts stay as they are: sys.modules, a
// module's globals. The dicts are watched, and any change to one of them
// (or its death) starts a new epoch; an answer kept with the epoch it was
// worked out in holds while the epoch is the same.
#pragma once

#include <Python.h>

#include <cstdint>

namespace tavi {

// The current epoch. Read it before working out an answer from watched
// dicts, so that a change made meanwhile voids the answer.
std::uint64_t watch_epoch() noexcept;

// Starts watching an exact dict; a watched dict stays watched until it dies.
// False, with no exception set, when it cannot be watched (not an exact dict,
// or the interpreter has no watcher left): an answer from it is not kept.
bool watch(PyObject *dict);

}  // namespace tavi
