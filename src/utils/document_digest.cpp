#include "utils/document_digest.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "utils/msgpack_check.hpp"

namespace tavi {

namespace {

// Reads MessagePack items off the front of a document; any read that does
// not find what it expects makes the reader fail for good, and the document
// is left to the Python reader, which says why it does not decode.
class Reader {
public:
    explicit Reader(std::string_view bytes) noexcept : rest_(bytes) {}
    bool failed() const noexcept { return failed_; }
    const char *at() const noexcept { return rest_.data(); }

    std::optional<std::uint32_t> map_header() { return header(0x80, 0xde, 0xdf); }
    std::optional<std::uint32_t> array_header() { return header(0x90, 0xdc, 0xdd); }

    // A str item; none (and nothing read) for any other item.
    std::optional<std::string_view> str()
    {
        if (rest_.empty())
            return fail<std::string_view>();
        const auto lead = static_cast<unsigned char>(rest_[0]);
        std::size_t size = 0, skip = 1;
        if ((lead & 0xe0) == 0xa0)
            size = lead & 0x1f;
        else if (lead == 0xd9 || lead == 0xda || lead == 0xdb) {
            skip += lead == 0xd9 ? 1 : lead == 0xda ? 2 : 4;
            if (!big_endian(1, skip - 1, size))
                return fail<std::string_view>();
        }
        else
            return std::nullopt;
        if (rest_.size() < skip + size)
            return fail<std::string_view>();
        std::string_view text = rest_.substr(skip, size);
        rest_.remove_prefix(skip + size);
        return text;
    }

    // A number as Python's isinstance(value, (int, float)) takes one: an
    // int, a float, or (with `bools`) true or false; none for anything else.
    // The item is read either way.
    std::optional<double> number(bool bools)
    {
        std::string_view item = skip();
        if (item.empty())
            return std::nullopt;
        const auto lead = static_cast<unsigned char>(item[0]);
        std::uint64_t bits = 0;
        if (lead <= 0x7f)
            return lead;
        if (lead >= 0xe0)
            return static_cast<std::int8_t>(lead);
        if (bools && (lead == 0xc2 || lead == 0xc3))
            return lead == 0xc3;
        if (lead == 0xcb && item.size() == 9) {
            read_be(item.data() + 1, 8, bits);
            double value;
            std::memcpy(&value, &bits, sizeof value);
            return value;
        }
        if (lead == 0xca && item.size() == 5) {
            read_be(item.data() + 1, 4, bits);
            float single;
            auto word = static_cast<std::uint32_t>(bits);
            std::memcpy(&single, &word, sizeof single);
            return single;
        }
        if (lead >= 0xcc && lead <= 0xcf) {
            read_be(item.data() + 1, item.size() - 1, bits);
            return static_cast<double>(bits);
        }
        if (lead >= 0xd0 && lead <= 0xd3) {
            read_be(item.data() + 1, item.size() - 1, bits);
            const unsigned width = 8 * static_cast<unsigned>(item.size() - 1);
            // Sign-extended from its width.
            auto signed_bits = static_cast<std::int64_t>(width == 64 ? bits : bits << (64 - width));
            return static_cast<double>(width == 64 ? signed_bits : signed_bits >> (64 - width));
        }
        return std::nullopt;
    }

    // A time as tavi.walk.seconds() takes one: an int or a float whose count
    // of microseconds is finite; none for anything else. The item is read
    // either way.
    std::optional<double> seconds()
    {
        std::optional<double> value = number(false);
        if (value && !std::isfinite(*value * 1'000'000))
            return std::nullopt;
        return value;
    }

    // Passes over one item, whatever it holds; returns its bytes.
    std::string_view skip()
    {
        if (failed_)
            return {};
        // Most of a record's items are scalars: their size is in their
        // lead byte, and the general check is for the maps and arrays.
        if (const std::size_t size = scalar_size(); size != 0) {
            if (rest_.size() < size)
                return fail<std::string_view>().value_or(std::string_view());
            std::string_view item = rest_.substr(0, size);
            rest_.remove_prefix(size);
            return item;
        }
        MsgpackCheck check = check_one_value(rest_);
        if (check.outcome != MsgpackCheck::ONE_VALUE && check.outcome != MsgpackCheck::EXTRA_BYTES)
            return fail<std::string_view>().value_or(std::string_view());
        std::string_view item = rest_.substr(0, check.offset);
        rest_.remove_prefix(check.offset);
        return item;
    }

