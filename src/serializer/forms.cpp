#include "serializer/forms.hpp"

#include <cstdint>
#include <unordered_map>

#include "utils/python.hpp"

namespace tavi::serializer {

namespace {

// As many types as tavi.serialize keeps forms for (_MAX_CACHED_FORMS):
// past it, everything is dropped and asked again.
constexpr std::size_t max_kept_types = 4096;

struct Kept {
    PyRef reference;  // a weak reference to the type
    std::shared_ptr<const Form> form;
    PyRef name;
};

struct KeptTypes {
    PyObject *module = nullptr;  // compared, never used
    std::unordered_map<PyTypeObject *, Kept> types;
    // Moves on at every forget_forms, so that an answer asked for before it
    // is not kept after it.
    std::uint64_t generation = 0;
};

// Never destroyed: it holds references, and the interpreter is gone by the
// time static objects are.
KeptTypes &kept = *new KeptTypes;

// The entry of `type`, if its weak reference still refers to it: a type
// that died leaves its address to a new one.
Kept *kept_entry(PyObject *module, PyTypeObject *type)
{
    if (module != kept.module)
        return nullptr;
    auto found = kept.types.find(type);
    if (found == kept.types.end())
        return nullptr;
    if (referent_of(found->second.reference.get()).get() != reinterpret_cast<PyObject *>(type)) {
        kept.types.erase(found);
        return nullptr;
    }
    return &found->second;
}

// A new entry for `type`, unless the type takes no weak reference (the
// module keeps no form for it either), or the kept answers were dropped
// since `generation`.
Kept *new_entry(PyObject *module, PyTypeObject *type, std::uint64_t generation)
{
    if (generation != kept.generation)
        return nullptr;
    PyRef reference = PyRef::steal(PyWeakref_NewRef(reinterpret_cast<PyObject *>(type), nullptr));
    if (!reference) {
        PyErr_Clear();
        return nullptr;
    }
    if (module != kept.module || kept.types.size() >= max_kept_types) {
        kept.types.clear();
        kept.module = module;
    }
    Kept &entry = kept.types[type];
    entry.reference = std::move(reference);
    return &entry;
}

// function(type) for the module's function `name`.
PyRef ask(PyObject *module, const char *name, PyTypeObject *type)
{
    PyRef function = PyRef::borrow(PyDict_GetItemString(PyModule_GetDict(module), name));
    if (!function)
        return {};
    return PyRef::steal(PyObject_CallOneArg(function.get(), reinterpret_cast<PyObject *>(type)));
}

// --- reading the module's answers: only what the native walk can take

bool is_descriptor(PyObject *value)
{
    return Py_IS_TYPE(value, &PyGetSetDescr_Type) || Py_IS_TYPE(value, &PyMemberDescr_Type);
}

bool read_descriptor(PyObject *value, PyRef &descriptor)
{
    if (value == Py_None)
        return true;
    if (!is_descriptor(value))
        return false;
    descriptor = PyRef::borrow(value);
    return true;
}

bool is_tuple_of_str(PyObject *value)
{
    if (!PyTuple_CheckExact(value))
        return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(value); ++i) {
        if (!PyUnicode_CheckExact(PyTuple_GET_ITEM(value, i)))
            return false;
    }
    return true;
}

// (class_name, dict_descriptor, ((name, member descriptor), ...), tuple_fields)
bool read_layout(PyObject *value, Layout &layout)
{
    if (!PyTuple_CheckExact(value) || PyTuple_GET_SIZE(value) != 4)
        return false;
    PyObject *class_name = PyTuple_GET_ITEM(value, 0);
    PyObject *members = PyTuple_GET_ITEM(value, 2);
    PyObject *tuple_fields = PyTuple_GET_ITEM(value, 3);
    if (!PyUnicode_CheckExact(class_name) || !read_descriptor(PyTuple_GET_ITEM(value, 1), layout.dict_descriptor) ||
        !PyTuple_CheckExact(members) || !is_tuple_of_str(tuple_fields))
        return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(members); ++i) {
        PyObject *member = PyTuple_GET_ITEM(members, i);
        if (!PyTuple_CheckExact(member) || PyTuple_GET_SIZE(member) != 2 ||
            !PyUnicode_CheckExact(PyTuple_GET_ITEM(member, 0)) ||
            !Py_IS_TYPE(PyTuple_GET_ITEM(member, 1), &PyMemberDescr_Type))
            return false;
        layout.members.push_back({PyRef::borrow(PyTuple_GET_ITEM(member, 0)), PyRef::borrow(PyTuple_GET_ITEM(member, 1))});
    }
    layout.class_name = PyRef::borrow(class_name);
    layout.tuple_fields = PyRef::borrow(tuple_fields);
    return true;
}

