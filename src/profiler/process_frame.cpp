// Turning one event of a recorded frame into a frame record.
#include <climits>
#include <cstring>

#include "profiler/profiler.hpp"
#include "profiler/raised.hpp"
#include "utils/clock.hpp"
#include "utils/encode.hpp"
#include "utils/errors.hpp"
#include "utils/frame_internals.hpp"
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
    std::optional<std::string_view> frame_id;
    const std::string &arg;     // encoded by the host
    const std::string &locals;  // encoded by the host
    const ThreadIdentity &thread;
    double timestamp;
    const std::optional<CallSite> &call_site;
};

// Whether the interpreter's own code alone reads `mapping`: a function's
// locals proxy on 3.13, whose items come from the frame. The mapping of an
// eval() or exec() (pytest's -k expressions, template engines) is the
// program's, and so are its keys(), __iter__ and __getitem__.
bool reads_as_the_interpreters(PyObject *mapping)
{
#if PY_VERSION_HEX >= 0x030D0000
    return PyFrameLocalsProxy_Check(mapping);
#else
    (void)mapping;
    return false;
#endif
}

// A plain dict of a dict's items, a dict subclass's read from its storage as
// the interpreter keeps it, in their order, `left_out` (an exact str) left
// out. No method of the subclass runs.
PyRef dict_copy_without(PyObject *dict, PyObject *left_out)
{
    PyRef copy = PyRef::steal(PyDict_New());
    if (!copy)
        return {};
    Py_ssize_t position = 0;
    PyObject *key, *value;  // borrowed
    while (PyDict_Next(dict, &position, &key, &value)) {
        if (PyUnicode_CheckExact(key) && PyUnicode_Compare(key, left_out) == 0)
            continue;
        if (PyDict_SetItem(copy.get(), key, value) < 0)
            return {};
    }
    return copy;
}

// The frame's locals, as PyFrame_GetLocals gives them. On 3.12 the frame of
// a function that is the one running (that of every event the interpreter
// hands us) is read through PyEval_GetLocals: the same dict, filled the same
// way, without the second dict that PyFrame_GetLocals makes every time for
// the hidden variables of inlined comprehensions, which only module and
// class bodies have.
PyRef locals_of(PyObject *frame, PyObject *code)
{
#if PY_VERSION_HEX < 0x030D0000
    if (reinterpret_cast<PyCodeObject *>(code)->co_flags & CO_OPTIMIZED) {
        PyObject *running = reinterpret_cast<PyObject *>(PyEval_GetFrame());  // borrowed
        if (running == frame) {
            PyObject *locals = PyEval_GetLocals();  // borrowed
            return locals != nullptr ? PyRef::borrow(locals) : PyRef();
        }
        if (running == nullptr)
            PyErr_Clear();  // no frame object for another frame: read ours as usual
    }
#else
    (void)code;
#endif
    return frame_locals(frame);
}

// The frame's locals as a dict without "__builtins__", never the frame's own
// dict changed. A function's locals proxy on 3.13 is copied into a plain
// dict, so that every interpreter records the same thing; on 3.13 a
// function's locals are copied from its fast locals, the pairs that its
// locals proxy would give, "__builtins__" left out as they are copied. Any
// other mapping is the program's: it is not read as a mapping, which would
// run its methods, but handed to the serializer as the object it is (its
// class and fields).
PyRef locals_without_builtins(PyObject *frame, PyObject *code)
{
    if (std::optional<PyRef> copy = copy_fast_locals(frame, code, names.dunder_builtins))
        return std::move(*copy);
    PyRef locals = locals_of(frame, code);
    if (!locals)
        return {};
    if (reads_as_the_interpreters(locals.get())) {
        PyRef snapshot = PyRef::steal(PyDict_New());
        if (!snapshot || PyDict_Update(snapshot.get(), locals.get()) < 0)
            return {};
        locals = std::move(snapshot);
    }
    if (!PyDict_Check(locals.get()))
        return locals;
    // Looked up in the storage, for a dict subclass too.
    const int has_builtins = PyDict_Contains(locals.get(), names.dunder_builtins);
    if (has_builtins < 0)
        return {};
    if (has_builtins == 0 && PyDict_CheckExact(locals.get()))
        return locals;
    return dict_copy_without(locals.get(), names.dunder_builtins);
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
    if (PyFrameObject *real = as_real_frame(caller.frame.get())) {
        int line = frame_line_number(real);
        call_site = CallSite{caller.frame_id.view(), line < 0 ? std::nullopt : std::optional<std::int32_t>(line)};
        return true;
    }
    PyRef lineno = frame_lineno(caller.frame.get());
    if (!lineno)
        return false;
    std::optional<std::int32_t> line;
    if (!Py_IsNone(lineno.get())) {
        line = to_int32(lineno.get());
        if (!line)
            return false;
    }
    call_site = CallSite{caller.frame_id.view(), line};
    return true;
}

