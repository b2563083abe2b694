// What the native walk knows of the types it meets, as tavi.serialize says:
// the module works out how a type's values are shown (its _form_of), and
// tells the native walk through one small interface, its _native_form(kind)
// and _class_name(kind), asked once per type. The answers are kept here,
// each under a weak reference to its type, until the module drops what it
// worked out (forget_forms, which it calls then).
#pragma once

#include <Python.h>

#include <memory>
#include <vector>

#include "utils/pyref.hpp"

namespace tavi::serializer {

// The _SHOWN_... numbers of tavi.serialize.
enum class Shown {
    BY_PYTHON = 0,  // left to the Python walk
    AS_OBJECT = 1,
    AS_EXCEPTION = 2,
    BY_REPR = 3,
    AS_TEXT = 4,
    AS_ENUM = 5,
    AS_CLASS = 6,
    AS_METHOD = 7,
    AS_BASE_VALUE = 8,
    AS_CONTAINER = 9,
    AS_DECLARED = 10,
};

// A slot or other member descriptor, by the name it has in its class.
struct Member {
    PyRef name;        // an exact str
    PyRef descriptor;  // a member descriptor
};

// _Layout: where the instances of a type keep their fields.
struct Layout {
    PyRef class_name;       // an exact str, as bounded as the Python walk has it
    PyRef dict_descriptor;  // the getset or member descriptor of __dict__, or empty
    std::vector<Member> members;
    PyRef tuple_fields;  // a tuple of exact str: a named tuple's, or empty
};

// The RECIPE_... steps of tavi.serialize.
enum class Step {
    CONSTANT = 0,
    GET = 1,
    IF_SET = 2,
    IS_NOT = 3,
    UNLESS = 4,
    UPDATE = 5,
    PAIRS = 6,
    LEADING_BYTES = 7,
    GET_OR_CLASS = 8,
    LOOKUP = 9,
    CHECK_CLASS = 10,
};

// One item of a recipe's path: a key of the exact dict found so far, or
// (in_object) of the instance dict of the object found so far. The first
// one reads the value's own instance dict.
struct PathItem {
    PyRef name;  // an exact str
    bool in_object = false;
};

// One step of a declared form's recipe, as serialize.py says.
struct RecipeStep {
    Step step = Step::CONSTANT;
    PyRef key;                   // the plain dict's key: an exact str (CHECK_CLASS: the class attribute)
    std::vector<PathItem> path;  // empty for CONSTANT, GET_OR_CLASS and CHECK_CLASS
    PyRef name;                  // GET_OR_CLASS: the field; CHECK_CLASS: the field of the class attribute
    PyRef extra;                 // the value, default, sentinel, table or expected object
    Py_ssize_t limit = 0;        // LEADING_BYTES
};

// _Form.native(): how values of a type are shown, and what that takes.
struct Form {
    Shown shown = Shown::BY_PYTHON;
    PyRef call;  // build (BY_REPR, AS_TEXT) or to_plain (AS_DECLARED)
    PyTypeObject *base = nullptr;  // AS_BASE_VALUE, AS_CONTAINER: one of the built-in types
    bool plain_repr = false;       // AS_EXCEPTION
    PyRef qualname;                // AS_ENUM: an exact str
    PyRef dict_descriptor;         // AS_ENUM, or empty
    Layout layout;                 // AS_OBJECT, AS_EXCEPTION, BY_REPR, AS_DECLARED
    bool has_recipe = false;       // AS_DECLARED: whether `recipe` builds what `call` does
    std::vector<RecipeStep> recipe;
};

// The form of `type` for the serializer module `module`: shared, so that a
// walk keeps the form it uses while another thread, or the code that a form
// calls, drops what is kept. Null when it cannot be had: with the exception
// set when asking the module failed, without one when its answer is not a
// form the native walk takes.
std::shared_ptr<const Form> form_of(PyObject *module, PyTypeObject *type);

// _class_name(type) of the serializer module, an exact str; null with the
// exception set, or without one when the answer is not an exact str.
PyRef class_name_of(PyObject *module, PyTypeObject *type);

// Drops what is kept, when it was asked of `module`.
void forget_forms(PyObject *module);

// _forget_native_forms() of the serializer module `module`, as
// _native_serializers hands it over.
PyObject *forget_forms_function(PyObject *module);

}  // namespace tavi::serializer
