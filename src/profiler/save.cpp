// The trace document and its hand-over to the host's storage function.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "profiler/profiler.hpp"
#include "utils/errors.hpp"
#include "utils/json.hpp"
#include "utils/msgpack_writer.hpp"
#include "utils/python.hpp"
#include "utils/thread.hpp"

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
    std::size_t records;
};

using Clock = std::chrono::steady_clock;

// After this many refusals in a row the storage is taken to be down (one may
// be a lock let go just after the wait), and saves stop asking it: the
// documents wait, first for this long, then twice as long after every
// refusal, up to the longest. Another storage function, or another database,
// is asked at once.
constexpr int refusals_before_backing_off = 2;
constexpr Clock::duration first_back_off = std::chrono::seconds(1);
constexpr Clock::duration longest_back_off = std::chrono::seconds(8);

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
    // error) when the calling thread holds it already, and while the
    // interpreter exits (the thread holding it may never give it back); and,
    // with no error set, once `deadline` has passed.
    bool take_turn(std::optional<Clock::time_point> deadline = std::nullopt);
    void release_turn() noexcept { turn_taken_ = false; }
    bool turn_is_here() const noexcept { return turn_taken_ && turn_thread_ == PyThread_get_thread_ident(); }

    // Sends every queued document, oldest first, then the `latest` ones, in
    // order, until the storage refuses one: that one and the rest wait,
    // `latest` among them. `latest` joins the queue only then, so that a
    // storage that works again never loses a queued document to make room
    // for one it takes. While the storage is taken to be down, nothing is
    // sent, unless `last` (the profiler's last save). True when everything
    // was stored; otherwise StorageError is set.
    bool send(std::vector<Document> &&latest, std::uint64_t limit, bool last);

    // Records of a profiler's documents that were dropped to make room, or
    // are still waiting.
    std::uint64_t unstored_records(std::uint64_t profiler_serial);
    // The profiler is gone: nobody asks for its count of dropped records.
    void forget_dropped_records(std::uint64_t profiler_serial) { dropped_records_.erase(profiler_serial); }

private:
    // Queues a document; the oldest go while they need more than `limit` bytes.
    void add(Document &&document, std::uint64_t limit);
    // `save` refused a document for `db_path` with `failure`: fewer tries
    // from now on. Takes the failure.
    void note_refusal(PyObject *save, PyObject *db_path, PyObject *failure);
    bool backing_off(PyObject *save, PyObject *db_path) const;
    // Sets StorageError, caused by `failure`, about the trace whose save was
    // tried (or not, while backing off).
    void set_storage_error(const std::string &trace_id, PyObject *db_path, PyObject *failure, bool tried);

    // A forked child starts with no turn taken and nothing queued: the
    // parent's saving thread does not exist in it, and the parent will store
    // its own documents.
    void forget_if_forked();

    long pid_ = 0;
    bool turn_taken_ = false;
    unsigned long turn_thread_ = 0;
    std::deque<Document> documents_;
    std::uint64_t bytes_ = 0;
    std::unordered_map<std::uint64_t, std::uint64_t> dropped_records_;  // by profiler serial
    int refusals_ = 0;  // in a row, by refusing_save_ for refused_db_path_
    PyRef refusing_save_;
    PyRef refused_db_path_;
    Clock::duration back_off_ = first_back_off;
    Clock::time_point retry_at_;
    PyRef last_refusal_;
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
    dropped_records_.clear();
    refusals_ = 0;
    refusing_save_.reset();
    refused_db_path_.reset();
    back_off_ = first_back_off;
    last_refusal_.reset();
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

