// Turning one event of a recorded frame into a frame record.
#include <charconv>
#include <climits>
#include <cstring>

#include "profiler/profiler.hpp"
#include "profiler/raised.hpp"
#include "utils/clock.hpp"
#include "utils/encode.hpp"
#include "utils/errors.hpp"
#include "utils/frame_path.hpp"
#include "utils/interned.hpp"
#include "utils/json.hpp"
#include "utils/msgpack_writer.hpp"
#include "utils/python.hpp"
#include "utils/qualname.hpp"
#include "utils/thread.hpp"

namespace tavi {

namespace {

// Everything a frame record holds besides what the writers add.
struct FrameRecord {
    std::string_view path;
    std::string_view co_name;
    const std::optional<std::string> &qualname;
    std::string_view event;
    const std::optional<std::string> &frame_id;
    std::string &arg;     // encoded by the host
    std::string &locals;  // encoded by the host
    const ThreadIdentity &thread;
    double timestamp;
    const std::optional<CallSite> &call_site;
};

// The frame's locals as a dict without "__builtins__", never the frame's own
// dict changed. A mapping that is not a dict (a function's locals proxy on
// newer interpreters, a class body's custom namespace) is copied into a plain
// dict so that every interpreter records the same thing.
PyRef locals_without_builtins(PyObject *frame)
{
    PyRef locals = frame_locals(frame);
    if (!locals)
        return {};
    bool is_own_copy = false;
    if (!PyDict_Check(locals.get())) {
        PyRef snapshot = PyRef::steal(PyDict_New());
        if (!snapshot || PyDict_Update(snapshot.get(), locals.get()) < 0)
            return {};
        locals = std::move(snapshot);
        is_own_copy = true;
    }
    int has_builtins = PyDict_Contains(locals.get(), names.dunder_builtins);
    if (has_builtins <= 0)
        return has_builtins == 0 ? locals : PyRef();
    if (!is_own_copy) {
        locals = PyRef::steal(PyDict_Copy(locals.get()));
        if (!locals)
            return {};
    }
    if (PyDict_DelItem(locals.get(), names.dunder_builtins) < 0)
        return {};
    return locals;
}

std::optional<std::int32_t> to_int32(PyObject *value)
{
    PyRef index = PyRef::steal(PyNumber_Index(value));
    if (!index)
        return std::nullopt;
    long number = PyLong_AsLong(index.get());
    if (number == -1 && PyErr_Occurred())
        return std::nullopt;
    if (number < INT32_MIN || number > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
        return std::nullopt;
    }
    return static_cast<std::int32_t>(number);
}

// The references one object holds, as its type's traversal reports them.
struct Referents {
    PyObject *last = nullptr;
    int count = 0;
};

int note_referent(PyObject *object, void *referents)
{
    auto *seen = static_cast<Referents *>(referents);
    seen->last = object;
    ++seen->count;
    return 0;
}

// The interpreter's async_generator_wrapped_value: private, so known by its
// name; a class of the program's would be a heap type.
bool is_wrapped_yield(PyTypeObject *type)
{
    return !PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE) && type->tp_traverse != nullptr &&
           std::strcmp(type->tp_name, "async_generator_wrapped_value") == 0;
}

// What a frame hands back at a return event. A yield of an async generator
// reaches the profile function wrapped, which is how the interpreter tells
// it from the yields of the awaits inside the generator. The wrapper holds
// one reference, the value; its type's traversal (what gc.get_referents
// uses) gives it to us without our relying on the wrapper's layout.
PyRef returned_value(PyObject *code, PyObject *arg)
{
    bool async_generator = reinterpret_cast<PyCodeObject *>(code)->co_flags & CO_ASYNC_GENERATOR;
    if (!async_generator || !is_wrapped_yield(Py_TYPE(arg)))
        return PyRef::borrow(arg);
    Referents referents;
    Py_TYPE(arg)->tp_traverse(arg, note_referent, &referents);
    return PyRef::borrow(referents.count == 1 ? referents.last : arg);
}

// Where a call came from: the caller's id and its current line, which an
// instruction the interpreter generated itself may not have.
bool read_call_site(const FrameEntry &caller, std::optional<CallSite> &call_site)
{
    PyRef lineno = frame_lineno(caller.frame.get());
    if (!lineno)
        return false;
    std::optional<std::int32_t> line;
    if (!Py_IsNone(lineno.get())) {
        line = to_int32(lineno.get());
        if (!line)
            return false;
    }
    call_site = CallSite{caller.frame_id, line};
    return true;
}

void encode_msgpack(const FrameRecord &record, Bytes &out)
{
    write_map_header(out, 12);
    write_str_pair(out, "path", record.path);
    write_str_pair(out, "co_name", record.co_name);
    write_str_pair(out, "qualname", record.qualname);
    write_str_pair(out, "event", record.event);
    write_str_pair(out, "frame_id", record.frame_id);
    write_raw_pair(out, "arg", record.arg);
    write_raw_pair(out, "locals", record.locals);
    write_str_pair(out, "thread", record.thread.name);
    write_int_pair(out, "thread_native_id", record.thread.native_id);
    write_f64_pair(out, record.timestamp);
    write_str_pair(out, "type", "frame");
    write_str(out, "user_code_call_site");
    write_call_site(out, record.call_site);
}

void append_key(std::string &out, std::string_view key)
{
    out += '"';
    out += key;  // the keys are plain ASCII literals
    out += "\":";
}

void append_optional_string(std::string &out, const std::optional<std::string> &value)
{
    if (value)
        json::write_string(out, *value);
    else
        out += "null";
}

template <class Integer>
void append_integer(std::string &out, Integer value)
{
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

template <class Integer>
void append_optional_integer(std::string &out, const std::optional<Integer> &value)
{
    if (value)
        append_integer(out, *value);
    else
        out += "null";
}

void encode_json(const FrameRecord &record, std::string &out)
{
    out += '{';
    append_key(out, "path");
    json::write_string(out, record.path);
    out += ',';
    append_key(out, "co_name");
    json::write_string(out, record.co_name);
    out += ',';
    append_key(out, "qualname");
    append_optional_string(out, record.qualname);
    out += ',';
    append_key(out, "event");
    json::write_string(out, record.event);
    out += ',';
    append_key(out, "frame_id");
    append_optional_string(out, record.frame_id);
    out += ',';
    append_key(out, "arg");
    out += record.arg;
    out += ',';
    append_key(out, "locals");
    out += record.locals;
    out += ',';
    append_key(out, "thread");
    json::write_string(out, record.thread.name);
    out += ',';
    append_key(out, "thread_native_id");
    append_integer(out, record.thread.native_id);
    out += ',';
    append_key(out, "timestamp");
    json::write_f64(out, record.timestamp);
    out += ',';
    append_key(out, "type");
    json::write_string(out, "frame");
    out += ',';
    append_key(out, "user_code_call_site");
    if (record.call_site) {
        out += '{';
        append_key(out, "call_frame_id");
        json::write_string(out, record.call_site->call_frame_id);
        out += ',';
        append_key(out, "line_number");
        append_optional_integer(out, record.call_site->line_number);
        out += '}';
    }
    else {
        out += "null";
    }
    out += '}';
}

// The record of one event of a frame whose place on the stack is settled.
bool record_frame(ProfilerState &state, PyObject *frame, std::string_view event, PyObject *arg,
                  const std::optional<std::string> &frame_id, const std::optional<CallSite> &call_site)
{
    auto thread = state.cells.current_identity();
    if (!thread)
        return false;
    PyRef code = code_of_frame(frame);
    if (!code)
        return false;
    auto co_name = code_text(code.get(), names.co_name);
    if (!co_name)
        return false;
    auto path = frame_path(frame);
    if (!path)
        return false;
    std::optional<std::string> qualname;
    if (!get_qualname(frame, qualname))
        return false;
    PyRef locals = locals_without_builtins(frame);
    if (!locals)
        return false;
    // A call carries no value. The interpreter's argument for one is None,
    // but 3.12 hands a generator resumed by throw() the exception thrown in.
    PyRef value = event == "return" ? returned_value(code.get(), arg) : PyRef::borrow(Py_None);

    std::optional<std::string> arg_encoded, locals_encoded;
    if (state.use_msgpack) {
        arg_encoded = dump_msgpack_value(value.get());
        if (!arg_encoded)
            return false;
        locals_encoded = dump_msgpack_value(locals.get());
        if (!locals_encoded)
            return false;
    }
    else {
        locals_encoded = dump_compact_json(locals.get());
        if (!locals_encoded)
            return false;
        arg_encoded = dump_compact_json(value.get());
        if (!arg_encoded)
            return false;
    }

    auto now = timestamp();
    if (!now) {
        set_internal_error(clock_before_epoch_message);
        return false;
    }
    FrameRecord record{*path,           co_name->view(), qualname, event, frame_id, *arg_encoded,
                       *locals_encoded, *thread,         *now,     call_site};
    // One buffer per thread, reused: encoding allocates nothing once it has grown.
    thread_local std::string encoded;
    encoded.clear();
    if (state.use_msgpack)
        encode_msgpack(record, encoded);
    else
        encode_json(record, encoded);
    // The thread was identified at the start of this event.
    push_frame_data(state, encoded, thread->native_id);
    return true;
}

}  // namespace

// The stack follows the frame first, whatever becomes of its record: a call
// whose record failed still runs, and its callees and its return must find
// it; a return whose record failed has ended all the same.
bool process_frame(ProfilerState &state, PyObject *frame, PyObject *event, PyObject *arg)
{
    if (event == names.call) {
        std::string frame_id;
        std::optional<FrameEntry> caller;
        if (!open_frame(state, frame, frame_id, caller))
            return false;
        std::optional<CallSite> call_site;
        if (caller && !read_call_site(*caller, call_site))
            return false;
        return record_frame(state, frame, "call", arg, frame_id, call_site);
    }
    std::optional<std::string> frame_id;
    if (!close_frame(state, frame, frame_id))
        return false;
    if (!record_frame(state, frame, "return", arg, frame_id, std::nullopt))
        return false;
    if (frame_id && arg == Py_None)  // a frame that raised returns None to us
        note_return(state, frame, *frame_id);
    return true;
}

}  // namespace tavi
