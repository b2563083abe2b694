#include "profiler/monitoring.hpp"

#include <algorithm>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "profiler/profiler.hpp"
#include "profiler/raised.hpp"
#include "profiler/router.hpp"
#include "profiler/thread_cells.hpp"
#include "utils/errors.hpp"
#include "utils/exiting.hpp"
#include "utils/python.hpp"
#include "utils/thread.hpp"

namespace tavi {

namespace {

// The events the engine takes, each with a callback of its own, so that the
// interpreter's arguments need no event code.
enum EventKind : int { START, RESUME, THROW, RETURN, YIELD, UNWIND, EVENT_KINDS };
constexpr const char *EVENT_NAMES[EVENT_KINDS] = {"PY_START",  "PY_RESUME", "PY_THROW",
                                                  "PY_RETURN", "PY_YIELD",  "PY_UNWIND"};

// A thread that threading starts is in threading._active only once its
// bootstrap has run a little; a thread that never appears there (started by
// _thread, or by C code) is taken for one that threading did not start
// after this many of its events.
constexpr int LOOKS_FOR_NEW_THREAD = 256;

// What the engine keeps for the process, which it lives as long as.
struct Engine {
    // The tool: its id once taken, sys.monitoring, its DISABLE, the bits of
    // the events, the events set now.
    int tool_id = -1;
    PyObject *monitoring = nullptr;
    PyObject *disable = nullptr;
    long event_bits[EVENT_KINDS] = {};
    bool callbacks_registered = false;
    long events_set = 0;
    // PY_UNWIND stays set for the raised records of the profile function.
    bool raised_for_profile_function = false;

    // Each thread's target, by thread key: owned; null for a thread looked
    // at and left out.
    std::unordered_map<std::uint64_t, PyObject *> thread_targets;
    std::size_t threads_with_target = 0;
    // The target of threads that threading starts later, with thread keys
    // above new_threads_after (owned, or null), and the events seen of such
    // threads not in threading._active yet.
    PyObject *new_threads = nullptr;
    std::uint64_t new_threads_after = 0;
    std::unordered_map<std::uint64_t, int> unseen_new_threads;

    // Changes with every change of the targets; the last thread's answer is
    // kept for it: the interpreter lock changes hands every few milliseconds
    // at most, so nearly every event finds it.
    std::uint64_t epoch = 1;
    std::uint64_t last_thread = 0;
    std::uint64_t last_epoch = 0;
    PyObject *last_target = nullptr;

    // The routes keys of the live profilers on the engine, with their
    // counts. DISABLE stands for the route of one key: only returned while
    // a single key is counted, and undone when another one comes.
    std::unordered_map<std::uint64_t, int> routes_keys;
    std::uint64_t disabled_under = 0;  // 0: nothing disabled since the last restart
};
// Never destroyed: daemon threads may still make events while the process
// exits.
Engine &engine = *new Engine;

// The no-op target: a plain object, made once and never released, held
// like the other targets. Its routes are those of a profiler without
// patterns.
PyObject *the_noop = nullptr;

ProfilerState &noop_routes()
{
    static ProfilerState *state = [] {
        auto *made = new ProfilerState;  // never destroyed
        made->routes_key = routes_key_for({}, {});
        return made;
    }();
    return *state;
}

PyRef call_monitoring(const char *method, const char *format, auto... args)
{
    return PyRef::steal(PyObject_CallMethod(engine.monitoring, method, format, args...));
}

// Finds sys.monitoring, its DISABLE and the event bits; false with an
// exception set on failure. An interpreter without sys.monitoring leaves
// engine.monitoring null.
bool find_monitoring()
{
    if (engine.monitoring != nullptr)
        return true;
    PyRef sys = import_module("sys");
    if (!sys)
        return false;
    PyRef monitoring = PyRef::steal(PyObject_GetAttrString(sys.get(), "monitoring"));
    if (!monitoring) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError))
            return false;
        PyErr_Clear();
        return true;
    }
    PyRef disable = get_attr(monitoring.get(), "DISABLE");
    PyRef events = get_attr(monitoring.get(), "events");
    if (!disable || !events)
        return false;
    for (int kind = 0; kind < EVENT_KINDS; ++kind) {
        PyRef bit = get_attr(events.get(), EVENT_NAMES[kind]);
        if (!bit)
            return false;
        engine.event_bits[kind] = PyLong_AsLong(bit.get());
        if (engine.event_bits[kind] == -1 && PyErr_Occurred())
            return false;
    }
    engine.disable = disable.release();
    engine.monitoring = monitoring.release();
    return true;
}

