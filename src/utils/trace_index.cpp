/*
 * Turns msgpack documents, fed in pieces of any size, into one call tree per thread, kept as
 * parallel arrays. parse() drives step(), a state machine over the top map, the `frames` map and
 * the runs of records; an incomplete item waits in buffer_ for the next piece. A whole record is
 * read as views into that buffer, and a short-lived Walker applies it to the thread's arrays and
 * its Walk, whose open nodes outlast records and documents. Each document takes begin(), feed()
 * and end(); finish() comes last and builds the levels. Once a call has failed, later ones return
 * false.
 */
#include "utils/trace_index.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "utils/msgpack_reader.hpp"

namespace tavi {

// Numbers are dense and given in order of first sight: the first text is 0, and a repeated one
// gets its old number back.
std::uint32_t TextTable::id(std::string_view text)
{
    auto found = ids_.find(text);
    if (found != ids_.end())
        return found->second;
    const auto number = static_cast<std::uint32_t>(texts_.size());
    texts_.emplace_back(text);
    // The key is made from the stored copy, not from `text`, which is often a view into a record
    // whose bytes are soon erased from the buffer.
    ids_.emplace(texts_.back(), number);
    return number;
}

// Unlike id(), adds nothing: close() can ask for a kind that was never seen, and the -1 it gets
// equals no node's kind.
std::int64_t TextTable::find(std::string_view text) const
{
    auto found = ids_.find(text);
    return found == ids_.end() ? -1 : found->second;
}

namespace {

// An entry the walk reads, in the state the record gives it.
enum class Given : std::uint8_t { ABSENT, NIL, STR, INT, OTHER };

// A frame id as Python compares them: None (nil, or no entry), an int or a
// str; a view into its record.
struct FrameId {
    // NIL is also the default, so a record without a frame_id entry compares equal to one whose
    // entry is nil.
    Given kind = Given::NIL;
    std::int64_t number = 0;
    std::string_view text;

    bool given() const { return kind != Given::NIL; }
    bool operator==(const FrameId &) const = default;
};

// A frame id kept beyond its record.
struct KeptFrameId {
    // Owns its text, because a FrameId's view dies when parse() erases the used part of the
    // buffer, while an open frame may wait through many pieces for its return.
    KeptFrameId() = default;
    explicit KeptFrameId(const FrameId &id) : kind(id.kind), number(id.number), text(id.text) {}
    bool operator==(const FrameId &id) const { return kind == id.kind && number == id.number && text == id.text; }

    Given kind = Given::NIL;
    std::int64_t number = 0;
    std::string text;
};

// The entries of a record that the walk reads; of a key given twice, the
// later entry, as in the dict Python decodes.
struct Record {
    // Exactly the bytes of the record's map, without what follows it in the buffer; this is what
    // gets copied into `handed`.
    std::string_view bytes;
    Given type = Given::ABSENT, event = Given::ABSENT, qualname = Given::ABSENT, co_name = Given::ABSENT,
          path = Given::ABSENT, frame_id = Given::ABSENT;
    std::string_view type_text, event_text, qualname_text, co_name_text, path_text;
    FrameId id;
    std::optional<double> when;
    std::string_view thread, native_id, call_site;  // the items; empty when not given

