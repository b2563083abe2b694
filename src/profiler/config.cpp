// Reading the host profiler object's attributes and config into the native
// state, in a fixed order; the first failure ends registration.
#include "profiler/profiler.hpp"

#include "utils/clock.hpp"
#include "utils/errors.hpp"
#include "utils/python.hpp"
#include "utils/thread.hpp"

namespace tavi {

namespace {

// A plain dict lookup (a subclass's __getitem__ and __missing__ are not
// consulted). `found` is null when the key is absent. A lookup that raises
// breaks the expectation named by `key`, an internal error.
bool config_get(PyObject *config, const char *key, PyRef &found)
{
    PyRef key_object = PyRef::steal(PyUnicode_FromString(key));
    if (!key_object)
        return false;
    // The lookup returns a borrowed pointer, and null both for an absent key and for a failed
    // lookup. Only the error indicator tells the two apart, so the next test needs both halves.
    found = PyRef::borrow(PyDict_GetItemWithError(config, key_object.get()));
    if (found || !PyErr_Occurred())
        return true;
    // Taking the exception also clears the indicator, so repr runs with no error pending. If repr
    // or the text conversion fails, the placeholder stays as the detail.
    PyRef raised = PyRef::steal(PyErr_GetRaisedException());
    PyRef text = PyRef::steal(PyObject_Repr(raised.get()));
    std::string detail = "<unprintable exception>";
    if (text) {
        if (auto view = to_text_view(text.get()))
            detail = *view;
    }
    // Drops whatever a failed repr or conversion left behind before the internal error is set.
    PyErr_Clear();
    set_internal_error(std::string("config.get(\"") + key + "\" should not raise.: " + detail);
    return false;
}

// The finders of filters["include_frames"] or filters["ignore_frames"]. A
// failing subscript means no patterns; a wrong value fails.
bool read_patterns(PyObject *filters, const char *key, std::vector<Finder> &finders)
{
    PyRef key_object = PyRef::steal(PyUnicode_FromString(key));
    if (!key_object)
        return false;
    // A general subscript, unlike config_get: filters need not be a dict, and its own __getitem__
    // is honoured.
    PyRef patterns = PyRef::steal(PyObject_GetItem(filters, key_object.get()));
    if (!patterns) {
        // Every exception is swallowed here, not just KeyError.
        PyErr_Clear();
        return true;
    }
    auto texts = to_text_list(patterns.get());
    if (!texts)
        return false;
    for (std::string &text : *texts)
        finders.emplace_back(std::move(text));
    return true;
}

// An optional truth value; the default stays when the key is absent.
bool read_flag(PyObject *config, const char *key, bool &flag)
{
    PyRef value;
    if (!config_get(config, key, value))
        return false;
    if (!value)
        return true;
    auto truth = to_bool(value.get());
    if (!truth)
        return false;
    flag = *truth;
    return true;
}

// An optional size in bytes; the default stays when the key is absent.
bool read_byte_limit(PyObject *config, const char *key, std::uint64_t &limit)
{
    PyRef value;
    if (!config_get(config, key, value))
        return false;
    // Only an absent key stops here. A key present with None is a non-null object and goes on to
    // the conversion.
    if (!value)
        return true;
    auto bytes = to_unsigned(value.get());
    if (!bytes)
        return false;
    limit = *bytes;
    return true;
}

std::optional<std::uint64_t> read_main_thread_id()
{
    PyRef threading = import_module("threading");
    if (!threading)
        return std::nullopt;
    PyRef main_thread = PyRef::steal(PyObject_CallMethod(threading.get(), "main_thread", nullptr));
    if (!main_thread)
        return std::nullopt;
    PyRef native_id = get_attr(main_thread.get(), "native_id");
    if (!native_id)
        return std::nullopt;
    auto id = to_unsigned(native_id.get());
    // In a forked child, threading's main thread is the thread that forked,
    // and its native_id is still the parent's.
    if (id && main_native_id_after_fork() != 0)
        return main_native_id_after_fork();
    return id;
}

}  // namespace

std::unique_ptr<ProfilerState> new_from_python(PyObject *profiler)
{
    auto state = std::make_unique<ProfilerState>();

    PyRef config = get_attr(profiler, "config");
    if (!config)
        return nullptr;
    if (!PyDict_Check(config.get())) {
        set_conversion_error(config.get(), "dict");
        return nullptr;
    }

    PyRef filters;
    if (!config_get(config.get(), "filters", filters))
        return nullptr;
    if (filters) {
        if (!read_patterns(filters.get(), "include_frames", state->include_frames) ||
            !read_patterns(filters.get(), "ignore_frames", state->ignore_frames))
            return nullptr;
    }
    state->routes_key = routes_key_for(state->include_frames, state->ignore_frames);

    auto main_thread_id = read_main_thread_id();
    if (!main_thread_id)
        return nullptr;
    state->main_thread_id = *main_thread_id;

    PyRef timeout;
    if (!config_get(config.get(), "sqlite_busy_timeout", timeout))
        return nullptr;
    if (timeout) {
        auto value = to_unsigned(timeout.get());
        if (!value)
            return nullptr;
        state->timeout = *value;
    }

    PyRef threading;
    if (!config_get(config.get(), "threading", threading))
        return nullptr;
    state->threading = threading.get() == Py_True;

    if (!read_flag(config.get(), "use_msgpack", state->use_msgpack) ||
        !read_flag(config.get(), "background_saves", state->background_saves) ||
        !read_flag(config.get(), "stores_empty_trace", state->stores_empty_trace))
        return nullptr;

    if (!read_byte_limit(config.get(), "max_buffer_bytes", state->max_buffer_bytes) ||
        !read_byte_limit(config.get(), "max_pending_bytes", state->max_pending_bytes))
        return nullptr;

    PyRef db_path = get_attr(profiler, "db_path");
    if (!db_path)
        return nullptr;
    state->db_path = PyRef::steal(PyObject_Str(db_path.get()));
    if (!state->db_path)
        return nullptr;

    PyRef one_trace_per_test = get_attr(profiler, "one_trace_per_test");
    if (!one_trace_per_test)
        return nullptr;
    auto one_trace_per_test_value = to_bool(one_trace_per_test.get());
    if (!one_trace_per_test_value)
        return nullptr;
    state->one_trace_per_test = *one_trace_per_test_value;

    PyRef trace_id = get_attr(profiler, "trace_id");
    if (!trace_id)
        return nullptr;
    auto trace_id_value = to_text(trace_id.get());
    if (!trace_id_value)
        return nullptr;
    state->trace_id = std::move(*trace_id_value);

    PyRef source = get_attr(profiler, "source");
    if (!source)
        return nullptr;
    auto source_value = to_text(source.get());
    if (!source_value)
        return nullptr;
    state->source = std::move(*source_value);

    PyRef processors = get_attr(profiler, "_default_include_frames");
    if (!processors)
        return nullptr;
    auto processor_list = to_list(processors.get());
    if (!processor_list)
        return nullptr;
    state->default_include_frames = std::move(*processor_list);

    auto now = timestamp();
    if (!now) {
        set_internal_error(clock_before_epoch_message);
        return nullptr;
    }
    state->timestamp = *now;
    return state;
}

}  // namespace tavi
