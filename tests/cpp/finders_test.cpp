/*
 * Checks the substring search of Finder, the path filters and the shared finders that the hooks
 * use. The table tests put an input and its expected answer in each row, and loop over the rows
 * under a SCOPED_TRACE that names the one that failed. The race test runs in a process of its own,
 * where sixteen threads make the first calls together and the exit code carries the verdict back.
 * Shared finders are reached through accessor functions, so their addresses can be compared as
 * well as their matches.
 */
#include "filters/finders.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <latch>
#include <thread>
#include <vector>

namespace {

using tavi::Finder;

// Runs in a freshly started copy of this binary (death-test "threadsafe"
// style), so the threads below really are the first users of the lazy
// statics, whatever ran before in this process.
void race_first_use()
{
    constexpr int thread_count = 16;
    // The count must equal the number of threads started: with fewer arrivals, every thread would
    // wait forever.
    std::latch start(thread_count);
    // Sized before the threads start and not resized while they run, so each thread can write its
    // own element without a lock.
    std::vector<const Finder *> finders(thread_count);
    // Holds char rather than bool because vector<bool> packs neighbouring elements into one word,
    // and threads 0 and 1 storing their answers would then race.
    std::vector<char> answers(thread_count);
    std::vector<std::thread> threads;
    for (int i = 0; i < thread_count; ++i)
        threads.emplace_back([&, i] {
            // Lets go only when all sixteen threads have arrived, so the calls below overlap
            // instead of running in the order the threads were created.
            start.arrive_and_wait();
            answers[i] = tavi::tavi_filter("/srv/env/tavi/version.py")
                && tavi::library_filter("/usr/lib/python3.12/os.py");
            // Keeps the address, not a copy, so that the check after the joins can tell one shared
            // object from several.
            finders[i] = &tavi::DJANGO_FINDER();
        });
    // Joining makes the threads' writes visible to the loop below, which reads both vectors
    // without any other synchronisation.
    for (std::thread &t : threads)
        t.join();
    // Each thread must have had both paths accepted, have got the same object as thread 0, and see
    // its pattern complete.
    for (int i = 0; i < thread_count; ++i)
        if (!answers[i] || finders[i] != finders[0] || finders[i]->pattern() != "django")
            std::exit(1);
    // EXPECT_EXIT counts a statement that merely returns as a failure, so success has to end the
    // process too.
    std::exit(0);
}

// GoogleTest runs suites whose names end in DeathTest before the others.
TEST(FinderStaticsDeathTest, FirstUseFromManyThreadsAtOnce)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(race_first_use(), testing::ExitedWithCode(0), "");
}

struct MatchCase {
    std::string_view pattern;
    std::string_view text;
    bool matches;
};

TEST(Finder, Matches)
{
    // The patterns and texts with a NUL inside give their length, since a view made from a plain
    // literal stops at the NUL. Cut to "a", the last pattern would match "ab" and its row would
    // fail.
    const MatchCase cases[] = {
        {"abc", "abc", true},
        {"abc", "xxabcxx", true},
        {"abc", "xxab", false},
        {"abc", "ab", false},  // shorter than the pattern
        {"abc", "", false},
        {"abc", "ABC", false},
        {"", "", true},
        {"", "anything", true},
        {std::string_view("a\0b", 3), std::string_view("xa\0by", 5), true},
        {std::string_view("a\0b", 3), "ab", false},
    };
    for (const MatchCase &c : cases) {
        SCOPED_TRACE(testing::Message() << '"' << c.pattern << "\" in \"" << c.text << '"');
        // Building the string from the view keeps its full length, so a NUL in the pattern reaches
        // Finder.
        EXPECT_EQ(Finder(std::string(c.pattern)).matches(c.text), c.matches);
    }
}

TEST(Finder, EmptyPatternMatchesAViewWithoutData)
{
    // A default view has a null data pointer as well as size 0, unlike a view of a literal, so the
    // search must cope with having no text to point at.
    EXPECT_TRUE(Finder("").matches(std::string_view()));
    EXPECT_FALSE(Finder("a").matches(std::string_view()));
}