// collections.deque, which the C API does not name: the one of the
// interpreter's _collections module.
bool is_deque(PyTypeObject *type)
{
    PyRef module = PyRef::steal(PyImport_ImportModule("_collections"));
    PyRef deque = module ? PyRef::steal(PyObject_GetAttrString(module.get(), "deque")) : module;
    if (!deque)
        PyErr_Clear();
    return deque.get() == reinterpret_cast<PyObject *>(type) && type->tp_iter != nullptr &&
           type->tp_as_sequence != nullptr && type->tp_as_sequence->sq_length != nullptr;
}

bool read_base(PyObject *value, Shown shown, PyTypeObject *&base)
{
    if (!PyType_Check(value))
        return false;
    base = reinterpret_cast<PyTypeObject *>(value);
    if (shown == Shown::AS_BASE_VALUE)
        return base == &PyUnicode_Type || base == &PyLong_Type || base == &PyFloat_Type || base == &PyBytes_Type ||
               base == &PyByteArray_Type;
    return base == &PyDict_Type || base == &PyList_Type || base == &PyTuple_Type || base == &PySet_Type ||
           base == &PyFrozenSet_Type || is_deque(base);
}

// A recipe's path: a tuple of a str, then of str and 1-tuples of a str.
bool read_path(PyObject *value, std::vector<PathItem> &path)
{
    if (!PyTuple_CheckExact(value) || PyTuple_GET_SIZE(value) < 1)
        return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(value); ++i) {
        PyObject *item = PyTuple_GET_ITEM(value, i);
        const bool in_object = i > 0 && PyTuple_CheckExact(item) && PyTuple_GET_SIZE(item) == 1;
        PyObject *name = in_object ? PyTuple_GET_ITEM(item, 0) : item;
        if (!PyUnicode_CheckExact(name))
            return false;
        path.push_back({PyRef::borrow(name), in_object});
    }
    return true;
}

// One RECIPE_... step: its number, then what serialize.py says it holds.
bool read_step(PyObject *value, RecipeStep &step)
{
    if (!PyTuple_CheckExact(value) || PyTuple_GET_SIZE(value) < 2 || !PyLong_CheckExact(PyTuple_GET_ITEM(value, 0)))
        return false;
    const long number = PyLong_AsLong(PyTuple_GET_ITEM(value, 0));
    if (number < 0 || number > static_cast<long>(Step::CHECK_CLASS)) {
        PyErr_Clear();
        return false;
    }
    step.step = static_cast<Step>(number);
    const Py_ssize_t size = PyTuple_GET_SIZE(value);
    auto item = [&](Py_ssize_t index) { return PyTuple_GET_ITEM(value, index); };
    if (step.step == Step::UPDATE)
        return size == 2 && read_path(item(1), step.path);
    if (!PyUnicode_CheckExact(item(1)))
        return false;
    step.key = PyRef::borrow(item(1));
    switch (step.step) {
    case Step::CONSTANT: step.extra = PyRef::borrow(size == 3 ? item(2) : nullptr); return size == 3;
    case Step::GET:
    case Step::IS_NOT:
    case Step::UNLESS:
        step.extra = PyRef::borrow(size == 4 ? item(3) : nullptr);
        return size == 4 && read_path(item(2), step.path);
    case Step::IF_SET:
    case Step::PAIRS: return size == 3 && read_path(item(2), step.path);
    case Step::LEADING_BYTES: {
        if (size != 4 || !PyLong_CheckExact(item(3)))
            return false;
        step.limit = PyLong_AsSsize_t(item(3));
        if (step.limit < 0) {
            PyErr_Clear();
            return false;
        }
        return read_path(item(2), step.path);
    }
    case Step::GET_OR_CLASS:
        if (size != 3 || !PyUnicode_CheckExact(item(2)))
            return false;
        step.name = PyRef::borrow(item(2));
        return true;
    case Step::LOOKUP:
        step.extra = PyRef::borrow(size == 4 ? item(3) : nullptr);
        return size == 4 && PyDict_CheckExact(item(3)) && read_path(item(2), step.path);
    case Step::CHECK_CLASS:
        if (size != 4 || !PyUnicode_CheckExact(item(2)))
            return false;
        step.name = PyRef::borrow(item(2));
        step.extra = PyRef::borrow(item(3));
        return true;
    case Step::UPDATE: break;
    }
    return false;
}

// A declared form's recipe: a tuple of steps. Any that is not read makes
// the form one without a recipe.
void read_recipe(PyObject *value, Form &form)
{
    if (!PyTuple_CheckExact(value))
        return;
    std::vector<RecipeStep> recipe(static_cast<std::size_t>(PyTuple_GET_SIZE(value)));
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(value); ++i) {
        if (!read_step(PyTuple_GET_ITEM(value, i), recipe[static_cast<std::size_t>(i)]))
            return;
    }
    form.recipe = std::move(recipe);
    form.has_recipe = true;
}

