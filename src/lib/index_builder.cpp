// _IndexBuilder: utils/trace_index's building of the viewer's index, for
// tavi.viewer.index, which finishes it (see build_index there).
#include "lib/index_builder.hpp"

#include <cstdint>
#include <exception>
#include <string_view>
#include <vector>

#include "utils/errors.hpp"
#include "utils/pyref.hpp"
#include "utils/trace_index.hpp"

namespace tavi {

namespace {

// The Python object around a TraceIndexBuilder, which it owns. Allocation fills it with zeros, so
// until new_builder has set the pointer it holds a null builder and is not busy.
struct IndexBuilderObject {
    // Has to come first: as_builder casts between PyObject and this struct, which relies on the
    // header being at the start.
    PyObject_HEAD
    TraceIndexBuilder *builder;
    // Set while a piece is read without the interpreter lock: another
    // thread's call meanwhile is refused rather than let in.
    bool busy;
};

IndexBuilderObject *as_builder(PyObject *self) { return reinterpret_cast<IndexBuilderObject *>(self); }

// The builder, when no other thread is using it.
TraceIndexBuilder *builder_of(PyObject *self)
{
    IndexBuilderObject *object = as_builder(self);
    // busy is read and written only with the interpreter lock held, so a plain bool is enough. If
    // one thread is inside feed and another calls end(), the second gets the RuntimeError and the
    // builder is not touched.
    if (object->busy) {
        PyErr_SetString(PyExc_RuntimeError, "the index builder is in use by another thread");
        return nullptr;
    }
    return object->builder;
}

PyObject *new_builder(PyTypeObject *type, PyObject *args, PyObject *kwargs)
{
    return guard_entry<PyObject *>(nullptr, [&]() -> PyObject * {
        // kwargs may be null or an empty dict when no keywords are given, so both are accepted.
        if (PyTuple_GET_SIZE(args) != 0 || (kwargs != nullptr && PyDict_GET_SIZE(kwargs) != 0)) {
            PyErr_SetString(PyExc_TypeError, "_IndexBuilder() takes no arguments");
            return nullptr;
        }
        PyRef self = PyRef::steal(type->tp_alloc(type, 0));
        if (!self)
            return nullptr;
        // If this allocation throws, self is released on the way out and dealloc_builder deletes a
        // null pointer, which does nothing.
        as_builder(self.get())->builder = new TraceIndexBuilder();
        return self.release();
    });
}

void dealloc_builder(PyObject *self)
{
    // The type is read before tp_free because self is gone afterwards. An instance of a heap type
    // owns a reference to its type, which is given up last.
    PyTypeObject *type = Py_TYPE(self);
    delete as_builder(self)->builder;
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject *begin_document(PyObject *self, PyObject *number)
{
    return guard_entry<PyObject *>(nullptr, [&]() -> PyObject * {
        TraceIndexBuilder *builder = builder_of(self);
        if (builder == nullptr)
            return nullptr;
        const long document = PyLong_AsLong(number);
        // -1 is also what PyLong_AsLong returns on failure. A real -1 has no exception pending,
        // passes this test and is refused by the range check below.
        if (document == -1 && PyErr_Occurred())
            return nullptr;
        // The builder takes an int32, so 0 to 2147483647 are accepted; without this check,
        // 2147483648 would be changed by the cast where long has 64 bits. A number too large for
        // long has already raised OverflowError.
        if (document < 0 || document > INT32_MAX) {
            PyErr_SetString(PyExc_ValueError, "a document's number is out of range");
            return nullptr;
        }
        return PyBool_FromLong(builder->begin(static_cast<std::int32_t>(document)));
    });
}

PyObject *feed(PyObject *self, PyObject *piece)
{
    return guard_entry<PyObject *>(nullptr, [&]() -> PyObject * {
        TraceIndexBuilder *builder = builder_of(self);
        if (builder == nullptr)
            return nullptr;
        if (!PyBytes_Check(piece)) {
            set_conversion_error(piece, "bytes");
            return nullptr;
        }
        std::string_view bytes(PyBytes_AS_STRING(piece), static_cast<std::size_t>(PyBytes_GET_SIZE(piece)));
        // Both fed and object are declared outside the block that Py_BEGIN_ALLOW_THREADS opens,
        // since they are needed after it.
        bool fed = false;
        IndexBuilderObject *object = as_builder(self);
        // Set before the lock is let go and cleared only once it is held again; in any other order
        // another thread could get past builder_of while the piece is being read.
        object->busy = true;
        // The bytes object is immutable and held by the caller meanwhile.
        Py_BEGIN_ALLOW_THREADS
        try {
            // An exception must not leave this block: it would jump over Py_END_ALLOW_THREADS, and
            // the thread would go on without the lock and with busy still set.
            fed = builder->feed(bytes);
        }
        catch (const std::exception &) {
            fed = false;  // out of memory: the build in Python is what is left
        }
        Py_END_ALLOW_THREADS
        object->busy = false;
        // A failed build is reported as False, not as an exception; exceptions are kept for wrong
        // arguments and for a builder in use.
        return PyBool_FromLong(fed);
    });
}

PyObject *end_document(PyObject *self, PyObject *)
{
    return guard_entry<PyObject *>(nullptr, [&]() -> PyObject * {
        TraceIndexBuilder *builder = builder_of(self);
        // A null from builder_of is passed on with its RuntimeError pending.
        return builder == nullptr ? nullptr : PyBool_FromLong(builder->end());
    });
}

PyObject *bytes_of(std::string_view view)
{
    return PyBytes_FromStringAndSize(view.data(), static_cast<Py_ssize_t>(view.size()));
}

// Copies the vector's raw memory, in the machine's own byte order and item size: three 32-bit
// values give 12 bytes. Whoever reads the bytes has to use the same item type, so changing a
// vector's type changes the format.
template <class T>
PyObject *bytes_of(const std::vector<T> &values)
{
    return PyBytes_FromStringAndSize(reinterpret_cast<const char *>(values.data()),
                                     static_cast<Py_ssize_t>(values.size() * sizeof(T)));
}

// Here an empty view stands for no value and becomes None, so an empty bytes object is never
// handed out.
PyObject *bytes_or_none(std::string_view view) { return view.empty() ? Py_NewRef(Py_None) : bytes_of(view); }

PyRef texts_of(const TextTable &table)
{
    PyRef texts = PyRef::steal(PyList_New(0));
    if (!texts)
        return {};
    for (const std::string &text : table.texts()) {
        // The null error mode is the strict one: a text that is not valid UTF-8 raises
        // UnicodeDecodeError and the whole list is given up. The list keeps the table's order.
        PyRef item = PyRef::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr));
        if (!item || PyList_Append(texts.get(), item.get()) < 0)
            return {};
    }
    return texts;
}

// Appends each of `items`, as `make` makes it, to a new list.
template <class Items, class Make>
PyRef list_of(const Items &items, Make make)
{
    PyRef list = PyRef::steal(PyList_New(0));
    if (!list)
        return {};
    for (const auto &item : items) {
        // make must return a new reference, or null with an exception set. The list takes its own
        // reference on append, and made gives up this one at the end of each round.
        PyRef made = PyRef::steal(make(item));
        if (!made || PyList_Append(list.get(), made.get()) < 0)
            return {};
    }
    return list;
}

// Turns one indexed thread into nested Python objects: first the tuple of eleven arrays, then the
// three lists, then the tuple around them. A failure in any part gives an empty PyRef. The order
// of the items is a contract with the Python code that unpacks them by position.
PyRef thread_tuple(const IndexedThread &thread)
{
    // One "N" for each of the eleven arrays: a new array needs both a letter and an argument, in
    // the same place.
    PyRef arrays = PyRef::steal(Py_BuildValue(
        "(NNNNNNNNNNN)", bytes_of(thread.kind), bytes_of(thread.label), bytes_of(thread.depth),
        bytes_of(thread.parent), bytes_of(thread.after), bytes_of(thread.start), bytes_of(thread.stop),
        bytes_of(thread.document), bytes_of(thread.offset), bytes_of(thread.end_document),
        bytes_of(thread.end_offset)));
    PyRef levels = list_of(thread.levels, [](const IndexedThread::Level &level) {
        return Py_BuildValue("(NNN)", bytes_of(level.nodes), bytes_of(level.starts), bytes_of(level.stops));
    });
    PyRef notable = list_of(thread.notable, [](const std::pair<Notable, std::uint32_t> &entry) {
        // "I" reads an unsigned int, which fits the uint32_t node; the category is cast to int for
        // "i".
        return Py_BuildValue("(iI)", static_cast<int>(entry.first), entry.second);
    });
    PyRef handed = list_of(thread.handed, [](const HandedRecord &record) {
        // The letters have to match the types passed: "L" reads a long long, hence the cast of
        // issuer. A record with no bytes comes out as None.
        return Py_BuildValue("(iINLiO)", static_cast<int>(record.what), record.node, bytes_or_none(record.record),
                             static_cast<long long>(record.issuer), record.issuer_path,
                             record.named_by_call_site ? Py_True : Py_False);
    });
    if (!arrays || !levels || !notable || !handed)
        return {};
    return PyRef::steal(Py_BuildValue("(NNNLONONN)", bytes_or_none(thread.key), bytes_or_none(thread.name),
                                      bytes_or_none(thread.native_id), static_cast<long long>(thread.first_call),
                                      arrays.get(), bytes_of(thread.flags), levels.release(), notable.release(),
                                      handed.release()));
}

PyObject *finish(PyObject *self, PyObject *)
{
    return guard_entry<PyObject *>(nullptr, [&]() -> PyObject * {
        TraceIndexBuilder *builder = builder_of(self);
        if (builder == nullptr)
            return nullptr;
        // A build that failed gives None rather than an exception, so the caller can tell it from
        // an error while the result is being made.
        if (!builder->finish())
            Py_RETURN_NONE;
        PyRef threads = list_of(builder->threads(), [](const IndexedThread &thread) {
            return thread_tuple(thread).release();
        });
        PyRef strings = texts_of(builder->strings());
        PyRef paths = texts_of(builder->paths());
        if (!threads || !strings || !paths)
            return nullptr;
        // "O" adds the tuple's own references; the three PyRefs then drop theirs on return.
        return Py_BuildValue("(OOO)", threads.get(), strings.get(), paths.get());
    });
}

PyMethodDef builder_methods[] = {
    {"begin", begin_document, METH_O, "begin(number, /)\n--\n\nStarts the document of that number."},
    {"feed", feed, METH_O,
     "feed(piece, /)\n--\n\nReads the next bytes of the document; False once the build has failed."},
    {"end", end_document, METH_NOARGS, "end()\n--\n\nEnds the document; False once the build has failed."},
    {"finish", finish, METH_NOARGS,
     "finish()\n--\n\n"
     "(threads, strings, paths), or None for a build that failed. threads: for\n"
     "each thread, the main one first, (key as MessagePack or None for the main\n"
     "thread's, the name and native id items of its first named frame record or\n"
     "None, first_call, the arrays of tavi.viewer.index.ThreadIndex as bytes,\n"
     "flags, levels as (nodes, starts, stops) bytes, notable as (category, node),\n"
     "the records handed to Python as (what, node, record or None, issuer node,\n"
     "issuer path id, named by its call site)). strings: the texts of the kind\n"
     "and label ids; paths: those of the path ids."},
    {nullptr, nullptr, 0, nullptr},
};

// The zero slot ends the list, as the null entry ends the method table above.
PyType_Slot builder_slots[] = {
    {Py_tp_new, reinterpret_cast<void *>(new_builder)},
    {Py_tp_dealloc, reinterpret_cast<void *>(dealloc_builder)},
    {Py_tp_methods, builder_methods},
    {Py_tp_doc, const_cast<char *>("The viewer's index of a trace, built from its MessagePack documents.")},
    {0, nullptr},
};

// Without the base type flag the type cannot be subclassed, and as an immutable type it takes no
// new attributes from Python. The basic size has to be that of the whole struct, since tp_alloc
// reserves and clears that much.
PyType_Spec builder_spec = {
    "tavi._tavi._IndexBuilder", sizeof(IndexBuilderObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    builder_slots,
};

}  // namespace

bool add_index_builder(PyObject *module)
{
    PyRef type = PyRef::steal(PyType_FromSpec(&builder_spec));
    // The module takes its own reference to the type, so the local one can be dropped. False means
    // that an exception is set.
    return type && PyModule_AddObjectRef(module, "_IndexBuilder", type.get()) == 0;
}

}  // namespace tavi