    // The state is tested before the text: when a key comes twice, first as a str and then as nil,
    // the text of the first entry is still there.
    bool is(std::string_view kind) const { return type == Given::STR && type_text == kind; }
    bool event_is(std::string_view what) const { return event == Given::STR && event_text == what; }
};

// What an item holds, of what the walk tells apart; a str's text in `text`.
Given given(std::string_view item, std::string_view &text)
{
    // `text` is written only for a str; for the other outcomes it keeps what it held.
    MsgpackReader reader(item);
    if (reader.lead() == 0xc0)
        return Given::NIL;
    if (std::optional<std::string_view> str = reader.str()) {
        text = *str;
        return Given::STR;
    }
    if (reader.int64())
        return Given::INT;
    return Given::OTHER;
}

// The item as a frame id; OTHER for one of another type.
Given frame_id(std::string_view item, FrameId &id)
{
    // Reset first, so that of two entries the later one wins entirely: an id of 7 followed by nil
    // ends as nil, not as 7.
    id = {};
    std::string_view text;
    const Given kind = given(item, text);
    if (kind == Given::STR)
        id = {kind, 0, text};
    else if (kind == Given::INT)
        id = {kind, *MsgpackReader(item).int64(), {}};
    return kind;
}

bool is_container(unsigned char lead)
{
    // The mask takes 0x80 to 0x9f, the short maps and arrays; 0xdc to 0xdf are the longer arrays
    // and maps. For example 0x93, an array of three, gives 0x80, while the short str 0xa3 gives
    // 0xa0.
    return (lead & 0xe0) == 0x80 || lead == 0xdc || lead == 0xdd || lead == 0xde || lead == 0xdf;
}

// Reads the record at the start of `bytes`: false when it is not a map, or
// does not decode (or is cut short: the caller tells which).
bool read_record(std::string_view bytes, Record &record)
{
    MsgpackReader reader(bytes);
    std::optional<unsigned char> first = reader.lead();
    if (!first || !((*first & 0xf0) == 0x80 || *first == 0xde || *first == 0xdf))
        return false;
    std::optional<std::uint32_t> entries = reader.map_header();
    for (std::uint32_t i = 0; entries && i < *entries && !reader.failed(); ++i) {
        std::optional<unsigned char> key_lead = reader.lead();
        if (!key_lead || is_container(*key_lead))
            return false;  // unhashable
        std::string_view key;
        // A key that is no str is passed over, but its value must still be skipped, or the next
        // key would be read from the wrong place.
        const bool str_key = given(reader.skip_decodable(), key) == Given::STR;
        std::string_view value = reader.skip_decodable();
        if (reader.failed() || !str_key)
            continue;
        if (key == "type")
            record.type = given(value, record.type_text);
        else if (key == "event")
            record.event = given(value, record.event_text);
        else if (key == "frame_id") {
            record.frame_id = frame_id(value, record.id);
        }
        else if (key == "timestamp")
            record.when = MsgpackReader(value).seconds();
        else if (key == "qualname")
            record.qualname = given(value, record.qualname_text);
        else if (key == "co_name")
            record.co_name = given(value, record.co_name_text);
        else if (key == "path")
            record.path = given(value, record.path_text);
        else if (key == "thread")
            record.thread = value;
        else if (key == "thread_native_id")
            record.native_id = value;
        else if (key == "call_site")
            record.call_site = value;
    }
    // A record cut short by the end of the buffer ends here too; record() then measures the item
    // to tell that from a bad one.
    if (!entries || reader.failed())
        return false;
    // The reader stands just behind the last value, so the distance from the start is the size of
    // the map.
    record.bytes = bytes.substr(0, static_cast<std::size_t>(reader.at() - bytes.data()));
    return true;
}

// The framework records that open a node (tavi.walk.OPENERS): those whose
// closer is a record of another type, and those that come as "call" and
// "return".
bool has_closer(std::string_view kind)
{
    // These open a node with whatever event they carry except "return"; the kinds of is_paired()
    // need the event "call".
    return kind == "django_request" || kind == "http_request" || kind == "start_test";
}

bool is_paired(std::string_view kind)
{
    return kind == "template" || kind == "sql" || kind == "celery_task" || kind == "huey_task" ||
           kind == "worker_task" || kind == "django_setup" || kind == "django_checks" || kind == "django_test_db";
}

// The opener that a closer of another type closes; empty for any other type.
std::string_view opener_of(std::string_view kind)
{
    if (kind == "django_response")
        return "django_request";
    if (kind == "http_response")
        return "http_request";
    if (kind == "end_test")
        return "start_test";
    return {};
}

// A "raised" record that follows its frame's return is not handled here: take() marks the frame
// itself as the exception.
std::optional<Notable> notable_kind(std::string_view kind)
{
    if (kind == "exception")
        return EXCEPTIONS;
    if (kind == "log")
        return LOGS;
    // Reached only for an http_request that came as "return" with none open, and so became an
    // event; open() notes the others.
    if (kind == "http_request")
        return HTTP;
    return std::nullopt;
}

}  // namespace

// An open node of a thread's walk.
struct OpenNode {
    // The index of the node in the thread's arrays; `kind` is its text's number in the table of
    // strings.
    std::uint32_t node;
    std::uint32_t kind;
    bool frame = false, sql = false, http = false;
    KeptFrameId id = {};  // of a frame
    std::int32_t path = -1;  // of a frame
    // Of a statement: who issued it.
    std::int64_t issuer = -1;
    std::int32_t issuer_path = -1;
    bool named_by_call_site = false;
};

// The state of one thread between records. walks_ and threads_ have the same length, and an index
// means the same thread in both.
struct TraceIndexBuilder::Walk {
    std::vector<OpenNode> stack;
    // A frame that returned, whose exception's "raised" record may follow.
    std::int64_t ended = -1;
    KeptFrameId ended_id;
    // Times only go forward (tavi.viewer.index._Builder._time).
    std::optional<double> now;
    bool named = false;

