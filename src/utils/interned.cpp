/*
 * Fills a local table of interned strings through a list of slot and text pairs, and copies it to
 * the global one only when every string was made, so a failed attempt leaves the global table as
 * it was and a later call can try again.
 */
#include "utils/interned.hpp"

namespace tavi {

InternedNames names;

bool init_interned_names()
{
    // One field stands for the whole table, since all are published together; a repeated call
    // makes no new references.
    if (names.f_code != nullptr)
        return true;

    struct Entry {
        PyObject **slot;
        const char *text;
    };
    InternedNames fresh{};
    // A field added to the struct needs its pair here, or it stays null.
    const Entry entries[] = {
        {&fresh.f_code, "f_code"},
        {&fresh.f_back, "f_back"},
        {&fresh.f_lineno, "f_lineno"},
        {&fresh.f_locals, "f_locals"},
        {&fresh.f_globals, "f_globals"},
        {&fresh.co_filename, "co_filename"},
        {&fresh.co_name, "co_name"},
        {&fresh.co_qualname, "co_qualname"},
        {&fresh.dunder_name, "__name__"},
        {&fresh.dunder_module, "__module__"},
        {&fresh.dunder_qualname, "__qualname__"},
        {&fresh.dunder_builtins, "__builtins__"},
        {&fresh.getattr_static, "getattr_static"},
        {&fresh.property, "property"},
        {&fresh.fget, "fget"},
        {&fresh.self, "self"},
        {&fresh.cls, "cls"},
        {&fresh.name, "name"},
        {&fresh.current_thread, "current_thread"},
        {&fresh.get_ident, "get_ident"},
        {&fresh.underscore_active, "_active"},
        {&fresh.underscore_name, "_name"},
        {&fresh.process, "process"},
        {&fresh.klass, "klass"},
        {&fresh.type, "type"},
        {&fresh.dump_json, "dump_json"},
        {&fresh.dump_msgpack, "dump_msgpack"},
        {&fresh.threading, "threading"},
        {&fresh.tavi_serialize, "tavi.serialize"},
        {&fresh.call, "call"},
        {&fresh.return_, "return"},
    };
    for (const Entry &entry : entries) {
        *entry.slot = PyUnicode_InternFromString(entry.text);
        if (*entry.slot == nullptr) {
            // If the third string fails, the first two are released and the slots from the third
            // on are still null, which Py_XDECREF skips.
            for (const Entry &made : entries)
                Py_XDECREF(*made.slot);
            return false;
        }
    }
    // Kept for the life of the process.
    names = fresh;
    return true;
}

}  // namespace tavi
