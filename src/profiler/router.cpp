#include "profiler/router.hpp"

#include <utility>

#include "profiler/monitoring.hpp"
#include "profiler/profiler.hpp"
#include "profiler/raised.hpp"
#include "utils/errors.hpp"
#include "utils/interned.hpp"
#include "utils/pyref.hpp"
#include "utils/python.hpp"
#include "utils/thread.hpp"

namespace tavi {

namespace {

// Both live as long as the process: the module holds a reference to each.
PyObject *current_profiler = nullptr;
PyObject *the_router = nullptr;

// Where a request's work goes on in a thread that does not carry its
// context: a thread it starts, and a task it submits to a thread pool. The
// code objects are found by follow_handovers(); `pending` maps the id of
// the Thread or _WorkItem to (a weak reference to it, the profiler of the
// context that made it), until the thread or the task starts.
struct Handovers {
    PyObject *thread_start = nullptr;    // threading.Thread.start
    PyObject *work_item_init = nullptr;  // concurrent.futures.thread._WorkItem.__init__
    PyObject *work_item_run = nullptr;   // concurrent.futures.thread._WorkItem.run
    PyObject *active_threads = nullptr;  // threading._active
    PyObject *pending = nullptr;
};
Handovers handovers;

void release(const Handovers &released)
{
    Py_XDECREF(released.thread_start);
    Py_XDECREF(released.work_item_init);
    Py_XDECREF(released.work_item_run);
    Py_XDECREF(released.active_threads);
    Py_XDECREF(released.pending);
}

// Beyond this many pending handovers, those whose object died (a thread that
// failed to start, a task cancelled) are swept out.
constexpr Py_ssize_t SWEEP_ABOVE = 1024;

// Per thread: whether it looked for the profiler of the thread that started
// it, and the task of a pool worker whose context it took for its run.
thread_local bool looked_for_starter = false;
thread_local const void *running_task_frame = nullptr;
thread_local PyObject *running_task_token = nullptr;  // owned

// The profiler the context holds, borrowed from the context (alive while
// the context is current); null if none. The interpreter keeps a variable's
// value for the thread that read it last, until the thread sets it or
// changes contexts.
PyObject *routed_profiler()
{
    PyObject *value = nullptr;
    if (PyContextVar_Get(current_profiler, nullptr, &value) < 0) {
        PyErr_Clear();  // a lookup of a context variable only fails on memory
        return nullptr;
    }
    // Read at every event: the context keeps a reference, so this one goes
    // at once, without a guard.
    Py_XDECREF(value);
    return value != nullptr && is_profiler(value) ? value : nullptr;
}

// The object a handover is about: the `self` of the frame.
PyRef handover_subject(PyObject *frame)
{
    PyRef locals = frame_locals(frame);
    if (!locals)
        return {};
    return PyRef::steal(PyMapping_GetItemString(locals.get(), "self"));
}

PyRef id_key(PyObject *object) { return PyRef::steal(PyLong_FromVoidPtr(object)); }

// Whether the weak reference still refers to `object` (null: is dead).
bool refers_to(PyObject *reference, PyObject *object) { return referent_of(reference).get() == object; }

void sweep_dead_handovers()
{
    PyRef keys = PyRef::steal(PyDict_Keys(handovers.pending));
    if (!keys)
        return;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i) {
        PyObject *entry = PyDict_GetItemWithError(handovers.pending, PyList_GET_ITEM(keys.get(), i));
        if (entry != nullptr && refers_to(PyTuple_GET_ITEM(entry, 0), nullptr) &&
            PyDict_DelItem(handovers.pending, PyList_GET_ITEM(keys.get(), i)) < 0)
            return;
    }
}

// Notes that `subject` was made or started under `profiler`.
bool hand_over(PyObject *subject, PyObject *profiler)
{
    if (PyDict_GET_SIZE(handovers.pending) > SWEEP_ABOVE)
        sweep_dead_handovers();
    PyRef key = id_key(subject);
    PyRef reference = PyRef::steal(PyWeakref_NewRef(subject, nullptr));
    if (!key || !reference)
        return false;
    PyRef entry = PyRef::steal(PyTuple_Pack(2, reference.get(), profiler));
    return entry && PyDict_SetItem(handovers.pending, key.get(), entry.get()) == 0;
}

// The profiler `subject` was handed over with, taken out (new reference);
// None when there is none.
PyRef take_handover(PyObject *subject)
{
    PyRef key = id_key(subject);
    if (!key)
        return {};
    PyObject *entry = PyDict_GetItemWithError(handovers.pending, key.get());
    if (entry == nullptr)
        return PyErr_Occurred() ? PyRef() : PyRef::borrow(Py_None);
    bool same = refers_to(PyTuple_GET_ITEM(entry, 0), subject);
    PyRef profiler = PyRef::borrow(same ? PyTuple_GET_ITEM(entry, 1) : Py_None);
    if (PyDict_DelItem(handovers.pending, key.get()) < 0)
        return {};
    return profiler;
}

// A thread's first routed event: if a request started it, the thread's
// context takes that request's profiler.
bool adopt_starters_profiler()
{
    looked_for_starter = true;
    if (handovers.active_threads == nullptr)
        return true;
    PyRef ident = PyRef::steal(PyLong_FromUnsignedLong(PyThread_get_thread_ident()));
    if (!ident)
        return false;
    PyObject *thread = PyDict_GetItemWithError(handovers.active_threads, ident.get());  // borrowed
    if (thread == nullptr)
        return !PyErr_Occurred();
    PyRef keep_thread = PyRef::borrow(thread);
    PyRef profiler = take_handover(thread);
    if (!profiler)
        return false;
    if (profiler.get() == Py_None)
        return true;
    PyRef token = PyRef::steal(PyContextVar_Set(current_profiler, profiler.get()));
    return static_cast<bool>(token);
}

// The task of a pool worker runs in the context of the request that
// submitted it, or in none; its thread's own context comes back after.
bool enter_task(PyFrameObject *frame)
{
    PyRef task = handover_subject(reinterpret_cast<PyObject *>(frame));
    if (!task)
        return false;
    PyRef profiler = take_handover(task.get());
    if (!profiler)
        return false;
    PyObject *token = PyContextVar_Set(current_profiler, profiler.get());
    if (token == nullptr)
        return false;
    Py_XDECREF(running_task_token);
    running_task_token = token;
    running_task_frame = frame;
    return true;
}

void leave_task()
{
    PyObject *token = running_task_token;
    running_task_token = nullptr;
    running_task_frame = nullptr;
    if (PyContextVar_Reset(current_profiler, token) < 0)
        PyErr_Clear();  // a context switched under the task: nothing to put back
    Py_DECREF(token);
}

// Whether the event may hand a request's work over: the call of one of the
// functions followed, or a return of a task's run, which may be the task
// running in a request's context. Asked of the code alone, so that the code
// of none of them is ever left by the engine on sys.monitoring.
bool may_hand_over(PyObject *code, int what)
{
    if (what != PyTrace_CALL)
        return code == handovers.work_item_run;
    return code == handovers.thread_start || code == handovers.work_item_init || code == handovers.work_item_run;
}

// Handovers seen at this event. Failures are tavi's: reported, never raised.
void follow_handover(PyFrameObject *frame, PyObject *code_object, int what, PyObject *profiler)
{
    bool ok = true;
    if (what == PyTrace_CALL) {
        if (profiler != nullptr && (code_object == handovers.thread_start || code_object == handovers.work_item_init)) {
            PyRef subject = handover_subject(reinterpret_cast<PyObject *>(frame));
            ok = subject && hand_over(subject.get(), profiler);
        }
        else if (code_object == handovers.work_item_run) {
            ok = enter_task(frame);
        }
    }
    else if (frame == running_task_frame) {
        leave_task();
    }
    if (!ok)
        report_event_failure();
}

int router_callback(PyObject *router, PyFrameObject *frame, int what, PyObject *arg)
{
    if (event_name(what) == nullptr)
        return 0;
    if (frame == nullptr) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_SystemError, "tavi router called without a frame, and no exception was set");
        return -1;
    }
    Event event{running_code(frame), frame, what, arg != nullptr ? arg : Py_None};
    std::uint64_t dropped_under;
    return dispatch(router, event, dropped_under) == Dispatched::FAILED ? -1 : 0;
}