// The keys of a frame record, in order, encoded once and for all.
namespace msgpack_keys {
constexpr auto path = msgpack_key("path");
constexpr auto co_name = msgpack_key("co_name");
constexpr auto qualname = msgpack_key("qualname");
constexpr auto event = msgpack_key("event");
constexpr auto frame_id = msgpack_key("frame_id");
constexpr auto arg = msgpack_key("arg");
constexpr auto locals = msgpack_key("locals");
constexpr auto thread = msgpack_key("thread");
constexpr auto thread_native_id = msgpack_key("thread_native_id");
constexpr auto timestamp = msgpack_key("timestamp");
constexpr auto type = msgpack_key("type");
constexpr auto user_code_call_site = msgpack_key("user_code_call_site");
}  // namespace msgpack_keys

void encode_msgpack(const FrameRecord &record, RawOut &out)
{
    namespace keys = msgpack_keys;
    write_map_header(out, 12);
    out += keys::path.view();
    write_str(out, record.path);
    out += keys::co_name.view();
    write_str(out, record.co_name);
    out += keys::qualname.view();
    write_optional_str(out, record.qualname);
    out += keys::event.view();
    write_str(out, record.event);
    out += keys::frame_id.view();
    write_optional_str(out, record.frame_id);
    out += keys::arg.view();
    out += record.arg;
    out += keys::locals.view();
    out += record.locals;
    out += keys::thread.view();
    write_str(out, record.thread.name);
    out += keys::thread_native_id.view();
    write_uint(out, record.thread.native_id);
    out += keys::timestamp.view();
    write_f64(out, record.timestamp);
    out += keys::type.view();
    write_str(out, "frame");
    out += keys::user_code_call_site.view();
    write_call_site(out, record.call_site);
}

namespace json_keys {
constexpr auto path = json::key("path");
constexpr auto co_name = json::next_key("co_name");
constexpr auto qualname = json::next_key("qualname");
constexpr auto event = json::next_key("event");
constexpr auto frame_id = json::next_key("frame_id");
constexpr auto arg = json::next_key("arg");
constexpr auto locals = json::next_key("locals");
constexpr auto thread = json::next_key("thread");
constexpr auto thread_native_id = json::next_key("thread_native_id");
constexpr auto timestamp = json::next_key("timestamp");
constexpr auto type = json::next_key("type");
constexpr auto user_code_call_site = json::next_key("user_code_call_site");
constexpr auto call_frame_id = json::key("call_frame_id");
constexpr auto line_number = json::next_key("line_number");
}  // namespace json_keys

void encode_json_call_site(const std::optional<CallSite> &call_site, RawOut &out)
{
    namespace keys = json_keys;
    if (!call_site) {
        out += "null";
        return;
    }
    out += '{';
    out += keys::call_frame_id.view();
    json::write_string(out, call_site->call_frame_id);
    out += keys::line_number.view();
    if (call_site->line_number)
        json::write_integer(out, *call_site->line_number);
    else
        out += "null";
    out += '}';
}

void encode_json(const FrameRecord &record, RawOut &out)
{
    namespace keys = json_keys;
    out += '{';
    out += keys::path.view();
    json::write_string(out, record.path);
    out += keys::co_name.view();
    json::write_string(out, record.co_name);
    out += keys::qualname.view();
    json::write_optional_string(out, record.qualname);
    out += keys::event.view();
    json::write_string(out, record.event);
    out += keys::frame_id.view();
    json::write_optional_string(out, record.frame_id);
    out += keys::arg.view();
    out += record.arg;
    out += keys::locals.view();
    out += record.locals;
    out += keys::thread.view();
    json::write_string(out, record.thread.name);
    out += keys::thread_native_id.view();
    json::write_integer(out, record.thread.native_id);
    out += keys::timestamp.view();
    json::write_f64(out, record.timestamp);
    out += keys::type.view();
    json::write_string(out, "frame");
    out += keys::user_code_call_site.view();
    encode_json_call_site(record.call_site, out);
    out += '}';
}

// The most bytes a record can take: its texts (escaped, in JSON, each byte
// at worst as a six-character \u00xx) and values, and room to spare for the
// keys, item headers and numbers, which take under 300 bytes.
std::size_t most_bytes(const FrameRecord &record, bool use_msgpack)
{
    constexpr std::size_t fixed = 512;
    std::size_t text = record.path.size() + record.co_name.size() + record.event.size() +
                       record.thread.name.size();
    text += record.qualname ? record.qualname->size() : 0;
    text += record.frame_id ? record.frame_id->size() : 0;
    text += record.call_site ? record.call_site->call_frame_id.size() : 0;
    return fixed + (use_msgpack ? text : 6 * text) + record.arg.size() + record.locals.size();
}

// The code's co_name as valid UTF-8, kept in its cache. Empty with an
// exception set when it cannot be read.
std::optional<std::string_view> code_name(PyObject *code, CodeCache *cache)
{
    if (cache != nullptr && cache->name)
        return *cache->name;
    auto name = code_text(code, names.co_name);
    if (!name)
        return std::nullopt;
    if (cache == nullptr) {
        thread_local std::string uncached;  // no cache: read again at every event
        uncached = name->view();
        return uncached;
    }
    cache->name = std::string(name->view());
    return *cache->name;
}

