// The trace document and its hand-over to the host's storage function.
#include <charconv>

#include "profiler/profiler.hpp"
#include "utils/errors.hpp"
#include "utils/json.hpp"
#include "utils/msgpack_writer.hpp"
#include "utils/python.hpp"

namespace tavi {

namespace {

// What the host contributes to a document, read before any record is taken.
struct HostValues {
    std::string version;
    std::optional<std::string> commit;
    std::vector<std::string> argv;
};

std::optional<HostValues> read_host_values()
{
    HostValues values;
    PyRef version_module = import_module("tavi.version");
    if (!version_module)
        return std::nullopt;
    PyRef version = get_attr(version_module.get(), "__version__");
    if (!version)
        return std::nullopt;
    auto version_text = to_text(version.get());
    if (!version_text)
        return std::nullopt;
    values.version = std::move(*version_text);

    PyRef git_module = import_module("tavi.git");
    if (!git_module)
        return std::nullopt;
    PyRef commit = get_attr(git_module.get(), "COMMIT_SHA");
    if (!commit)
        return std::nullopt;
    if (commit.get() != Py_None) {
        values.commit = to_text(commit.get());
        if (!values.commit)
            return std::nullopt;
    }

    PyRef sys_module = import_module("sys");
    if (!sys_module)
        return std::nullopt;
    PyRef argv = get_attr(sys_module.get(), "argv");
    if (!argv)
        return std::nullopt;
    // Arguments that do not decode hold lone surrogates: written as U+FFFD.
    auto argv_texts = to_text_list_replacing(argv.get());
    if (!argv_texts)
        return std::nullopt;
    values.argv = std::move(*argv_texts);
    return values;
}

// Document writers, MessagePack mode. Each writes one entry of the document
// map and consumes its data.
void write_argv(Bytes &out, std::vector<std::string> &&argv)
{
    write_str(out, "command_line_args");
    write_array_header(out, static_cast<std::uint32_t>(argv.size()));
    for (const std::string &argument : argv)
        write_str(out, argument);
    argv.clear();
}

void write_frames(DocumentBuffer &out, ThreadRecords &&frames)
{
    write_str(out.items(), "frames");
    write_map_header(out.items(), static_cast<std::uint32_t>(frames.size()));
    for (auto &[native_id, records] : frames) {
        write_uint(out.items(), native_id);
        write_raw_frames(out, std::move(records));
    }
    frames.clear();
}

void write_frames_of_interest(DocumentBuffer &out, RecordList &&records)
{
    write_str(out.items(), "frames_of_interest");
    write_raw_frames(out, std::move(records));
}

void write_meta(Bytes &out, std::string_view version, std::string_view source)
{
    write_str(out, "meta");
    write_map_header(out, 3);
    write_str_pair(out, "version", version);
    write_str_pair(out, "source", source);
    write_bool_pair(out, "use_frame_boundaries", true);
}

// The document as a bytes object: the records are copied once, straight
// into it.
PyRef msgpack_document(ProfilerState &state, HostValues &&host, RecordList &&main_records,
                       ThreadRecords &&thread_records)
{
    std::string trace_id = state.current_trace_id();
    DocumentBuffer document;
    Bytes &items = document.items();
    write_map_header(items, 8);
    write_argv(items, std::move(host.argv));
    write_str_pair(items, "current_commit_sha", host.commit);
    write_frames(document, std::move(thread_records));
    write_frames_of_interest(document, std::move(main_records));
    write_int_pair(items, "main_thread_id", state.main_thread_id);
    write_meta(items, host.version, state.source);
    write_f64_pair(items, state.timestamp);
    write_str_pair(items, "trace_id", trace_id);

    PyRef bytes = PyRef::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(document.size())));
    if (bytes)
        document.copy_to(PyBytes_AS_STRING(bytes.get()));
    return bytes;
}

// JSON mode: every record is read again and written compactly into the
// document, streaming, without a document tree.
void append_key(std::string &out, std::string_view key)
{
    json::write_string(out, key);
    out += ':';
}