struct FilterCase {
    bool (*filter)(std::string_view);
    // Printed on failure, since the function pointer alone would not tell which filter a row used.
    const char *filter_name;
    std::string_view filename;
    bool skipped;
};

TEST(SkipFilters, Table)
{
    const auto library = tavi::library_filter;
    const auto frozen = tavi::frozen_filter;
    const auto exec = tavi::exec_filter;
    // From here on the variable hides the namespace's name, but a name before :: is looked up only
    // among namespaces, types and templates, so this line and the next two still compile.
    const auto tavi = tavi::tavi_filter;
    const auto attrs_generated = tavi::is_attrs_generated;
    const auto attrs_make = tavi::is_attrs_make_module;
    // The rows fix where each filter may match: exec finds "<string>" in mid-path, attrs_generated
    // needs its text at the start, and attrs_make needs it at the end, so "_make.pyc" is refused.
    // For tavi, being in the directory isn't enough: db.py is skipped but utils.py is not.
    const FilterCase cases[] = {
        {library, "library", "/usr/lib/python3.12/json/decoder.py", true},
        {library, "library", "/home/u/venv/lib/python3.12/site-packages/django/db/utils.py", true},
        {library, "library", "/opt/app/site-packages/x.py", true},
        {library, "library", "/opt/app/sitepackages/x.py", false},
        {library, "library", "/opt/app/Site-Packages/x.py", false},
        {library, "library", "/usr/LIB/PYTHON3.12/os.py", false},
        {library, "library", "/srv/app/main.py", false},
        {frozen, "frozen", "<frozen importlib._bootstrap>", true},
        {frozen, "frozen", "<frozen>", false},
        {frozen, "frozen", "<FROZEN importlib._bootstrap>", false},
        {exec, "exec", "<string>", true},
        {exec, "exec", "/x/<string>/y", true},
        {exec, "exec", "<String>", false},
        {exec, "exec", "<stdin>", false},
        {tavi, "tavi", "/srv/env/tavi/filters/attrs.py", true},
        {tavi, "tavi", "/srv/env/tavi/db.py", true},
        {tavi, "tavi", "/srv/env/tavi/version.py", true},
        {tavi, "tavi", "/srv/env/tavi/failures.py", true},
        {tavi, "tavi", "/srv/env/tavi/viewer/app.py", true},
        {tavi, "tavi", "/srv/env/tavi/reader.py", true},
        {tavi, "tavi", "/srv/env/tavi/generate_tests/write.py", false},
        {tavi, "tavi", "/srv/env/tavi/utils.py", false},
        {tavi, "tavi", "/srv/env/tavi/", false},
        {tavi, "tavi", "/srv/env/tavi/other.py", false},
        {tavi, "tavi", "/srv/env/mytavi/db.py", false},
        {tavi, "tavi", "/srv/env/TAVI/db.py", false},
        {tavi, "tavi", "/srv/env/tavi/DB.py", false},
        {attrs_generated, "attrs_generated", "<attrs generated init Point>", true},
        {attrs_generated, "attrs_generated", "<attrs generated", true},
        {attrs_generated, "attrs_generated", "<attrs generate", false},
        {attrs_generated, "attrs_generated", "x<attrs generated init Point>", false},
        {attrs_generated, "attrs_generated", "<Attrs generated init Point>", false},
        {attrs_make, "attrs_make", "/venv/lib/site-packages/attr/_make.py", true},
        {attrs_make, "attrs_make", "/venv/lib/site-packages/attr/_make.pyc", false},
        {attrs_make, "attrs_make", "/venv/lib/site-packages/attr/_make.py/x", false},
        {attrs_make, "attrs_make", "/venv/lib/site-packages/ATTR/_make.py", false},
    };
    for (const FilterCase &c : cases) {
        SCOPED_TRACE(testing::Message() << c.filter_name << ": " << c.filename);
        EXPECT_EQ(c.filter(c.filename), c.skipped);
    }
}

struct HookFinderCase {
    // Points to the accessor rather than to a Finder, so the table itself builds none and the loop
    // can call the accessor repeatedly.
    const Finder &(*finder)();
    const char *name;
    std::string_view matching;
    std::string_view near_miss;
};

