// The native profiler object behind one registration.
#pragma once

#include <Python.h>

#include <atomic>
#include <ctime>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "filters/finders.hpp"
#include "profiler/thread_cells.hpp"
#include "utils/code_cache.hpp"
#include "utils/frame_internals.hpp"
#include "utils/function_ref.hpp"
#include "utils/pyref.hpp"
#include "utils/records.hpp"

namespace tavi {

// Records of threads other than the main one, by native thread id.
using ThreadRecords = std::unordered_map<std::uint64_t, RecordList>;

struct ProfilerState {
    // Never reused: names this profiler in caches that outlive it.
    const std::uint64_t serial = next_serial();

    // Configuration, fixed at registration.
    PyRef db_path;  // the str itself: it may hold bytes that do not decode
    std::string source;
    bool one_trace_per_test = false;
    bool threading = false;
    // Events come through the router, from any thread that carries the
    // profiler's context; its main thread is the one it was registered on.
    bool routed = false;
    bool use_msgpack = true;
    std::uint64_t timeout = 60;
    std::uint64_t main_thread_id = 0;
    double timestamp = 0.0;
    std::vector<Finder> include_frames;
    std::vector<Finder> ignore_frames;
    // Names the routes worked out for this profiler in the caches on code
    // objects. A route depends on the include and ignore patterns alone, so
    // profilers made with the same ones (one per request, say) share them.
    std::uint64_t routes_key = 0;
    std::vector<PyRef> default_include_frames;  // hook processors by position

    // Shared between threads. Lock order, wherever more than one is held:
    // trace_id_lock, then frames_of_interest_lock, then frames_lock. None is
    // ever held while Python code runs.
    std::mutex trace_id_lock;
    std::string trace_id;
    std::mutex frames_of_interest_lock;
    RecordList frames_of_interest;
    std::mutex frames_lock;
    ThreadRecords frames;

    // Each thread's stack of recorded frames still running.
    ThreadCells cells;

    // Threads (by thread key) whose profile function the program replaced
    // while it was this profiler's, and that did not get it back.
    std::unordered_set<std::uint64_t> threads_taken_away;

    // Saving in parts: once the buffers hold more than max_buffer_bytes, the
    // event that filled them saves them as one more document of the trace
    // (0: only the host asks for saves).
    std::uint64_t max_buffer_bytes = 0;
    std::atomic<std::uint64_t> buffered_bytes{0};

    // Documents whose storage failed wait for the next save, up to this many
    // bytes in the process; the oldest go when newer ones need the room.
    std::uint64_t max_pending_bytes = 256 * 1024 * 1024;

    // The parts its buffers fill are stored by the writer thread (see
    // save.cpp); the saves the host asks for store their own documents.
    bool background_saves = false;

    // Set by the last save (finish()), or by stop_recording() when the
    // storage takes nothing more: no event is recorded any more, so that
    // nothing is recorded that no save would store.
    bool finished = false;

    // Its routes key takes part in the decisions of the engine on
    // sys.monitoring (see monitoring.hpp), until it finishes.
    bool counted_on_engine = false;

    // Whether a trace that recorded nothing is stored all the same, as a
    // program's run that recorded nothing is: not by a child process, which
    // carries its parent's profilers (forked) or their settings (spawned,
    // config["stores_empty_trace"]) on whatever it runs. A pool's worker
    // that runs only library code would store one empty trace each.
    bool stores_empty_trace = true;
    // Whether a save built a document of the current trace; a new trace
    // (start_afresh) can begin on one thread while another saves.
    std::atomic<bool> trace_has_documents{false};

    std::string current_trace_id();

