/*
 * Builds a plain dict from a value by running the steps of its form's recipe over the value's
 * instance dict. follow_recipe reads that dict once, then hands it with the growing result to
 * follow for each step in recipe order; a step with a path first resolves it through read_path.
 * Reads go to exact dicts, to classes along the MRO and to the getset descriptor of __dict__, not
 * through ordinary attribute access. The first step that cannot be done ends the run, and the
 * partly built dict is dropped.
 */
#include "serializer/recipe.hpp"

#include <algorithm>
#include <string>

namespace tavi::serializer {

namespace {

// MISSING means a key was absent, which a step may answer with a default. CANNOT gives the value
// up to to_plain and must leave no exception set, while ERROR must leave one: follow_recipe
// returns null for both, and its caller tells them apart by PyErr_Occurred.
enum class Found { VALUE, MISSING, CANNOT, ERROR };

// `name` in the dicts of the classes of the MRO of `type`, as the type's
// attribute lookup finds it, without its metaclass: borrowed from a dict
// the type holds, or null (with an exception if a lookup failed).
PyRef class_attribute(PyTypeObject *type, PyObject *name)
{
    PyObject *mro = type->tp_mro;
    if (mro == nullptr || !PyTuple_CheckExact(mro))
        return {};
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        PyObject *klass = PyTuple_GET_ITEM(mro, i);
        if (!PyType_Check(klass))
            continue;
        // PyType_GetDict gives a new reference, hence the steal.
        PyRef dict = PyRef::steal(PyType_GetDict(reinterpret_cast<PyTypeObject *>(klass)));
        if (!dict)
            continue;
        PyObject *found = PyDict_GetItemWithError(dict.get(), name);
        // The attribute is returned raw, without binding: a function or property comes back as
        // itself. The first class in MRO order wins, so a subclass hides its bases.
        if (found != nullptr)
            return PyRef::borrow(found);
        if (PyErr_Occurred())
            return {};
    }
    return {};
}

PyObject *dict_name()
{
    static PyObject *name = PyUnicode_InternFromString("__dict__");  // kept for good
    return name;
}

// The instance dict of `object` through the type machinery's own __dict__
// descriptor, as object.__getattribute__(object, "__dict__") reads it:
// null where that would run other code (or the object has none).
Found instance_dict(PyObject *object, PyObject *descriptor, PyRef &dict)
{
    // Declared out here so that a descriptor looked up below stays alive until its tp_descr_get
    // call has returned.
    PyRef found;
    if (descriptor == nullptr) {
        found = class_attribute(Py_TYPE(object), dict_name());
        if (!found)
            return PyErr_Occurred() ? Found::ERROR : Found::CANNOT;
        descriptor = found.get();
    }
    // A class can define a __dict__ of its own, such as a property, whose getter would run Python
    // code. The exact type check turns those away, and member descriptors too.
    if (!Py_IS_TYPE(descriptor, &PyGetSetDescr_Type))
        return Found::CANNOT;
    dict = PyRef::steal(Py_TYPE(descriptor)->tp_descr_get(descriptor, object, reinterpret_cast<PyObject *>(Py_TYPE(object))));
    if (!dict) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError))
            return Found::ERROR;
        PyErr_Clear();
        return Found::CANNOT;
    }
    // A dict subclass is turned away, since its own lookup methods could answer differently from
    // the C API reads made on the result.
    return PyDict_CheckExact(dict.get()) ? Found::VALUE : Found::CANNOT;
}

