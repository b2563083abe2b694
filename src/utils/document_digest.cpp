#include "utils/document_digest.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "utils/msgpack_reader.hpp"

namespace tavi {

namespace {

// The entries of a record that the summary reads; of a key given twice,
// the later entry, as in the dict Python decodes.
struct RecordFields {
    std::optional<std::string_view> type, event, qualname, co_name, test;
    // A qualname that is neither a str nor false: the name then, and no str.
    bool other_qualname = false;
    std::optional<double> when, duration_ms;
};

// The kinds that Tally._take counts by what came before them in the trace:
// left to it.
bool counted_in_python(std::string_view type)
{
    return type == "http_request" || type == "http_response" || type == "worker_task" ||
           type == "django_request" || type == "django_response";
}

void note_time(DocumentDigest &digest, double when)
{
    digest.first = digest.first ? std::min(*digest.first, when) : when;
    digest.last = digest.last ? std::max(*digest.last, when) : when;
}

// A str entry's value into `field`: none, and the item passed over, for any other item.
void read_str(MsgpackReader &reader, std::optional<std::string_view> &field)
{
    field = reader.str();
    if (!field)
        reader.skip();
}

// One record of a thread, counted as Tally._take counts it.
void take_record(MsgpackReader &reader, ThreadDigest &thread, DocumentDigest &digest)
{
    const char *start = reader.at();
    ++thread.records;
    std::optional<std::uint32_t> entries;
    {
        // Not a map: counted, and nothing more (as the Python reader does).
        MsgpackReader probe = reader;
        entries = probe.map_header();
        if (!entries) {
            reader.skip();
            return;
        }
        reader = probe;
    }
    RecordFields fields;
    for (std::uint32_t i = 0; i < *entries && !reader.failed(); ++i) {
        std::optional<std::string_view> key = reader.str();
        if (!key) {
            reader.skip();
            reader.skip();
        }
        else if (*key == "type")
            read_str(reader, fields.type);
        else if (*key == "event")
            read_str(reader, fields.event);
        else if (*key == "qualname") {
            const bool falsy = reader.next_is_falsy();
            read_str(reader, fields.qualname);
            fields.other_qualname = !fields.qualname && !falsy;
            if (fields.qualname && fields.qualname->empty())
                fields.qualname.reset();
        }
        else if (*key == "co_name")
            read_str(reader, fields.co_name);
        else if (*key == "test")
            read_str(reader, fields.test);
        else if (*key == "timestamp")
            fields.when = reader.seconds();
        else if (*key == "duration_ms")
            fields.duration_ms = reader.number(true);
        else
            reader.skip();
    }
    if (reader.failed())
        return;
    if (fields.when)
        note_time(digest, *fields.when);
    if (!fields.type)
        return;
    const std::string_view type = *fields.type;
    if (type == "frame") {
        // `qualname or co_name`, a name only when it is a str.
        if (fields.qualname)
            digest.names.insert(*fields.qualname);
        else if (!fields.other_qualname && fields.co_name)
            digest.names.insert(*fields.co_name);
    }
    else if (type == "sql") {
        if (fields.event == "call")
            ++digest.sql_count;
        else if (fields.duration_ms)
            digest.sql_ms += *fields.duration_ms;
    }
    else if (type == "exception" || type == "raised")
        ++digest.exceptions;
    else if (type == "log")
        ++digest.logs;
    else if (type == "start_test") {
        if (fields.test)
            digest.tests.push_back(*fields.test);
    }
    else if (counted_in_python(type))
        thread.others.append(start, static_cast<std::size_t>(reader.at() - start));
}

void take_thread(MsgpackReader &reader, ThreadDigest &thread, DocumentDigest &digest)
{
    std::optional<std::uint32_t> records = reader.array_header();
    for (std::uint32_t i = 0; records && i < *records && !reader.failed(); ++i)
        take_record(reader, thread, digest);
}

}  // namespace

std::optional<DocumentDigest> digest_document(std::string_view document, double sql_ms)
{
    MsgpackReader reader(document);
    DocumentDigest digest;
    digest.sql_ms = sql_ms;
    std::optional<std::uint32_t> entries = reader.map_header();
    for (std::uint32_t i = 0; entries && i < *entries && !reader.failed(); ++i) {
        std::optional<std::string_view> key = reader.str();
        if (key && *key == "frames") {
            std::optional<std::uint32_t> count = reader.map_header();
            for (std::uint32_t n = 0; count && n < *count && !reader.failed(); ++n) {
                ThreadDigest &thread = digest.threads.emplace_back();
                thread.key = reader.skip();
                take_thread(reader, thread, digest);
            }
        }
        else if (key && *key == "frames_of_interest")
            take_thread(reader, digest.threads.emplace_back(), digest);
        else if (key && *key == "meta")
            digest.meta = reader.skip();
        else if (key && *key == "command_line_args")
            digest.command_line_args = reader.skip();
        else {
            if (!key)
                reader.skip();
            reader.skip();
        }
    }
    if (!entries || reader.failed())
        return std::nullopt;
    return digest;
}

}  // namespace tavi