// router(frame, event, arg): as a Python profile function (threading's hook
// for new threads, or put back by a program that saved sys.getprofile()),
// it installs the native router on the calling thread and routes the event.
PyObject *call_router(PyObject *self, PyObject *args, PyObject *kwargs)
{
    return call_as_profile_function(self, router_callback, args, kwargs, "OUO:router");
}

PyObject *refuse_construction(PyTypeObject *, PyObject *, PyObject *)
{
    PyErr_SetString(PyExc_TypeError, "the router is tavi._tavi.router; no other can be made");
    return nullptr;
}

PyType_Slot router_slots[] = {
    {Py_tp_new, reinterpret_cast<void *>(refuse_construction)},
    {Py_tp_call, reinterpret_cast<void *>(call_router)},
    {Py_tp_doc, const_cast<char *>("Routes profile events to the profiler of the current context.")},
    {0, nullptr},
};

PyType_Spec router_spec = {
    "tavi._tavi.Router", sizeof(PyObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, router_slots,
};

}  // namespace

bool follow_handovers()
{
    PyRef threading = import_module("threading");
    PyRef futures = threading ? import_module("concurrent.futures.thread") : PyRef();
    if (!futures)
        return false;
    PyRef thread_class = get_attr(threading.get(), "Thread");
    PyRef start = thread_class ? get_attr(thread_class.get(), "start") : PyRef();
    PyRef work_item = get_attr(futures.get(), "_WorkItem");
    PyRef init = work_item ? get_attr(work_item.get(), "__init__") : PyRef();
    PyRef run = work_item ? get_attr(work_item.get(), "run") : PyRef();
    PyRef active = get_attr(threading.get(), "_active");
    if (!start || !init || !run || !active)
        return false;
    // Replaced by the program (gevent's patching, say): only what is still
    // the interpreter's own function is followed.
    auto code_of = [](PyObject *function) -> PyObject * {
        return PyFunction_Check(function) ? Py_NewRef(PyFunction_GetCode(function)) : nullptr;
    };
    Handovers found{code_of(start.get()), code_of(init.get()), code_of(run.get()),
                    PyDict_Check(active.get()) ? Py_NewRef(active.get()) : nullptr, PyDict_New()};
    if (found.pending == nullptr)
        return false;
    // Followed code may have been left by the engine on sys.monitoring
    // while nothing followed it.
    if (!restart_disabled_events()) {
        release(found);
        return false;
    }
    release(std::exchange(handovers, found));
    return true;
}