bool Waiting::take_turn(std::optional<Clock::time_point> deadline)
{
    while (!try_take_turn()) {
        if (deadline && Clock::now() >= *deadline)
            return false;
        if (turn_thread_ == PyThread_get_thread_ident()) {
            set_internal_error("a save is already running on this thread");
            return false;
        }
        if (interpreter_exiting) {
            PyErr_SetString(PyExc_RuntimeError, "the interpreter exits while another thread saves");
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
        const Document &oldest = documents_.front();
        bytes_ -= oldest.size;
        dropped_records_[oldest.profiler_serial] += oldest.records;
        documents_.pop_front();
    }
}

std::uint64_t Waiting::unstored_records(std::uint64_t profiler_serial)
{
    forget_if_forked();
    std::uint64_t records = 0;
    if (auto found = dropped_records_.find(profiler_serial); found != dropped_records_.end())
        records = found->second;
    for (const Document &document : documents_)
        if (document.profiler_serial == profiler_serial)
            records += document.records;
    return records;
}

bool same_text(PyObject *a, PyObject *b)
{
    if (a == b)
        return true;
    int same = PyUnicode_Compare(a, b);
    if (same == -1 && PyErr_Occurred())
        PyErr_Clear();
    return same == 0;
}

void Waiting::note_refusal(PyObject *save, PyObject *db_path, PyObject *failure)
{
    if (refusing_save_.get() != save || !same_text(refused_db_path_.get(), db_path)) {
        refusals_ = 0;
        back_off_ = first_back_off;
        refusing_save_ = PyRef::borrow(save);
        refused_db_path_ = PyRef::borrow(db_path);
    }
    if (++refusals_ > refusals_before_backing_off)
        back_off_ = std::min(2 * back_off_, longest_back_off);
    retry_at_ = Clock::now() + back_off_;
    last_refusal_ = PyRef::steal(failure);
}

bool Waiting::backing_off(PyObject *save, PyObject *db_path) const
{
    return refusals_ >= refusals_before_backing_off && refusing_save_.get() == save &&
           same_text(refused_db_path_.get(), db_path) && Clock::now() < retry_at_;
}

void Waiting::set_storage_error(const std::string &trace_id, PyObject *db_path, PyObject *failure, bool tried)
{
    PyRef db_module = import_module("tavi.db");
    PyRef error_type = db_module ? get_attr(db_module.get(), "StorageError") : PyRef();
    if (!error_type)
        return;
    PyRef message;
    if (tried) {
        message = PyRef::steal(
            PyUnicode_FromFormat("trace %s was not stored in %U: %R", trace_id.c_str(), db_path, failure));
    }
    else {
        const double seconds = std::chrono::duration<double>(retry_at_ - Clock::now()).count();
        PyRef wait = PyRef::steal(PyUnicode_FromFormat("%d", static_cast<int>(seconds + 0.999)));
        message = PyRef::steal(PyUnicode_FromFormat(
            "trace %s was not stored in %U: the database refused %d saves in a row, and is asked again in %U s: %R",
            trace_id.c_str(), db_path, refusals_, wait ? wait.get() : Py_None, failure));
    }
    PyRef error = message ? PyRef::steal(PyObject_CallOneArg(error_type.get(), message.get())) : PyRef();
    if (!error)
        return;
    PyException_SetCause(error.get(), Py_NewRef(failure));
    PyErr_SetObject(error_type.get(), error.get());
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

bool Waiting::send(std::vector<Document> &&latest, std::uint64_t limit, bool last)
{
    forget_if_forked();
    auto queue_latest = [&] {
        for (Document &document : latest)
            add(std::move(document), limit);
    };
    if (latest.empty())
        return true;
    // What the error names: this save's trace, whichever document was refused.
    const std::string trace_id = latest.front().trace_id;
    const PyRef db_path = latest.front().db_path;
    PyRef db_module = import_module("tavi.db");
    PyRef save = db_module ? get_attr(db_module.get(), "save_trace_in_sqlite") : PyRef();
    if (!save) {
        queue_latest();
        return false;
    }
    PyObject *first_db_path = documents_.empty() ? db_path.get() : documents_.front().db_path.get();
    if (!last && backing_off(save.get(), first_db_path)) {
        queue_latest();
        set_storage_error(trace_id, db_path.get(), last_refusal_.get(), false);
        return false;
    }
    // The storage function is Python code: while it runs, another thread
    // may queue nothing (it waits for the turn), so the queue stays as it is.
    while (!documents_.empty()) {
        if (!store(save.get(), documents_.front()))
            break;
        bytes_ -= documents_.front().size;
        documents_.pop_front();
    }
    std::size_t stored = 0;
    if (documents_.empty()) {
        while (stored < latest.size() && store(save.get(), latest[stored]))
            ++stored;
    }
    if (stored == latest.size()) {
        refusals_ = 0;
        last_refusal_.reset();
        return true;
    }
    PyObject *failure = PyErr_GetRaisedException();
    if (failure == nullptr)
        failure = Py_NewRef(Py_None);  // a storage that failed without saying why
    PyRef refused_db_path = documents_.empty() ? latest[stored].db_path : documents_.front().db_path;
    latest.erase(latest.begin(), latest.begin() + static_cast<std::ptrdiff_t>(stored));
    queue_latest();
    if (failure != Py_None && is_programs_exception(failure)) {
        PyErr_SetRaisedException(failure);  // a signal handler's: not the storage's refusal
        return false;
    }
    note_refusal(save.get(), refused_db_path.get(), Py_NewRef(failure));
    set_storage_error(trace_id, db_path.get(), failure, true);
    Py_DECREF(failure);
    return false;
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

// Parts saved off the program's thread, for the profilers that ask for it:
// the thread whose records filled the buffers builds the part's documents
// and hands them over; a thread of tavi's own stores them (the storage
// function compresses and writes them, letting the interpreter lock go
// meanwhile), through `waiting`, in the order they were handed over. The
// parts handed over and not stored yet take at most two parts' worth (see
// writer_queue_limit): past that, the thread that hands over waits for the
// writer. A refusal is reported as a failed event is, and the documents
// refused wait in `waiting` for the next save.
//
// Only parts: a save the host asks for (a request's) stores its documents
// itself. A writer thread of the interpreter's own takes the interpreter
// lock back after every step of the storage function, and a program that
// saves often while it keeps the lock busy (requests one after the other)
// would wait for those hand-overs longer than the saves take.
//
// Documents are Python objects: the queue is touched with the interpreter
// lock held, the condition variable waited on without it.
class Writer {
public:
    // Waits, the interpreter lock let go, until the queue has room for a
    // part: `limit` bytes. Never with the save turn held: the writer needs
    // it to empty the queue.
    void wait_for_room(std::uint64_t limit);
    // Queues the documents, with the save turn held, so that they are
    // queued in the order they were made. False with an exception set if
    // the thread could not be started.
    bool hand_over(std::vector<Document> &&documents, std::uint64_t limit);
    // Waits until everything handed over was sent, the interpreter lock let
    // go meanwhile: before any other save, which must not store a trace's
    // documents before its parts.
    void drain();
    // Drains, and stops the thread, for good: later parts are saved on the
    // thread that fills the buffers. At the interpreter's exit.
    void close();
    bool is_open() const noexcept { return !closed_; }

    // A forked child has no writer thread, and its queue is its parent's,
    // which the parent stores: the child gets a writer of its own, closed.
    static Writer &of_this_process();
    bool is_this_process() const noexcept { return pid_ == static_cast<long>(getpid()); }

private:
    void run();
    void send_queued();

    long pid_ = static_cast<long>(getpid());
    std::mutex lock_;  // the fields below, for the condition variable
    std::condition_variable changed_;
    std::deque<Document> queue_;
    std::uint64_t bytes_ = 0;
    bool sending_ = false;
    bool stopping_ = false;
    bool running_ = false;
    // Only with the interpreter lock held:
    bool started_ = false;
    bool closed_ = false;
    std::uint64_t limit_ = 0;  // the pending limit of the last hand-over
    std::thread thread_;
};

Writer *writer = nullptr;  // of this process; never destroyed (see above)

PyObject *close_writer(PyObject *, PyObject *)
{
    return guard_entry<PyObject *>(nullptr, []() -> PyObject * {
        Writer::of_this_process().close();
        Py_RETURN_NONE;
    });
}

PyMethodDef close_writer_def = {"_close_writer", close_writer, METH_NOARGS, nullptr};

// The writer is closed by an atexit hook registered after tavi's own (see
// exiting.hpp), which runs first: what the threads saved reaches the storage
// before the interpreter stops them.
bool close_at_exit()
{
    // Once per process: a writer stopped for a fork is followed by another.
    static long registered_in = 0;
    if (registered_in == static_cast<long>(getpid()))
        return true;
    PyRef atexit = import_module("atexit");
    PyRef hook = PyRef::steal(PyCFunction_New(&close_writer_def, nullptr));
    if (!atexit || !hook || !PyRef::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get())))
        return false;
    registered_in = static_cast<long>(getpid());
    return true;
}

Writer &Writer::of_this_process()
{
    if (writer == nullptr || writer->pid_ != static_cast<long>(getpid())) {
        // A parent's is left as it is, untouched. A forked child saves on
        // its own thread: children end with os._exit() as a rule (pools,
        // multiprocessing), and a writer thread would not get to store what
        // they saved last.
        writer = new Writer;
        writer->closed_ = main_native_id_after_fork() != 0;
    }
    return *writer;
}

// Each wait lets its lock go before the interpreter lock is taken back: the
// writer takes the two the other way round.
void Writer::wait_for_room(std::uint64_t limit)
{
    Py_BEGIN_ALLOW_THREADS
    {
        std::unique_lock guard(lock_);
        changed_.wait(guard, [&] { return bytes_ < limit; });
    }
    Py_END_ALLOW_THREADS
}

bool Writer::hand_over(std::vector<Document> &&documents, std::uint64_t limit)
{
    if (!started_) {
        if (!close_at_exit())
            return false;
        running_ = true;
        thread_ = std::thread([this] { run(); });
        started_ = true;
    }
    limit_ = limit;
    {
        // The documents' references move with them: the writer releases
        // them with the interpreter lock held.
        std::lock_guard guard(lock_);
        for (Document &document : documents) {
            bytes_ += document.size;
            queue_.push_back(std::move(document));
        }
    }
    changed_.notify_all();
    return true;
}

void Writer::drain()
{
    if (!started_)
        return;
    Py_BEGIN_ALLOW_THREADS
    {
        std::unique_lock guard(lock_);
        changed_.wait(guard, [&] { return queue_.empty() && !sending_; });
    }
    Py_END_ALLOW_THREADS
}

void Writer::close()
{
    drain();
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    changed_.notify_all();
    Py_BEGIN_ALLOW_THREADS
    {
        std::unique_lock guard(lock_);
        changed_.wait(guard, [&] { return !running_; });
    }
    // Past running_, the thread needs nothing more of the interpreter; it
    // is joined so that it is gone too, not only done, before a fork (which
    // warns of threads still there, and copies none of them).
    if (thread_.joinable())
        thread_.join();
    Py_END_ALLOW_THREADS
    closed_ = true;
}

void Writer::run()
{
    PyGILState_STATE gil = PyGILState_Ensure();
    send_queued();
    PyGILState_Release(gil);
    {
        std::lock_guard guard(lock_);
        running_ = false;
    }
    changed_.notify_all();
}

void Writer::send_queued()
{
    for (;;) {
        std::vector<Document> batch;
        std::uint64_t size = 0;
        Py_BEGIN_ALLOW_THREADS
        {
            std::unique_lock guard(lock_);
            changed_.wait(guard, [&] { return !queue_.empty() || stopping_; });
            // One trace's documents at a time: send() names one trace in
            // what it raises.
            while (!queue_.empty() && (batch.empty() || queue_.front().trace_id == batch.front().trace_id)) {
                size += queue_.front().size;
                batch.push_back(std::move(queue_.front()));
                queue_.pop_front();
            }
            sending_ = !batch.empty();
        }
        Py_END_ALLOW_THREADS
        if (batch.empty())
            return;  // stopping, and nothing is left
        guard_entry(0, [&] {
            bool sent = false;
            if (waiting.take_turn()) {
                TurnHold hold;
                sent = waiting.send(std::move(batch), limit_, false);
            }
            // As a part saved on the program's thread would be: reported on
            // the "tavi" logger, the documents waiting for the next save.
            if (!sent)
                report_event_failure();
            return 0;
        });
        batch.clear();  // with the interpreter lock held
        {
            std::lock_guard guard(lock_);
            bytes_ -= size;
            sending_ = false;
        }
        changed_.notify_all();
    }
}

// The document of the records taken, in the profiler's format.
std::optional<Document> build_document(ProfilerState &state, HostValues host, RecordList &&main_records,
                                       ThreadRecords &&thread_records)
{
    std::size_t records = main_records.size();
    for (const auto &[native_id, list] : thread_records)
        records += list.size();
    Document built{state.serial, state.db_path, state.current_trace_id(), state.timeout, state.use_msgpack, {}, 0,
                   records};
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

// How long a thread that filled the buffers waits for another thread's save.
constexpr Clock::duration longest_wait_for_a_save = std::chrono::seconds(10);

// The largest document a save makes: twice a part's size (a part is saved
// once the buffers pass it, so it holds a little more), and well below what
// the storage takes (a blob of SQLite's is at most 10^9 bytes). Larger takes
// (the host alone asks for saves, or recording went on while a save waited)
// are split into several documents.
constexpr std::uint64_t largest_document_bytes = 768 * 1024 * 1024;

// The documents of the records taken: as many as it takes for each to hold
// at most that many bytes of records (a record too large for that alone has
// one to itself). Each thread's records stay in order from one to the next.
bool build_documents(ProfilerState &state, const HostValues &host, RecordList &&main_records,
                     ThreadRecords &&thread_records, std::vector<Document> &documents)
{
    const std::uint64_t most = state.max_buffer_bytes != 0
                                   ? std::min(2 * state.max_buffer_bytes, largest_document_bytes)
                                   : largest_document_bytes;
    bool first = true;
    while (first || !main_records.empty() || !thread_records.empty()) {
        first = false;
        std::uint64_t room = most;
        RecordList main_part = main_records.take_front(room);
        room -= std::min<std::uint64_t>(room, main_part.byte_size());
        ThreadRecords thread_parts;
        for (auto it = thread_records.begin(); it != thread_records.end() && room > 0;) {
            RecordList part = it->second.take_front(room);
            room -= std::min<std::uint64_t>(room, part.byte_size());
            thread_parts.emplace(it->first, std::move(part));
            it = it->second.empty() ? thread_records.erase(it) : std::next(it);
        }
        auto document = build_document(state, host, std::move(main_part), std::move(thread_parts));
        if (!document)
            return false;
        documents.push_back(std::move(*document));
    }
    return true;
}

// Parts smaller than this are stored by the thread that fills them: the
// writer takes the interpreter lock back a few times for each part, which
// costs a busy program more than the part's own storing.
constexpr std::uint64_t smallest_part_in_background = 1024 * 1024;

// Whether the profiler's parts go to the writer thread.
bool parts_in_background(const ProfilerState &state)
{
    return state.background_saves && state.max_buffer_bytes >= smallest_part_in_background &&
           !interpreter_exiting && Writer::of_this_process().is_open();
}

// How many bytes of the profiler's documents the writer's queue takes before
// a save waits: two parts, so that threads that record faster than the
// storage takes their parts wait for it, as they would for their own saves.
std::uint64_t writer_queue_limit(const ProfilerState &state)
{
    return std::min(state.max_pending_bytes, 2 * state.max_buffer_bytes);
}

bool save_holding_turn(ProfilerState &state, bool last, bool part)
{
    auto host = read_host_values();
    if (!host)
        return false;  // the records stay in the buffers

    // From here on the records belong to this save's documents. They are
    // freed once those are built, before the storage function runs.
    std::vector<Document> documents;
    {
        RecordList main_records;
        ThreadRecords thread_records;
        const bool taken = take_records(state, main_records, thread_records) != 0;
        if (!taken && !state.stores_empty_trace && !state.trace_has_documents.load(std::memory_order_relaxed))
            return true;  // no trace at all
        state.trace_has_documents.store(true, std::memory_order_relaxed);
        if (!build_documents(state, *host, std::move(main_records), std::move(thread_records), documents))
            return false;
    }
    if (part && parts_in_background(state))
        return Writer::of_this_process().hand_over(std::move(documents), state.max_pending_bytes);
    return waiting.send(std::move(documents), state.max_pending_bytes, last);
}

}  // namespace

bool save_in_db(ProfilerState &state, bool last)
{
    Writer::of_this_process().drain();
    if (!waiting.take_turn())
        return false;
    TurnHold hold;
    return save_holding_turn(state, last, false);
}

bool save_part_if_full(ProfilerState &state, bool stored_one)
{
    auto full = [&] { return state.buffered_bytes.load(std::memory_order_relaxed) > state.max_buffer_bytes; };
    if (state.max_buffer_bytes == 0 || !full())
        return true;
    if (parts_in_background(state) && !waiting.turn_is_here())
        Writer::of_this_process().wait_for_room(writer_queue_limit(state));
    if (!waiting.try_take_turn()) {
        // A save below us on this thread takes these records or leaves them
        // to the next; at exit the thread that holds the turn may be gone.
        if (!stored_one || waiting.turn_is_here() || interpreter_exiting)
            return true;
        // Another thread saves: this one waits for it, rather than keep
        // recording into buffers that nothing empties meanwhile. Not for
        // ever: were the save itself waiting for something this thread holds
        // (a lock of the program's), both would.
        if (!waiting.take_turn(Clock::now() + longest_wait_for_a_save)) {
            if (!PyErr_Occurred())
                return true;  // recording goes on, beyond the limit
            if (!interpreter_exiting)
                return false;
            PyErr_Clear();  // events are no longer recorded
            return true;
        }
        if (!full()) {
            waiting.release_turn();  // the other save took them
            return true;
        }
    }
    TurnHold hold;
    return save_holding_turn(state, false, true);
}

void stop_writer_before_fork()
{
    if (writer == nullptr || !writer->is_this_process() || !writer->is_open())
        return;
    writer->close();
    writer = nullptr;  // the parent's next part starts a new one
}

std::uint64_t unstored_records(const ProfilerState &state) { return waiting.unstored_records(state.serial); }

void forget_unstored_records(const ProfilerState &state) { waiting.forget_dropped_records(state.serial); }

}  // namespace tavi
