#include "profiler/run_hook.hpp"

#include "filters/hooks.hpp"
#include "utils/encode.hpp"
#include "utils/errors.hpp"
#include "utils/interned.hpp"

namespace tavi {

namespace {

// The calling thread's call-frame stack as a list of (frame, frame id)
// tuples, outermost first. The cell is only borrowed while the entries are
// copied, never while Python objects are made.
PyRef copy_call_frames(ProfilerState &state)
{
    ThreadCell *cell = state.cells.current();
    if (cell == nullptr)
        return {};
    std::vector<FrameEntry> entries;
    {
        auto borrow = cell->borrow_shared();
        if (!borrow)
            return {};
        entries = cell->call_frames;
    }
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(entries.size())));
    if (!list)
        return {};
    for (std::size_t i = 0; i < entries.size(); ++i) {
        PyObject *frame_id = PyUnicode_FromStringAndSize(entries[i].frame_id.view().data(), FrameId::size);
        if (frame_id == nullptr)
            return {};
        PyObject *pair = PyTuple_Pack(2, entries[i].frame.get(), frame_id);
        Py_DECREF(frame_id);
        if (pair == nullptr)
            return {};
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), pair);
    }
    return list;
}

// The record's "type": empty when absent; must be a str when present.
std::optional<std::string> record_type(PyObject *record)
{
    PyObject *type = PyDict_GetItemWithError(record, names.type);  // borrowed
    if (type == nullptr) {
        if (PyErr_Occurred())
            return std::nullopt;
        return std::string();
    }
    return to_text(type);
}

// The host's encoding of a value in the profiler's format, as one record.
bool encode_record(const ProfilerState &state, PyObject *value, std::string &record)
{
    // Only records that a document can hold enter the buffers: one bad record
    // would make the whole trace unreadable.
    auto encoded = state.use_msgpack ? dump_msgpack_map(value) : dump_compact_json(value);
    if (!encoded)
        return false;
    record = std::move(*encoded);
    return true;
}

}  // namespace

bool store_record(ProfilerState &state, PyObject *record)
{
    std::string encoded;
    return encode_record(state, record, encoded) && push_frame_data(state, encoded);
}

bool run_hook(ProfilerState &state, int position, PyObject *frame, PyObject *event, PyObject *arg)
{
    PyObject *processor = hook_processor(state.default_include_frames, position);
    if (processor == nullptr)
        return false;
    PyRef keep_processor = PyRef::borrow(processor);  // the host may replace it while process() runs
    PyRef call_frames = copy_call_frames(state);
    if (!call_frames)
        return false;

    // The leading slot lets the interpreter prepend a bound self without copying.
    PyObject *args[] = {nullptr, processor, frame, event, arg, call_frames.get()};
    PyRef result = PyRef::steal(PyObject_VectorcallMethod(
        names.process, args + 1, 5 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!result)
        return false;
    if (result.get() == Py_None)
        return true;
    if (!PyDict_Check(result.get())) {
        set_conversion_error(result.get(), "dict");
        return false;
    }
    auto type = record_type(result.get());
    if (!type)
        return false;

    if (state.one_trace_per_test && *type == "start_test")
        state.start_afresh();
    if (!store_record(state, result.get()))
        return false;
    if (state.one_trace_per_test && *type == "end_test")
        return save_in_db(state);
    return true;
}

}  // namespace tavi