    // Gives the latest time seen so far: timestamps 5.0, 3.0 and 7.0 give 5.0, 5.0 and 7.0. A
    // record without a timestamp, or no record at all, gets the last time, and 0.0 before there is
    // one. Starts and stops in a thread therefore never decrease.
    double time(const Record *record)
    {
        if (record != nullptr && record->when && (!now || *record->when > *now))
            now = record->when;
        return now.value_or(0.0);
    }
};

namespace {

// One thread's walk over its records: what walk() yields, taken as
// _Builder takes it.
class Walker {
public:
    // Holds references to elements of walks_ and threads_, which thread_key() may move by adding a
    // thread, so a Walker must not be kept from one record to the next.
    Walker(TraceIndexBuilder::Walk &walk, IndexedThread &thread, TextTable &strings, TextTable &paths,
           std::int32_t document)
        : walk_(walk), thread_(thread), strings_(strings), paths_(paths), document_(document)
    {
    }

    // False for a record that this walk cannot take as the Python one does.
    bool take(const Record &record, std::int64_t offset)
    {
        // Refused before anything changes; the builder takes this as a failure of the whole index,
        // not as a record to pass over.
        if (record.type == Given::OTHER || record.type == Given::INT || record.frame_id == Given::OTHER)
            return false;
        if (walk_.ended >= 0) {
            const auto ended = static_cast<std::uint32_t>(walk_.ended);
            // Cleared whatever this record is, so only the record right after the return, in the
            // same thread, can mark the frame. It then adds a flag and a handed record to that
            // frame, but no node of its own.
            walk_.ended = -1;
            if (record.is("raised") && walk_.ended_id == record.id) {
                thread_.flags[ended] |= RAISED;
                thread_.handed.push_back({HandedRecord::RAISED_BY, ended, std::string(record.bytes)});
                thread_.notable.emplace_back(EXCEPTIONS, ended);
                return true;
            }
        }
        if (record.is("frame"))
            return record.event_is("call") ? call(record, offset) : frame_return(record, offset);
        // No type: the Python walk's str(None).
        const std::string_view kind = record.type == Given::STR ? record.type_text : "None";
        if (record.type == Given::STR) {
            // The two groups differ for a record without an event: a start_test opens a node,
            // while a template falls through and becomes an event.
            if (has_closer(kind) ? !record.event_is("return") : is_paired(kind) && record.event_is("call"))
                return open(record, kind, offset);
            std::string_view opener = opener_of(kind);
            // Two ways to close: http_response closes the innermost open http_request, and so does
            // an http_request with the event "return". When none is open, close() changes nothing
            // and the record is kept as an event.
            if (!opener.empty() || ((has_closer(kind) || is_paired(kind)) && record.event_is("return"))) {
                if (close(record, opener.empty() ? kind : opener, offset))
                    return true;
            }
        }
        event(record, kind, offset);
        return true;
    }