    // A new trace identifier and empty buffers: at the start of a test with
    // one trace per test, and in a forked child (the parent saves what was
    // recorded before the fork).
    void start_afresh();

private:
    static std::uint64_t next_serial();
};

struct TaviProfiler {
    PyObject_HEAD
    ProfilerState *state;  // owned; null only while being built or torn down
};

// The class "tavi._tavi.TaviProfiler", created on first use. Null with an
// exception set if it cannot be created.
PyTypeObject *profiler_type();
inline PyTypeObject *made_profiler_type = nullptr;  // once created

// Asked at every event (of null too). No class derives from TaviProfiler,
// and before the class is made there is no profiler.
inline bool is_profiler(PyObject *object)
{
    return made_profiler_type != nullptr && object != nullptr && Py_IS_TYPE(object, made_profiler_type);
}

// Wraps a built state in a new TaviProfiler object (the object owns it).
PyRef new_profiler_object(std::unique_ptr<ProfilerState> state);

// Builds the state from the host's profiler object, reading its attributes
// and config in their fixed order. Null with an exception set on failure.
std::unique_ptr<ProfilerState> new_from_python(PyObject *profiler);

// Makes every live profiler start afresh; run in the child of a fork.
void start_afresh_after_fork();

// Sets up the per-code caches (filtering decisions, locations, qualified
// names); at module init.
bool init_code_routes();
// The routes key of profilers with these include and ignore patterns.
std::uint64_t routes_key_for(const std::vector<Finder> &include, const std::vector<Finder> &ignore);
// The route of a code object for this profiler, worked out and remembered
// in its cache (if it has one) on first use. Empty with an exception set
// when a name cannot be read.
std::optional<Route> code_route(const ProfilerState &state, PyObject *code, CodeCache *cache);

// A call or return event as its source hands it to the dispatch: every
// source (the profile function, the router installed as one, sys.monitoring)
// gives the events the profile function sees, in the same order and with the
// same argument. The profile function has the frame at hand; sys.monitoring
// names the code, and the frame is fetched only for an event that goes on.
struct Event {
    Event(PyObject *code, PyFrameObject *frame, int what, PyObject *arg) noexcept
        : code(code), frame(frame), what(what), arg(arg)
    {
    }

    PyObject *code;        // borrowed
    PyFrameObject *frame;  // borrowed; null: the current frame, not fetched yet
    int what;              // PyTrace_CALL or PyTrace_RETURN
    PyObject *arg;         // borrowed, never null: None where there is none

    // Null only when the interpreter has no frame to give (it never should).
    PyFrameObject *current_frame() noexcept
    {
        if (frame == nullptr)
            frame = PyEval_GetFrame();
        return frame;
    }

