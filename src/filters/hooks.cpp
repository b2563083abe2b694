/*
 * Maps a frame, given by its code name, file name and event, to the hook that should record it.
 * The HOOKS table pairs code names with a hook position and one predicate; select_hook walks it,
 * and Hook::ask runs the predicate, most of which are a single finder from finders.cpp. The huey
 * hook also needs its processor and the frame's locals, so it can call into Python and fail with
 * an exception set. hook_candidate runs the same walk without a frame, which keeps its answer
 * dependent on the two names alone.
 */
#include "filters/hooks.hpp"

#include "filters/finders.hpp"
#include "utils/interned.hpp"
#include "utils/python.hpp"

namespace tavi {

namespace {
constexpr std::string_view CALL = "call";
constexpr std::string_view RETURN = "return";
}  // namespace

bool use_django_filter(std::string_view filename) { return MIDDLEWARE_FINDER().matches(filename); }
bool use_django_template_filter(std::string_view filename) { return TEMPLATE_FINDER().matches(filename); }
bool use_celery_filter(std::string_view filename)
{
    // "celery" alone is a broad pattern, so two kinds of path that contain it are taken out again:
    // "sentry_sdk/integrations/celery.py" by the second test and "celery/concurrency/solo.py" by
    // the third.
    return CELERY_FINDER().matches(filename) && !SENTRY_FINDER().matches(filename) &&
           !CELERY_POOL_FINDER().matches(filename);
}
bool use_requests_filter(std::string_view filename) { return REQUESTS_FINDER().matches(filename); }
bool use_urllib_filter(std::string_view filename) { return URLLIB_FINDER().matches(filename); }
bool use_urllib3_filter(std::string_view filename) { return URLLIB3_FINDER().matches(filename); }
bool use_exception_filter(std::string_view filename, std::string_view event)
{
    // The event is compared first because it is cheaper than a search. The pattern is just
    // "django" anywhere in the path; it is the code name in HOOKS that narrows the hook to one
    // function.
    return event == CALL && DJANGO_FINDER().matches(filename);
}
bool use_logging_filter(std::string_view filename, std::string_view event)
{
    return event == RETURN && LOGGING_FINDER().matches(filename);
}
bool use_unittest_filter(std::string_view filename, std::string_view event)
{
    return event == CALL && UNITTEST_FINDER().matches(filename);
}
bool use_pytest_filter(std::string_view filename, std::string_view event)
{
    return event == CALL && PYTEST_FINDER().matches(filename);
}
bool use_httpx_filter(std::string_view filename) { return HTTPX_FINDER().matches(filename); }
bool use_django_setup_filter(std::string_view filename) { return DJANGO_SETUP_FINDER().matches(filename); }
bool use_django_checks_filter(std::string_view filename) { return DJANGO_CHECKS_FINDER().matches(filename); }
bool use_django_test_db_filter(std::string_view filename)
{
    return DJANGO_TEST_DB_FINDER().matches(filename);
}

bool use_sql_filter(std::string_view filename) { return SQL_FINDER().matches(filename); }

namespace {

// The class cached in `owner.klass`, looked up in `module_name` as
// `class_name` and stored there first if the cache is still None.
PyRef cached_class(PyObject *owner, const char *module_name, const char *class_name)
{
    PyRef cached = get_attr(owner, names.klass);
    if (!cached)
        return {};
    // None marks a class not looked up yet. The import and the lookup happen on the first use for
    // this owner; a failure in either leaves None in place, so the next call tries again.
    if (cached.get() == Py_None) {
        PyRef module = import_module(module_name);
        if (!module)
            return {};
        PyRef found = get_attr(module.get(), class_name);
        if (!found || PyObject_SetAttr(owner, names.klass, found.get()) < 0)
            return {};
    }
    // Read back from the owner rather than returned from the branch above, so a first call and a
    // later one give whatever the attribute holds now.
    return get_attr(owner, names.klass);
}

}  // namespace

int use_huey_filter(std::string_view filename, PyObject *processor, PyObject *frame)
{
    // Comes before everything that touches Python: huey.api is imported, and the frame's locals
    // are fetched, only for a frame whose file name contains "/huey/api.py".
    if (!HUEY_FINDER().matches(filename))
        return 0;
    PyRef task_class = cached_class(processor, "huey.api", "Task");
    if (!task_class)
        return -1;
    PyRef locals = frame_locals(frame);
    if (!locals)
        return -1;
    PyRef self = get_item(locals.get(), names.self);
    if (!self)
        return -1;
    // PyObject_IsInstance gives 1, 0 or -1 with an exception set, which is exactly this
    // predicate's own contract, so its result is passed on as it is.
    return PyObject_IsInstance(self.get(), task_class.get());
}

PyObject *hook_processor(const std::vector<PyRef> &processors, int position)
{
    // The cast also turns a negative position into a huge number, so the one comparison refuses
    // both ends. With 12 processors, position 11 is the last accepted and 12 raises IndexError.
    // The pointer returned is borrowed from the vector.
    if (static_cast<std::size_t>(position) < processors.size())
        return processors[static_cast<std::size_t>(position)].get();
    PyErr_Format(PyExc_IndexError,
                 "no hook processor at position %d: the host profiler's _default_include_frames has %zu entries, "
                 "%d are needed",
                 position, processors.size(), static_cast<int>(HOOK_COUNT));
    return nullptr;
}

namespace {

// How a hook's predicate is asked: by the file name; by the file name and
// the event; or, for the hooks whose predicate needs its processor and the
// frame, by the file name first, so that a missing processor is only
// reported for a frame that could be the framework's.
using PathTest = bool (*)(std::string_view filename);
using EventTest = bool (*)(std::string_view filename, std::string_view event);
using FrameTest = int (*)(std::string_view filename, PyObject *processor, PyObject *frame);

// One row of HOOKS. The three builder functions below each set exactly one of path_test,
// event_test and frame_test, and frame_test always comes with frame_test_finder. ask relies on
// this: once the first two are null it calls the finder without checking it.
struct Hook {
    std::string_view co_name;
    HookPosition position;
    PathTest path_test = nullptr;
    EventTest event_test = nullptr;
    FrameTest frame_test = nullptr;
    const Finder &(*frame_test_finder)() = nullptr;