// A record's value and its locals, in the record's format. With the
// module's own serializers, the two share the record's budget: the value
// (a return's; a call has None) gets half of it at most, and the locals what
// the value left, so that a large return value still leaves the locals room.
// They then go value first, whatever the format: no host code sees the order.
// A host's own serializers are called as the format has it, each value whole.
bool encode_values(bool use_msgpack, PyObject *value, PyObject *locals, std::string &value_out,
                   std::string &locals_out)
{
    const std::optional<std::int64_t> budget = record_budget(use_msgpack);
    const auto append = use_msgpack ? append_msgpack_value : append_compact_json;
    if (!budget) {
        if (use_msgpack)
            return append(value, value_out, std::nullopt) && append(locals, locals_out, std::nullopt);
        return append(locals, locals_out, std::nullopt) && append(value, value_out, std::nullopt);
    }
    if (!append(value, value_out, *budget / 2))
        return false;
    return append(locals, locals_out, *budget - static_cast<std::int64_t>(value_out.size()));
}

// What a record is made in, kept per thread and reused: once grown, making
// a record allocates nothing. No event can come in while it is in use (the
// interpreter does not profile the serializer's own code).
struct RecordScratch {
    ThreadIdentity thread;
    std::string path, arg, locals;
    std::optional<std::string> qualname;
};

// The thread's scratch. Out of line, so that a record finds its thread's
// storage once: inlined, the compiler looks it up again at every use.
[[gnu::noinline]] RecordScratch &record_scratch()
{
    thread_local RecordScratch scratch;
    return scratch;
}

// The record of one event of a frame whose place on the stack is settled.
// A call's time is the instant its frame id was made; a return's is read
// once its values are encoded.
bool record_frame(ProfilerState &state, PyObject *frame, PyObject *code, CodeCache *cache, std::string_view event,
                  PyObject *arg, std::optional<std::string_view> frame_id, const std::optional<CallSite> &call_site,
                  const std::optional<timespec> &call_time)
{
    RecordScratch &scratch = record_scratch();
    if (!state.cells.current_identity(scratch.thread))
        return false;
    std::optional<std::string_view> co_name = code_name(code, cache);
    if (!co_name)
        return false;
    scratch.path.clear();
    if (!append_frame_path(frame, scratch.path, cache))
        return false;
    if (!get_qualname(frame, scratch.qualname, cache))
        return false;
    PyRef locals = locals_without_builtins(frame, code);
    if (!locals)
        return false;
    // A call carries no value. The interpreter's argument for one is None,
    // but 3.12 hands a generator resumed by throw() the exception thrown in.
    PyRef value = event == "return" ? returned_value(code, arg) : PyRef::borrow(Py_None);

    std::string &arg_encoded = scratch.arg, &locals_encoded = scratch.locals;
    arg_encoded.clear();
    locals_encoded.clear();
    if (!encode_values(state.use_msgpack, value.get(), locals.get(), arg_encoded, locals_encoded))
        return false;

    auto now = timestamp_from(call_time ? *call_time : clock_now());
    if (!now) {
        set_internal_error(clock_before_epoch_message);
        return false;
    }
    FrameRecord record{scratch.path,   *co_name, scratch.qualname, event, frame_id, arg_encoded,
                       locals_encoded, scratch.thread,  *now,     call_site};
    // Written straight into the buffer of the thread identified at the start
    // of this event.
    const std::size_t most = most_bytes(record, state.use_msgpack);
    push_frame_data(state, scratch.thread.native_id, most, [&](RawOut &out) {
        if (state.use_msgpack) {
            encode_msgpack(record, out);
            return;
        }
        encode_json(record, out);
    });
    return true;
}

}  // namespace

// The stack follows the frame first, whatever becomes of its record: a call
// whose record failed still runs, and its callees and its return must find
// it; a return whose record failed has ended all the same.
bool process_frame(ProfilerState &state, PyObject *frame, PyObject *code, PyObject *event, PyObject *arg,
                   CodeCache *cache)
{
    if (event == names.call) {
        const timespec now = clock_now();
        FrameId frame_id;
        std::optional<FrameEntry> caller;
        if (!open_frame(state, frame, now, frame_id, caller))
            return false;
        std::optional<CallSite> call_site;  // holds a view of the caller's id
        if (caller && !read_call_site(*caller, call_site))
            return false;
        return record_frame(state, frame, code, cache, "call", arg, frame_id.view(), call_site, now);
    }
    std::optional<FrameId> frame_id;
    if (!close_frame(state, frame, frame_id))
        return false;
    const auto id = frame_id ? std::optional<std::string_view>(frame_id->view()) : std::nullopt;
    if (!record_frame(state, frame, code, cache, "return", arg, id, std::nullopt, std::nullopt))
        return false;
    if (frame_id && arg == Py_None)  // a frame that raised returns None to us
        note_return(state, frame, *frame_id);
    return true;
}

}  // namespace tavi