    // Leaves what is still open, innermost first, as the walk does at the end.
    void end()
    {
        while (!walk_.stack.empty())
            leave_open();
    }

private:
    // Adds a node to the parallel arrays, which must all grow together. It must run before the
    // node is pushed on the stack, since depth and parent are read from the stack as it stands.
    std::uint32_t append(std::uint32_t kind, std::uint32_t label, std::uint8_t flags, double when,
                         std::int64_t offset)
    {
        IndexedThread &t = thread_;
        const auto number = static_cast<std::uint32_t>(t.start.size());
        t.kind.push_back(kind);
        t.label.push_back(label);
        t.depth.push_back(static_cast<std::uint32_t>(walk_.stack.size()));
        t.parent.push_back(walk_.stack.empty() ? -1 : static_cast<std::int32_t>(walk_.stack.back().node));
        // The index behind the node's last descendant. It is right at once for an event, which has
        // no children; leave() sets it anew for the others. A frame numbered 3 that holds events 4
        // and 5 starts with 4 and ends with 6.
        t.after.push_back(number + 1);
        t.start.push_back(when);
        t.stop.push_back(when);
        t.flags.push_back(flags);
        t.document.push_back(document_);
        t.offset.push_back(offset);
        // -1 stays for a node that has no end record: an event, or one that was left open.
        t.end_document.push_back(-1);
        t.end_offset.push_back(0);
        return number;
    }

    // `qualname or co_name`, "?" for none; none for a name that is no str.
    std::optional<std::uint32_t> frame_label(const Record &record)
    {
        // An empty qualname falls through to co_name, as Python's `or` does; an empty co_name is
        // kept as the label.
        if (record.qualname == Given::STR && !record.qualname_text.empty())
            return strings_.id(record.qualname_text);
        if (record.qualname != Given::ABSENT && record.qualname != Given::NIL && record.qualname != Given::STR)
            return std::nullopt;
        if (record.co_name == Given::STR)
            return strings_.id(record.co_name_text);
        if (record.co_name == Given::ABSENT || record.co_name == Given::NIL)
            return strings_.id("?");
        return std::nullopt;
    }

    // Overwrites both items with each frame record it is given until one has a thread entry that
    // is not nil (0xc0); from then on the name stays.
    void name_thread(const Record &record)
    {
        if (walk_.named)
            return;
        thread_.name = record.thread;
        thread_.native_id = record.native_id;
        walk_.named = !record.thread.empty() && static_cast<unsigned char>(record.thread[0]) != 0xc0;
    }

    bool call(const Record &record, std::int64_t offset)
    {
        // Label and path are checked before append(), so that a refused record leaves no node
        // behind.
        std::optional<std::uint32_t> label = frame_label(record);
        if (!label || (record.path != Given::ABSENT && record.path != Given::NIL && record.path != Given::STR))
            return false;
        const std::uint32_t number = append(strings_.id("frame"), *label, 0, walk_.time(&record), offset);
        OpenNode node{number, thread_.kind[number]};
        node.frame = true;
        node.id = KeptFrameId(record.id);
        if (record.path == Given::STR)
            node.path = static_cast<std::int32_t>(paths_.id(record.path_text));
        walk_.stack.push_back(std::move(node));
        // The first recorded call that is not the body of a module; a frame known only by its
        // return does not count.
        if (thread_.first_call < 0 && !(record.co_name == Given::STR && record.co_name_text == "<module>"))
            thread_.first_call = number;
        name_thread(record);
        return true;
    }

    bool frame_return(const Record &record, std::int64_t offset)
    {
        std::vector<OpenNode> &stack = walk_.stack;
        std::size_t depth = stack.size();
        // Finds the innermost open frame with the record's id. A record without an id matches
        // none, not even a frame that has none either. With A, a statement and B open, a return of
        // A stops at depth 1: B and the statement are left as open, innermost first, and then A
        // ends properly.
        while (depth > 0 && !(stack[depth - 1].frame && record.id.given() && stack[depth - 1].id == record.id))
            --depth;
        if (depth == 0) {
            // Its call was not recorded: a call of no length, at its return.
            std::optional<std::uint32_t> label = frame_label(record);
            if (!label)
                return false;
            // The node is never pushed: it hangs below whatever is open now and leaves the stack
            // as it is, because nothing tells which open nodes the return would have ended.
            const std::uint32_t number =
                append(strings_.id("frame"), *label, NO_CALL, walk_.time(&record), offset);
            name_thread(record);
            leave(number, &record, offset);
            walk_.ended = number;
        }
        else {
            while (stack.size() > depth)
                leave_open();
            const std::uint32_t number = stack.back().node;
            stack.pop_back();
            leave(number, &record, offset);
            walk_.ended = number;
        }
        walk_.ended_id = KeptFrameId(record.id);
        return true;
    }

