#include "utils/qualname.hpp"

#include "utils/errors.hpp"
#include "utils/interned.hpp"
#include "utils/python.hpp"
#include "utils/watched.hpp"

namespace tavi {

namespace {

std::string unprintable_text(PyObject *value)
{
    PyRef type_name = PyRef::steal(PyType_GetName(Py_TYPE(value)));
    std::optional<std::string_view> name = type_name ? to_text_view(type_name.get()) : std::nullopt;
    if (!name) {
        PyErr_Clear();
        return "<unprintable object>";
    }
    return "<unprintable " + std::string(*name) + " object>";
}

std::string dotted(PyObject *module, PyObject *qualname)
{
    // Two statements, so that the module's str() runs first.
    std::string text = text_of(module) + ".";
    return text + text_of(qualname);
}

// The "__name__" of the frame's globals: the module the code runs in. Code
// run with globals that have none (exec(code, {}), templates compiled to
// Python) belongs to no module, which leaves `module` empty and is no
// failure: such code has no qualified name.
bool module_name_of(PyObject *frame, PyRef &module)
{
    PyRef globals = frame_globals(frame);
    if (!globals)
        return false;
    module = get_item(globals.get(), names.dunder_name);
    if (module)
        return true;
    if (!PyErr_ExceptionMatches(PyExc_KeyError))
        return false;
    PyErr_Clear();
    return true;
}

// "module.qualname" from an object's __module__ and __qualname__.
bool format_from(PyObject *object, std::optional<std::string> &qualname)
{
    PyRef module = get_attr(object, names.dunder_module);
    if (!module)
        return false;
    PyRef object_qualname = get_attr(object, names.dunder_qualname);
    if (!object_qualname)
        return false;
    qualname = dotted(module.get(), object_qualname.get());
    return true;
}

enum class Lookup { found, missing, unusable };

// mapping[key], leaving no exception set: a KeyError means the key is
// missing; any other failure means the mapping cannot be searched, and the
// search ends without an answer.
Lookup look_up(PyObject *mapping, PyObject *key, PyRef &value)
{
    value = get_item(mapping, key);
    if (value)
        return Lookup::found;
    Lookup outcome = PyErr_ExceptionMatches(PyExc_KeyError) ? Lookup::missing : Lookup::unusable;
    PyErr_Clear();
    return outcome;
}

// What one step of the search decided: `done` with or without an answer,
// `go_on` to the next step, or `failed` with an exception set.
enum class Step { done, go_on, failed };

Step settle(bool succeeded) { return succeeded ? Step::done : Step::failed; }
Step when_not_found(Lookup lookup) { return lookup == Lookup::missing ? Step::go_on : Step::done; }

PyRef inspect_getattr_static()
{
    PyRef inspect = import_module("inspect");
    if (!inspect)
        return {};
    return get_attr(inspect.get(), names.getattr_static);
}

PyRef call_getattr_static(PyObject *getattr_static, PyObject *object, PyObject *name)
{
    PyObject *args[] = {object, name};
    return PyRef::steal(PyObject_Vectorcall(getattr_static, args, 2, nullptr));
}

// A property stands for its getter, which carries the name we want.
bool unwrap_property(PyRef &attribute)
{
    PyRef builtins = import_module("builtins");
    if (!builtins)
        return false;
    PyRef property = get_attr(builtins.get(), names.property);
    if (!property)
        return false;
    int is_property = PyObject_IsInstance(attribute.get(), property.get());
    if (is_property < 0)
        return false;
    if (is_property)
        attribute = get_attr(attribute.get(), names.fget);
    return static_cast<bool>(attribute);
}

// The function the caller holds under the code's name.
Step search_caller(PyObject *frame, PyObject *name, std::optional<std::string> &qualname)
{
    PyRef back = frame_back(frame);
    if (!back)
        return Step::failed;
    if (Py_IsNone(back.get()))
        return Step::done;
    PyRef back_locals = frame_locals(back.get());
    if (!back_locals)
        return Step::failed;
    PyRef function;
    Lookup lookup = look_up(back_locals.get(), name, function);
    if (lookup != Lookup::found)
        return when_not_found(lookup);
    return settle(format_from(function.get(), qualname));
}

// A method: looked up on `self` without running descriptors, so that an
// inherited method names the class that defines it.
Step search_self(PyObject *locals, PyObject *name, PyObject *getattr_static, std::optional<std::string> &qualname)
{
    PyRef self;
    Lookup lookup = look_up(locals, names.self, self);
    if (lookup != Lookup::found)
        return when_not_found(lookup);
    PyRef attribute = call_getattr_static(getattr_static, self.get(), name);
    if (!attribute || !unwrap_property(attribute))
        return Step::failed;
    return settle(format_from(attribute.get(), qualname));
}

// A class method: looked up on `cls`, when that is a class.
Step search_cls(PyObject *locals, PyObject *name, PyObject *getattr_static, std::optional<std::string> &qualname)
{
    PyRef cls;
    Lookup lookup = look_up(locals, names.cls, cls);
    if (lookup != Lookup::found)
        return when_not_found(lookup);
    if (!PyType_Check(cls.get()))
        return Step::go_on;
    PyRef attribute = call_getattr_static(getattr_static, cls.get(), name);
    if (!attribute)
        return Step::failed;
    return settle(format_from(attribute.get(), qualname));
}

// A class body (its locals hold __qualname__), else a function of the module.
Step search_module(PyObject *frame, PyObject *locals, PyObject *name, std::optional<std::string> &qualname)
{
    PyRef globals = frame_globals(frame);
    if (!globals)
        return Step::failed;
    PyRef class_qualname;
    Lookup lookup = look_up(locals, names.dunder_qualname, class_qualname);
    if (lookup == Lookup::unusable)
        return Step::done;
    if (lookup == Lookup::found) {
        PyRef module = get_item(globals.get(), names.dunder_name);
        if (!module)
            return Step::failed;
        qualname = dotted(module.get(), class_qualname.get());
        return Step::done;
    }
    PyRef function = get_item(globals.get(), name);
    if (!function)
        return Step::failed;
    return settle(format_from(function.get(), qualname));
}

Step search(PyObject *frame, PyObject *name, std::optional<std::string> &qualname)
{
    Step step = search_caller(frame, name, qualname);
    if (step != Step::go_on)
        return step;
    PyRef locals = frame_locals(frame);
    if (!locals)
        return Step::failed;
    PyRef getattr_static = inspect_getattr_static();
    if (!getattr_static)
        return Step::failed;
    step = search_self(locals.get(), name, getattr_static.get(), qualname);
    if (step == Step::go_on)
        step = search_cls(locals.get(), name, getattr_static.get(), qualname);
    if (step == Step::go_on)
        step = search_module(frame, locals.get(), name, qualname);
    return step;
}

}  // namespace

std::string text_of(PyObject *value)
{
    // An exact str is its own str(), which would also run the signal handlers
    // that are due: they had better run in the program.
    PyRef text = PyUnicode_CheckExact(value) ? PyRef::borrow(value) : PyRef::steal(PyObject_Str(value));
    std::optional<std::string> utf8 = text ? to_text_replacing(text.get()) : std::nullopt;
    if (!utf8) {
        PyObject *raised = PyErr_GetRaisedException();
        if (is_programs_exception(raised)) {
            set_aside(raised);
        }
        else {
            PyErr_SetRaisedException(raised);
            PyErr_WriteUnraisable(value);
        }
        return unprintable_text(value);
    }
    return std::move(*utf8);
}

bool _get_qualname_inner(PyObject *frame, PyObject *name, std::optional<std::string> &qualname)
{
    qualname.reset();
    if (search(frame, name, qualname) == Step::failed) {
        qualname.reset();
        return false;
    }
    return true;
}

namespace {

// The "__name__" of exact dict globals when it is an exact str, which takes
// no Python code to find and to print. Empty otherwise, and then the frame
// goes the live way.
PyRef plain_module_name(PyObject *globals)
{
    PyRef module = PyRef::borrow(PyDict_GetItemWithError(globals, names.dunder_name));
    if (!module || !PyUnicode_CheckExact(module.get())) {
        PyErr_Clear();
        return {};
    }
    return module;
}

// The qualified name from the code's cache, made and kept on a miss. It
// depends on immutable parts alone: a code's co_qualname never changes, and
// a module whose __name__ is rebound has another object there, which misses.
// That object is looked up again only once the globals it came from changed
// (they are watched) or the frame runs with others. False, with no exception
// set, when the frame does not qualify for the cache.
bool cached_qualname(PyFrameObject *frame, CodeCache *cache, std::optional<std::string> &qualname)
{
    PyRef globals = PyRef::steal(PyFrame_GetGlobals(frame));
    if (!PyDict_CheckExact(globals.get()))
        return false;
    const std::uint64_t epoch = watch_epoch(Watched::GLOBALS);
    if (cache->qualname_module && cache->qualname_globals == globals.get() && cache->qualname_epoch == epoch) {
        qualname = cache->qualname;
        return true;
    }
    PyRef module = plain_module_name(globals.get());
    if (!module)
        return false;
    const bool watched = watch(globals.get(), Watched::GLOBALS);
    cache->qualname_globals = watched ? globals.get() : nullptr;
    cache->qualname_epoch = epoch;
    if (cache->qualname_module.get() == module.get()) {
        qualname = cache->qualname;
        return true;
    }
    PyRef code = PyRef::steal(reinterpret_cast<PyObject *>(PyFrame_GetCode(frame)));
    PyObject *code_qualname = reinterpret_cast<PyCodeObject *>(code.get())->co_qualname;
    if (!PyUnicode_CheckExact(code_qualname)) {
        cache->qualname_globals = nullptr;
        return false;
    }
    // Exact str all along: printing them runs no Python code.
    qualname = dotted(module.get(), code_qualname);
    cache->qualname = *qualname;
    cache->qualname_module = std::move(module);
    return true;
}

}  // namespace

bool get_qualname(PyObject *frame, std::optional<std::string> &qualname, CodeCache *cache)
{
    if (PyFrameObject *real = as_real_frame(frame); real != nullptr && cache != nullptr)
        if (cached_qualname(real, cache, qualname))
            return true;
    qualname.reset();
    PyRef code = frame_code(frame);
    if (!code)
        return false;

    if (PyRef code_qualname = get_attr(code.get(), names.co_qualname)) {
        PyRef module;
        if (!module_name_of(frame, module))
            return false;
        if (module)
            qualname = dotted(module.get(), code_qualname.get());
        return true;
    }
    // Code objects without co_qualname: search for the function by name.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError))
        return false;
    PyErr_Clear();

    PyRef co_name = get_attr(code.get(), names.co_name);
    if (!co_name)
        return false;
    std::optional<Utf8Text> name = to_utf8_text(co_name.get());
    if (!name)
        return false;
    if (name->view() == "<module>") {
        PyRef module;
        if (!module_name_of(frame, module))
            return false;
        if (module)
            qualname = text_of(module.get()) + ".<module>";
        return true;
    }
    // Not finding the function is no failure of the frame: no name.
    if (!_get_qualname_inner(frame, co_name.get(), qualname))
        PyErr_Clear();
    return true;
}

}  // namespace tavi