    // The code's cache, looked up once per event; null while it has none.
    CodeCache *existing_cache() noexcept
    {
        if (!cache_looked_up) {
            cache = existing_code_cache(code);
            cache_looked_up = true;
        }
        return cache;
    }
    // The same, made on first use (null only if it cannot be).
    CodeCache *made_cache()
    {
        if (existing_cache() == nullptr)
            cache = code_cache(code);
        return cache;
    }

private:
    CodeCache *cache = nullptr;
    bool cache_looked_up = false;
};

enum class Dispatched : std::uint8_t {
    DONE,
    // Dropped by its code's route, a decision of the code object alone for
    // the profilers with this routes key.
    DROPPED,
    // The program's own exception, met meanwhile: set, to be raised where
    // the event happened.
    FAILED,
};

// The one dispatch of every event: `target` is a TaviProfiler or the router.
// Library code goes first, its answer needing nothing of the thread; then
// the end of the wait for an unwind, the thread's teardown, the router's
// handovers and the profiler's own decisions (handle_kept_event).
Dispatched dispatch(PyObject *target, Event &event, std::uint64_t &dropped_under);

// The native profile function: dispatch() for the profile function's events.
int profile_callback(PyObject *obj, PyFrameObject *frame, int what, PyObject *arg);
// What the profiler does with an event whose code its route does not drop
// (its frame fetched).
int handle_kept_event(PyObject *profiler, Event &event);

inline ProfilerState &state_of(PyObject *profiler) { return *reinterpret_cast<TaviProfiler *>(profiler)->state; }

// Whether a frame of `code` is dropped by the code's remembered route: the
// common case for library code, answered without touching anything else.
inline bool dropped_by_route(const ProfilerState &state, const CodeCache *cache)
{
    return cache != nullptr && cache->routes_key == state.routes_key && cache->route == Route::DROP;
}
inline bool dropped_by_route(const ProfilerState &state, PyObject *code)
{
    return dropped_by_route(state, existing_code_cache(code));
}
// Runs `work` on the profiler's state as an event is handled: the pending
// exception kept as it was, a failure of tavi's reported, the program's own
// exception met meanwhile raised (-1 with it set; else 0).
int run_guarded(PyObject *profiler, FunctionRef<bool(ProfilerState &)> work);
// The pending exception of a failed step: the program's is set aside (raised
// in the program at the end of the event), tavi's is reported.
void report_event_failure();
bool profile(ProfilerState &state, Event &event);

// The event text ("call" or "return") of the interpreter's event kind; null
// for the kinds a profiler ignores (C calls and the like).
PyObject *event_name(int what);

// A profile function object called from Python (put back with
// sys.setprofile() by a program that saved sys.getprofile(), or threading's
// hook for new threads): installs `callback` with `object` on the calling
// thread and hands it the event, as the interpreter would have. `format`
// parses (frame, event, arg) and names the caller in errors.
PyObject *call_as_profile_function(PyObject *object, Py_tracefunc callback, PyObject *args, PyObject *kwargs,
                                   const char *format);

// Installs profile_callback on the calling thread with `profiler` as its
// argument object.
void install_profile_callback(PyObject *profiler);

// Every change of a thread's profile function that tavi makes goes here, so
// that changes made by the program (sys.setprofile) are known as such: a
// thread where one replaces profile_callback is noted in its profiler's
// threads_taken_away, and one where tavi installs it again is taken out.
void set_profile_function(Py_tracefunc function, PyObject *object);
// Adds the audit hook that sees those changes; at module init. False with
// an exception set on failure.
bool follow_profile_function_changes();

// Turns one recorded event into a frame record and stores it. `code` is the
// frame's code, held by the caller; `cache` its cache, if it has one.
bool process_frame(ProfilerState &state, PyObject *frame, PyObject *code, PyObject *event, PyObject *arg,
                   CodeCache *cache);

// The calling thread's call-frame stack follows the recorded frames, whether
// or not their records can be made. Both fail only on a broken invariant
// (internal error), or when the thread's cell cannot be made.
//
// open_frame pushes `frame` under a new frame id, made at `now`. `caller`
// gets a copy of the entry that was on top: the innermost recorded frame
// still running, from which the call came.
bool open_frame(ProfilerState &state, PyObject *frame, const timespec &now, FrameId &frame_id,
                std::optional<FrameEntry> &caller);
// close_frame pops `frame` and gives its id, together with the entries left
// above it: frames whose returns were never seen (profiling was off on the
// thread meanwhile), which cannot run any more once a frame below them has
// returned. A frame that is not on the stack (its call came before profiling
// began) leaves the stack alone and has no id.
bool close_frame(ProfilerState &state, PyObject *frame, std::optional<FrameId> &frame_id);

// Stores one encoded record in the buffer of the calling thread.
bool push_frame_data(ProfilerState &state, std::string_view record);

// Stores the record that write(RawOut &out) writes, at most `most` bytes,
// in place into the buffer of the thread whose native id the caller has just
// looked up. The buffer's lock is held meanwhile: `write` only writes to
// memory.
template <class Write>
void push_frame_data(ProfilerState &state, std::uint64_t native_id, std::size_t most, Write &&write)
{
    auto store = [&](RecordList &records) {
        const std::size_t before = records.byte_size();
        records.emplace(most, write);
        state.buffered_bytes.fetch_add(records.byte_size() - before, std::memory_order_relaxed);
    };
    if ((state.threading || state.routed) && native_id != state.main_thread_id) {
        std::lock_guard lock(state.frames_lock);
        store(state.frames[native_id]);
    }
    else {
        std::lock_guard lock(state.frames_of_interest_lock);
        store(state.frames_of_interest);
    }
}

// Takes every buffered record out of both buffers (their locks taken in
// order, one at a time) into the two empty lists given; returns their bytes.
std::uint64_t take_records(ProfilerState &state, RecordList &main_records, ThreadRecords &thread_records);

// Hands the records gathered so far, as trace documents (one, unless they
// are too many for one), to the host's storage function, after the documents
// (of any profiler) whose storage failed earlier. A refused document is kept
// for a later save, and StorageError (of tavi.db) raised. A storage that
// keeps refusing is asked again only every few seconds, but by the `last`
// save of a profiler.
bool save_in_db(ProfilerState &state, bool last = false);

// Stores what the writer thread has, and stops it, before the process
// forks: a thread in the middle of SQLite's work would leave its locks held
// in the child. The parent's next part starts a new one.
void stop_writer_before_fork();

// Saves the buffers as one more document of the trace once they hold more
// than max_buffer_bytes. When another thread saves already, a thread that
// has just stored a record waits for it first (for a while: see save.cpp),
// and saves if they are still full then; the others go on.
bool save_part_if_full(ProfilerState &state, bool stored_one);

// The records of the profiler's documents that are not stored: dropped to
// make room for later ones, or waiting for the storage.
std::uint64_t unstored_records(const ProfilerState &state);
// Forgets that count, as the profiler goes.
void forget_unstored_records(const ProfilerState &state);

}  // namespace tavi
