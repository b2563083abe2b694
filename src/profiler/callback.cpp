// The native profile function: keeps calls and returns, routes each frame to
// a hook, to the skip filters or to frame processing, and never lets a failure
// reach the traced program.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "filters/finders.hpp"
#include "filters/hooks.hpp"
#include "profiler/profiler.hpp"
#include "profiler/raised.hpp"
#include "profiler/router.hpp"
#include "profiler/run_hook.hpp"
#include "utils/code_cache.hpp"
#include "utils/frame_path.hpp"
#include "utils/errors.hpp"
#include "utils/interned.hpp"
#include "utils/python.hpp"
#include "utils/qualname.hpp"
#include "utils/thread.hpp"

namespace tavi {

namespace {

bool any_matches(const std::vector<Finder> &finders, std::string_view filename)
{
    for (const Finder &finder : finders)
        if (finder.matches(filename))
            return true;
    return false;
}

// What a caller's file is to the attrs filter: 1 attrs' module that makes
// classes, 0 another file, -1 no file name; kept in the code's cache.
std::optional<std::int8_t> attrs_file_of(PyObject *code)
{
    CodeCache *cache = code_cache(code);
    if (cache != nullptr && cache->attrs_file)
        return cache->attrs_file;
    auto text = code_text(code, names.co_filename);
    if (!text)
        return std::nullopt;
    const std::int8_t kind = text->view().empty() ? -1 : is_attrs_make_module(text->view());
    if (cache != nullptr)
        cache->attrs_file = kind;
    return kind;
}

// Code called from attrs' own module (directly or through one caller
// without a file name): the part of the attrs filter that depends on the
// caller, asked at every event. Code that attrs generated is dropped by its
// route. 1 skip, 0 keep, -1 failed.
int attrs_filter(PyObject *frame)
{
    PyRef caller = frame_back(frame);
    for (int steps = 0; steps < 2; ++steps) {
        if (!caller)
            return -1;
        if (caller.get() == Py_None)
            return 0;
        PyRef code = frame_code(caller.get());
        if (!code)
            return -1;
        std::optional<std::int8_t> kind = attrs_file_of(code.get());
        if (!kind)
            return -1;
        if (*kind >= 0 || steps == 1)
            return *kind == 1;  // a file without a name is not attrs'
        caller = frame_back(caller.get());
    }
    return 0;
}

// Logs one warning on the logger "tavi" with `failure` attached.
bool log_warning(PyObject *failure)
{
    PyRef logging = import_module("logging");
    if (!logging)
        return false;
    PyRef logger = PyRef::steal(PyObject_CallMethod(logging.get(), "getLogger", "s", "tavi"));
    if (!logger)
        return false;
    PyRef warning = get_attr(logger.get(), "warning");
    if (!warning)
        return false;
    PyRef message = PyRef::steal(PyUnicode_FromString("Unexpected exception in the tavi native profiler"));
    PyRef kwargs = PyRef::steal(PyDict_New());
    if (!message || !kwargs || PyDict_SetItemString(kwargs.get(), "exc_info", failure) < 0)
        return false;
    PyRef args = PyRef::steal(PyTuple_Pack(1, message.get()));
    if (!args)
        return false;
    return static_cast<bool>(PyRef::steal(PyObject_Call(warning.get(), args.get(), kwargs.get())));
}

// Failures that could not be logged since the last one that could, on this
// thread: a runaway recursion makes every event fail, and the warning too.
thread_local unsigned long unlogged_failures = 0;

// Reports the pending exception as one warning on the logger "tavi". When
// that fails too, stderr gets the first failure of the burst in full and a
// count of the rest once a warning can be logged again. Leaves no exception
// set.
void report_failure()
{
    PyRef failure = PyRef::steal(PyErr_GetRaisedException());
    if (log_warning(failure.get())) {
        if (unlogged_failures > 1)
            std::fprintf(stderr, "tavi: %lu more failures of the native profiler could not be logged\n",
                         unlogged_failures - 1);
        unlogged_failures = 0;
        return;
    }
    PyObject *raised = PyErr_GetRaisedException();
    if (raised != nullptr && is_programs_exception(raised)) {
        set_aside(raised);  // logging was interrupted, not broken
        return;
    }
    PyRef logging_failure = PyRef::steal(raised);
    if (unlogged_failures++ == 0) {
        std::fputs("tavi: unexpected exception in the native profiler, and the warning could not be logged "
                   "(until one can, further ones are only counted):\n", stderr);
        if (failure)
            PyErr_DisplayException(failure.get());
        if (logging_failure)
            PyErr_DisplayException(logging_failure.get());
    }
}

}  // namespace

// A failed event: the program's exception is set aside, tavi's reported.
void report_event_failure()
{
    PyObject *raised = PyErr_GetRaisedException();
    if (raised == nullptr)
        return;
    if (is_programs_exception(raised)) {
        set_aside(raised);
        return;
    }
    PyErr_SetRaisedException(raised);
    report_failure();
}

namespace {

// The pattern lists that have a routes key, the latest last. A list that
// drops out gets a new key if it comes back: its routes are worked out again.
struct RoutesKey {
    std::vector<std::string> include;
    std::vector<std::string> ignore;
    std::uint64_t key;
};
constexpr std::size_t max_routes_keys = 16;
std::vector<RoutesKey> routes_keys;
std::uint64_t last_routes_key = 0;

std::vector<std::string> patterns_of(const std::vector<Finder> &finders)
{
    std::vector<std::string> patterns;
    patterns.reserve(finders.size());
    for (const Finder &finder : finders)
        patterns.push_back(finder.pattern());
    return patterns;
}

// The names are read in the order the decisions need them: the code name
// only once the patterns have not decided.
std::optional<Route> decide_route(const ProfilerState &state, PyObject *code)
{
    auto filename = code_text(code, names.co_filename);
    if (!filename)
        return std::nullopt;
    if (any_matches(state.include_frames, filename->view()))
        return Route::RECORD;
    if (any_matches(state.ignore_frames, filename->view()))
        return Route::DROP;
    auto co_name = code_text(code, names.co_name);
    if (!co_name)
        return std::nullopt;
    if (hook_candidate(co_name->view(), filename->view()))
        return Route::ASK_HOOKS;
    if (path_skip_filters(filename->view()) || is_attrs_generated(filename->view()))
        return Route::DROP;
    return Route::ASK_ATTRS;
}

}  // namespace

std::optional<Route> code_route(const ProfilerState &state, PyObject *code, CodeCache *cache)
{
    if (cache != nullptr && cache->routes_key == state.routes_key)
        return cache->route;
    auto route = decide_route(state, code);
    if (route && cache != nullptr) {
        cache->routes_key = state.routes_key;
        cache->route = *route;
    }
    return route;
}

namespace {

// The hooks and the skip filters for a frame whose names may fire a hook.
// Returns 1 when the event is finished (hooked or skipped), 0 when the frame
// goes on to attrs_filter, -1 on failure.
int ask_hooks(ProfilerState &state, PyObject *code, std::string_view filename, PyObject *frame, PyObject *event,
              PyObject *arg)
{
    auto co_name = code_text(code, names.co_name);
    if (!co_name)
        return -1;
    std::string_view event_text = event == names.call ? "call" : "return";
    HookChoice hook = select_hook(co_name->view(), filename, event_text, state.default_include_frames, frame);
    if (hook.outcome == HookChoice::FAILED)
        return -1;
    if (hook.outcome == HookChoice::FIRE)
        return run_hook(state, hook.position, frame, event, arg) ? 1 : -1;
    return path_skip_filters(filename);
}

}  // namespace

std::uint64_t routes_key_for(const std::vector<Finder> &include, const std::vector<Finder> &ignore)
{
    std::vector<std::string> include_patterns = patterns_of(include);
    std::vector<std::string> ignore_patterns = patterns_of(ignore);
    for (const RoutesKey &known : routes_keys) {
        if (known.include == include_patterns && known.ignore == ignore_patterns)
            return known.key;
    }
    if (routes_keys.size() == max_routes_keys)
        routes_keys.erase(routes_keys.begin());
    routes_keys.push_back({std::move(include_patterns), std::move(ignore_patterns), ++last_routes_key});
    return last_routes_key;
}

bool init_code_routes()
{
    // The routes and the records' own per-code answers share one cache.
    return init_code_cache() && init_location_cache();
}

// Include patterns, ignore patterns, hooks, skip filters, in that order; the
// decisions that depend on the names alone come from the code's route.
bool profile(ProfilerState &state, Event &event)
{
    PyObject *frame = reinterpret_cast<PyObject *>(event.frame);
    PyObject *code = event.code;  // the frame holds it
    PyObject *name = event_name(event.what);
    CodeCache *cache = event.made_cache();
    auto route = code_route(state, code, cache);
    if (!route)
        return false;
    if (*route == Route::RECORD)
        return process_frame(state, frame, code, name, event.arg, cache);
    if (*route == Route::DROP)
        return true;
    if (*route == Route::ASK_HOOKS) {
        auto filename = code_text(code, names.co_filename);
        if (!filename)
            return false;
        int finished = ask_hooks(state, code, filename->view(), frame, name, event.arg);
        if (finished != 0)
            return finished > 0;
        if (is_attrs_generated(filename->view()))
            return true;
    }
    int skip = attrs_filter(frame);
    if (skip != 0)
        return skip > 0;
    return process_frame(state, frame, code, name, event.arg, cache);
}

Dispatched dispatch(PyObject *target, Event &event, std::uint64_t &dropped_under)
{
    bool follows = false;
    PyObject *profiler =
        is_router(target) ? routed_profiler_unless_handing_over(event.code, event.what, follows) : target;
    if (profiler != nullptr) {
        const ProfilerState &state = state_of(profiler);
        if (dropped_by_route(state, event.existing_cache())) {
            dropped_under = state.routes_key;
            return Dispatched::DROPPED;
        }
    }
    forget_return();
    // Nothing is recorded from a thread whose state is being cleared, nor
    // once the interpreter exits: only daemon threads are left to make
    // events then (see exiting.hpp).
    if (thread_state_is_clearing() || interpreter_exiting)
        return Dispatched::DONE;
    PyFrameObject *frame = event.current_frame();
    if (frame == nullptr)
        return Dispatched::DONE;
    if (follows) {
        profiler = routed_profiler_after_handovers(frame, event.code, event.what);
        // Not DROPPED: the code is one that hands work over.
        if (profiler != nullptr && dropped_by_route(state_of(profiler), event.existing_cache()))
            return Dispatched::DONE;
    }
    if (profiler == nullptr)
        return Dispatched::DONE;
    // The event may let the interpreter lock go (a save), and the profiler's
    // last owner with it: the engine on sys.monitoring holds it only while
    // it is a thread's target.
    PyRef keep_profiler = PyRef::borrow(profiler);
    if (handle_kept_event(profiler, event) < 0)
        return Dispatched::FAILED;
    // The code's first event worked its route out: library code need not
    // wait for a second one to be left by the engine on sys.monitoring.
    if (!follows && dropped_by_route(state_of(profiler), event.existing_cache())) {
        dropped_under = state_of(profiler).routes_key;
        return Dispatched::DROPPED;
    }
    return Dispatched::DONE;
}

int handle_kept_event(PyObject *profiler, Event &event)
{
    if (state_of(profiler).finished)
        return 0;
    PyRef keep_frame = PyRef::borrow(reinterpret_cast<PyObject *>(event.frame));
    return run_guarded(profiler, [&](ProfilerState &state) {
        // Whether the event stored a record: other threads store theirs only
        // while this one lets the interpreter lock go, which it seldom does.
        const std::uint64_t buffered = state.buffered_bytes.load(std::memory_order_relaxed);
        return profile(state, event) &&
               save_part_if_full(state, state.buffered_bytes.load(std::memory_order_relaxed) != buffered);
    });
}

namespace {

// Set while tavi itself changes the calling thread's profile function.
thread_local bool setting_profile_function = false;

// The audit hook of the process: sys.setprofile() (and PyEval_SetProfile)
// announce the change on the thread, before it is made. Runs no Python code.
int note_profile_function_change(const char *event, PyObject *, void *)
{
    if (setting_profile_function || std::strcmp(event, "sys.setprofile") != 0)
        return 0;
    PyThreadState *thread = current_thread_state();
    if (thread->c_profilefunc == profile_callback && is_profiler(thread->c_profileobj))
        state_of(thread->c_profileobj).threads_taken_away.insert(current_thread_key());
    return 0;
}

}  // namespace

void set_profile_function(Py_tracefunc function, PyObject *object)
{
    setting_profile_function = true;
    PyEval_SetProfile(function, object);
    setting_profile_function = false;
    if (function == profile_callback && is_profiler(object))
        state_of(object).threads_taken_away.erase(current_thread_key());
}

bool follow_profile_function_changes() { return PySys_AddAuditHook(note_profile_function_change, nullptr) == 0; }

void install_profile_callback(PyObject *profiler) { set_profile_function(profile_callback, profiler); }

PyObject *event_name(int what)
{
    if (what == PyTrace_CALL)
        return names.call;
    if (what == PyTrace_RETURN)
        return names.return_;
    return nullptr;
}

PyObject *call_as_profile_function(PyObject *object, Py_tracefunc callback, PyObject *args, PyObject *kwargs,
                                   const char *format)
{
    static const char *keywords[] = {"frame", "event", "arg", nullptr};
    PyObject *frame, *event, *arg;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char **>(keywords), &frame, &event, &arg))
        return nullptr;
    return guard_entry<PyObject *>(nullptr, [&]() -> PyObject * {
        set_profile_function(callback, object);
        int what = -1;
        if (PyUnicode_Compare(event, names.call) == 0)
            what = PyTrace_CALL;
        else if (PyUnicode_Compare(event, names.return_) == 0)
            what = PyTrace_RETURN;
        if (what < 0 || !PyFrame_Check(frame))
            Py_RETURN_NONE;  // C calls and the like, as the callback ignores them
        if (callback(object, reinterpret_cast<PyFrameObject *>(frame), what, arg) < 0)
            return nullptr;
        Py_RETURN_NONE;
    });
}

