// The module entry point and the two registration functions.
#include <Python.h>

#include "lib/digest.hpp"
#include "lib/index_builder.hpp"
#include "lib/run.hpp"
#include "profiler/monitoring.hpp"
#include "profiler/profiler.hpp"
#include "profiler/raised.hpp"
#include "profiler/router.hpp"
#include "serializer/native_serializers.hpp"
#include "utils/errors.hpp"
#include "utils/frame_path.hpp"
#include "utils/interned.hpp"
#include "utils/python.hpp"
#include "utils/thread.hpp"

namespace tavi {
namespace {

int noop_profile(PyObject *, PyFrameObject *, int, PyObject *) { return 0; }

// Hands the new profiler's register_threading_profiler to
// threading.setprofile; `previous` gets the hook it replaces.
bool install_thread_hook(PyObject *native_profiler, PyRef &previous)
{
    PyRef threading = import_module("threading");
    if (!threading)
        return false;
    previous = PyRef::steal(PyObject_CallMethod(threading.get(), "getprofile", nullptr));
    if (!previous)
        return false;
    PyRef hook = PyRef::steal(PyObject_GetAttrString(native_profiler, "register_threading_profiler"));
    if (!hook)
        return false;
    return static_cast<bool>(PyRef::steal(PyObject_CallMethod(threading.get(), "setprofile", "O", hook.get())));
}

// Puts back the thread hook that install_thread_hook replaced, keeping the
// pending exception, which says why registration failed.
void restore_thread_hook(PyObject *previous)
{
    PyObject *failure = PyErr_GetRaisedException();
    PyRef threading = import_module("threading");
    if (!threading || !PyRef::steal(PyObject_CallMethod(threading.get(), "setprofile", "O", previous)))
        PyErr_WriteUnraisable(nullptr);
    PyErr_SetRaisedException(failure);
}

enum class Engine { PROFILE, MONITORING };

// "profile" (the default) or "monitoring"; empty with ValueError for anything else.
std::optional<Engine> engine_named(PyObject *name)
{
    if (name == nullptr)
        return Engine::PROFILE;
    if (PyUnicode_Check(name)) {
        if (PyUnicode_CompareWithASCIIString(name, "profile") == 0)
            return Engine::PROFILE;
        if (PyUnicode_CompareWithASCIIString(name, "monitoring") == 0)
            return Engine::MONITORING;
    }
    PyErr_Format(PyExc_ValueError, "engine must be \"profile\" or \"monitoring\", not %R", name);
    return std::nullopt;
}

// The profile engine: the thread hook when threading is on, and the calling
// thread's profile function.
bool install_on_profile_function(PyObject *profiler, PyObject *native, bool install, bool threading)
{
    PyRef previous_hook;
    if (threading && !install_thread_hook(native, previous_hook))
        return false;
    if (PyObject_SetAttrString(profiler, "native_profiler", native) < 0) {
        if (threading)
            restore_thread_hook(previous_hook.get());
        return false;
    }
    if (install) {
        // The thread's events come from one engine: a tavi profiler that had
        // them from sys.monitoring gives them up.
        if (is_profiler(events_target()) && !set_events_target(nullptr))
            PyErr_WriteUnraisable(nullptr);
        install_profile_callback(native);
    }
    return true;
}

// The engine on sys.monitoring: the calling thread's target, and the target
// of new threads when threading is on.
bool install_on_monitoring(PyObject *profiler, PyObject *native, bool install, bool threading)
{
    if (install && (!set_events_target(native) || (threading && !set_new_threads_target(native)))) {
        forget_target(native);
        return false;
    }
    if (PyObject_SetAttrString(profiler, "native_profiler", native) < 0) {
        forget_target(native);
        return false;
    }
    count_routes_of(state_of(native));
    // The thread's events come from one engine: tavi's profile function
    // gives them up (another tool's, or the program's, stays).
    if (install && PyThreadState_Get()->c_profilefunc == profile_callback)
        set_profile_function(nullptr, nullptr);
    return true;
}

// Either everything is in place (the thread hook or the engine's target for
// new threads when threading is on, the host's native_profiler, the calling
// thread's callback or target), or, with the exception raised, nothing has
// changed. With install=False, only the host's native_profiler is set: the
// events come through the router, from wherever the context variable
// current_profiler holds it.
PyObject *register_profiler(PyObject *, PyObject *args, PyObject *kwargs)
{
    static const char *keywords[] = {"profiler", "install", "engine", nullptr};
    PyObject *profiler;
    int install = 1;
    PyObject *engine_name = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$pO:register_profiler", const_cast<char **>(keywords),
                                     &profiler, &install, &engine_name))
        return nullptr;
    return guard_entry<PyObject *>(nullptr, [&]() -> PyObject * {
        std::optional<Engine> engine = engine_named(engine_name);
        if (!engine)
            return nullptr;
        if (!PyCallable_Check(profiler)) {
            PyErr_SetString(PyExc_TypeError, "profiler object is not callable");
            return nullptr;
        }
        if (!(*engine == Engine::MONITORING ? enable_monitoring() : enable_raised_records()))
            return nullptr;
        std::unique_ptr<ProfilerState> state = new_from_python(profiler);
        if (!state)
            return nullptr;
        bool threading = install && state->threading;  // read once, from the config
        if (!install) {
            state->routed = true;
            state->main_thread_id = PyThread_get_thread_native_id();
        }
        PyRef native = new_profiler_object(std::move(state));
        if (!native)
            return nullptr;
        bool installed = *engine == Engine::MONITORING
                             ? install_on_monitoring(profiler, native.get(), install, threading)
                             : install_on_profile_function(profiler, native.get(), install, threading);
        if (!installed)
            return nullptr;
        Py_RETURN_NONE;
    });
}

