// Frames left by an exception. The profile function sees such a frame's
// return with no value, as if it had returned None; the interpreter's
// PY_UNWIND monitoring event, which comes right after that return, names the
// exception. Recorded frames get one more record right after their return
// record:
//
//     {"type": "raised", "event": "return", "frame_id": ..., "exception":
//      "module.Class", "message": ... or None, "line_number": ...}
//
// The message is read without running the program's code
// (tavi.serialize.describe_exception).
#pragma once

#include <Python.h>

#include <string>

#include "profiler/profiler.hpp"

namespace tavi {

// Registers the unwind callback with sys.monitoring, once per process, under
// the first free tool id of the two the interpreter leaves unassigned. With
// both taken by other tools, frames that raised get no record of their own.
// False with an exception set only when sys.monitoring itself fails.
bool enable_raised_records();

// The return of a recorded frame was just stored: if an unwind of that very
// frame follows, before any other event, the frame raised.
void note_return(const ProfilerState &state, PyObject *frame, const FrameId &frame_id);

// Any event that is not dropped at once ends the wait for an unwind. A
// dropped one (library code) need not: its frame's code is never a recorded
// frame's, and the unwind must match both the frame and its code.
inline thread_local const void *returned_frame = nullptr;
inline void forget_return() noexcept { returned_frame = nullptr; }

}  // namespace tavi
