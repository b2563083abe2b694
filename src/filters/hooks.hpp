// Framework hooks: which frames stand for a framework event, and which host
// processor (by position in default_include_frames) records it.
#pragma once

#include <Python.h>

#include <string_view>
#include <vector>

#include "utils/pyref.hpp"

namespace tavi {

enum HookPosition : int {
    DJANGO_HOOK = 0,
    DJANGO_TEMPLATE_HOOK = 1,
    CELERY_HOOK = 2,
    HUEY_HOOK = 3,
    REQUESTS_HOOK = 4,
    URLLIB_HOOK = 5,
    URLLIB3_HOOK = 6,
    EXCEPTION_HOOK = 7,
    LOGGING_HOOK = 8,
    SQL_HOOK = 9,
    UNITTEST_HOOK = 10,
    PYTEST_HOOK = 11,
    HTTPX_HOOK = 12,
    DJANGO_SETUP_HOOK = 13,
    DJANGO_CHECKS_HOOK = 14,
    DJANGO_TEST_DB_HOOK = 15,
    HOOK_COUNT = 16,
};

// The path-only predicates.
bool use_django_filter(std::string_view filename);
bool use_django_template_filter(std::string_view filename);
bool use_celery_filter(std::string_view filename);
bool use_requests_filter(std::string_view filename);
bool use_urllib_filter(std::string_view filename);
bool use_urllib3_filter(std::string_view filename);
bool use_exception_filter(std::string_view filename, std::string_view event);
bool use_logging_filter(std::string_view filename, std::string_view event);
bool use_unittest_filter(std::string_view filename, std::string_view event);
bool use_pytest_filter(std::string_view filename, std::string_view event);
bool use_httpx_filter(std::string_view filename);
bool use_django_setup_filter(std::string_view filename);
bool use_django_checks_filter(std::string_view filename);
bool use_django_test_db_filter(std::string_view filename);
// Every statement a Django cursor sends to the database, raw or compiled by
// the ORM, passes CursorWrapper._execute or _executemany, after the
// connection's execute wrappers: each fires once.
bool use_sql_filter(std::string_view filename);

// The predicate that looks at the frame and caches a class on the host's
// processor: 1 fires, 0 does not, -1 failed with an exception set.
int use_huey_filter(std::string_view filename, PyObject *processor, PyObject *frame);

// What the dispatch decided for one event.
struct HookChoice {
    enum Outcome { NONE, FIRE, FAILED } outcome;
    int position;
};

// Picks the hook by the code name first, from one table of hooks (see
// hooks.cpp), then asks that hook's predicate. FAILED leaves an exception
// set. Without a frame, the huey hook answers from its file test alone.
HookChoice select_hook(std::string_view co_name, std::string_view filename, std::string_view event,
                       const std::vector<PyRef> &processors, PyObject *frame);

// Whether some hook could fire for this code name and file name, whatever
// the event and the frame: the name selects a hook and its file test passes.
// Depends only on the two names, so callers may remember the answer.
bool hook_candidate(std::string_view co_name, std::string_view filename);

// The processor at a hook position; null with an exception set when the
// host gave fewer processors than the position needs.
PyObject *hook_processor(const std::vector<PyRef> &processors, int position);

}  // namespace tavi
