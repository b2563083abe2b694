// The viewer's index of a trace (tavi.viewer.index), built from its
// MessagePack documents without decoding their records into dicts.
//
// The documents come as their bytes, in pieces of any size: a record is
// read once it is whole, so that what is held is a piece and the largest
// record, never a document. Each thread's walk (tavi.walk.walk and the
// index's _Builder, in one) goes on across documents, since a call may
// begin in one part of a trace and end in another.
//
// What has its rule in Python (the label of a framework record, an SQL
// statement's entry in the ledger, the record of an exception that ended
// a frame) is handed over as the bytes of the records concerned, a few per
// trace. Anything else that the Python builder would take otherwise than
// this one can (a record that is not a map, a type that is not a str,
// bytes that do not decode) makes the build fail, and the trace is then
// indexed in Python, which also says what is wrong with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tavi {

// A node's flags, as tavi.viewer.index has them.
enum NodeFlag : std::uint8_t { RAISED = 1, OPEN = 2, NO_CALL = 4, EVENT = 8 };

// The notable categories, in tavi.viewer.index.NOTABLE_KINDS's order.
enum Notable : std::uint8_t { EXCEPTIONS, LOGS, HTTP };

// Records that Python finishes, in the order the Python builder meets them.
struct HandedRecord {
    enum What : std::uint8_t {
        LABEL,      // `record` opens the node, or is its single record: Python labels it
        STATEMENT,  // the SQL node ended, `record` its end (none when cut short): to the ledger
        RAISED_BY,  // `record` is the "raised" record of the exception that ended the frame
    };
    What what;
    std::uint32_t node;
    std::string record;
    // Of a STATEMENT: the frame node that issued it (-1: none was open), the
    // id of that frame's path (-1: none given), and whether the statement's
    // call site named it (its line is then the call site's).
    std::int64_t issuer = -1;
    std::int32_t issuer_path = -1;
    bool named_by_call_site = false;
};

// One thread's part of the index, laid out as tavi.viewer.index.ThreadIndex.
struct IndexedThread {
    std::string key;  // as MessagePack; empty for the main thread
    // The first frame record's "thread" and "thread_native_id" items (empty
    // when it has none) whose "thread" is not nil.
    std::string name, native_id;
    std::int64_t first_call = -1;
    std::vector<std::uint32_t> kind, label, depth, after;
    std::vector<std::int32_t> parent;
    std::vector<double> start, stop;
    std::vector<std::uint8_t> flags;
    std::vector<std::int32_t> document, end_document;
    std::vector<std::int64_t> offset, end_offset;
    std::vector<std::pair<Notable, std::uint32_t>> notable;
    std::vector<HandedRecord> handed;
    struct Level {
        std::vector<std::uint32_t> nodes;
        std::vector<double> starts, stops;
    };
    std::vector<Level> levels;  // per depth, of finish()
};

// Texts, each kept once, numbered in the order they came.
class TextTable {
public:
    std::uint32_t id(std::string_view text);
    // The id of a text already kept; -1 for one that is not.
    std::int64_t find(std::string_view text) const;
    const std::vector<std::string> &texts() const noexcept { return texts_; }

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>()(text); }
    };
    std::unordered_map<std::string, std::uint32_t, Hash, std::equal_to<>> ids_;
    std::vector<std::string> texts_;
};

class TraceIndexBuilder {
public:
    TraceIndexBuilder();
    ~TraceIndexBuilder();
    TraceIndexBuilder(const TraceIndexBuilder &) = delete;
    TraceIndexBuilder &operator=(const TraceIndexBuilder &) = delete;

    // Each document's bytes, in order: begin(), its pieces to feed(), end().
    // Each returns false once the build has failed, for good.
    bool begin(std::int32_t document);
    bool feed(std::string_view piece);
    bool end();
    // Ends the walks (the calls left open), and lays out each thread's levels.
    bool finish();

    bool failed() const noexcept { return failed_; }
    // The main thread first, then the others in the order they first appear.
    const std::vector<IndexedThread> &threads() const noexcept { return threads_; }
    const TextTable &strings() const noexcept { return strings_; }  // kinds and frames' labels
    const TextTable &paths() const noexcept { return paths_; }  // of the frames that issued statements

    struct Walk;  // a thread's walk
    // How far a step of the reading got: done, waiting for more bytes, or
    // at bytes that it cannot read.
    enum class Step : std::uint8_t { DONE, MORE, BAD };

private:
    bool parse(bool last);
    Step step(std::string_view rest, std::size_t &used);
    Step record(std::string_view rest, std::size_t &used);
    Step thread_key(std::string_view item);
    void entry_done();
    void run_done();
    bool fail();

    enum class State : std::uint8_t { TOP, TOP_KEY, SKIP_VALUE, FRAMES, FRAMES_KEY, RUN, RECORDS, AFTER };

    std::vector<IndexedThread> threads_;
    std::vector<Walk> walks_;
    std::unordered_map<std::string, std::size_t> thread_numbers_;  // by the key's canonical text
    TextTable strings_, paths_;
    std::string buffer_;  // what is not read yet of the document
    std::int64_t buffer_offset_ = 0;  // where buffer_ begins in the document
    std::int32_t document_ = -1;
    State state_ = State::AFTER;
    std::uint32_t entries_left_ = 0, threads_left_ = 0, records_left_ = 0;
    bool in_frames_ = false;
    std::size_t thread_ = 0;
    bool failed_ = false;
};

}  // namespace tavi
