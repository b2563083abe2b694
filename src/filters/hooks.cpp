/*
 * Decides whether a call or return stands for a framework event and which processor position gets
 * it. select_hook narrows by code name, then asks a predicate that tests the file name and, for
 * some hooks, the event. Only the huey hook goes further, reading the frame and a class cached on
 * its processor, so it alone can fail. hook_candidate runs the same dispatch with no frame, which
 * lets a caller rule out a code object for good.
 */
#include "filters/hooks.hpp"

#include "filters/finders.hpp"
#include "utils/interned.hpp"
#include "utils/python.hpp"

namespace tavi {

namespace {
// hook_candidate must try these same two texts, or the predicates bound to an event could not pass
// there.
constexpr std::string_view CALL = "call";
constexpr std::string_view RETURN = "return";
}  // namespace

bool use_django_filter(std::string_view filename) { return MIDDLEWARE_FINDER().matches(filename); }
bool use_django_template_filter(std::string_view filename) { return TEMPLATE_FINDER().matches(filename); }
bool use_celery_filter(std::string_view filename)
{
    // A path such as "sentry_sdk/integrations/celery/__init__.py" contains both fragments; the
    // second test keeps it from counting as celery's own.
    return CELERY_FINDER().matches(filename) && !SENTRY_FINDER().matches(filename);
}
bool use_requests_filter(std::string_view filename) { return REQUESTS_FINDER().matches(filename); }
bool use_urllib_filter(std::string_view filename) { return URLLIB_FINDER().matches(filename); }
bool use_urllib3_filter(std::string_view filename) { return URLLIB3_FINDER().matches(filename); }
bool use_exception_filter(std::string_view filename, std::string_view event)
{
    // Bound to the call, so one run of the function fires once. Predicates that take no event pass
    // on both the call and the return.
    return event == CALL && DJANGO_FINDER().matches(filename);
}
bool use_logging_filter(std::string_view filename, std::string_view event)
{
    // Bound to the return, so the hook fires once, when the logging function has finished.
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
    // None marks a cache not yet filled; an empty result is a failure and ends the lookup.
    PyRef cached = get_attr(owner, names.klass);
    if (!cached)
        return {};
    if (cached.get() == Py_None) {
        PyRef module = import_module(module_name);
        if (!module)
            return {};
        PyRef found = get_attr(module.get(), class_name);
        if (!found || PyObject_SetAttr(owner, names.klass, found.get()) < 0)
            return {};
    }
    // Read back from the owner, so the first call and later ones get the class the same way.
    return get_attr(owner, names.klass);
}

}  // namespace

// The file test comes first, so other frames cost no import and no look at their locals. The class
// test is needed because huey/api.py has an execute on Huey as well as on Task, and only a Task's
// should fire.
int use_huey_filter(std::string_view filename, PyObject *processor, PyObject *frame)
{
    if (!HUEY_FINDER().matches(filename))
        return 0;
    PyRef task_class = cached_class(processor, "huey.api", "Task");
    if (!task_class)
        return -1;
    PyRef locals = frame_locals(frame);
    if (!locals)
        return -1;
    // A self that cannot be looked up is a failure (-1), not a plain "does not fire".
    PyRef self = get_item(locals.get(), names.self);
    if (!self)
        return -1;
    // PyObject_IsInstance already answers 1, 0 or -1, the values this function promises.
    return PyObject_IsInstance(self.get(), task_class.get());
}

PyObject *hook_processor(const std::vector<PyRef> &processors, int position)
{
    // The cast turns a negative position into a huge one, so it fails the bound check too. The
    // pointer returned is borrowed from the vector and must not outlive its entry.
    if (static_cast<std::size_t>(position) < processors.size())
        return processors[static_cast<std::size_t>(position)].get();
    PyErr_Format(PyExc_IndexError,
                 "no hook processor at position %d: the host profiler's _default_include_frames has %zu entries, "
                 "%d are needed",
                 position, processors.size(), static_cast<int>(HOOK_COUNT));
    return nullptr;
}

