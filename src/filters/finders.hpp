// File-name finders and the skip filters built on them.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tavi {

// A fixed pattern, prepared once, found anywhere in a text: byte for byte,
// case-sensitive, unanchored. The empty pattern matches every text.
//
// Boyer-Moore-Horspool: on real file names it measured about a quarter
// faster than memmem.
class Finder {
public:
    explicit Finder(std::string pattern);
    bool matches(std::string_view text) const noexcept;
    const std::string &pattern() const noexcept { return *pattern_; }

private:
    // On the heap, so that the searcher's view of it survives moves.
    std::unique_ptr<const std::string> pattern_;
    std::boyer_moore_horspool_searcher<std::string::const_iterator> searcher_;
};

// The built-in finders, each built on first use (thread-safe) and kept for
// the life of the process.
const Finder &MIDDLEWARE_FINDER();
const Finder &DJANGO_CHECKS_FINDER();
const Finder &DJANGO_TEST_DB_FINDER();
const Finder &DJANGO_SETUP_FINDER();
const Finder &TEMPLATE_FINDER();
const Finder &HUEY_FINDER();
const Finder &REQUESTS_FINDER();
const Finder &HTTPX_FINDER();
const Finder &URLLIB_FINDER();
const Finder &URLLIB3_FINDER();
const Finder &LOGGING_FINDER();
const Finder &SQL_FINDER();
const Finder &PYTEST_FINDER();
const Finder &UNITTEST_FINDER();
const Finder &CELERY_FINDER();
const Finder &SENTRY_FINDER();
// A worker's pools: their apply_async runs a task the worker received, not
// one the program sends.
const Finder &CELERY_POOL_FINDER();
const Finder &DJANGO_FINDER();
const Finder &FROZEN_FINDER();
const Finder &EXEC_FINDER();

// Skip filters over a frame's co_filename; none touches the interpreter.
bool library_filter(std::string_view filename);
bool frozen_filter(std::string_view filename);
bool tavi_filter(std::string_view filename);
bool exec_filter(std::string_view filename);

// The four above, in that order: the skip filters that need only the path.
bool path_skip_filters(std::string_view filename);

// The path tests of attrs_filter: the generated-code prefix and the suffix of
// attrs' own module.
bool is_attrs_generated(std::string_view filename) noexcept;
bool is_attrs_make_module(std::string_view filename) noexcept;

}  // namespace tavi