// What `path` finds from `state`, the value's instance dict.
Found read_path(PyObject *state, const std::vector<PathItem> &path, PyRef &out)
{
    // Example: for the items a, b (in_object) and c, state["a"] gives an object, "b" is read from
    // that object's instance dict, and "c" from what "b" gave, which must be an exact dict. An
    // absent key at any of the three makes the whole path MISSING.
    PyRef current = PyRef::borrow(state);
    for (std::size_t i = 0; i < path.size(); ++i) {
        PyRef dict;
        if (i == 0)
            dict = current;
        else if (path[i].in_object) {
            if (Found found = instance_dict(current.get(), nullptr, dict); found != Found::VALUE)
                return found;
        }
        else if (PyDict_CheckExact(current.get()))
            dict = current;
        else
            return Found::CANNOT;
        PyObject *item = PyDict_GetItemWithError(dict.get(), path[i].name.get());
        if (item == nullptr)
            return PyErr_Occurred() ? Found::ERROR : Found::MISSING;
        // The item is borrowed from `dict`, so it gets its own reference before `dict` goes out of
        // scope and may release its owner.
        current = PyRef::borrow(item);
    }
    out = std::move(current);
    return Found::VALUE;
}

// {name: item for name, item in pairs.values()}, each an exact (str, item).
PyRef pairs_of(PyObject *pairs)
{
    PyRef plain = PyRef::steal(PyDict_New());
    if (!plain)
        return {};
    Py_ssize_t position = 0;
    PyObject *key, *pair;
    while (PyDict_Next(pairs, &position, &key, &pair)) {
        // A pair of another shape returns null with no exception, which the PAIRS step turns into
        // CANNOT. When a name comes twice, the last item stays.
        if (!PyTuple_CheckExact(pair) || PyTuple_GET_SIZE(pair) != 2 || !PyUnicode_CheckExact(PyTuple_GET_ITEM(pair, 0)))
            return {};
        if (PyDict_SetItem(plain.get(), PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(pair, 1)) < 0)
            return {};
    }
    return plain;
}

// The leading exact bytes of a list, joined, at most `limit` of them.
PyRef leading_bytes(PyObject *chunks, Py_ssize_t limit)
{
    std::string kept;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(chunks); ++i) {
        PyObject *chunk = PyList_GET_ITEM(chunks, i);
        const auto size = static_cast<Py_ssize_t>(kept.size());
        // The first chunk that is not exact bytes ends the result, even if more bytes follow it.
        if (!PyBytes_CheckExact(chunk) || size >= limit)
            break;
        // With limit 10 and chunks of 6 and 8 bytes, this adds 6, then min(8, 10 - 6) = 4, and the
        // next chunk finds the limit reached.
        kept.append(PyBytes_AS_STRING(chunk), static_cast<std::size_t>(std::min(PyBytes_GET_SIZE(chunk), limit - size)));
    }
    return PyRef::steal(PyBytes_FromStringAndSize(kept.data(), static_cast<Py_ssize_t>(kept.size())));
}