// The first of TOOL_IDS that no tool uses; -1 if none, -2 on failure.
int free_tool_id()
{
    for (int id : TOOL_IDS) {
        PyRef current = call_monitoring("get_tool", "i", id);
        if (!current)
            return -2;
        if (current.get() == Py_None)
            return id;
    }
    return -1;
}

// Takes a tool id for tavi, once: false with an exception set on failure;
// engine.tool_id stays -1 when none is free.
bool take_tool_id()
{
    if (engine.tool_id >= 0)
        return true;
    if (!find_monitoring())
        return false;
    if (engine.monitoring == nullptr)
        return true;
    int id = free_tool_id();
    if (id == -2)
        return false;
    if (id == -1)
        return true;
    if (!call_monitoring("use_tool_id", "is", id, "tavi"))
        return false;
    engine.tool_id = id;
    return true;
}

// The events the engine needs now, set if they changed.
bool refresh_events()
{
    if (engine.tool_id < 0)
        return true;
    long wanted = 0;
    if (engine.threads_with_target > 0 || engine.new_threads != nullptr) {
        for (long bit : engine.event_bits)
            wanted |= bit;
    }
    else if (engine.raised_for_profile_function) {
        wanted = engine.event_bits[UNWIND];
    }
    if (wanted == engine.events_set)
        return true;
    if (!call_monitoring("set_events", "il", engine.tool_id, wanted))
        return false;
    engine.events_set = wanted;
    return true;
}

// Whether the thread started after new threads got their target, through
// threading: 1 yes, 0 no, -1 not known yet (not in threading._active). Runs
// none of the program's code: plain dict lookups.
int started_by_threading()
{
    PyObject *threading = PyDict_GetItemString(PyImport_GetModuleDict(), "threading");  // borrowed
    if (threading == nullptr || !PyModule_Check(threading))
        return -1;
    PyObject *globals = PyModule_GetDict(threading);
    PyObject *active = PyDict_GetItemString(globals, "_active");
    PyObject *dummy = PyDict_GetItemString(globals, "_DummyThread");
    if (active == nullptr || !PyDict_Check(active))
        return -1;
    PyRef ident = PyRef::steal(PyLong_FromUnsignedLong(PyThread_get_thread_ident()));
    if (!ident) {
        PyErr_Clear();
        return -1;
    }
    PyObject *thread = PyDict_GetItemWithError(active, ident.get());
    if (thread == nullptr) {
        PyErr_Clear();
        return -1;
    }
    // A thread that threading met without starting it.
    if (dummy != nullptr && PyType_Check(dummy) &&
        PyType_IsSubtype(Py_TYPE(thread), reinterpret_cast<PyTypeObject *>(dummy)))
        return 0;
    return 1;
}

// Sets the target of a thread (a new reference, or null); the one it
// replaces is released by the caller.
PyObject *replace_target(std::uint64_t thread_key, PyObject *target)
{
    auto [entry, made] = engine.thread_targets.try_emplace(thread_key, nullptr);
    PyObject *old = std::exchange(entry->second, target);
    engine.threads_with_target += (target != nullptr) - (old != nullptr);
    ++engine.epoch;
    return old;
}

PyObject *look_up_target(std::uint64_t thread_key) noexcept
{
    PyObject *target = nullptr;
    bool known = true;
    try {
        auto found = engine.thread_targets.find(thread_key);
        if (found != engine.thread_targets.end()) {
            target = found->second;
        }
        else if (engine.new_threads != nullptr && thread_key > engine.new_threads_after) {
            int started = started_by_threading();
            if (started < 0 && ++engine.unseen_new_threads[thread_key] < LOOKS_FOR_NEW_THREAD) {
                known = false;
            }
            else {
                engine.unseen_new_threads.erase(thread_key);
                if (started > 0)
                    target = Py_NewRef(engine.new_threads);
                Py_XDECREF(replace_target(thread_key, target));  // null: there was none
                // A server starts threads without end: each one's entry goes
                // with it, whether or not it records.
                if (!forget_at_thread_end())
                    PyErr_Clear();
            }
        }
    }
    catch (const std::bad_alloc &) {
        return nullptr;  // looked up again at the next event
    }
    if (known) {
        engine.last_thread = thread_key;
        engine.last_epoch = engine.epoch;
        engine.last_target = target;
    }
    return target;
}

// Releases targets once the engine's state no longer refers to them:
// releasing a profiler can end it, which comes back here.
void release_all(std::vector<PyObject *> &targets)
{
    for (PyObject *target : targets)
        Py_DECREF(target);
    targets.clear();
}

