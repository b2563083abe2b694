#include "profiler/profiler.hpp"

#include <algorithm>
#include <atomic>

#include "profiler/monitoring.hpp"
#include "profiler/run_hook.hpp"
#include "utils/clock.hpp"
#include "utils/errors.hpp"
#include "utils/interned.hpp"
#include "utils/thread.hpp"

namespace tavi {

std::uint64_t ProfilerState::next_serial()
{
    static std::atomic<std::uint64_t> counter{0};
    return ++counter;
}

std::string ProfilerState::current_trace_id()
{
    std::lock_guard lock(trace_id_lock);
    return trace_id;
}

void ProfilerState::start_afresh()
{
    std::string fresh_id = new_trace_id();
    RecordList dropped_main;
    ThreadRecords dropped_threads;
    {
        // All three at once, so that no record lands between the two traces.
        std::lock_guard trace_id_guard(trace_id_lock);
        std::lock_guard frames_of_interest_guard(frames_of_interest_lock);
        std::lock_guard frames_guard(frames_lock);
        trace_id.swap(fresh_id);
        trace_has_documents.store(false, std::memory_order_relaxed);
        std::swap(frames_of_interest, dropped_main);
        std::swap(frames, dropped_threads);
        std::uint64_t dropped = dropped_main.byte_size();
        for (const auto &[native_id, records] : dropped_threads)
            dropped += records.byte_size();
        buffered_bytes.fetch_sub(dropped, std::memory_order_relaxed);
    }
    // The dropped records are freed here, outside the locks.
}

namespace {

TaviProfiler *as_profiler(PyObject *self) { return reinterpret_cast<TaviProfiler *>(self); }

// Every profiler alive, for the child of a fork. Only touched with the
// interpreter lock held.
std::vector<ProfilerState *> &live_profilers()
{
    static auto *profilers = new std::vector<ProfilerState *>;  // never destroyed
    return *profilers;
}

void forget_profiler(ProfilerState *state)
{
    auto &profilers = live_profilers();
    profilers.erase(std::remove(profilers.begin(), profilers.end(), state), profilers.end());
}

PyObject *refuse_construction(PyTypeObject *, PyObject *, PyObject *)
{
    PyErr_SetString(PyExc_TypeError, "No constructor defined");
    return nullptr;
}

int profiler_traverse(PyObject *self, visitproc visit, void *arg)
{
    Py_VISIT(Py_TYPE(self));
    ProfilerState *state = as_profiler(self)->state;
    if (state == nullptr)
        return 0;
    for (PyRef &processor : state->default_include_frames)
        Py_VISIT(processor.get());
    return state->cells.traverse(visit, arg);
}

int profiler_clear(PyObject *self)
{
    ProfilerState *state = as_profiler(self)->state;
    if (state == nullptr)
        return 0;
    // Detach before releasing: releasing can run code that looks at us.
    auto processors = std::move(state->default_include_frames);
    state->default_include_frames.clear();
    state->cells.clear();
    return 0;
}

void profiler_dealloc(PyObject *self)
{
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    // Unsaved records go with the state; they are never saved here.
    ProfilerState *state = std::exchange(as_profiler(self)->state, nullptr);
    if (state != nullptr) {
        as_profiler(self)->state = state;  // for forget_target
        forget_target(self);
        as_profiler(self)->state = nullptr;
        forget_profiler(state);
        forget_unstored_records(*state);
    }
    delete state;
    type->tp_free(self);
    Py_DECREF(type);
}

// The state of the profiler a method was called on; null, with the
// conversion TypeError set, for anything else.
ProfilerState *state_of_self(PyObject *self)
{
    if (!is_profiler(self)) {
        set_conversion_error(self, "TaviProfiler");
        return nullptr;
    }
    return as_profiler(self)->state;
}

PyObject *save_request_in_db(PyObject *self, PyObject *)
{
    return guard_entry<PyObject *>(nullptr, [&]() -> PyObject * {
        ProfilerState *state = state_of_self(self);
        if (state == nullptr || !save_in_db(*state))
            return nullptr;
        Py_RETURN_NONE;
    });
}

// From the next event on, no thread records for the profiler `self`, and
// the engine on sys.monitoring hands it no more events.
void end_recording(ProfilerState &state, PyObject *self)
{
    state.finished = true;
    forget_target(self);
}

// finish(): the last save; from then on the profiler records nothing, on
// any thread.
PyObject *finish(PyObject *self, PyObject *)
{
    return guard_entry<PyObject *>(nullptr, [&]() -> PyObject * {
        ProfilerState *state = state_of_self(self);
        if (state == nullptr)
            return nullptr;
        end_recording(*state, self);
        if (!save_in_db(*state, true))
            return nullptr;
        Py_RETURN_NONE;
    });
}

// stop(): the engine on sys.monitoring no longer hands this profiler the
// events of the calling thread, nor of threads started from now on; other
// threads go on until finish(). The profile function's engine stops through
// the thread's profile function instead.
PyObject *stop(PyObject *self, PyObject *)
{
    return guard_entry<PyObject *>(nullptr, [&]() -> PyObject * {
        if (state_of_self(self) == nullptr || !stop_on_thread(self))
            return nullptr;
        Py_RETURN_NONE;
    });
}

// stop_recording(): no thread records for this profiler any more, from its
// next event on, and the engine on sys.monitoring hands it no more events
// (the profile function's engine hands them on until finish(), and each
// costs a check of `finished`); finish() saves what was recorded before. For
// a storage that takes nothing more (a disk nearly full): called where a
// save runs, on any thread, with the interpreter lock held, as every thread
// that records holds it.
PyObject *stop_recording(PyObject *self, PyObject *)
{
    return guard_entry<PyObject *>(nullptr, [&]() -> PyObject * {
        ProfilerState *state = state_of_self(self);
        if (state == nullptr)
            return nullptr;
        end_recording(*state, self);
        Py_RETURN_NONE;
    });
}

// unstored_records(): how many of the records saved are not stored (see
// unstored_records in profiler.hpp).
PyObject *unstored_records(PyObject *self, PyObject *)
{
    ProfilerState *state = state_of_self(self);
    return state != nullptr ? PyLong_FromUnsignedLongLong(tavi::unstored_records(*state)) : nullptr;
}

// threads_taken_away(): how many threads the program took this profiler
// from with a profile function of its own, and did not give back.
PyObject *threads_taken_away(PyObject *self, PyObject *)
{
    ProfilerState *state = state_of_self(self);
    return state != nullptr ? PyLong_FromSize_t(state->threads_taken_away.size()) : nullptr;
}

// add_record(record): a record the host made (a dict, like a processor's),
// stored in the calling thread's buffer, as a hook record would be; none
// once the profiler records nothing more.
PyObject *add_record(PyObject *self, PyObject *record)
{
    return guard_entry<PyObject *>(nullptr, [&]() -> PyObject * {
        ProfilerState *state = state_of_self(self);
        if (state == nullptr)
            return nullptr;
        if (!PyDict_Check(record)) {
            set_conversion_error(record, "dict");
            return nullptr;
        }
        if (state->finished)
            Py_RETURN_NONE;
        if (!store_record(*state, record))
            return nullptr;
        Py_RETURN_NONE;
    });
}

PyObject *register_threading_profiler(PyObject *self, PyObject *args, PyObject *kwargs)
{
    static const char *keywords[] = {"_frame", "_event", "_arg", nullptr};
    PyObject *frame, *event, *arg;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO:register_threading_profiler",
                                     const_cast<char **>(keywords), &frame, &event, &arg))
        return nullptr;
    if (state_of_self(self) == nullptr)
        return nullptr;
    install_profile_callback(self);
    Py_RETURN_NONE;
}

