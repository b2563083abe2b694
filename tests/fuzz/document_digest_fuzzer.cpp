// libFuzzer target for digest_document, which reads whatever bytes a program
// hands the storage as a document. Its reading must agree with msgpack-cxx's
// own unpack of the same bytes, where that gives a trace document's map (the
// other inputs only have to be read within their bounds):
// - one digest per thread, in the document's order, the main thread's
//   ("frames_of_interest") without a key;
// - each with as many records as the thread's array holds;
// - each keeping the records of the kinds left to Python, whole;
// - and, over the whole document, the names of the frame records (`qualname
//   or co_name` where that is a str), the earliest and latest time, the
//   SQL statements and their time added in order, the exceptions, the log
//   lines, the tests started, and the meta and command_line_args entries
//   (a later entry of a map taking the place of an earlier one, as in a
//   Python dict).
#include "fail.hpp"
#include "utils/document_digest.hpp"

#include <msgpack.hpp>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace {

[[noreturn]] void fail(const char *what, std::string_view bytes)
{
    tavi::fuzz::fail_on_bytes("document_digest_fuzzer", what, bytes);
}

bool is_str(const msgpack::object &value, std::string_view text)
{
    return value.type == msgpack::type::STR && std::string_view(value.via.str.ptr, value.via.str.size) == text;
}

// What Python takes as false of a qualname: nil, false, 0 or "".
bool is_falsy(const msgpack::object &value)
{
    return value.type == msgpack::type::NIL || (value.type == msgpack::type::BOOLEAN && !value.via.boolean) ||
           (value.type == msgpack::type::POSITIVE_INTEGER && value.via.u64 == 0) ||
           (value.type == msgpack::type::STR && value.via.str.size == 0);
}

// The value of a record's entry, the last one of its key.
const msgpack::object *entry(const msgpack::object &record, std::string_view key)
{
    const msgpack::object *found = nullptr;
    for (std::uint32_t n = 0; n < record.via.map.size; ++n)
        if (is_str(record.via.map.ptr[n].key, key))
            found = &record.via.map.ptr[n].val;
    return found;
}

// A number as Python's isinstance(value, (int, float)) takes one, bools with `bools`.
std::optional<double> number(const msgpack::object *value, bool bools)
{
    if (value == nullptr)
        return std::nullopt;
    switch (value->type) {
    case msgpack::type::POSITIVE_INTEGER: return static_cast<double>(value->via.u64);
    case msgpack::type::NEGATIVE_INTEGER: return static_cast<double>(value->via.i64);
    case msgpack::type::FLOAT32:
    case msgpack::type::FLOAT64: return value->via.f64;
    case msgpack::type::BOOLEAN:
        if (bools)
            return value->via.boolean ? 1.0 : 0.0;
        return std::nullopt;
    default: return std::nullopt;
    }
}

std::optional<std::string_view> str(const msgpack::object *value)
{
    if (value == nullptr || value->type != msgpack::type::STR)
        return std::nullopt;
    return std::string_view(value->via.str.ptr, value->via.str.size);
}

struct ExpectedThread {
    bool main = false;
    std::uint64_t records = 0, others = 0;
};

struct Expected {
    std::vector<ExpectedThread> threads;
    std::unordered_set<std::string> names;
    std::optional<double> first, last;
    std::uint64_t sql_count = 0, exceptions = 0, logs = 0;
    double sql_ms = 0;
    std::vector<std::string> tests;
    bool meta = false, command_line_args = false;
};

void take_thread(const msgpack::object &records, bool main, Expected &expected)
{
    ExpectedThread &thread = expected.threads.emplace_back(ExpectedThread{main, records.via.array.size, 0});
    for (std::uint32_t i = 0; i < records.via.array.size; ++i) {
        const msgpack::object &record = records.via.array.ptr[i];
        if (record.type != msgpack::type::MAP)
            continue;
        std::optional<double> when = number(entry(record, "timestamp"), false);
        if (when && std::isfinite(*when * 1'000'000)) {
            expected.first = expected.first ? std::min(*expected.first, *when) : *when;
            expected.last = expected.last ? std::max(*expected.last, *when) : *when;
        }
        std::optional<std::string_view> type = str(entry(record, "type"));
        if (!type)
            continue;
        if (*type == "frame") {
            const msgpack::object *qualname = entry(record, "qualname");
            const msgpack::object *name = qualname == nullptr || is_falsy(*qualname) ? entry(record, "co_name")
                                                                                     : qualname;
            if (std::optional<std::string_view> text = str(name))
                expected.names.emplace(*text);
        }
        else if (*type == "sql") {
            std::optional<double> duration = number(entry(record, "duration_ms"), true);
            if (str(entry(record, "event")) == "call")
                ++expected.sql_count;
            else if (duration)
                expected.sql_ms += *duration;
        }
        else if (*type == "exception" || *type == "raised")
            ++expected.exceptions;
        else if (*type == "log")
            ++expected.logs;
        else if (*type == "start_test") {
            if (std::optional<std::string_view> test = str(entry(record, "test")))
                expected.tests.emplace_back(*test);
        }
        else if (*type == "http_request" || *type == "http_response" || *type == "worker_task" ||
                 *type == "django_request" || *type == "django_response")
            ++thread.others;
    }
}

