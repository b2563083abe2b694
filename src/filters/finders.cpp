/*
 * Decides questions about a code file name by substring search. A pattern is prepared once as a
 * Finder, which keeps the text and a searcher over it; the built-in ones sit behind accessor
 * functions stamped out by a macro, the library and own-module ones in function-local tables. The
 * filters further down pass a file name to one finder or to a table of them, and path_skip_filters
 * joins four of these. The two attrs tests use no Finder, since they are tied to the start or the
 * end of the name.
 */
#include "filters/finders.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <vector>
#include <utility>

namespace tavi {

// searcher_ holds iterators into *pattern_, so pattern_ has to stay declared before it: members
// are initialised in the order of declaration, not of this list.
Finder::Finder(std::string pattern)
    : pattern_(std::make_unique<const std::string>(std::move(pattern))),
      searcher_(pattern_->begin(), pattern_->end())
{
}

bool Finder::matches(std::string_view text) const noexcept
{
    if (text.size() < pattern_->size())
        return false;
    // The empty test matters for an empty text: the search would return begin, which then equals
    // end and would read as not found.
    return pattern_->empty() || std::search(text.begin(), text.end(), searcher_) != text.end();
}

#define TAVI_BUILTIN_FINDER(name, pattern)   \
    const Finder &name()                     \
    {                                        \
        static const Finder finder(pattern); \
        return finder;                       \
    }

TAVI_BUILTIN_FINDER(MIDDLEWARE_FINDER, "/tavi/middleware.py")
TAVI_BUILTIN_FINDER(DJANGO_CHECKS_FINDER, "django/core/checks/registry.py")
TAVI_BUILTIN_FINDER(DJANGO_TEST_DB_FINDER, "django/db/backends/base/creation.py")
TAVI_BUILTIN_FINDER(DJANGO_SETUP_FINDER, "django/__init__.py")
TAVI_BUILTIN_FINDER(TEMPLATE_FINDER, "django/template/backends/django.py")
TAVI_BUILTIN_FINDER(HUEY_FINDER, "/huey/api.py")
TAVI_BUILTIN_FINDER(REQUESTS_FINDER, "requests/sessions")
TAVI_BUILTIN_FINDER(HTTPX_FINDER, "httpx/_client.py")
TAVI_BUILTIN_FINDER(URLLIB_FINDER, "urllib/request")
TAVI_BUILTIN_FINDER(URLLIB3_FINDER, "urllib3/connectionpool")
TAVI_BUILTIN_FINDER(LOGGING_FINDER, "/logging/")
TAVI_BUILTIN_FINDER(SQL_FINDER, "/django/db/backends/utils.py")
TAVI_BUILTIN_FINDER(PYTEST_FINDER, "tavi/pytest_plugin.py")
TAVI_BUILTIN_FINDER(UNITTEST_FINDER, "unittest/result.py")
TAVI_BUILTIN_FINDER(CELERY_FINDER, "celery")
TAVI_BUILTIN_FINDER(SENTRY_FINDER, "sentry_sdk")
TAVI_BUILTIN_FINDER(CELERY_POOL_FINDER, "celery/concurrency/")
TAVI_BUILTIN_FINDER(DJANGO_FINDER, "django")
TAVI_BUILTIN_FINDER(FROZEN_FINDER, "<frozen ")
TAVI_BUILTIN_FINDER(EXEC_FINDER, "<string>")

#undef TAVI_BUILTIN_FINDER

namespace {

const std::array<Finder, 2> &library_finders()
{
    static const std::array<Finder, 2> finders{
        Finder("lib/python"),
        Finder("/site-packages/"),
    };
    return finders;
}

// tavi's own modules, skipped so that the tracer does not record itself.
const std::vector<Finder> &tavi_finders()
{
    static const std::vector<Finder> finders = [] {
        constexpr const char *patterns[] = {
#include "filters/own_files.inc"
        };
        // Built from a range because a Finder, holding a unique_ptr, can be moved but not copied,
        // and a vector's initializer list would need copies.
        return std::vector<Finder>(std::begin(patterns), std::end(patterns));
    }();
    return finders;
}

template <class Finders>
bool any_matches(const Finders &finders, std::string_view text) noexcept
{
    return std::any_of(finders.begin(), finders.end(),
                       [text](const Finder &finder) { return finder.matches(text); });
}

}  // namespace

bool library_filter(std::string_view filename)
{
    return any_matches(library_finders(), filename);
}

bool frozen_filter(std::string_view filename)
{
    return FROZEN_FINDER().matches(filename);
}

bool tavi_filter(std::string_view filename)
{
    return any_matches(tavi_finders(), filename);
}

bool exec_filter(std::string_view filename)
{
    return EXEC_FINDER().matches(filename);
}

bool path_skip_filters(std::string_view filename)
{
    // Stops at the first filter that passes: "/usr/lib/python3.12/json/decoder.py" contains
    // "lib/python", so the other three are not asked.
    return library_filter(filename) || frozen_filter(filename) || tavi_filter(filename) || exec_filter(filename);
}

bool is_attrs_generated(std::string_view filename) noexcept
{
    return filename.starts_with("<attrs generated");
}

bool is_attrs_make_module(std::string_view filename) noexcept
{
    return filename.ends_with("attr/_make.py");
}

}  // namespace tavi