    // The node is labelled with its kind for now, and a copy of the record is handed over under
    // the node's number, as the buffer will not keep it.
    bool open(const Record &record, std::string_view kind, std::int64_t offset)
    {
        const std::uint32_t kind_id = strings_.id(kind);
        const std::uint32_t number = append(kind_id, kind_id, 0, walk_.time(&record), offset);
        thread_.handed.push_back({HandedRecord::LABEL, number, std::string(record.bytes)});
        OpenNode node{number, kind_id};
        if (kind == "sql") {
            node.sql = true;
            if (!issue(record, node))
                return false;
        }
        else if (kind == "http_request") {
            // Looked up before the node is pushed, as it would otherwise find itself. Any open
            // request counts, however many frames lie between.
            node.http = true;
            // One call that a library makes through another is notable once, as the outer one.
            if (std::none_of(walk_.stack.begin(), walk_.stack.end(), [](const OpenNode &open) { return open.http; }))
                thread_.notable.emplace_back(HTTP, number);
        }
        walk_.stack.push_back(node);
        return true;
    }

    // The frame that issued a statement: the one its call site names, or
    // else the innermost open one (_Builder._issuer).
    bool issue(const Record &record, OpenNode &statement)
    {
        FrameId wanted;
        if (!record.call_site.empty()) {
            MsgpackReader site(record.call_site);
            std::optional<unsigned char> first = site.lead();
            if (first && ((*first & 0xf0) == 0x80 || *first == 0xde || *first == 0xdf)) {
                std::optional<std::uint32_t> entries = site.map_header();
                for (std::uint32_t i = 0; entries && i < *entries && !site.failed(); ++i) {
                    std::string_view key;
                    const bool str_key = given(site.skip(), key) == Given::STR;
                    std::string_view value = site.skip();
                    // An id of a type that cannot be compared refuses the record; a call site that
                    // is no map merely names nobody.
                    if (str_key && key == "call_frame_id" && frame_id(value, wanted) == Given::OTHER)
                        return false;
                }
            }
        }
        const OpenNode *chosen = nullptr;
        // The innermost frame is taken first and replaced if the named one is found further out.
        // With frames 1 and 2 open, 2 innermost, a call site naming 1 gives frame 1 and sets
        // named_by_call_site; one naming 9 gives frame 2 and leaves it false.
        for (auto open = walk_.stack.rbegin(); open != walk_.stack.rend(); ++open) {
            if (!open->frame)
                continue;
            if (chosen == nullptr)
                chosen = &*open;
            if (wanted.given() && open->id == wanted) {
                chosen = &*open;
                statement.named_by_call_site = true;
                break;
            }
        }
        if (chosen != nullptr) {
            statement.issuer = chosen->node;
            statement.issuer_path = chosen->path;
        }
        return true;
    }

    // Ends the innermost open node of the opener's kind and leaves what was opened inside it,
    // frames included, as open. Returns false with the stack untouched when there is no such node.
    bool close(const Record &record, std::string_view opener, std::int64_t offset)
    {
        const std::int64_t kind = strings_.find(opener);
        std::vector<OpenNode> &stack = walk_.stack;
        std::size_t depth = stack.size();
        while (depth > 0 && !(!stack[depth - 1].frame && stack[depth - 1].kind == kind))
            --depth;
        if (depth == 0)
            return false;
        while (stack.size() > depth)
            leave_open();
        OpenNode node = std::move(stack.back());
        stack.pop_back();
        leave(node.node, &record, offset);
        if (node.sql)
            hand_statement(node, &record);
        return true;
    }

