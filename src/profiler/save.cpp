// The trace document and its hand-over to the host's storage function.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <thread>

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
PyRef msgpack_document(const ProfilerState &state, std::string_view trace_id, HostValues &&host,
                       RecordList &&main_records, ThreadRecords &&thread_records)
{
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

// JSON mode. The records were checked to be one JSON value each and made
// compact when they were recorded: the document joins them as they are.
void write_json_records(DocumentBuffer &out, RecordList &&records)
{
    out.items() += '[';
    out.splice(std::move(records), ",");
    out.items() += ']';
}

void write_json_frames(DocumentBuffer &out, ThreadRecords &&frames)
{
    out.items() += '{';
    bool first = true;
    for (auto &[native_id, records] : frames) {
        if (!first)
            out.items() += ',';
        first = false;
        json::write_key(out.items(), std::to_string(native_id));
        write_json_records(out, std::move(records));
    }
    out.items() += '}';
    frames.clear();
}

void write_json_argv(std::string &out, const std::vector<std::string> &argv)
{
    out += '[';
    for (std::size_t i = 0; i < argv.size(); ++i) {
        if (i > 0)
            out += ',';
        json::write_string(out, argv[i]);
    }
    out += ']';
}

void write_json_meta(std::string &out, std::string_view version, std::string_view source)
{
    out += '{';
    out += json::key("version").view();
    json::write_string(out, version);
    out += json::next_key("source").view();
    json::write_string(out, source);
    out += json::next_key("use_frame_boundaries").view();
    out += "true}";
}

void json_document(DocumentBuffer &document, const ProfilerState &state, std::string_view trace_id,
                   const HostValues &host, RecordList &&main_records, ThreadRecords &&thread_records)
{
    std::string &out = document.items();
    out += '{';
    out += json::key("command_line_args").view();
    write_json_argv(out, host.argv);
    out += json::next_key("current_commit_sha").view();
    json::write_optional_string(out, host.commit);
    out += json::next_key("frames").view();
    write_json_frames(document, std::move(thread_records));
    out += json::next_key("frames_of_interest").view();
    write_json_records(document, std::move(main_records));
    out += json::next_key("main_thread_id").view();
    json::write_string(out, std::to_string(state.main_thread_id));
    out += json::next_key("meta").view();
    write_json_meta(out, host.version, state.source);
    out += json::next_key("timestamp").view();
    json::write_f64(out, state.timestamp);
    out += json::next_key("trace_id").view();
    json::write_string(out, trace_id);
    out += '}';
}

PyRef text_object(std::string_view text)
{
    return PyRef::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr));
}

bool is_ascii(std::string_view text) noexcept
{
    // A word at a time: the high bit of any of its bytes.
    constexpr std::uint64_t high_bits = 0x8080808080808080;
    std::uint64_t seen = 0;
    std::size_t i = 0;
    for (; i + sizeof seen <= text.size(); i += sizeof seen) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + i, sizeof word);
        seen |= word;
    }
    for (; i < text.size(); ++i)
        seen |= static_cast<unsigned char>(text[i]);
    return (seen & high_bits) == 0;
}

// The document as a str, its bytes copied once. Most documents are all
// ASCII: the bytes go straight into an ASCII str, and are checked there,
// while they are still in the cache. Any other text is decoded from them,
// and that first object is dropped unseen.
PyRef text_object(const DocumentBuffer &document)
{
    const auto size = static_cast<Py_ssize_t>(document.size());
    PyRef ascii = PyRef::steal(PyUnicode_New(size, 127));
    if (!ascii)
        return {};
    auto *data = static_cast<char *>(PyUnicode_DATA(ascii.get()));
    document.copy_to(data);
    std::string_view text(data, static_cast<std::size_t>(size));
    return is_ascii(text) ? ascii : text_object(text);
}

// A trace document on its way to the host's storage function, with what the
// call needs: it may outlive the profiler that made it.
struct Document {
    std::uint64_t profiler_serial;
    PyRef db_path;  // a str
    std::string trace_id;
    std::uint64_t timeout;
    bool use_msgpack;
    PyRef content;  // bytes (MessagePack) or str (JSON)
    std::size_t size;
};