// Paths of the modules each hook watches for, and one that looks alike.
TEST(HookFinders, MatchTheirModules)
{
    // A near miss stays close to the matching path, so a pattern that is too loose shows up:
    // Celery differs from celery only in case, and sentry-sdk from sentry_sdk in one character.
    const HookFinderCase cases[] = {
        {tavi::MIDDLEWARE_FINDER, "middleware", "/venv/tavi/middleware.py", "/venv/mytavi/middleware.py"},
        {tavi::DJANGO_CHECKS_FINDER, "django_checks", "/venv/django/core/checks/registry.py",
         "/venv/django/core/checks/messages.py"},
        {tavi::DJANGO_TEST_DB_FINDER, "django_test_db", "/venv/django/db/backends/base/creation.py",
         "/venv/django/db/backends/sqlite3/creation.py"},
        {tavi::DJANGO_SETUP_FINDER, "django_setup", "/venv/django/__init__.py", "/venv/django/apps/__init__.py"},
        {tavi::TEMPLATE_FINDER, "template", "/venv/django/template/backends/django.py",
         "/venv/django/template/backends/jinja2.py"},
        {tavi::HUEY_FINDER, "huey", "/venv/huey/api.py", "/venv/myhuey/api.py"},
        {tavi::REQUESTS_FINDER, "requests", "/venv/requests/sessions.py", "/venv/requests/session.py"},
        {tavi::HTTPX_FINDER, "httpx", "/venv/httpx/_client.py", "/venv/httpx/client.py"},
        {tavi::URLLIB_FINDER, "urllib", "/usr/lib/python3.12/urllib/request.py",
         "/usr/lib/python3.12/urllib/parse.py"},
        {tavi::URLLIB3_FINDER, "urllib3", "/venv/urllib3/connectionpool.py", "/venv/urllib3/connection.py"},
        {tavi::LOGGING_FINDER, "logging", "/usr/lib/python3.12/logging/__init__.py", "/srv/app/logging.py"},
        {tavi::SQL_FINDER, "sql", "/venv/django/db/backends/utils.py", "/venv/django/db/backends/sqlite3/base.py"},
        {tavi::PYTEST_FINDER, "pytest", "/venv/tavi/pytest_plugin.py", "/venv/_pytest/pytest_plugin.py"},
        {tavi::UNITTEST_FINDER, "unittest", "/usr/lib/python3.12/unittest/result.py",
         "/usr/lib/python3.12/unittest/case.py"},
        {tavi::CELERY_FINDER, "celery", "/venv/celery/app/task.py", "/venv/Celery/app/task.py"},
        {tavi::SENTRY_FINDER, "sentry", "/venv/sentry_sdk/hub.py", "/venv/sentry-sdk/hub.py"},
        {tavi::DJANGO_FINDER, "django", "/venv/django/views/generic/base.py", "/venv/Django/views.py"},
        {tavi::FROZEN_FINDER, "frozen", "<frozen runpy>", "<frozen>"},
        {tavi::EXEC_FINDER, "exec", "<string>", "<string"},
    };
    for (const HookFinderCase &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(c.finder().matches(c.matching)) << c.matching;
        EXPECT_FALSE(c.finder().matches(c.near_miss)) << c.near_miss;
        // Takes the address of the returned object, not of the accessor; an accessor that built a
        // new Finder on each call would give two addresses.
        EXPECT_EQ(&c.finder(), &c.finder());  // built once
    }
}

// Patterns without a leading separator are unanchored on purpose: they also
// match inside longer directory names.
TEST(HookFinders, PatternsWithoutLeadingSeparatorMatchInsideNames)
{
    // "my_django/__init__.py" contains "django/__init__.py", so a project directory whose name
    // ends in django matches as well.
    EXPECT_TRUE(tavi::DJANGO_SETUP_FINDER().matches("/srv/my_django/__init__.py"));
    EXPECT_TRUE(tavi::REQUESTS_FINDER().matches("/srv/myrequests/sessions.py"));
    // The contrast: in "/myhuey/" no separator comes right before "huey", so a pattern that begins
    // with one finds nothing.
    EXPECT_FALSE(tavi::HUEY_FINDER().matches("/srv/myhuey/api.py"));
}

}  // namespace
