// _document_digest(): utils/document_digest's reading of a MessagePack trace
// document, for the host's storage, done without the interpreter lock.
#include "lib/digest.hpp"

#include <optional>
#include <string_view>

#include "utils/document_digest.hpp"
#include "utils/errors.hpp"
#include "utils/pyref.hpp"

namespace tavi {

namespace {

// Copies the viewed bytes, so the Python object does not depend on the memory behind the view.
PyObject *bytes_of(std::string_view view)
{
    return PyBytes_FromStringAndSize(view.data(), static_cast<Py_ssize_t>(view.size()));
}

// Like the other helpers here, returns a new reference, or null with an exception set, which is
// what the "N" codes of Py_BuildValue below expect.
PyObject *number_or_none(const std::optional<double> &value)
{
    return value ? PyFloat_FromDouble(*value) : Py_NewRef(Py_None);
}

PyObject *bytes_or_none(const std::optional<std::string_view> &value)
{
    // Absent and empty stay apart: no value gives None, an empty view gives b"".
    return value ? bytes_of(*value) : Py_NewRef(Py_None);
}

// Text as the names of functions and tests are read: bytes that are no
// UTF-8 keep their bytes as lone surrogates rather than fail the count.
PyObject *text_of(std::string_view view)
{
    return PyUnicode_DecodeUTF8(view.data(), static_cast<Py_ssize_t>(view.size()), "surrogateescape");
}

// (encoded key or None, records, the bytes of the records left to Python) for one thread.
PyRef thread_tuple(const ThreadDigest &thread)
{
    // "N" takes over the helpers' references, and a null from either makes the whole call fail
    // with that helper's exception. The cast matters because "K" reads an unsigned long long from
    // the variadic arguments.
    return PyRef::steal(Py_BuildValue("(NKN)", bytes_or_none(thread.key),
                                      static_cast<unsigned long long>(thread.records), bytes_of(thread.others)));
}

PyRef digest_tuple(const DocumentDigest &digest)
{
    PyRef threads = PyRef::steal(PyList_New(0));
    PyRef names = PyRef::steal(PySet_New(nullptr));
    PyRef tests = PyRef::steal(PyList_New(0));
    if (!threads || !names || !tests)
        return {};
    for (const ThreadDigest &thread : digest.threads) {
        PyRef item = thread_tuple(thread);
        if (!item || PyList_Append(threads.get(), item.get()) < 0)
            return {};
    }
    // Names go into a set, so a name that occurs twice is kept once; the tests below go into a
    // list, which keeps their order and repeats.
    for (std::string_view name : digest.names) {
        PyRef text = PyRef::steal(text_of(name));
        if (!text || PySet_Add(names.get(), text.get()) < 0)
            return {};
    }
    for (std::string_view test : digest.tests) {
        PyRef text = PyRef::steal(text_of(test));
        if (!text || PyList_Append(tests.get(), text.get()) < 0)
            return {};
    }
    // "O" is used for the three containers, which their PyRefs still own and release on return,
    // and "N" for the references made in the argument list. The letters must follow the order of
    // the arguments.
    return PyRef::steal(Py_BuildValue(
        "(ONNONNKdKKO)", threads.get(), bytes_or_none(digest.meta), bytes_or_none(digest.command_line_args),
        names.get(), number_or_none(digest.first), number_or_none(digest.last),
        static_cast<unsigned long long>(digest.sql_count), digest.sql_ms,
        static_cast<unsigned long long>(digest.exceptions), static_cast<unsigned long long>(digest.logs),
        tests.get()));
}

PyObject *document_digest(PyObject *, PyObject *const *args, Py_ssize_t nargs)
{
    return guard_entry<PyObject *>(nullptr, [&]() -> PyObject * {
        if (nargs < 1 || nargs > 2) {
            PyErr_Format(PyExc_TypeError, "_document_digest() takes 1 or 2 arguments (%zd given)", nargs);
            return nullptr;
        }
        PyObject *document = args[0];
        if (!PyBytes_Check(document)) {
            set_conversion_error(document, "bytes");
            return nullptr;
        }
        double sql_ms = 0;
        if (nargs == 2) {
            sql_ms = PyFloat_AsDouble(args[1]);
            // -1 is both the error mark and a possible value, so the pending exception decides: an
            // argument of -1.0 goes on.
            if (sql_ms == -1 && PyErr_Occurred())
                return nullptr;
        }
        std::string_view bytes(PyBytes_AS_STRING(document), static_cast<std::size_t>(PyBytes_GET_SIZE(document)));
        // Declared before the macro because Py_BEGIN_ALLOW_THREADS opens a block that its partner
        // closes; a variable declared between them would be gone afterwards.
        std::optional<DocumentDigest> digest;
        // The bytes object is immutable and held by the caller meanwhile.
        Py_BEGIN_ALLOW_THREADS
        digest = digest_document(bytes, sql_ms);
        Py_END_ALLOW_THREADS
        if (!digest)
            Py_RETURN_NONE;
        // Runs with the lock held again, as making Python objects requires, and copies out the
        // digest's views while the caller still holds the document. An empty result is released as
        // null, which raises.
        return digest_tuple(*digest).release();
    });
}

// METH_FASTCALL functions have another signature than PyCFunction, hence the cast by way of a
// plain function pointer. The function objects keep pointing into this table, so it must be
// static.
PyMethodDef digest_functions[] = {
    {"_document_digest", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(document_digest)), METH_FASTCALL,
    "_document_digest(document, sql_ms=0.0, /)\n--\n\n"
    "What a trace's summary needs of a MessagePack trace document, counted as\n"
    "tavi.reader.Tally counts its records: (threads, meta, command_line_args,\n"
    "names, first, last, sql_count, sql_ms, exceptions, logs, tests). threads:\n"
    "for each thread in the document's order, (its key as MessagePack, or None\n"
    "for the main thread's records; the count of its records; the records left\n"
    "to Python, back to back). meta and command_line_args: those entries as\n"
    "MessagePack, or None. names: the frame records' functions. first and last:\n"
    "the records' earliest and latest time. sql_ms: the given SQL time with the\n"
    "statements' durations added, in order. tests: the names of the tests\n"
    "started. None for bytes that are not such a document."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

bool add_digest_function(PyObject *module) { return PyModule_AddFunctions(module, digest_functions) == 0; }

}  // namespace tavi