    // Whether the next item is nil, false, 0 or an empty str: what Python
    // takes as false in `qualname or co_name`, of what a record holds there.
    bool next_is_falsy() const noexcept
    {
        if (rest_.empty())
            return false;
        const auto lead = static_cast<unsigned char>(rest_[0]);
        return lead == 0xc0 || lead == 0xc2 || lead == 0xa0 || lead == 0x00;
    }

private:
    template <class T>
    std::optional<T> fail()
    {
        failed_ = true;
        rest_ = {};
        return std::nullopt;
    }

    std::optional<std::uint32_t> header(unsigned char fixed, unsigned char sixteen, unsigned char thirty_two)
    {
        if (failed_ || rest_.empty())
            return fail<std::uint32_t>();
        const auto lead = static_cast<unsigned char>(rest_[0]);
        std::size_t size = 0;
        if ((lead & 0xf0) == fixed) {
            rest_.remove_prefix(1);
            return lead & 0x0f;
        }
        if (lead != sixteen && lead != thirty_two)
            return fail<std::uint32_t>();
        const std::size_t width = lead == sixteen ? 2 : 4;
        if (!big_endian(1, width, size))
            return fail<std::uint32_t>();
        rest_.remove_prefix(1 + width);
        return static_cast<std::uint32_t>(size);
    }

    bool big_endian(std::size_t at, std::size_t width, std::size_t &value) const noexcept
    {
        if (rest_.size() < at + width)
            return false;
        std::uint64_t bits = 0;
        read_be(rest_.data() + at, width, bits);
        value = static_cast<std::size_t>(bits);
        return true;
    }

    // The size of the scalar item that starts the rest, lead byte included;
    // 0 for any other item, or none.
    std::size_t scalar_size() const noexcept
    {
        if (rest_.empty())
            return 0;
        const auto lead = static_cast<unsigned char>(rest_[0]);
        if (lead <= 0x7f || lead >= 0xe0 || lead == 0xc0 || lead == 0xc2 || lead == 0xc3)
            return 1;
        if ((lead & 0xe0) == 0xa0)
            return 1 + (lead & 0x1f);
        switch (lead) {
        case 0xcc: case 0xd0: return 2;
        case 0xcd: case 0xd1: return 3;
        case 0xca: case 0xce: case 0xd2: return 5;
        case 0xcb: case 0xcf: case 0xd3: return 9;
        case 0xd9: return rest_.size() < 2 ? 0 : 2 + static_cast<unsigned char>(rest_[1]);
        default: return 0;
        }
    }

    static void read_be(const char *bytes, std::size_t width, std::uint64_t &value) noexcept
    {
        value = 0;
        for (std::size_t i = 0; i < width; ++i)
            value = value << 8 | static_cast<unsigned char>(bytes[i]);
    }

    std::string_view rest_;
    bool failed_ = false;
};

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
void read_str(Reader &reader, std::optional<std::string_view> &field)
{
    field = reader.str();
    if (!field)
        reader.skip();
}

// One record of a thread, counted as Tally._take counts it.
void take_record(Reader &reader, ThreadDigest &thread, DocumentDigest &digest)
{
    const char *start = reader.at();
    ++thread.records;
    std::optional<std::uint32_t> entries;
    {
        // Not a map: counted, and nothing more (as the Python reader does).
        Reader probe = reader;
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

void take_thread(Reader &reader, ThreadDigest &thread, DocumentDigest &digest)
{
    std::optional<std::uint32_t> records = reader.array_header();
    for (std::uint32_t i = 0; records && i < *records && !reader.failed(); ++i)
        take_record(reader, thread, digest);
}

}  // namespace

std::optional<DocumentDigest> digest_document(std::string_view document, double sql_ms)
{
    Reader reader(document);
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