// Whether a code that the route of `routes_key` drops may be left for good.
bool may_disable(std::uint64_t routes_key)
{
    bool single = engine.routes_keys.empty()
                      ? routes_key == noop_routes().routes_key
                      : engine.routes_keys.size() == 1 && engine.routes_keys.begin()->first == routes_key;
    if (single)
        engine.disabled_under = routes_key;
    return single;
}

// The no-op target's dispatch: the route alone.
Dispatched dispatch_noop(PyObject *code, std::uint64_t &dropped_under)
{
    ProfilerState &state = noop_routes();
    std::optional<Route> route = code_route(state, code, code_cache(code));
    if (!route) {
        PyErr_Clear();
        return Dispatched::DONE;
    }
    dropped_under = state.routes_key;
    return *route == Route::DROP ? Dispatched::DROPPED : Dispatched::DONE;
}

// The callback of one kind of event: (code, instruction offset) for the
// starts and resumes, and the value or exception after them for the others.
template <EventKind kind>
PyObject *on_event(PyObject *, PyObject *const *args, Py_ssize_t nargs)
{
    constexpr bool has_value = kind == THROW || kind == RETURN || kind == YIELD || kind == UNWIND;
    // What the profile function sees: a call at a start, resume or throw;
    // a return, with the value returned or yielded, or None for an unwind.
    constexpr int what = kind <= THROW ? PyTrace_CALL : PyTrace_RETURN;
    // Only the events at an instruction may be disabled.
    constexpr bool may_be_disabled = kind != THROW && kind != UNWIND;
    // Once the interpreter exits nothing is recorded (see exiting.hpp), and
    // threading's module may be gone.
    if (nargs < (has_value ? 3 : 2) || interpreter_exiting) [[unlikely]]
        Py_RETURN_NONE;
    PyObject *target = events_target();
    if (target != nullptr) {
        Event event{args[0], nullptr, what, kind == UNWIND || !has_value ? Py_None : args[2]};
        std::uint64_t dropped_under = 0;
        Dispatched outcome = target == the_noop ? dispatch_noop(args[0], dropped_under)
                                                : dispatch(target, event, dropped_under);
        if (outcome == Dispatched::FAILED)
            return nullptr;
        if (may_be_disabled && outcome == Dispatched::DROPPED && may_disable(dropped_under))
            return Py_NewRef(engine.disable);
    }
    if constexpr (kind == UNWIND) {
        if (record_raised(args[0], args[2]) < 0)
            return nullptr;
    }
    Py_RETURN_NONE;
}

#define TAVI_EVENT_CALLBACK(kind)                                                                                   \
    PyMethodDef{"_on_" #kind, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(on_event<kind>)),       \
                METH_FASTCALL, nullptr}
PyMethodDef callback_defs[EVENT_KINDS] = {
    TAVI_EVENT_CALLBACK(START),  TAVI_EVENT_CALLBACK(RESUME), TAVI_EVENT_CALLBACK(THROW),
    TAVI_EVENT_CALLBACK(RETURN), TAVI_EVENT_CALLBACK(YIELD),  TAVI_EVENT_CALLBACK(UNWIND),
};
#undef TAVI_EVENT_CALLBACK

bool register_callbacks()
{
    if (engine.callbacks_registered)
        return true;
    for (int kind = 0; kind < EVENT_KINDS; ++kind) {
        PyRef callback = PyRef::steal(PyCFunction_New(&callback_defs[kind], nullptr));
        if (!callback ||
            !call_monitoring("register_callback", "ilO", engine.tool_id, engine.event_bits[kind], callback.get()))
            return false;
    }
    engine.callbacks_registered = true;
    return true;
}

bool is_target(PyObject *target)
{
    return target == nullptr || is_profiler(target) || is_router(target) || (target == the_noop && target != nullptr);
}

bool check_target(PyObject *target)
{
    if (is_target(target))
        return true;
    set_conversion_error(target, "TaviProfiler or router");
    return false;
}

// The newest thread key there is: threads made later have greater ones.
std::uint64_t newest_thread_key()
{
    std::uint64_t newest = 0;
    for (PyThreadState *thread = PyInterpreterState_ThreadHead(PyInterpreterState_Get()); thread != nullptr;
         thread = PyThreadState_Next(thread))
        newest = std::max(newest, static_cast<std::uint64_t>(PyThreadState_GetID(thread)));
    return newest;
}

}  // namespace