// profiler(frame, event, arg): the profiler as a Python profile function.
// sys.getprofile() hands the profiler out, and programs put back what it
// gave them (`old = sys.getprofile(); ...; sys.setprofile(old)`): the first
// event puts the native callback back in place of the Python-level call and
// is handled as the callback would have handled it.
PyObject *call_profiler(PyObject *self, PyObject *args, PyObject *kwargs)
{
    return call_as_profile_function(self, profile_callback, args, kwargs, "OUO:TaviProfiler");
}

PyMethodDef profiler_methods[] = {
    {"save_request_in_db", save_request_in_db, METH_NOARGS,
     "save_request_in_db($self)\n--\n\n"},
    {"add_record", add_record, METH_O, "add_record($self, record)\n--\n\n"},
    {"finish", finish, METH_NOARGS, "finish($self)\n--\n\n"},
    {"stop", stop, METH_NOARGS, "stop($self)\n--\n\n"},
    {"stop_recording", stop_recording, METH_NOARGS, "stop_recording($self)\n--\n\n"},
    {"unstored_records", unstored_records, METH_NOARGS, "unstored_records($self)\n--\n\n"},
    {"threads_taken_away", threads_taken_away, METH_NOARGS, "threads_taken_away($self)\n--\n\n"},
    {"register_threading_profiler", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(register_threading_profiler)),
     METH_VARARGS | METH_KEYWORDS, "register_threading_profiler($self, _frame, _event, _arg)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot profiler_slots[] = {
    {Py_tp_new, reinterpret_cast<void *>(refuse_construction)},
    {Py_tp_dealloc, reinterpret_cast<void *>(profiler_dealloc)},
    {Py_tp_call, reinterpret_cast<void *>(call_profiler)},
    {Py_tp_traverse, reinterpret_cast<void *>(profiler_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(profiler_clear)},
    {Py_tp_methods, profiler_methods},
    {0, nullptr},
};

PyType_Spec profiler_spec = {
    "tavi._tavi.TaviProfiler",
    sizeof(TaviProfiler),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
    profiler_slots,
};

}  // namespace

PyTypeObject *profiler_type()
{
    if (made_profiler_type == nullptr)
        made_profiler_type = reinterpret_cast<PyTypeObject *>(PyType_FromSpec(&profiler_spec));
    return made_profiler_type;
}

PyRef new_profiler_object(std::unique_ptr<ProfilerState> state)
{
    PyTypeObject *type = profiler_type();
    if (type == nullptr)
        return {};
    PyRef object = PyRef::steal(type->tp_alloc(type, 0));
    if (!object)
        return {};
    live_profilers().reserve(live_profilers().size() + 1);
    as_profiler(object.get())->state = state.release();
    live_profilers().push_back(as_profiler(object.get())->state);
    return object;
}

void start_afresh_after_fork()
{
    // The thread that forked is the child's only one, its main thread, and
    // it has an id of its own there.
    for (ProfilerState *state : live_profilers()) {
        state->start_afresh();
        state->main_thread_id = main_native_id_after_fork();
        state->stores_empty_trace = false;
    }
}

}  // namespace tavi
