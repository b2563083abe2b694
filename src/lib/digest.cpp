// _document_digest(): utils/document_digest's reading of a MessagePack trace
// document, for the host's storage, done without the interpreter lock.
#include "lib/digest.hpp"

#include <optional>
#include <string_view>
#include <vector>

#include "utils/document_digest.hpp"
#include "utils/errors.hpp"
#include "utils/pyref.hpp"

namespace tavi {

namespace {

PyObject *bytes_of(std::string_view view)
{
    return PyBytes_FromStringAndSize(view.data(), static_cast<Py_ssize_t>(view.size()));
}

PyObject *number_or_none(const std::optional<double> &value)
{
    return value ? PyFloat_FromDouble(*value) : Py_NewRef(Py_None);
}

// (encoded key or None, records, first, last, names, other records' bytes) for one thread.
PyRef thread_tuple(const ThreadDigest &thread)
{
    PyRef names = PyRef::steal(PySet_New(nullptr));
    PyRef others = PyRef::steal(bytes_of(thread.others));
    if (!names || !others)
        return {};
    for (std::string_view name : thread.names) {
        PyRef text = PyRef::steal(
            PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), "surrogateescape"));
        if (!text || PySet_Add(names.get(), text.get()) < 0)
            return {};
    }
    return PyRef::steal(Py_BuildValue("(NKNNOO)", thread.key ? bytes_of(*thread.key) : Py_NewRef(Py_None),
                                      static_cast<unsigned long long>(thread.records), number_or_none(thread.first),
                                      number_or_none(thread.last), names.get(), others.get()));
}

PyObject *document_digest(PyObject *, PyObject *document)
{
    return guard_entry<PyObject *>(nullptr, [&]() -> PyObject * {
        if (!PyBytes_Check(document)) {
            set_conversion_error(document, "bytes");
            return nullptr;
        }
        std::string_view bytes(PyBytes_AS_STRING(document), static_cast<std::size_t>(PyBytes_GET_SIZE(document)));
        std::optional<std::vector<ThreadDigest>> threads;
        // The bytes object is immutable and held by the caller meanwhile.
        Py_BEGIN_ALLOW_THREADS
        threads = digest_document(bytes);
        Py_END_ALLOW_THREADS
        if (!threads)
            Py_RETURN_NONE;
        PyRef list = PyRef::steal(PyList_New(0));
        if (!list)
            return nullptr;
        for (const ThreadDigest &thread : *threads) {
            PyRef item = thread_tuple(thread);
            if (!item || PyList_Append(list.get(), item.get()) < 0)
                return nullptr;
        }
        return list.release();
    });
}

PyMethodDef digest_functions[] = {
    {"_document_digest", document_digest, METH_O,
    "_document_digest(document, /)\n--\n\n"
    "What a trace's summary needs of a MessagePack trace document: for each\n"
    "thread, (its key as MessagePack, or None for the main thread's records;\n"
    "the count of its records; the first and last time of its frame records;\n"
    "the set of their functions' names; the other records, back to back). None\n"
    "for bytes that are not such a document."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

bool add_digest_function(PyObject *module) { return PyModule_AddFunctions(module, digest_functions) == 0; }

}  // namespace tavi