PyObject *register_noop_profiler(PyObject *, PyObject *args, PyObject *kwargs)
{
    static const char *keywords[] = {"engine", nullptr};
    PyObject *engine_name = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|$O:register_noop_profiler", const_cast<char **>(keywords),
                                     &engine_name))
        return nullptr;
    return guard_entry<PyObject *>(nullptr, [&]() -> PyObject * {
        std::optional<Engine> engine = engine_named(engine_name);
        if (!engine)
            return nullptr;
        if (*engine == Engine::PROFILE) {
            set_profile_function(noop_profile, nullptr);
            Py_RETURN_NONE;
        }
        // The calling thread and the threads started from now on; a
        // registration with patterns decides routes anew.
        PyObject *noop = noop_target();
        if (noop == nullptr || !restart_disabled_events() || !set_events_target(noop) ||
            !set_new_threads_target(noop))
            return nullptr;
        Py_RETURN_NONE;
    });
}

// The calling thread's target on the engine on sys.monitoring: a
// TaviProfiler, the router, or None (also for the no-op).
PyObject *events_target(PyObject *, PyObject *)
{
    PyObject *target = tavi::events_target();
    return Py_NewRef(target == nullptr || target == noop_target() ? Py_None : target);
}

// A target for the calling thread: None, a TaviProfiler or the router.
PyObject *set_events_target(PyObject *, PyObject *target)
{
    return guard_entry<PyObject *>(nullptr, [&]() -> PyObject * {
        if (!tavi::set_events_target(target == Py_None ? nullptr : target))
            return nullptr;
        Py_RETURN_NONE;
    });
}

PyObject *new_threads_target(PyObject *, PyObject *)
{
    PyObject *target = tavi::new_threads_target();
    return Py_NewRef(target == nullptr || target == noop_target() ? Py_None : target);
}

PyObject *set_new_threads_target(PyObject *, PyObject *target)
{
    return guard_entry<PyObject *>(nullptr, [&]() -> PyObject * {
        if (!tavi::set_new_threads_target(target == Py_None ? nullptr : target))
            return nullptr;
        Py_RETURN_NONE;
    });
}