    // Adds a node that is never pushed, so it gets no children and leave() is never called for it;
    // its stop stays equal to its start.
    void event(const Record &record, std::string_view kind, std::int64_t offset)
    {
        const std::uint32_t kind_id = strings_.id(kind);
        const std::uint32_t number = append(kind_id, kind_id, EVENT, walk_.time(&record), offset);
        thread_.handed.push_back({HandedRecord::LABEL, number, std::string(record.bytes)});
        if (std::optional<Notable> category = notable_kind(kind))
            thread_.notable.emplace_back(*category, number);
    }

    // The node ends: with its end record, or (none) cut short.
    void leave(std::uint32_t number, const Record *end, std::int64_t offset)
    {
        IndexedThread &t = thread_;
        // Without an end record this is the last time the thread has seen, so a node cut short
        // reaches as far as its records do.
        t.stop[number] = walk_.time(end);
        t.after[number] = static_cast<std::uint32_t>(t.start.size());
        if (end == nullptr)
            t.flags[number] |= OPEN;
        else {
            t.end_document[number] = document_;
            t.end_offset[number] = offset;
        }
    }

    // Pops before leave(), as the other ways out do, and still hands over a statement, with an
    // empty end record.
    void leave_open()
    {
        OpenNode node = std::move(walk_.stack.back());
        walk_.stack.pop_back();
        leave(node.node, nullptr, 0);
        if (node.sql)
            hand_statement(node, nullptr);
    }

    void hand_statement(const OpenNode &node, const Record *end)
    {
        HandedRecord handed{HandedRecord::STATEMENT, node.node, end ? std::string(end->bytes) : std::string()};
        handed.issuer = node.issuer;
        handed.issuer_path = node.issuer_path;
        handed.named_by_call_site = node.named_by_call_site;
        thread_.handed.push_back(std::move(handed));
    }