// What msgpack-cxx finds in a document; false when the bytes are not a
// trace document's map.
bool expected_of(const msgpack::object &document, Expected &expected)
{
    if (document.type != msgpack::type::MAP)
        return false;
    for (std::uint32_t i = 0; i < document.via.map.size; ++i) {
        const msgpack::object_kv &item = document.via.map.ptr[i];
        if (is_str(item.key, "frames")) {
            if (item.val.type != msgpack::type::MAP)
                return false;
            for (std::uint32_t n = 0; n < item.val.via.map.size; ++n) {
                if (item.val.via.map.ptr[n].val.type != msgpack::type::ARRAY)
                    return false;
                take_thread(item.val.via.map.ptr[n].val, false, expected);
            }
        }
        else if (is_str(item.key, "frames_of_interest")) {
            if (item.val.type != msgpack::type::ARRAY)
                return false;
            take_thread(item.val, true, expected);
        }
        else if (is_str(item.key, "meta"))
            expected.meta = true;
        else if (is_str(item.key, "command_line_args"))
            expected.command_line_args = true;
    }
    return true;
}

// The records kept for Python, each a whole map of a kind left to it.
std::uint64_t others_in(const std::string &others, std::string_view bytes)
{
    std::uint64_t count = 0;
    for (std::size_t offset = 0; offset < others.size(); ++count) {
        msgpack::object_handle handle = msgpack::unpack(others.data(), others.size(), offset);
        if (handle.get().type != msgpack::type::MAP || !str(entry(handle.get(), "type")))
            fail("a record kept for Python is no record of a kind left to it", bytes);
    }
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char *>(data), size);
    const auto digest = tavi::digest_document(bytes);

    const msgpack::unpack_limit limit(size, size, size, size, size);
    std::size_t offset = 0;
    msgpack::object_handle handle;
    try {
        handle = msgpack::unpack(bytes.data(), size, offset, nullptr, nullptr, limit);
    } catch (const std::exception &) {
        return 0;  // not one value: read within its bounds is all there is to check
    }
    Expected expected;
    if (!expected_of(handle.get(), expected))
        return 0;
    if (!digest)
        fail("a trace document's map has no digest", bytes);
    if (digest->threads.size() != expected.threads.size())
        fail("another count of threads", bytes);
    for (std::size_t n = 0; n < expected.threads.size(); ++n) {
        const tavi::ThreadDigest &found = digest->threads[n];
        if (found.key.has_value() == expected.threads[n].main)
            fail("the main thread's digest has a key, or another thread's none", bytes);
        if (found.records != expected.threads[n].records)
            fail("another count of records", bytes);
        if (others_in(found.others, bytes) != expected.threads[n].others)
            fail("another count of records kept for Python", bytes);
    }
    std::unordered_set<std::string> names;
    for (std::string_view name : digest->names)
        names.emplace(name);
    if (names != expected.names)
        fail("other names", bytes);
    if (digest->first != expected.first || digest->last != expected.last)
        fail("other times", bytes);
    if (digest->sql_count != expected.sql_count || digest->exceptions != expected.exceptions ||
        digest->logs != expected.logs)
        fail("other counts", bytes);
    // Both added in the same order: the same double, or both NaN.
    if (digest->sql_ms != expected.sql_ms && !(std::isnan(digest->sql_ms) && std::isnan(expected.sql_ms)))
        fail("another SQL time", bytes);
    if (!std::equal(digest->tests.begin(), digest->tests.end(), expected.tests.begin(), expected.tests.end()))
        fail("other tests", bytes);
    if (digest->meta.has_value() != expected.meta ||
        digest->command_line_args.has_value() != expected.command_line_args)
        fail("another header", bytes);
    return 0;
}
