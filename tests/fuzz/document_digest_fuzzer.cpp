// libFuzzer target for digest_document, which reads whatever bytes a program
// hands the storage as a document. Its reading must agree with msgpack-cxx's
// own unpack of the same bytes, where that gives a trace document's map (the
// other inputs only have to be read within their bounds):
// - one digest per thread, in the document's order, the main thread's
//   ("frames_of_interest") without a key;
// - each with as many records as the thread's array holds;
// - and the names of its frame records, `qualname or co_name` where that is
//   a str (a later entry of a map taking the place of an earlier one, as in
//   a Python dict).
#include "utils/document_digest.hpp"

#include <msgpack.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace {

[[noreturn]] void fail(const char *what, std::string_view bytes)
{
    std::fprintf(stderr, "\n*** document_digest_fuzzer: %s\nbytes (%zu):", what, bytes.size());
    for (unsigned char c : bytes)
        std::fprintf(stderr, " %02x", c);
    std::fprintf(stderr, "\n");
    std::abort();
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

struct Expected {
    bool main = false;
    std::uint64_t records = 0;
    std::unordered_set<std::string> names;
};

Expected expected_of(const msgpack::object &records, bool main)
{
    Expected expected{main, records.via.array.size, {}};
    for (std::uint32_t i = 0; i < records.via.array.size; ++i) {
        const msgpack::object &record = records.via.array.ptr[i];
        if (record.type != msgpack::type::MAP)
            continue;
        const msgpack::object *type = nullptr, *qualname = nullptr, *co_name = nullptr;
        for (std::uint32_t n = 0; n < record.via.map.size; ++n) {
            const msgpack::object_kv &entry = record.via.map.ptr[n];
            if (is_str(entry.key, "type"))
                type = &entry.val;
            else if (is_str(entry.key, "qualname"))
                qualname = &entry.val;
            else if (is_str(entry.key, "co_name"))
                co_name = &entry.val;
        }
        if (type == nullptr || !is_str(*type, "frame"))
            continue;
        const msgpack::object *name = qualname == nullptr || is_falsy(*qualname) ? co_name : qualname;
        if (name != nullptr && name->type == msgpack::type::STR)
            expected.names.emplace(name->via.str.ptr, name->via.str.size);
    }
    return expected;
}

// The threads msgpack-cxx finds in a document; false when the bytes are not
// a trace document's map.
bool expected_threads(const msgpack::object &document, std::vector<Expected> &threads)
{
    if (document.type != msgpack::type::MAP)
        return false;
    for (std::uint32_t i = 0; i < document.via.map.size; ++i) {
        const msgpack::object_kv &entry = document.via.map.ptr[i];
        if (is_str(entry.key, "frames")) {
            if (entry.val.type != msgpack::type::MAP)
                return false;
            for (std::uint32_t n = 0; n < entry.val.via.map.size; ++n) {
                if (entry.val.via.map.ptr[n].val.type != msgpack::type::ARRAY)
                    return false;
                threads.push_back(expected_of(entry.val.via.map.ptr[n].val, false));
            }
        }
        else if (is_str(entry.key, "frames_of_interest")) {
            if (entry.val.type != msgpack::type::ARRAY)
                return false;
            threads.push_back(expected_of(entry.val, true));
        }
    }
    return true;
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
    std::vector<Expected> threads;
    if (!expected_threads(handle.get(), threads))
        return 0;
    if (!digest)
        fail("a trace document's map has no digest", bytes);
    if (digest->size() != threads.size())
        fail("another count of threads", bytes);
    for (std::size_t n = 0; n < threads.size(); ++n) {
        const tavi::ThreadDigest &found = (*digest)[n];
        if (found.key.has_value() == threads[n].main)
            fail("the main thread's digest has a key, or another thread's none", bytes);
        if (found.records != threads[n].records)
            fail("another count of records", bytes);
        std::unordered_set<std::string> names;
        for (std::string_view name : found.names)
            names.emplace(name);
        if (names != threads[n].names)
            fail("other names", bytes);
    }
    return 0;
}