    TraceIndexBuilder::Walk &walk_;
    IndexedThread &thread_;
    TextTable &strings_, &paths_;
    std::int32_t document_;
};

}  // namespace

// Thread 0 has to exist before any document is read: "frames_of_interest" and the key "main" both
// go to it without looking it up.
TraceIndexBuilder::TraceIndexBuilder()
{
    threads_.emplace_back();  // the main thread's, always first
    walks_.emplace_back();
}

// Defined here because destroying the walks needs the full definition of Walk, which this source
// file holds.
TraceIndexBuilder::~TraceIndexBuilder() = default;

// Returns false so that callers can fail and return in one step. The buffer's memory is given up,
// as nothing will be parsed any more.
bool TraceIndexBuilder::fail()
{
    failed_ = true;
    buffer_.clear();
    buffer_.shrink_to_fit();
    return false;
}

// Allowed only between documents. Offsets start again at 0, but the threads, their open nodes and
// the text tables carry over, so a frame may be called in one document and return in a later one.
bool TraceIndexBuilder::begin(std::int32_t document)
{
    if (failed_ || state_ != State::AFTER)
        return fail();
    document_ = document;
    buffer_.clear();
    buffer_offset_ = 0;
    state_ = State::TOP;
    return true;
}

// True also when the piece ends inside an item: the rest waits in the buffer, and only end()
// treats it as an error.
bool TraceIndexBuilder::feed(std::string_view piece)
{
    if (failed_)
        return false;
    buffer_.append(piece);
    return parse(false);
}

bool TraceIndexBuilder::end()
{
    if (failed_ || !parse(true))
        return false;
    // Needed besides parse(true), which sees nothing wrong when the bytes stop exactly between two
    // items and the buffer is empty.
    if (state_ != State::AFTER)
        return fail();  // the document ends inside its map
    buffer_.clear();
    return true;
}

bool TraceIndexBuilder::parse(bool last)
{
    std::size_t used = 0;
    Step result = Step::DONE;
    while (result == Step::DONE && used < buffer_.size()) {
        if (state_ == State::AFTER) {
            used = buffer_.size();  // what follows the document's map is never read
            break;
        }
        // A step that returns MORE must leave `used` alone, since the bytes from there on are kept
        // and read again from the item's start.
        result = step(std::string_view(buffer_).substr(used), used);
    }
    if (result == Step::BAD || (last && result == Step::MORE))
        return fail();
    // Erased once per call and not per item, which would move the remaining bytes each time. Views
    // into the buffer end here. With items of 4 and 3 bytes done out of 10, the last 3 stay and
    // buffer_offset_ grows by 7, so it remains the document's offset of the buffer's first byte.
    buffer_.erase(0, used);
    buffer_offset_ += static_cast<std::int64_t>(used);
    return true;
}

namespace {

// The count of entries in the header of a map (or an array) at the start
// of `rest`, into `count`, and its size added to `used`.
TraceIndexBuilder::Step header(std::string_view rest, std::size_t &used, bool map, std::uint32_t &count)
{
    const auto lead = static_cast<unsigned char>(rest[0]);
    // A 16-bit count takes 2 bytes after the lead and a 32-bit one 4; a short header has its count
    // in the lead itself. `rest` has at least one byte, as parse() steps only while some are left.
    const std::size_t needed = lead == 0xde || lead == 0xdc ? 3 : lead == 0xdf || lead == 0xdd ? 5 : 1;
    if (rest.size() < needed)
        return TraceIndexBuilder::Step::MORE;
    MsgpackReader reader(rest);
    std::optional<std::uint32_t> found = map ? reader.map_header() : reader.array_header();
    if (!found)
        return TraceIndexBuilder::Step::BAD;
    count = *found;
    used += static_cast<std::size_t>(reader.at() - rest.data());
    return TraceIndexBuilder::Step::DONE;
}

// The size of the item at the start of `rest` when it is whole; 0 when
// more bytes are needed, and none when it is no item (or does not decode,
// with `decodable`).
std::optional<std::size_t> whole_item(std::string_view rest, bool decodable)
{
    MsgpackCheck check = decodable ? check_decodable(rest) : check_one_value(rest);
    // EXTRA_BYTES is the usual case, as the next items follow in the buffer. A whole item has at
    // least its lead byte, so 0 is free to mean that more is needed.
    if (check.outcome == MsgpackCheck::ONE_VALUE || check.outcome == MsgpackCheck::EXTRA_BYTES)
        return check.offset;
    if (check.outcome == MsgpackCheck::TRUNCATED || check.outcome == MsgpackCheck::EMPTY)
        return 0;
    return std::nullopt;
}

}  // namespace

// Takes one item or header per call. The counters entries_left_, threads_left_ and records_left_
// say how much is due at each level of nesting, and the state says what kind of item comes next.
TraceIndexBuilder::Step TraceIndexBuilder::step(std::string_view rest, std::size_t &used)
{
    switch (state_) {
    case State::TOP:
        if (Step read = header(rest, used, true, entries_left_); read != Step::DONE)
            return read;
        state_ = entries_left_ == 0 ? State::AFTER : State::TOP_KEY;
        return Step::DONE;
    case State::FRAMES:
        if (Step read = header(rest, used, true, threads_left_); read != Step::DONE)
            return read;
        state_ = State::FRAMES_KEY;
        // An empty map has no key to wait for, so entry_done() replaces the state just set; an
        // empty run is treated likewise below.
        if (threads_left_ == 0)
            entry_done();
        return Step::DONE;
    case State::TOP_KEY:
    case State::FRAMES_KEY:
    case State::SKIP_VALUE: {
        // Keys are decoded by the Python reader, other values skipped.
        std::optional<std::size_t> whole = whole_item(rest, state_ != State::SKIP_VALUE);
        if (!whole)
            return Step::BAD;
        if (*whole == 0)
            return Step::MORE;
        std::string_view item = rest.substr(0, *whole);
        used += *whole;
        if (state_ == State::SKIP_VALUE) {
            entry_done();
            return Step::DONE;
        }
        if (state_ == State::FRAMES_KEY)
            return thread_key(item);
        std::optional<std::string_view> key = MsgpackReader(item).str();
        if (key == "frames")
            state_ = State::FRAMES;
        else if (key == "frames_of_interest") {
            thread_ = 0;
            // Tells run_done() that this run is itself an entry of the top map and not one of the
            // threads counted by threads_left_.
            in_frames_ = false;
            state_ = State::RUN;
        }
        else
            state_ = State::SKIP_VALUE;
        return Step::DONE;
    }
    case State::RUN:
        if (Step read = header(rest, used, false, records_left_); read != Step::DONE)
            return read;
        state_ = State::RECORDS;
        if (records_left_ == 0)
            run_done();
        return Step::DONE;
    case State::RECORDS:
        return record(rest, used);
    case State::AFTER:
        break;
    }
    return Step::DONE;
}

TraceIndexBuilder::Step TraceIndexBuilder::thread_key(std::string_view item)
{
    // The key as the Python reader takes it: the same int or str is the same
    // thread, and "main" is the main thread's.
    std::string_view text;
    // The prefix keeps types apart: the str "5" becomes "s5" and the int 5 becomes "i5". Neither
    // prefix can produce "main", as the str "main" is the only key left without one.
    std::string canonical;
    switch (given(item, text)) {
    case Given::STR:
        if (text == "main")
            canonical = "main";
        else
            canonical.append("s").append(text);
        break;
    case Given::INT:
        canonical = "i" + std::to_string(*MsgpackReader(item).int64());
        break;
    default:
        return Step::BAD;
    }
    if (canonical == "main")
        thread_ = 0;
    else {
        // The size before the insertion is the index the new thread will get. A key seen before,
        // in this document or an earlier one, leads back to its thread and goes on with its walk.
        auto [found, added] = thread_numbers_.try_emplace(canonical, threads_.size());
        if (added) {
            threads_.emplace_back().key = item;
            walks_.emplace_back();
        }
        thread_ = found->second;
    }
    in_frames_ = true;
    state_ = State::RUN;
    return Step::DONE;
}

// Changes a thread only once the whole record is in the buffer, so a record that arrives in
// several pieces is taken once.
TraceIndexBuilder::Step TraceIndexBuilder::record(std::string_view rest, std::size_t &used)
{
    Record fields;
    if (!read_record(rest, fields)) {
        std::optional<std::size_t> whole = whole_item(rest, false);
        // Size 0 means that the record is cut short; an item that is whole and still was not read
        // is bad.
        return whole && *whole == 0 ? Step::MORE : Step::BAD;
    }
    // Must be worked out before `used` moves past the record: it is the document's offset of the
    // record's first byte.
    const std::int64_t offset = buffer_offset_ + static_cast<std::int64_t>(used);
    Walker walker(walks_[thread_], threads_[thread_], strings_, paths_, document_);
    if (!walker.take(fields, offset))
        return Step::BAD;
    used += fields.bytes.size();
    if (--records_left_ == 0)
        run_done();
    return Step::DONE;
}

void TraceIndexBuilder::entry_done()
{
    // Each call matches one key taken from the top map, so the count is at least 1 here and cannot
    // wrap.
    state_ = --entries_left_ == 0 ? State::AFTER : State::TOP_KEY;
}

void TraceIndexBuilder::run_done()
{
    // The order of the test matters: outside `frames`, threads_left_ is not touched. After the
    // last thread's run, the `frames` entry itself is done, which takes one from the top map's
    // count.
    if (in_frames_ && --threads_left_ != 0)
        state_ = State::FRAMES_KEY;
    else
        entry_done();
}

// To be called once, after the last document: a second call would add the nodes to the levels
// again.
bool TraceIndexBuilder::finish()
{
    if (failed_ || state_ != State::AFTER)
        return fail();
    for (std::size_t number = 0; number < threads_.size(); ++number) {
        IndexedThread &thread = threads_[number];
        // Must come before the levels are filled, since it sets the stops of the nodes that are
        // still open.
        Walker(walks_[number], thread, strings_, paths_, document_).end();
        for (std::size_t node = 0; node < thread.start.size(); ++node) {
            if (thread.flags[node] & EVENT)
                continue;
            const std::uint32_t depth = thread.depth[node];
            if (thread.levels.size() <= depth)
                thread.levels.resize(depth + 1);
            // A node joins a level only after the one before it at that depth has ended, and times
            // never go back, so both starts and stops are in ascending order within a level.
            IndexedThread::Level &level = thread.levels[depth];
            level.nodes.push_back(static_cast<std::uint32_t>(node));
            level.starts.push_back(thread.start[node]);
            level.stops.push_back(thread.stop[node]);
        }
    }
    return true;
}

}  // namespace tavi
