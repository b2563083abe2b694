// What a trace's summary needs of a MessagePack trace document, read
// without decoding its frame records (see tavi.reader.Tally).
//
// A save counts its document for the trace's summary. Nearly every record
// is a frame record, of which the summary wants the function's name and the
// time: decoding each one into a dict would cost the save more than
// recording it did. Here a frame record's map is walked for three entries
// and the rest skipped; the other records (a request, an SQL statement, a
// log line: few) are kept as their bytes, for Python to decode and count.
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
    std::optional<double> first, last;  // of the frame records' times
    // `qualname or co_name` of the frame records, where it is a str.
    std::unordered_set<std::string_view> names;
    std::string others;  // the records that are no frame record, back to back
};

// The digest of every thread in the document, in its order (views into
// `document`); none for bytes that are not a trace document's map, which
// are left to the Python reader to say why.
std::optional<std::vector<ThreadDigest>> digest_document(std::string_view document);

}  // namespace tavi
