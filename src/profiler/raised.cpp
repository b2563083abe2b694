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
thread_local std::uint64_t returned_profiler = 0;
thread_local FrameId returned_frame_id;

// sys.monitoring's DEBUGGER, COVERAGE, PROFILER and OPTIMIZER ids are 0, 1, 2
// and 5: the two others are free unless another tool took them.
constexpr int TOOL_IDS[] = {4, 3};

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

// The unwind callback: (code, instruction offset, exception).
PyObject *on_unwind(PyObject *, PyObject *const *args, Py_ssize_t nargs)
{
    if (returned_frame == nullptr)
        Py_RETURN_NONE;
    PyFrameObject *frame = PyEval_GetFrame();  // borrowed: the frame unwinding
    PyObject *profiler = profiler_of_events();
    bool ours = frame == returned_frame && nargs == 3 && args[0] == returned_code && profiler != nullptr &&
                reinterpret_cast<TaviProfiler *>(profiler)->state != nullptr &&
                reinterpret_cast<TaviProfiler *>(profiler)->state->serial == returned_profiler;
    forget_return();
    if (!ours)
        Py_RETURN_NONE;
    const FrameId frame_id = returned_frame_id;
    PyObject *exception = args[2];
    int status = run_guarded(profiler, [&](ProfilerState &state) {
        PyRef record = raised_record(reinterpret_cast<PyObject *>(frame), frame_id, exception);
        return record && store_record(state, record.get());
    });
    if (status < 0)
        return nullptr;  // the program's own exception, met meanwhile
    Py_RETURN_NONE;
}

PyMethodDef on_unwind_def = {"_on_unwind", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(on_unwind)),
                             METH_FASTCALL, nullptr};

// Takes the first free tool id for tavi; -1 with none free, -2 on failure.
int take_tool_id(PyObject *monitoring)
{
    for (int id : TOOL_IDS) {
        PyRef current = PyRef::steal(PyObject_CallMethod(monitoring, "get_tool", "i", id));
        if (!current)
            return -2;
        if (current.get() != Py_None)
            continue;
        if (!PyRef::steal(PyObject_CallMethod(monitoring, "use_tool_id", "is", id, "tavi")))
            return -2;
        return id;
    }
    return -1;
}

}  // namespace

bool enable_raised_records()
{
    static bool enabled = false;  // the interpreter lock guards it
    if (enabled)
        return true;
    PyRef sys = import_module("sys");
    if (!sys)
        return false;
    PyRef monitoring = get_attr(sys.get(), "monitoring");
    if (!monitoring)
        return false;
    int id = take_tool_id(monitoring.get());
    if (id == -2)
        return false;
    enabled = true;
    if (id == -1)
        return true;
    PyRef events = get_attr(monitoring.get(), "events");
    PyRef unwind = events ? get_attr(events.get(), "PY_UNWIND") : PyRef();
    PyRef callback = PyRef::steal(PyCFunction_New(&on_unwind_def, nullptr));
    if (!unwind || !callback ||
        !PyRef::steal(PyObject_CallMethod(monitoring.get(), "register_callback", "iOO", id, unwind.get(),
                                          callback.get())) ||
        !PyRef::steal(PyObject_CallMethod(monitoring.get(), "set_events", "iO", id, unwind.get()))) {
        // Give the id back, keeping the exception that says why.
        PyObject *failure = PyErr_GetRaisedException();
        if (!PyRef::steal(PyObject_CallMethod(monitoring.get(), "free_tool_id", "i", id)))
            PyErr_Clear();
        PyErr_SetRaisedException(failure);
        enabled = false;
        return false;
    }
    return true;
}

void note_return(const ProfilerState &state, PyObject *frame, const FrameId &frame_id)
{
    returned_code = running_code(reinterpret_cast<PyFrameObject *>(frame));  // only its address is kept
    returned_frame = frame;
    returned_profiler = state.serial;
    returned_frame_id = frame_id;
}

}  // namespace tavi