int profile_callback(PyObject *obj, PyFrameObject *frame, int what, PyObject *arg)
{
    if (what != PyTrace_CALL && what != PyTrace_RETURN)
        return 0;
    if (obj == nullptr || frame == nullptr || !is_profiler(obj)) [[unlikely]] {
        if (thread_state_is_clearing())
            return 0;
        if (obj != nullptr && frame != nullptr)
            set_conversion_error(obj, "TaviProfiler");
        else if (!PyErr_Occurred())
            PyErr_SetString(PyExc_SystemError, "tavi profile callback called without a profiler or a frame, "
                                               "and no exception was set");
        return -1;
    }
    // Library code first, as the dispatch takes it, without the making of
    // an event: the profile function's every event costs enough already.
    Event event{running_code(frame), frame, what, arg != nullptr ? arg : Py_None};
    if (dropped_by_route(state_of(obj), event.existing_cache()))
        return 0;
    std::uint64_t dropped_under;
    return dispatch(obj, event, dropped_under) == Dispatched::FAILED ? -1 : 0;
}

int run_guarded(PyObject *profiler, FunctionRef<bool(ProfilerState &)> work)
{
    // Whatever was pending when the interpreter called us is put back as it
    // was, so that the traced program sees no difference.
    PyObject *pending = PyErr_GetRaisedException();
    PyRef keep_profiler = PyRef::borrow(profiler);
    ProfilerState &state = *reinterpret_cast<TaviProfiler *>(profiler)->state;
    RecursionRoom room;
    bool ok = guard_entry(false, [&] { return work(state); });
    if (!ok)
        guard_entry(0, [] {
            report_event_failure();
            return 0;
        });
    // The program's exception met meanwhile is raised in the program where
    // the event happened, after what was pending (its context), as an
    // exception raised in a finally block would be.
    if (PyObject *programs = take_set_aside()) {
        if (pending != nullptr)
            PyException_SetContext(programs, pending);
        PyErr_SetRaisedException(programs);
        return -1;
    }
    PyErr_SetRaisedException(pending);
    return 0;
}

}  // namespace tavi