// A form as _Form.native() gives it; BY_PYTHON for anything else.
Form read_form(PyObject *value)
{
    Form form;
    if (!PyTuple_CheckExact(value) || PyTuple_GET_SIZE(value) < 1 || !PyLong_CheckExact(PyTuple_GET_ITEM(value, 0)))
        return form;
    const long number = PyLong_AsLong(PyTuple_GET_ITEM(value, 0));
    if (number < 0 || number > static_cast<long>(Shown::AS_DECLARED)) {
        PyErr_Clear();
        return form;
    }
    const auto shown = static_cast<Shown>(number);
    const Py_ssize_t size = PyTuple_GET_SIZE(value);
    auto item = [&](Py_ssize_t index) { return PyTuple_GET_ITEM(value, index); };
    bool read = false;
    switch (shown) {
    case Shown::BY_PYTHON: break;
    case Shown::AS_OBJECT: read = size == 2 && read_layout(item(1), form.layout); break;
    case Shown::AS_EXCEPTION:
        read = size == 3 && PyBool_Check(item(2)) && read_layout(item(1), form.layout);
        form.plain_repr = size == 3 && item(2) == Py_True;
        break;
    case Shown::BY_REPR:
        read = size == 3 && PyCallable_Check(item(1)) && read_layout(item(2), form.layout);
        if (read)
            form.call = PyRef::borrow(item(1));
        break;
    case Shown::AS_DECLARED:
        read = size == 4 && PyCallable_Check(item(1)) && read_layout(item(2), form.layout);
        if (read) {
            form.call = PyRef::borrow(item(1));
            read_recipe(item(3), form);
        }
        break;
    case Shown::AS_TEXT:
        read = size == 2 && PyCallable_Check(item(1));
        if (read)
            form.call = PyRef::borrow(item(1));
        break;
    case Shown::AS_ENUM:
        read = size == 3 && PyUnicode_CheckExact(item(1)) && read_descriptor(item(2), form.dict_descriptor);
        if (read)
            form.qualname = PyRef::borrow(item(1));
        break;
    case Shown::AS_CLASS:
    case Shown::AS_METHOD: read = size == 1; break;
    case Shown::AS_BASE_VALUE:
    case Shown::AS_CONTAINER: read = size == 2 && read_base(item(1), shown, form.base); break;
    }
    if (read)
        form.shown = shown;
    return form;
}

// _forget_native_forms(), the module's as its self.
PyObject *forget(PyObject *module, PyObject *)
{
    forget_forms(module);
    Py_RETURN_NONE;
}

PyMethodDef forget_def = {"_forget_native_forms", forget, METH_NOARGS,
                          "_forget_native_forms()\n--\n\nDrops what the native walk keeps of the module's forms."};

}  // namespace

std::shared_ptr<const Form> form_of(PyObject *module, PyTypeObject *type)
{
    if (Kept *entry = kept_entry(module, type); entry != nullptr && entry->form)
        return entry->form;
    const std::uint64_t generation = kept.generation;
    PyRef answer = ask(module, "_native_form", type);
    if (!answer)
        return nullptr;
    auto form = std::make_shared<const Form>(read_form(answer.get()));
    // Asking ran Python code: what was kept may have changed meanwhile.
    if (Kept *entry = kept_entry(module, type); entry != nullptr)
        entry->form = form;
    else if (Kept *made = new_entry(module, type, generation); made != nullptr)
        made->form = form;
    return form;
}

PyRef class_name_of(PyObject *module, PyTypeObject *type)
{
    if (Kept *entry = kept_entry(module, type); entry != nullptr && entry->name)
        return entry->name;
    const std::uint64_t generation = kept.generation;
    PyRef name = ask(module, "_class_name", type);
    if (!name || !PyUnicode_CheckExact(name.get()))
        return {};
    if (Kept *entry = kept_entry(module, type); entry != nullptr)
        entry->name = name;
    else if (Kept *made = new_entry(module, type, generation); made != nullptr)
        made->name = name;
    return name;
}

void forget_forms(PyObject *module)
{
    ++kept.generation;
    if (module != kept.module)
        return;
    // Moved out first: releasing a form can run a weak reference's callback
    // or a finalizer, which could ask for a form again.
    std::unordered_map<PyTypeObject *, Kept> dropped;
    dropped.swap(kept.types);
}

PyObject *forget_forms_function(PyObject *module)
{
    PyRef name = PyRef::steal(PyModule_GetNameObject(module));
    return name ? PyCFunction_NewEx(&forget_def, module, name.get()) : nullptr;
}

}  // namespace tavi::serializer