// The documents of every profiler of the process whose storage failed,
// oldest first, sent again by the next save of any profiler (a Django
// request's profiler is gone by then). One save runs at a time, so that the
// documents of a trace are stored in the order their records were made.
// Touched only with the interpreter lock held; a thread waiting for its turn
// lets the lock go meanwhile.
class Waiting {
public:
    // Takes the turn if it is free.
    bool try_take_turn();
    // Takes the turn, waiting for the thread that holds it. Fails (internal
    // error) when the calling thread holds it already.
    bool take_turn();
    void release_turn() noexcept { turn_taken_ = false; }

    // Sends every queued document, oldest first, then `latest`. A refused
    // document stays, and so do the later ones of its trace, to keep their
    // order; `latest` joins them only then, so that a storage that works
    // again never loses a queued document to make room for one it takes.
    // True when every document of the profiler of `latest` was stored;
    // otherwise the exception of its first refused one is set.
    bool send(Document &&latest, std::uint64_t limit);

private:
    // Queues a document; the oldest go while they need more than `limit` bytes.
    void add(Document &&document, std::uint64_t limit);

    // A forked child starts with no turn taken and nothing queued: the
    // parent's saving thread does not exist in it, and the parent will store
    // its own documents.
    void forget_if_forked();

    long pid_ = 0;
    bool turn_taken_ = false;
    unsigned long turn_thread_ = 0;
    std::deque<Document> documents_;
    std::uint64_t bytes_ = 0;
};

void Waiting::forget_if_forked()
{
    long pid = static_cast<long>(getpid());
    if (pid == pid_)
        return;
    pid_ = pid;
    turn_taken_ = false;
    documents_.clear();
    bytes_ = 0;
}

bool Waiting::try_take_turn()
{
    forget_if_forked();
    if (turn_taken_)
        return false;
    turn_taken_ = true;
    turn_thread_ = PyThread_get_thread_ident();
    return true;
}

bool Waiting::take_turn()
{
    while (!try_take_turn()) {
        if (turn_thread_ == PyThread_get_thread_ident()) {
            set_internal_error("a save is already running on this thread");
            return false;
        }
        Py_BEGIN_ALLOW_THREADS
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        Py_END_ALLOW_THREADS
    }
    return true;
}

void Waiting::add(Document &&document, std::uint64_t limit)
{
    bytes_ += document.size;
    documents_.push_back(std::move(document));
    while (bytes_ > limit && !documents_.empty()) {
        bytes_ -= documents_.front().size;
        documents_.pop_front();
    }
}

// save_trace_in_sqlite(db_path, trace_id, timeout=..., msgpack=... or json_string=...)
bool store(PyObject *save, const Document &document)
{
    PyRef trace_id = text_object(document.trace_id);
    PyRef timeout = PyRef::steal(PyLong_FromUnsignedLongLong(document.timeout));
    PyRef kwargs = PyRef::steal(PyDict_New());
    if (!trace_id || !timeout || !kwargs)
        return false;
    if (PyDict_SetItemString(kwargs.get(), "timeout", timeout.get()) < 0 ||
        PyDict_SetItemString(kwargs.get(), document.use_msgpack ? "msgpack" : "json_string",
                             document.content.get()) < 0) {
        PyErr_Clear();
        set_internal_error("could not set the keyword arguments of the storage function");
        return false;
    }
    PyRef args = PyRef::steal(PyTuple_Pack(2, document.db_path.get(), trace_id.get()));
    if (!args)
        return false;
    return static_cast<bool>(PyRef::steal(PyObject_Call(save, args.get(), kwargs.get())));
}