// The tool id the engine on sys.monitoring holds, or would take; None when
// no id is free for it (see TOOL_IDS) or the interpreter has none.
PyObject *monitoring_tool_id(PyObject *, PyObject *)
{
    return guard_entry<PyObject *>(nullptr, []() -> PyObject * {
        int id = tavi::monitoring_tool_id();
        if (id == -2)
            return nullptr;
        if (id == -1)
            Py_RETURN_NONE;
        return PyLong_FromLong(id);
    });
}

PyMethodDef events_target_def = {"events_target", events_target, METH_NOARGS, "events_target()\n--\n\n"};
PyMethodDef set_events_target_def = {"set_events_target", set_events_target, METH_O,
                                     "set_events_target(target)\n--\n\n"};
PyMethodDef new_threads_target_def = {"new_threads_target", new_threads_target, METH_NOARGS,
                                      "new_threads_target()\n--\n\n"};
PyMethodDef set_new_threads_target_def = {"set_new_threads_target", set_new_threads_target, METH_O,
                                          "set_new_threads_target(target)\n--\n\n"};
PyMethodDef monitoring_tool_id_def = {"monitoring_tool_id", monitoring_tool_id, METH_NOARGS,
                                      "monitoring_tool_id()\n--\n\n"};

PyMethodDef register_profiler_def = {
    "register_profiler", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(register_profiler)),
    METH_VARARGS | METH_KEYWORDS, "register_profiler(profiler, *, install=True, engine='profile')\n--\n\n"};
PyMethodDef register_noop_profiler_def = {
    "register_noop_profiler", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(register_noop_profiler)),
    METH_VARARGS | METH_KEYWORDS, "register_noop_profiler(*, engine='profile')\n--\n\n"};

// A frame's location as its frame records show it, for the host's records
// that name a place in the program (the uncaught exception of a request).
PyObject *frame_location(PyObject *, PyObject *frame)
{
    return guard_entry<PyObject *>(nullptr, [&]() -> PyObject * {
        if (!PyFrame_Check(frame)) {
            set_conversion_error(frame, "frame");
            return nullptr;
        }
        auto location = frame_path(frame);
        if (!location)
            return nullptr;
        return PyUnicode_DecodeUTF8(location->data(), static_cast<Py_ssize_t>(location->size()), "replace");
    });
}

PyObject *follow_handovers(PyObject *, PyObject *)
{
    return guard_entry<PyObject *>(nullptr, []() -> PyObject * {
        if (!tavi::follow_handovers())
            return nullptr;
        Py_RETURN_NONE;
    });
}

PyMethodDef follow_handovers_def = {"follow_handovers", follow_handovers, METH_NOARGS, "follow_handovers()\n--\n\n"};

PyMethodDef frame_location_def = {"frame_location", frame_location, METH_O,
                                  "frame_location(frame)\n--\n\n"};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_tavi", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Sets the function as a module attribute under its __name__ and appends
// that name to __all__, creating the list on first use.
bool add_function(PyObject *module, PyMethodDef *def)
{
    PyRef module_name = PyRef::steal(PyModule_GetNameObject(module));
    if (!module_name)
        return false;
    PyRef function = PyRef::steal(PyCFunction_NewEx(def, nullptr, module_name.get()));
    if (!function)
        return false;
    PyRef name = PyRef::steal(PyObject_GetAttrString(function.get(), "__name__"));
    if (!name || PyObject_SetAttr(module, name.get(), function.get()) < 0)
        return false;
    PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError))
            return false;
        PyErr_Clear();
        all = PyRef::steal(PyList_New(0));
        if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0)
            return false;
    }
    return PyList_Append(all.get(), name.get()) == 0;
}

// The engine on sys.monitoring's functions, for the host package; left out
// of __all__, which lists the registration functions.
bool add_engine_functions(PyObject *module)
{
    PyRef module_name = PyRef::steal(PyModule_GetNameObject(module));
    if (!module_name)
        return false;
    for (PyMethodDef *def : {&events_target_def, &set_events_target_def, &new_threads_target_def,
                             &set_new_threads_target_def, &monitoring_tool_id_def}) {
        PyRef function = PyRef::steal(PyCFunction_NewEx(def, nullptr, module_name.get()));
        if (!function || PyModule_AddObjectRef(module, def->ml_name, function.get()) < 0)
            return false;
    }
    return true;
}