bool append_records(std::string &out, const RecordList &records)
{
    out += '[';
    bool first = true;
    bool ok = true;
    std::string error;
    records.for_each([&](std::string_view record) {
        if (!ok)
            return;
        if (!first)
            out += ',';
        first = false;
        if (!json::rewrite_compact(record, out, error)) {
            set_internal_error("a stored record is not one JSON value: " + error);
            ok = false;
        }
    });
    out += ']';
    return ok;
}

std::optional<std::string> json_document(ProfilerState &state, HostValues &&host, RecordList &&main_records,
                                         ThreadRecords &&thread_records)
{
    std::string out;
    out.reserve(main_records.byte_size() + 4096);
    out += '{';
    append_key(out, "command_line_args");
    out += '[';
    for (std::size_t i = 0; i < host.argv.size(); ++i) {
        if (i > 0)
            out += ',';
        json::write_string(out, host.argv[i]);
    }
    out += "],";
    append_key(out, "current_commit_sha");
    if (host.commit)
        json::write_string(out, *host.commit);
    else
        out += "null";
    out += ',';
    append_key(out, "frames");
    out += '{';
    bool first = true;
    for (const auto &[native_id, records] : thread_records) {
        if (!first)
            out += ',';
        first = false;
        append_key(out, std::to_string(native_id));
        if (!append_records(out, records))
            return std::nullopt;
    }
    out += "},";
    append_key(out, "frames_of_interest");
    if (!append_records(out, main_records))
        return std::nullopt;
    out += ',';
    append_key(out, "main_thread_id");
    json::write_string(out, std::to_string(state.main_thread_id));
    out += ',';
    append_key(out, "meta");
    out += '{';
    append_key(out, "version");
    json::write_string(out, host.version);
    out += ',';
    append_key(out, "source");
    json::write_string(out, state.source);
    out += ',';
    append_key(out, "use_frame_boundaries");
    out += "true},";
    append_key(out, "timestamp");
    json::write_f64(out, state.timestamp);
    out += ',';
    append_key(out, "trace_id");
    json::write_string(out, state.current_trace_id());
    out += '}';
    return out;
}

bool set_keyword(PyObject *kwargs, const char *key, PyRef value)
{
    if (!value)
        return false;
    if (PyDict_SetItemString(kwargs, key, value.get()) < 0) {
        PyErr_Clear();
        set_internal_error(std::string("could not set the keyword argument \"") + key + "\"");
        return false;
    }
    return true;
}

PyRef text_object(std::string_view text)
{
    return PyRef::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr));
}

}  // namespace

bool save_in_db(ProfilerState &state)
{
    auto host = read_host_values();
    if (!host)
        return false;

    // From here on the records belong to this save, whatever happens to it.
    RecordList main_records;
    ThreadRecords thread_records;
    {
        std::lock_guard lock(state.frames_of_interest_lock);
        std::swap(main_records, state.frames_of_interest);
    }
    {
        std::lock_guard lock(state.frames_lock);
        std::swap(thread_records, state.frames);
    }

    PyRef db_module = import_module("tavi.db");
    if (!db_module)
        return false;
    PyRef save = get_attr(db_module.get(), "save_trace_in_sqlite");
    if (!save)
        return false;
    PyRef trace_id = text_object(state.current_trace_id());
    PyRef db_path = state.db_path;
    if (!trace_id || !db_path)
        return false;
    PyRef kwargs = PyRef::steal(PyDict_New());
    if (!kwargs || !set_keyword(kwargs.get(), "timeout", PyRef::steal(PyLong_FromUnsignedLongLong(state.timeout))))
        return false;

    if (state.use_msgpack) {
        PyRef document =
            msgpack_document(state, std::move(*host), std::move(main_records), std::move(thread_records));
        if (!set_keyword(kwargs.get(), "msgpack", std::move(document)))
            return false;
    }
    else {
        auto document = json_document(state, std::move(*host), std::move(main_records), std::move(thread_records));
        if (!document || !set_keyword(kwargs.get(), "json_string", text_object(*document)))
            return false;
    }

    PyRef args = PyRef::steal(PyTuple_Pack(2, db_path.get(), trace_id.get()));
    if (!args)
        return false;
    return static_cast<bool>(PyRef::steal(PyObject_Call(save.get(), args.get(), kwargs.get())));
}

}  // namespace tavi