namespace {

// The position is filled in even when the outcome is NONE, so callers must look at the outcome
// first.
HookChoice fire_if(bool fires, int position) { return {fires ? HookChoice::FIRE : HookChoice::NONE, position}; }

// For the hooks whose predicate needs its processor: the path is tested
// first, so that a missing processor is only reported for a frame that could
// be the framework's.
HookChoice ask_with_processor(int (*predicate)(std::string_view, PyObject *, PyObject *), const Finder &finder,
                              std::string_view filename, const std::vector<PyRef> &processors, PyObject *frame,
                              int position)
{
    if (!finder.matches(filename))
        return {HookChoice::NONE, position};
    // Has to come before hook_processor: hook_candidate passes an empty vector, which would turn a
    // huey path into FAILED with an exception set.
    if (frame == nullptr)  // only asked whether the hook could fire
        return {HookChoice::FIRE, position};
    PyObject *processor = hook_processor(processors, position);
    if (processor == nullptr)
        return {HookChoice::FAILED, position};
    int fires = predicate(filename, processor, frame);
    if (fires < 0)
        return {HookChoice::FAILED, position};
    return fire_if(fires == 1, position);
}

}  // namespace

HookChoice select_hook(std::string_view co_name, std::string_view filename, std::string_view event,
                       const std::vector<PyRef> &processors, PyObject *frame)
{
    constexpr HookChoice none = {HookChoice::NONE, -1};
    // Each label must equal the length of the names under it, or they can never match:
    // "pytest_runtest_logstart" has 23 characters, "pytest_runtest_logfinish" 24.
    switch (co_name.size()) {
    case 4:
        if (co_name == "send") {
            // Both requests and httpx have a "send", so a file that is not the first's must still
            // be tried against the second.
            if (use_requests_filter(filename))
                return {HookChoice::FIRE, REQUESTS_HOOK};
            return fire_if(use_httpx_filter(filename), HTTPX_HOOK);
        }
        if (co_name == "_log")
            return fire_if(use_logging_filter(filename, event), LOGGING_HOOK);
        return none;
    case 5:
        if (co_name == "setup")
            return fire_if(use_django_setup_filter(filename), DJANGO_SETUP_HOOK);
        return none;
    case 6:
        if (co_name == "render")
            return fire_if(use_django_template_filter(filename), DJANGO_TEMPLATE_HOOK);
        return none;
    case 7:
        if (co_name == "execute")
            return ask_with_processor(use_huey_filter, HUEY_FINDER(), filename, processors, frame, HUEY_HOOK);
        if (co_name == "do_open")
            return fire_if(use_urllib_filter(filename), URLLIB_HOOK);
        if (co_name == "urlopen")
            return fire_if(use_urllib3_filter(filename), URLLIB3_HOOK);
        return none;
    case 8:
        if (co_name == "_execute")
            return fire_if(use_sql_filter(filename), SQL_HOOK);
        // Shares its position with startTest, in the next case: the same processor gets the call
        // event of both.
        if (co_name == "stopTest")
            return fire_if(use_unittest_filter(filename, event), UNITTEST_HOOK);
        return none;
    case 9:
        if (co_name == "startTest")
            return fire_if(use_unittest_filter(filename, event), UNITTEST_HOOK);
        return none;
    case 10:
        if (co_name == "run_checks")
            return fire_if(use_django_checks_filter(filename), DJANGO_CHECKS_HOOK);
        return none;
    case 11:
        if (co_name == "apply_async")
            return fire_if(use_celery_filter(filename), CELERY_HOOK);
        return none;
    case 12:
        if (co_name == "get_response")
            return fire_if(use_django_filter(filename), DJANGO_HOOK);
        // Same file test and position as "_execute", so single and batched statements reach one
        // processor.
        if (co_name == "_executemany")
            return fire_if(use_sql_filter(filename), SQL_HOOK);
        return none;
    case 14:
        if (co_name == "create_test_db")
            return fire_if(use_django_test_db_filter(filename), DJANGO_TEST_DB_HOOK);
        return none;
    case 23:
        if (co_name == "pytest_runtest_logstart")
            return fire_if(use_pytest_filter(filename, event), PYTEST_HOOK);
        return none;
    case 24:
        if (co_name == "pytest_runtest_logfinish")
            return fire_if(use_pytest_filter(filename, event), PYTEST_HOOK);
        return none;
    case 25:
        // The file test accepts any path containing "django", so here the code name does most of
        // the narrowing.
        if (co_name == "handle_uncaught_exception")
            return fire_if(use_exception_filter(filename, event), EXCEPTION_HOOK);
        return none;
    default:
        return none;
    }
}

bool hook_candidate(std::string_view co_name, std::string_view filename)
{
    static const std::vector<PyRef> no_processors;
    // Both events are needed: "_log" in "/usr/lib/python3.12/logging/__init__.py" gives NONE for
    // the call and FIRE for the return, while "startTest" passes only on the call.
    for (std::string_view event : {"call", "return"})
        if (select_hook(co_name, filename, event, no_processors, nullptr).outcome != HookChoice::NONE)
            return true;
    return false;
}

}  // namespace tavi