// What one step adds to `plain`.
Found follow(PyObject *value, PyObject *state, const RecipeStep &step, PyObject *plain)
{
    auto set = [&](PyObject *item) { return PyDict_SetItem(plain, step.key.get(), item) < 0 ? Found::ERROR : Found::VALUE; };
    auto set_new = [&](const PyRef &item) { return item ? set(item.get()) : Found::ERROR; };
    PyRef found;
    // A step without a path keeps MISSING here, so `there` is false and `found` stays empty for
    // it.
    Found read = Found::MISSING;
    if (!step.path.empty()) {
        read = read_path(state, step.path, found);
        if (read == Found::CANNOT || read == Found::ERROR)
            return read;
    }
    const bool there = read == Found::VALUE;
    switch (step.step) {
    case Step::CONSTANT: return set(step.extra.get());
    case Step::GET: return set(there ? found.get() : step.extra.get());
    case Step::IF_SET: return there ? set(found.get()) : Found::VALUE;
    // Compared by identity, so no __eq__ runs; an absent field counts as False.
    case Step::IS_NOT: return set((there && found.get() != step.extra.get()) ? Py_True : Py_False);
    case Step::UNLESS: return (there && found.get() != step.extra.get()) ? set(found.get()) : Found::VALUE;
    case Step::UPDATE:
        if (!there)
            return Found::VALUE;
        if (!PyDict_CheckExact(found.get()))
            return Found::CANNOT;
        // Overwrites keys that earlier steps set, so the order of the recipe decides which value
        // stays.
        return PyDict_Update(plain, found.get()) < 0 ? Found::ERROR : Found::VALUE;
    case Step::PAIRS: {
        if (!there)
            return set_new(PyRef::steal(PyDict_New()));
        if (!PyDict_CheckExact(found.get()))
            return Found::CANNOT;
        PyRef pairs = pairs_of(found.get());
        if (!pairs)
            return PyErr_Occurred() ? Found::ERROR : Found::CANNOT;
        return set(pairs.get());
    }
    case Step::LEADING_BYTES:
        // Unlike UPDATE and PAIRS, a value of the wrong type does not give up the recipe here: the
        // key is just left out.
        if (!there || !PyList_CheckExact(found.get()))
            return Found::VALUE;
        return set_new(leading_bytes(found.get(), step.limit));
    case Step::GET_OR_CLASS: {
        PyObject *item = PyDict_GetItemWithError(state, step.name.get());
        if (item != nullptr)
            return set(item);
        if (PyErr_Occurred())
            return Found::ERROR;
        PyRef attribute = class_attribute(Py_TYPE(value), step.name.get());
        if (!attribute && PyErr_Occurred())
            return Found::ERROR;
        // An instance field wins over the class attribute, and None stands in when neither exists.
        return set(attribute ? attribute.get() : Py_None);
    }
    case Step::LOOKUP: {
        if (!there)
            return Found::CANNOT;
        // The table is keyed by the object's address, as id() gives it.
        PyRef id = PyRef::steal(PyLong_FromVoidPtr(found.get()));
        if (!id)
            return Found::ERROR;
        PyObject *entry = PyDict_GetItemWithError(step.extra.get(), id.get());
        if (entry == nullptr)
            return PyErr_Occurred() ? Found::ERROR : Found::CANNOT;
        // An address can be reused once its object is gone, so the entry counts only if its first
        // item is this very object.
        if (!PyTuple_CheckExact(entry) || PyTuple_GET_SIZE(entry) < 2 || PyTuple_GET_ITEM(entry, 0) != found.get())
            return Found::CANNOT;
        return set(PyTuple_GET_ITEM(entry, 1));
    }
    // Adds nothing to `plain`: it only guards the recipe, which goes on if the class attribute's
    // field is the expected object itself.
    case Step::CHECK_CLASS: {
        PyRef attribute = class_attribute(Py_TYPE(value), step.key.get());
        if (!attribute)
            return PyErr_Occurred() ? Found::ERROR : Found::CANNOT;
        // Normal access to a descriptor would call its __get__, so the raw attribute read here
        // would not be what Python code sees.
        if (Py_TYPE(attribute.get())->tp_descr_get != nullptr)
            return Found::CANNOT;
        PyRef dict;
        if (Found got = instance_dict(attribute.get(), nullptr, dict); got != Found::VALUE)
            return got;
        PyObject *field = PyDict_GetItemWithError(dict.get(), step.name.get());
        if (field == nullptr)
            return PyErr_Occurred() ? Found::ERROR : Found::CANNOT;
        return field == step.extra.get() ? Found::VALUE : Found::CANNOT;
    }
    }
    return Found::CANNOT;
}

}  // namespace

PyRef follow_recipe(PyObject *value, const Form &form)
{
    PyRef state;
    if (Found got = instance_dict(value, form.layout.dict_descriptor.get(), state); got != Found::VALUE)
        return {};
    PyRef plain = PyRef::steal(PyDict_New());
    if (!plain)
        return {};
    for (const RecipeStep &step : form.recipe) {
        if (Found done = follow(value, state.get(), step, plain.get()); done != Found::VALUE)
            return {};
    }
    return plain;
}

}  // namespace tavi::serializer
