// Frames left by an exception. The profile function sees such a frame's
// return with no value, as if it had returned None, and so does the
// dispatch; the interpreter's PY_UNWIND monitoring event, whose callback
// dispatches that return or comes right after the profile function's, names
// the exception. Recorded frames get one more record right after their return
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

// At an unwind of `code`'s frame: if it is the frame whose return was just
// stored, its raised record. -1 with the program's own exception set, met
// meanwhile; else 0. Called by the engine's PY_UNWIND callback (see
// monitoring.hpp), after the frame's return was dispatched.
int record_raised(PyObject *code, PyObject *exception);

// The return of a recorded frame was just stored: if an unwind of that very
// frame follows, before any other event, the frame raised.
void note_return(const ProfilerState &state, PyObject *frame, const FrameId &frame_id);

// Any event that is not dropped at once ends the wait for an unwind. A
// dropped one (library code) need not: its frame's code is never a recorded
// frame's, and the unwind must match both the frame and its code.
inline thread_local const void *returned_frame = nullptr;
inline void forget_return() noexcept { returned_frame = nullptr; }

}  // namespace tavi