bool Waiting::send(Document &&latest, std::uint64_t limit)
{
    const std::uint64_t profiler_serial = latest.profiler_serial;
    PyRef db_module = import_module("tavi.db");
    PyRef save = db_module ? get_attr(db_module.get(), "save_trace_in_sqlite") : PyRef();
    if (!save) {
        add(std::move(latest), limit);
        return false;
    }
    PyRef own_failure;  // of the given profiler's documents
    std::vector<std::string> held_back;  // traces with a refused document
    auto held = [&](const Document &document) {
        return std::find(held_back.begin(), held_back.end(), document.trace_id) != held_back.end();
    };
    // True when stored; otherwise notes why not.
    auto sent = [&](const Document &document) {
        if (!held(document) && store(save.get(), document))
            return true;
        if (PyErr_Occurred()) {
            PyRef failure = PyRef::steal(PyErr_GetRaisedException());
            if (document.profiler_serial == profiler_serial && !own_failure)
                own_failure = std::move(failure);
            held_back.push_back(document.trace_id);
        }
        else if (document.profiler_serial == profiler_serial && !own_failure) {
            // Held back behind an earlier refused document of its trace.
            set_internal_error("an earlier document of this trace could not be stored");
            own_failure = PyRef::steal(PyErr_GetRaisedException());
        }
        return false;
    };
    // The storage function is Python code: while it runs, another thread
    // may queue nothing (it waits for the turn), so indexes stay valid.
    for (std::size_t i = 0; i < documents_.size();) {
        if (sent(documents_[i])) {
            bytes_ -= documents_[i].size;
            documents_.erase(documents_.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
        }
        ++i;
    }
    if (!sent(latest))
        add(std::move(latest), limit);
    if (own_failure) {
        PyErr_SetRaisedException(own_failure.release());
        return false;
    }
    return true;
}

// Never destroyed: the documents it holds are Python objects, which must not
// be released after the interpreter has gone.
Waiting &waiting = *new Waiting;

// Holds the save turn for one save.
class TurnHold {
public:
    TurnHold() = default;
    ~TurnHold() { waiting.release_turn(); }
    TurnHold(const TurnHold &) = delete;
    TurnHold &operator=(const TurnHold &) = delete;
};

// The document of the records taken, in the profiler's format.
std::optional<Document> build_document(ProfilerState &state, HostValues &&host, RecordList &&main_records,
                                       ThreadRecords &&thread_records)
{
    Document built{state.serial, state.db_path, state.current_trace_id(), state.timeout, state.use_msgpack, {}, 0};
    if (state.use_msgpack) {
        built.content = msgpack_document(state, built.trace_id, std::move(host), std::move(main_records),
                                         std::move(thread_records));
        if (!built.content)
            return std::nullopt;
        built.size = static_cast<std::size_t>(PyBytes_GET_SIZE(built.content.get()));
    }
    else {
        DocumentBuffer document;
        json_document(document, state, built.trace_id, host, std::move(main_records), std::move(thread_records));
        built.size = document.size();
        built.content = text_object(document);
        if (!built.content)
            return std::nullopt;
    }
    return built;
}

bool save_holding_turn(ProfilerState &state)
{
    auto host = read_host_values();
    if (!host)
        return false;  // the records stay in the buffers

    // From here on the records belong to this save's document. They are
    // freed once it is built, before the storage function runs.
    std::optional<Document> document;
    {
        RecordList main_records;
        ThreadRecords thread_records;
        take_records(state, main_records, thread_records);
        document = build_document(state, std::move(*host), std::move(main_records), std::move(thread_records));
    }
    if (!document)
        return false;
    return waiting.send(std::move(*document), state.max_pending_bytes);
}

}  // namespace

bool save_in_db(ProfilerState &state)
{
    if (!waiting.take_turn())
        return false;
    TurnHold hold;
    return save_holding_turn(state);
}

bool save_part_if_full(ProfilerState &state)
{
    if (state.max_buffer_bytes == 0 ||
        state.buffered_bytes.load(std::memory_order_relaxed) <= state.max_buffer_bytes)
        return true;
    // A save running on another thread, or below us on this one, takes
    // these records or leaves them to the next.
    if (!waiting.try_take_turn())
        return true;
    TurnHold hold;
    return save_holding_turn(state);
}

}  // namespace tavi