int monitoring_tool_id()
{
    if (engine.tool_id >= 0)
        return engine.tool_id;
    if (!find_monitoring())
        return -2;
    return engine.monitoring == nullptr ? -1 : free_tool_id();
}

PyObject *noop_target()
{
    if (the_noop == nullptr)
        the_noop = PyObject_CallNoArgs(reinterpret_cast<PyObject *>(&PyBaseObject_Type));
    return the_noop;
}

bool enable_monitoring()
{
    if (!take_tool_id())
        return false;
    if (engine.tool_id < 0) {
        PyErr_SetString(PyExc_RuntimeError, engine.monitoring == nullptr
                                                ? "this interpreter has no sys.monitoring"
                                                : "no sys.monitoring tool id is free for tavi (it tries 4, then 3)");
        return false;
    }
    return register_callbacks();
}

bool enable_raised_records()
{
    if (engine.raised_for_profile_function)
        return true;
    if (!take_tool_id())
        return false;
    if (engine.tool_id < 0)
        return true;
    if (!register_callbacks())
        return false;
    engine.raised_for_profile_function = true;
    return refresh_events();
}

PyObject *events_target()
{
    const std::uint64_t thread_key = current_thread_state()->id;
    if (thread_key == engine.last_thread && engine.last_epoch == engine.epoch) [[likely]]
        return engine.last_target;
    return look_up_target(thread_key);
}

bool set_events_target(PyObject *target)
{
    if (!check_target(target))
        return false;
    if (target != nullptr && !enable_monitoring())
        return false;
    Py_XDECREF(replace_target(current_thread_key(), Py_XNewRef(target)));
    return refresh_events();
}

PyObject *new_threads_target() { return engine.new_threads; }

bool set_new_threads_target(PyObject *target)
{
    if (!check_target(target))
        return false;
    if (target != nullptr && !enable_monitoring())
        return false;
    PyObject *old = std::exchange(engine.new_threads, Py_XNewRef(target));
    engine.new_threads_after = newest_thread_key();
    ++engine.epoch;
    Py_XDECREF(old);
    return refresh_events();
}

bool stop_on_thread(PyObject *profiler)
{
    std::vector<PyObject *> released;
    auto found = engine.thread_targets.find(current_thread_key());
    if (found != engine.thread_targets.end() && found->second == profiler)
        released.push_back(replace_target(found->first, nullptr));
    if (engine.new_threads == profiler) {
        released.push_back(std::exchange(engine.new_threads, nullptr));
        ++engine.epoch;
    }
    bool ok = refresh_events();
    release_all(released);
    return ok;
}

void forget_target(PyObject *profiler)
{
    std::vector<PyObject *> released;
    for (auto &[thread_key, target] : engine.thread_targets) {
        if (target == profiler)
            released.push_back(replace_target(thread_key, nullptr));
    }
    if (engine.new_threads == profiler) {
        released.push_back(std::exchange(engine.new_threads, nullptr));
        ++engine.epoch;
    }
    ProfilerState *state = reinterpret_cast<TaviProfiler *>(profiler)->state;
    if (state != nullptr && std::exchange(state->counted_on_engine, false)) {
        auto counted = engine.routes_keys.find(state->routes_key);
        if (counted != engine.routes_keys.end() && --counted->second == 0)
            engine.routes_keys.erase(counted);
    }
    if (!released.empty() && !refresh_events())
        PyErr_WriteUnraisable(nullptr);  // the events stay on, to no effect
    release_all(released);
}

void count_routes_of(ProfilerState &state)
{
    if (std::exchange(state.counted_on_engine, true))
        return;
    ++engine.routes_keys[state.routes_key];
    if (engine.disabled_under != 0 && engine.disabled_under != state.routes_key && !restart_disabled_events())
        PyErr_WriteUnraisable(nullptr);  // the engine's code routes stay as they are
}

bool restart_disabled_events()
{
    if (engine.disabled_under == 0)
        return true;
    if (!call_monitoring("restart_events", nullptr))
        return false;
    engine.disabled_under = 0;
    return true;
}

void forget_thread(std::uint64_t thread_key)
{
    engine.unseen_new_threads.erase(thread_key);
    auto found = engine.thread_targets.find(thread_key);
    if (found == engine.thread_targets.end())
        return;
    PyObject *old = replace_target(thread_key, nullptr);
    engine.thread_targets.erase(thread_key);
    // The events stay as they are until the next change: the thread's state
    // is being cleared, no place to call into sys.monitoring.
    Py_XDECREF(old);
}

}  // namespace tavi