PyObject *profiler_of_events()
{
    PyObject *installed = events_target();
    if (installed == nullptr)
        installed = PyThreadState_Get()->c_profileobj;
    if (installed == nullptr)
        return nullptr;
    if (installed == the_router)
        return routed_profiler();
    return is_profiler(installed) ? installed : nullptr;
}

bool is_router(PyObject *object) noexcept { return object == the_router && object != nullptr; }

PyObject *routed_profiler_unless_handing_over(PyObject *code, int what, bool &follows)
{
    follows = handovers.pending != nullptr && (!looked_for_starter || may_hand_over(code, what));
    return follows ? nullptr : routed_profiler();
}

PyObject *routed_profiler_after_handovers(PyFrameObject *frame, PyObject *code, int what)
{
    PyObject *pending = PyErr_GetRaisedException();
    if (!looked_for_starter && !adopt_starters_profiler())
        report_event_failure();
    follow_handover(frame, code, what, routed_profiler());
    PyErr_SetRaisedException(pending);
    return routed_profiler();
}

bool add_router(PyObject *module)
{
    if (current_profiler == nullptr) {
        current_profiler = PyContextVar_New("tavi.current_profiler", nullptr);
        if (current_profiler == nullptr)
            return false;
    }
    if (the_router == nullptr) {
        PyRef type = PyRef::steal(PyType_FromSpec(&router_spec));
        if (!type)
            return false;
        PyTypeObject *router_type = reinterpret_cast<PyTypeObject *>(type.get());
        the_router = router_type->tp_alloc(router_type, 0);
        if (the_router == nullptr)
            return false;
    }
    return PyModule_AddObjectRef(module, "current_profiler", current_profiler) == 0 &&
           PyModule_AddObjectRef(module, "router", the_router) == 0;
}

}  // namespace tavi