// tavi.serialize gets its dump_msgpack and dump_json from the private
// _native_serializers, left out of __all__.
bool add_native_serializers(PyObject *module)
{
    PyRef function = PyRef::steal(PyCFunction_New(&serializer::native_serializers_def, nullptr));
    return function && PyModule_AddObjectRef(module, serializer::native_serializers_def.ml_name, function.get()) == 0;
}

PyObject *after_fork_in_child(PyObject *, PyObject *)
{
    return guard_entry<PyObject *>(nullptr, []() -> PyObject * {
        start_afresh_after_fork();
        Py_RETURN_NONE;
    });
}

PyMethodDef after_fork_in_child_def = {"_after_fork_in_child", after_fork_in_child, METH_NOARGS, nullptr};

PyObject *before_fork(PyObject *, PyObject *)
{
    return guard_entry<PyObject *>(nullptr, []() -> PyObject * {
        stop_writer_before_fork();
        Py_RETURN_NONE;
    });
}

PyMethodDef before_fork_def = {"_before_fork", before_fork, METH_NOARGS, nullptr};

// A forked child must not store again what its parent recorded before the
// fork (the parent does), nor records of threads that do not exist in it;
// and no writer thread of tavi's runs while the process forks.
bool start_afresh_in_forked_children()
{
    PyRef os = import_module("os");
    if (!os)
        return false;
    PyRef register_at_fork = get_attr(os.get(), "register_at_fork");
    PyRef handler = PyRef::steal(PyCFunction_New(&after_fork_in_child_def, nullptr));
    PyRef before = PyRef::steal(PyCFunction_New(&before_fork_def, nullptr));
    PyRef args = PyRef::steal(PyTuple_New(0));
    PyRef kwargs = PyRef::steal(PyDict_New());
    if (!register_at_fork || !handler || !before || !args || !kwargs ||
        PyDict_SetItemString(kwargs.get(), "after_in_child", handler.get()) < 0 ||
        PyDict_SetItemString(kwargs.get(), "before", before.get()) < 0)
        return false;
    return static_cast<bool>(PyRef::steal(PyObject_Call(register_at_fork.get(), args.get(), kwargs.get())));
}

PyObject *cached_module = nullptr;
int64_t initialised_interpreter = -1;

PyObject *create_module()
{
    if (!init_interned_names() || !init_internal_error_type() || !init_code_routes())
        return nullptr;
    PyRef module = PyRef::steal(PyModule_Create(&module_def));
    if (!module)
        return nullptr;
    if (!add_function(module.get(), &register_profiler_def) ||
        !add_function(module.get(), &register_noop_profiler_def) || !add_function(module.get(), &frame_location_def) ||
        !add_function(module.get(), &follow_handovers_def) || !add_engine_functions(module.get()) ||
        !add_router(module.get()) || !add_native_serializers(module.get()) || !add_run_functions(module.get()) ||
        !add_digest_function(module.get()) || !add_index_builder(module.get()) ||
        !start_afresh_in_forked_children())
        return nullptr;
    if (!stop_at_interpreter_exit() || !follow_profile_function_changes())
        return nullptr;
    if (!follow_native_ids_across_forks())
        return PyErr_NoMemory();
    return module.release();
}

}  // namespace

}  // namespace tavi

PyMODINIT_FUNC PyInit__tavi()
{
    using namespace tavi;
    return guard_entry<PyObject *>(nullptr, []() -> PyObject * {
        int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
        if (interpreter == -1)
            return nullptr;
        if (initialised_interpreter != -1 && initialised_interpreter != interpreter) {
            PyErr_SetString(PyExc_ImportError,
                            "tavi._tavi does not support sub-interpreters: it was initialised in another interpreter");
            return nullptr;
        }
        if (cached_module == nullptr) {
            cached_module = create_module();
            if (cached_module == nullptr)
                return nullptr;
            initialised_interpreter = interpreter;
        }
        return Py_NewRef(cached_module);
    });
}
