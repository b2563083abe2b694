// What a trace's summary needs of a MessagePack trace document, read
// without decoding its records (see tavi.reader.Tally).
//
// A save counts its document for the trace's summary, on the program's
// thread when it is the end of a request or of a run. Decoding every record
// into a dict to count it would cost that save more than storing it: here
// each record's map is walked for the few entries the summary reads, and
// the rest skipped. Only the records whose counting depends on what came
// before them in the trace (an outbound call inside another, a request's
// or a task's fields) are kept as their bytes, for Python: a document holds
// a few of those.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace tavi {

// A thread's records in one document.
struct ThreadDigest {
    std::optional<std::string_view> key;  // the encoded native id; none for the main thread's
    std::uint64_t records = 0;
    // The records of the kinds counted in Python (http_request,
    // http_response, worker_task, django_request, django_response), back to back.
    std::string others;
};

// The whole document's: views into it, and counts as tavi.reader.Tally._take
// makes them, record by record in the document's order.
struct DocumentDigest {
    std::vector<ThreadDigest> threads;  // in the document's order
    std::optional<std::string_view> meta, command_line_args;  // the items, as MessagePack
    std::optional<double> first, last;  // of every record's time
    // `qualname or co_name` of the frame records, where it is a str.
    std::unordered_set<std::string_view> names;
    std::uint64_t sql_count = 0, exceptions = 0, logs = 0;
    double sql_ms = 0;  // the SQL time given, with the statements' durations added in order
    std::vector<std::string_view> tests;  // the tests started, where the name is a str
};

// The digest of the document, its statements' durations added to `sql_ms`;
// none for bytes that are not a trace document's map, which are left to
// the Python reader to say why.
std::optional<DocumentDigest> digest_document(std::string_view document, double sql_ms = 0);

}  // namespace tavi
