// libFuzzer target for check_one_value. Its verdict must agree with
// msgpack-cxx's own unpack of the same bytes:
// - unpacked with nothing left over: ONE_VALUE at the end, and is_map() says
//   whether the value is a map;
// - unpacked with bytes left over: EXTRA_BYTES where the value ends;
// - unpack wants more bytes: TRUNCATED at the end (EMPTY when there are none);
// - unpack finds a parse error: INVALID at a 0xc1 byte, the one never used.
// Each check runs on the thread's reused walker, so a check that leaves state
// behind shows up as a disagreement on a later input.
#include "utils/msgpack_check.hpp"

#include <msgpack.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using tavi::MsgpackCheck;

[[noreturn]] void fail(const char *what, std::string_view bytes, const MsgpackCheck &check)
{
    std::fprintf(stderr, "\n*** msgpack_check_fuzzer: %s\nbytes (%zu):", what, bytes.size());
    for (unsigned char c : bytes)
        std::fprintf(stderr, " %02x", c);
    std::fprintf(stderr, "\ncheck: %s\n", tavi::describe(check, bytes).c_str());
    std::abort();
}

void expect(bool holds, const char *what, std::string_view bytes, const MsgpackCheck &check)
{
    if (!holds)
        fail(what, bytes, check);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char *>(data), size);
    const MsgpackCheck check = tavi::check_one_value(bytes);
    const bool complete = check.outcome == MsgpackCheck::ONE_VALUE || check.outcome == MsgpackCheck::EXTRA_BYTES;

    // No complete value within `size` bytes holds a container of more than
    // `size` items or a string longer than that; these limits only stop unpack
    // from allocating for sizes the bytes cannot hold.
    const msgpack::unpack_limit limit(size, size, size, size, size);
    std::size_t offset = 0;
    try {
        msgpack::object_handle handle = msgpack::unpack(bytes.data(), size, offset, nullptr, nullptr, limit);
        expect(complete, "unpack reads a value the check does not see", bytes, check);
        expect(check.offset == offset, "the value ends elsewhere for unpack", bytes, check);
        if (offset == size) {
            expect(check.outcome == MsgpackCheck::ONE_VALUE, "exactly one value is not ONE_VALUE", bytes, check);
            expect(tavi::is_map(bytes) == (handle.get().type == msgpack::type::MAP),
                   "is_map disagrees with the unpacked type", bytes, check);
        } else {
            expect(check.outcome == MsgpackCheck::EXTRA_BYTES, "bytes after the value are not EXTRA_BYTES", bytes,
                   check);
        }
    } catch (const msgpack::insufficient_bytes &) {
        expect(check.outcome == (size == 0 ? MsgpackCheck::EMPTY : MsgpackCheck::TRUNCATED),
               "unpack wants more bytes, the check does not", bytes, check);
        expect(check.offset == size, "a truncation is not at the end", bytes, check);
    } catch (const msgpack::parse_error &) {
        expect(check.outcome == MsgpackCheck::INVALID, "unpack finds an invalid byte, the check does not", bytes,
               check);
        expect(check.offset < size && data[check.offset] == 0xc1, "INVALID points at a valid byte", bytes, check);
    } catch (const msgpack::size_overflow &) {
        expect(check.outcome == MsgpackCheck::TRUNCATED || check.outcome == MsgpackCheck::INVALID,
               "a value claims more than the bytes hold, yet the check finds it complete", bytes, check);
    }
    // Every outcome describes itself without reading out of bounds.
    expect(!tavi::describe(check, bytes).empty(), "an empty description", bytes, check);
    return 0;
}
