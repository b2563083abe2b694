/*
 * Pairs a recorded frame's return with the unwind that may follow it, to store which exception
 * left the frame. note_return() leaves the frame, its code, the profiler's serial and the frame id
 * in thread-local slots; record_raised(), called later on the same thread, compares them with the
 * current frame and profiler. On a match it builds the record and stores it under run_guarded().
 */
#include "profiler/raised.hpp"

#include <cstdint>

#include "profiler/router.hpp"
#include "profiler/run_hook.hpp"
#include "utils/errors.hpp"
#include "utils/interned.hpp"
#include "utils/python.hpp"

namespace tavi {

namespace {

// The frame whose return was stored last on this thread, by identity (the
// frame is alive while it unwinds; the pointer is never followed).
thread_local const void *returned_code = nullptr;
// The serial, not a pointer: a new profiler at a freed one's address would still not match.
thread_local std::uint64_t returned_profiler = 0;
thread_local FrameId returned_frame_id;

// {"type": "raised", ...} for `exception` leaving `frame`.
PyRef raised_record(PyObject *frame, const FrameId &frame_id, PyObject *exception)
{
    PyRef serialize = import_module(names.tavi_serialize);
    if (!serialize)
        return {};
    PyRef described = PyRef::steal(PyObject_CallMethod(serialize.get(), "describe_exception", "O", exception));
    if (!described)
        return {};
    PyObject *name, *message;  // borrowed from `described`
    if (!PyArg_ParseTuple(described.get(), "OO:describe_exception", &name, &message))
        return {};
    PyRef line = PyRef::steal(PyLong_FromLong(PyFrame_GetLineNumber(reinterpret_cast<PyFrameObject *>(frame))));
    PyRef id = PyRef::steal(PyUnicode_FromStringAndSize(frame_id.view().data(), FrameId::size));
    if (!line || !id)
        return {};
    return PyRef::steal(Py_BuildValue("{s:s,s:s,s:O,s:O,s:O,s:O}", "type", "raised", "event", "return", "frame_id",
                                      id.get(), "exception", name, "message", message, "line_number", line.get()));
}

}  // namespace

int record_raised(PyObject *code, PyObject *exception)
{
    if (returned_frame == nullptr)
        return 0;
    PyFrameObject *frame = PyEval_GetFrame();  // borrowed: the frame unwinding
    PyObject *profiler = profiler_of_events();
    // A dropped event leaves the note standing, so a library frame may reuse the noted address;
    // comparing the code rejects it. The state is tested before its serial is read, being null
    // during teardown.
    bool ours = frame == returned_frame && code == returned_code && profiler != nullptr &&
                reinterpret_cast<TaviProfiler *>(profiler)->state != nullptr &&
                reinterpret_cast<TaviProfiler *>(profiler)->state->serial == returned_profiler;
    // Cleared on a mismatch too: one noted return gives at most one raised record.
    forget_return();
    if (!ours)
        return 0;
    // Copied, as another return noted on this thread would overwrite the slot.
    const FrameId frame_id = returned_frame_id;
    return run_guarded(profiler, [&](ProfilerState &state) {
        PyRef record = raised_record(reinterpret_cast<PyObject *>(frame), frame_id, exception);
        return record && store_record(state, record.get());
    });
}

void note_return(const ProfilerState &state, PyObject *frame, const FrameId &frame_id)
{
    returned_code = running_code(reinterpret_cast<PyFrameObject *>(frame));  // only its address is kept
    returned_frame = frame;
    returned_profiler = state.serial;
    returned_frame_id = frame_id;
}

}  // namespace tavi
