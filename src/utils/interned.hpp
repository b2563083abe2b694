// Attribute names and keys used on every event, made into interned Python
// strings once, when the module is initialised, and reused.
#pragma once

#include <Python.h>

namespace tavi {

struct InternedNames {
    PyObject *f_code;
    PyObject *f_back;
    PyObject *f_lineno;
    PyObject *f_locals;
    PyObject *f_globals;
    PyObject *co_filename;
    PyObject *co_name;
    PyObject *co_qualname;
    PyObject *dunder_name;      // "__name__"
    PyObject *dunder_module;    // "__module__"
    PyObject *dunder_qualname;  // "__qualname__"
    PyObject *dunder_builtins;  // "__builtins__"
    PyObject *getattr_static;
    PyObject *property;
    PyObject *fget;
    PyObject *self;
    PyObject *cls;
    PyObject *name;
    PyObject *current_thread;
    PyObject *get_ident;
    PyObject *underscore_active;     // "_active"
    PyObject *underscore_name;       // "_name"
    PyObject *process;
    PyObject *klass;
    PyObject *type;
    PyObject *dump_json;
    PyObject *dump_msgpack;
    PyObject *threading;
    PyObject *tavi_serialize;  // "tavi.serialize"
    PyObject *call;        // "call"
    PyObject *return_;     // "return"
};

// Valid after init_interned_names() succeeded.
extern InternedNames names;

// Creates the strings; false with an exception set on failure.
bool init_interned_names();

}  // namespace tavi
