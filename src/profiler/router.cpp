#include "profiler/router.hpp"

#include "profiler/profiler.hpp"
#include "profiler/raised.hpp"
#include "utils/errors.hpp"
#include "utils/interned.hpp"
#include "utils/pyref.hpp"
#include "utils/thread.hpp"

namespace tavi {

namespace {

// Both live as long as the process: the module holds a reference to each.
PyObject *current_profiler = nullptr;
PyObject *the_router = nullptr;

// The profiler the context holds, borrowed from the context (alive while
// the context is current); null if none.
PyObject *routed_profiler()
{
    PyObject *value = nullptr;
    if (PyContextVar_Get(current_profiler, nullptr, &value) < 0) {
        PyErr_Clear();  // a lookup of a context variable only fails on memory
        return nullptr;
    }
    PyRef held = PyRef::steal(value);
    return held && is_profiler(held.get()) ? held.get() : nullptr;
}

int router_callback(PyObject *, PyFrameObject *frame, int what, PyObject *arg)
{
    PyObject *event;
    if (what == PyTrace_CALL)
        event = names.call;
    else if (what == PyTrace_RETURN)
        event = names.return_;
    else
        return 0;
    forget_return();
    if (thread_state_is_clearing() || frame == nullptr)
        return 0;
    PyObject *profiler = routed_profiler();
    if (profiler == nullptr)
        return 0;
    return handle_event(profiler, reinterpret_cast<PyObject *>(frame), event, arg);
}

// router(frame, event, arg): as a Python profile function (threading's hook
// for new threads, or put back by a program that saved sys.getprofile()),
// it installs the native router on the calling thread and routes the event.
PyObject *call_router(PyObject *self, PyObject *args, PyObject *kwargs)
{
    static const char *keywords[] = {"frame", "event", "arg", nullptr};
    PyObject *frame, *event, *arg;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OUO:router", const_cast<char **>(keywords), &frame, &event,
                                     &arg))
        return nullptr;
    return guard_entry<PyObject *>(nullptr, [&]() -> PyObject * {
        PyEval_SetProfile(router_callback, self);
        PyObject *known_event = nullptr;
        if (PyUnicode_Compare(event, names.call) == 0)
            known_event = names.call;
        else if (PyUnicode_Compare(event, names.return_) == 0)
            known_event = names.return_;
        PyObject *profiler = routed_profiler();
        if (known_event == nullptr || !PyFrame_Check(frame) || profiler == nullptr)
            Py_RETURN_NONE;
        if (handle_event(profiler, frame, known_event, arg) < 0)
            return nullptr;
        Py_RETURN_NONE;
    });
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

PyObject *profiler_of_events()
{
    PyObject *installed = PyThreadState_Get()->c_profileobj;
    if (installed == nullptr)
        return nullptr;
    if (installed == the_router)
        return routed_profiler();
    return is_profiler(installed) ? installed : nullptr;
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