    HookChoice ask(std::string_view filename, std::string_view event, const std::vector<PyRef> &processors,
                   PyObject *frame) const
    {
        if (path_test != nullptr)
            return fire_if(path_test(filename));
        if (event_test != nullptr)
            return fire_if(event_test(filename, event));
        if (!frame_test_finder().matches(filename))
            return {HookChoice::NONE, position};
        if (frame == nullptr)  // only asked whether the hook could fire
            return {HookChoice::FIRE, position};
        PyObject *processor = hook_processor(processors, position);
        if (processor == nullptr)
            return {HookChoice::FAILED, position};
        // The predicate repeats the file test that has already passed here, so a 0 from it means
        // that the frame's self is not an instance of the task class.
        int fires = frame_test(filename, processor, frame);
        if (fires < 0)
            return {HookChoice::FAILED, position};
        return fire_if(fires == 1);
    }

    HookChoice fire_if(bool fires) const { return {fires ? HookChoice::FIRE : HookChoice::NONE, position}; }
};

constexpr Hook path_hook(std::string_view co_name, HookPosition position, PathTest test)
{
    // The initialisers are positional, so the fields of Hook cannot be reordered without changing
    // the three builders; fields left out keep their null defaults.
    return {co_name, position, test};
}
constexpr Hook event_hook(std::string_view co_name, HookPosition position, EventTest test)
{
    return {co_name, position, nullptr, test};
}
constexpr Hook frame_hook(std::string_view co_name, HookPosition position, FrameTest test,
                          const Finder &(*finder)())
{
    return {co_name, position, nullptr, nullptr, test, finder};
}

// The code names that select each hook. A name selects the first of its
// hooks whose predicate answers; only "send" has two (requests, then
// httpx).
constexpr Hook HOOKS[] = {
    path_hook("get_response", DJANGO_HOOK, use_django_filter),
    path_hook("render", DJANGO_TEMPLATE_HOOK, use_django_template_filter),
    path_hook("apply_async", CELERY_HOOK, use_celery_filter),
    frame_hook("execute", HUEY_HOOK, use_huey_filter, HUEY_FINDER),
    path_hook("send", REQUESTS_HOOK, use_requests_filter),
    path_hook("send", HTTPX_HOOK, use_httpx_filter),
    path_hook("do_open", URLLIB_HOOK, use_urllib_filter),
    path_hook("urlopen", URLLIB3_HOOK, use_urllib3_filter),
    event_hook("handle_uncaught_exception", EXCEPTION_HOOK, use_exception_filter),
    event_hook("_log", LOGGING_HOOK, use_logging_filter),
    path_hook("_execute", SQL_HOOK, use_sql_filter),
    path_hook("_executemany", SQL_HOOK, use_sql_filter),
    event_hook("startTest", UNITTEST_HOOK, use_unittest_filter),
    event_hook("stopTest", UNITTEST_HOOK, use_unittest_filter),
    event_hook("pytest_runtest_logstart", PYTEST_HOOK, use_pytest_filter),
    event_hook("pytest_runtest_logfinish", PYTEST_HOOK, use_pytest_filter),
    path_hook("setup", DJANGO_SETUP_HOOK, use_django_setup_filter),
    path_hook("run_checks", DJANGO_CHECKS_HOOK, use_django_checks_filter),
    path_hook("create_test_db", DJANGO_TEST_DB_HOOK, use_django_test_db_filter),
};

}  // namespace

HookChoice select_hook(std::string_view co_name, std::string_view filename, std::string_view event,
                       const std::vector<PyRef> &processors, PyObject *frame)
{
    for (const Hook &hook : HOOKS) {
        if (hook.co_name != co_name)
            continue;
        // NONE lets the walk go on to a later row with the same name. For "send" in
        // "httpx/_client.py", the requests row answers NONE and the httpx row then answers FIRE
        // with position 12. FAILED ends the walk like FIRE, so no further predicate runs with an
        // exception pending.
        HookChoice choice = hook.ask(filename, event, processors, frame);
        if (choice.outcome != HookChoice::NONE)
            return choice;
    }
    // Position -1 belongs to no hook; callers have to look at the outcome before they use the
    // position.
    return {HookChoice::NONE, -1};
}

bool hook_candidate(std::string_view co_name, std::string_view filename)
{
    // Can stay empty because the null frame makes ask return before it looks up a processor, so no
    // IndexError can arise here.
    static const std::vector<PyRef> no_processors;
    // Event hooks answer to one event only: "_log" in "/logging/__init__.py" is refused for "call"
    // and found for "return". The two texts must stay equal to CALL and RETURN above.
    for (std::string_view event : {"call", "return"})
        if (select_hook(co_name, filename, event, no_processors, nullptr).outcome != HookChoice::NONE)
            return true;
    return false;
}

}  // namespace tavi
