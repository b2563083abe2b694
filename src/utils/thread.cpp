#include "utils/thread.hpp"

#include <pthread.h>

#include <cstring>

#include "utils/errors.hpp"
#include "utils/interned.hpp"
#include "utils/python.hpp"
#include "utils/watched.hpp"

namespace tavi {

namespace {

// dict[key], borrowed; null, with no exception set, when missing.
PyObject *item(PyObject *dict, PyObject *key)
{
    PyObject *value = PyDict_GetItemWithError(dict, key);
    if (value == nullptr)
        PyErr_Clear();
    return value;
}

// A Python function of threading's own module, by its code's name.
bool is_own_function(PyObject *function, PyObject *globals, PyObject *name)
{
    if (function == nullptr || !PyFunction_Check(function) || PyFunction_GET_GLOBALS(function) != globals)
        return false;
    PyObject *code_name = reinterpret_cast<PyCodeObject *>(PyFunction_GET_CODE(function))->co_name;
    return PyUnicode_Compare(code_name, name) == 0;
}

// _thread.get_ident, which keys _active by the OS thread; a replacement
// (green threads) may tell apart threads that share one thread state.
bool is_native_get_ident(PyObject *function)
{
    if (function == nullptr || !PyCFunction_CheckExact(function))
        return false;
    PyObject *module = PyCFunction_GET_SELF(function);
    if (module == nullptr || !PyModule_Check(module))
        return false;
    const char *module_name = PyModule_GetName(module);
    if (module_name == nullptr) {
        PyErr_Clear();
        return false;
    }
    auto *method = reinterpret_cast<PyCFunctionObject *>(function)->m_ml;
    return std::strcmp(module_name, "_thread") == 0 && std::strcmp(method->ml_name, "get_ident") == 0;
}

// The attribute is threading's own property on the thread's class.
bool is_own_property(PyTypeObject *type, PyObject *attribute, PyObject *globals)
{
    PyObject *descriptor = _PyType_Lookup(type, attribute);  // borrowed
    if (descriptor == nullptr || !Py_IS_TYPE(descriptor, &PyProperty_Type))
        return false;
    PyRef getter = get_attr(descriptor, names.fget);
    if (!getter) {
        PyErr_Clear();
        return false;
    }
    return PyFunction_Check(getter.get()) && PyFunction_GET_GLOBALS(getter.get()) == globals;
}

// threading.current_thread() answers with `thread` for the calling thread
// for as long as the watched dicts do not change.
bool resolves_to(PyObject *threading, PyObject *thread)
{
    if (!PyModule_CheckExact(threading))
        return false;
    PyObject *globals = PyModule_GetDict(threading);  // borrowed
    if (!watch(PyImport_GetModuleDict()) || !watch(globals))
        return false;
    if (!is_own_function(item(globals, names.current_thread), globals, names.current_thread) ||
        !is_native_get_ident(item(globals, names.get_ident)))
        return false;
    PyObject *active = item(globals, names.underscore_active);
    if (active == nullptr || !watch(active))
        return false;
    PyRef ident = PyRef::steal(PyLong_FromUnsignedLong(PyThread_get_thread_ident()));
    if (!ident) {
        PyErr_Clear();
        return false;
    }
    return item(active, ident.get()) == thread;
}

// The thread object's dict, borrowed: the thread holds it. Null, with no
// exception set, when it has none.
PyObject *dict_of(PyObject *thread) noexcept
{
    PyObject *dict = PyObject_GenericGetDict(thread, nullptr);
    if (dict == nullptr) {
        PyErr_Clear();
        return nullptr;
    }
    Py_DECREF(dict);
    return PyDict_Check(dict) ? dict : nullptr;
}

// The thread's own _name is `name`. The class has no attribute of that
// name and reads attributes generically (checked when the answer is kept,
// and its version tag holds it so), so it is the item of the instance's
// dict, looked up here without going through the class. Runs no Python code
// for the str keys of a thread's dict.
bool holds_name(PyObject *dict, PyObject *name) noexcept
{
    if (dict == nullptr)
        return false;
    if (PyDict_GetItemWithError(dict, names.underscore_name) == name)
        return true;
    PyErr_Clear();
    return false;
}

// name is threading's own property on the thread's class, which returns the
// instance's _name: this very object.
bool reads_own_name(PyObject *threading, PyObject *thread, PyObject *name)
{
    PyTypeObject *type = Py_TYPE(thread);
    PyObject *globals = PyModule_GetDict(threading);
    return type->tp_getattro == PyObject_GenericGetAttr && is_own_property(type, names.name, globals) &&
           _PyType_Lookup(type, names.underscore_name) == nullptr && holds_name(dict_of(thread), name);
}

// Whether a watcher of an object's dict sees every store of an attribute.
// From 3.13 on, an object keeps its attributes in place even once its dict
// exists, and the interpreter's specialised stores write them there without
// telling the dict's watchers: the name is then read at every event.
constexpr bool watchers_see_attribute_stores = PY_VERSION_HEX < 0x030D0000;

}  // namespace

bool KnownThread::holds() noexcept
{
    if (!thread || epoch != watch_epoch() || Py_TYPE(thread.get()) != type || type->tp_version_tag != type_version)
        return false;
    // The name is read again only after a thread's dict changed (any
    // thread's: one watcher serves them all), or this one's was replaced.
    PyObject *dict = dict_of(thread.get());
    const std::uint64_t now = watch_epoch(Watched::FIELDS);
    if (dict != nullptr && dict == fields_dict && fields_epoch == now)
        return true;
    if (!holds_name(dict, name.get()))
        return false;
    const bool watched = watchers_see_attribute_stores && watch(dict, Watched::FIELDS);
    fields_dict = watched ? dict : nullptr;
    fields_epoch = now;
    return true;
}

namespace {

// threading's answer; when `known` is given, also what makes it reusable.
std::optional<ThreadIdentity> read_current_thread(KnownThread *known)
{
    std::uint64_t epoch = watch_epoch();
    PyRef threading = import_module(names.threading);
    if (!threading)
        return std::nullopt;
    PyRef thread = PyRef::steal(PyObject_CallMethodNoArgs(threading.get(), names.current_thread));
    if (!thread)
        return std::nullopt;

    PyRef name = get_attr(thread.get(), names.name);
    if (!name)
        return std::nullopt;
    std::optional<std::string> name_text = to_text_replacing(name.get());
    if (!name_text)
        return std::nullopt;

    ThreadIdentity identity{std::move(*name_text), current_native_thread_id()};
    if (known == nullptr)
        return identity;
    // Checked after the reads, and only kept if nothing watched changed since
    // before them (the checks start watching what they look at).
    PyTypeObject *type = Py_TYPE(thread.get());
    if (resolves_to(threading.get(), thread.get()) &&
        reads_own_name(threading.get(), thread.get(), name.get()) &&
        type->tp_version_tag != 0 && epoch == watch_epoch())
        *known = {std::move(thread), std::move(name), type, type->tp_version_tag, epoch, identity};
    return identity;
}

}  // namespace

namespace {

// The calling thread's id, asked of the system once: fork() is the only way
// a running thread's id changes, and the child's thread forgets it there.
thread_local std::uint64_t known_native_id = 0;
std::uint64_t forked_main_native_id = 0;

void forget_native_id_in_child() noexcept
{
    known_native_id = 0;
    forked_main_native_id = PyThread_get_thread_native_id();
}

}  // namespace

std::uint64_t current_native_thread_id() noexcept
{
    if (known_native_id == 0)
        known_native_id = PyThread_get_thread_native_id();
    return known_native_id;
}

std::uint64_t main_native_id_after_fork() noexcept { return forked_main_native_id; }

bool follow_native_ids_across_forks() noexcept
{
    static const bool registered = pthread_atfork(nullptr, nullptr, forget_native_id_in_child) == 0;
    return registered;
}

std::optional<ThreadIdentity> current_thread() { return read_current_thread(nullptr); }

std::optional<ThreadIdentity> current_thread(KnownThread &known)
{
    known = {};
    return read_current_thread(&known);
}

}  // namespace tavi
