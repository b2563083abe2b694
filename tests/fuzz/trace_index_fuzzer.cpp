// libFuzzer target for TraceIndexBuilder, which reads stored trace
// documents as they are read from the database, a piece at a time. Its
// index must not depend on where the pieces end: the bytes fed whole and fed
// in pieces of the sizes the input's first byte picks give the same verdict
// and, where the build succeeds, the same index. And every index is a tree
// laid out in the order its nodes opened: a node's parent came before it,
// one level up, and its subtree ends within its parent's.
#include "fail.hpp"
#include "utils/trace_index.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

[[noreturn]] void fail(const char *what, std::string_view bytes)
{
    tavi::fuzz::fail_on_bytes("trace_index_fuzzer", what, bytes);
}

// The document fed twice over, as two documents of one trace; pieces of
// `piece` bytes (0: whole).
bool build(tavi::TraceIndexBuilder &builder, std::string_view document, std::size_t piece)
{
    for (std::int32_t number = 0; number < 2; ++number) {
        if (!builder.begin(number))
            return false;
        for (std::size_t at = 0; at < document.size(); at += piece == 0 ? document.size() : piece)
            if (!builder.feed(document.substr(at, piece == 0 ? std::string_view::npos : piece)))
                return false;
        if (!builder.end())
            return false;
    }
    return builder.finish();
}

bool same_records(const std::vector<tavi::HandedRecord> &a, const std::vector<tavi::HandedRecord> &b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t n = 0; n < a.size(); ++n)
        if (a[n].what != b[n].what || a[n].node != b[n].node || a[n].record != b[n].record ||
            a[n].issuer != b[n].issuer || a[n].issuer_path != b[n].issuer_path ||
            a[n].named_by_call_site != b[n].named_by_call_site)
            return false;
    return true;
}

bool same_thread(const tavi::IndexedThread &a, const tavi::IndexedThread &b)
{
    if (a.levels.size() != b.levels.size())
        return false;
    for (std::size_t depth = 0; depth < a.levels.size(); ++depth)
        if (a.levels[depth].nodes != b.levels[depth].nodes || a.levels[depth].starts != b.levels[depth].starts ||
            a.levels[depth].stops != b.levels[depth].stops)
            return false;
    return a.key == b.key && a.name == b.name && a.native_id == b.native_id && a.first_call == b.first_call &&
           a.kind == b.kind && a.label == b.label && a.depth == b.depth && a.after == b.after &&
           a.parent == b.parent && a.start == b.start && a.stop == b.stop && a.flags == b.flags &&
           a.document == b.document && a.end_document == b.end_document && a.offset == b.offset &&
           a.end_offset == b.end_offset && a.notable == b.notable && same_records(a.handed, b.handed);
}

void check_tree(const tavi::IndexedThread &thread, std::string_view bytes)
{
    const std::size_t nodes = thread.start.size();
    for (std::size_t node = 0; node < nodes; ++node) {
        const std::int32_t parent = thread.parent[node];
        if (parent >= static_cast<std::int32_t>(node) || parent < -1)
            fail("a parent after its child", bytes);
        const std::uint32_t depth = parent < 0 ? 0 : thread.depth[static_cast<std::size_t>(parent)] + 1;
        const std::size_t end = parent < 0 ? nodes : thread.after[static_cast<std::size_t>(parent)];
        if (thread.depth[node] != depth)
            fail("a depth other than its parent's and one", bytes);
        if (thread.after[node] <= node || thread.after[node] > end)
            fail("a subtree beyond its parent's", bytes);
        if (thread.stop[node] < thread.start[node])
            fail("a node that stops before it starts", bytes);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::size_t piece = 1 + data[0] % 64;
    const std::string_view document(reinterpret_cast<const char *>(data) + 1, size - 1);
    tavi::TraceIndexBuilder whole, pieces;
    const bool built = build(whole, document, 0);
    if (build(pieces, document, piece) != built)
        fail("another verdict when fed in pieces", document);
    if (!built)
        return 0;
    if (whole.threads().size() != pieces.threads().size() ||
        whole.strings().texts() != pieces.strings().texts() || whole.paths().texts() != pieces.paths().texts())
        fail("other threads or texts when fed in pieces", document);
    for (std::size_t n = 0; n < whole.threads().size(); ++n) {
        if (!same_thread(whole.threads()[n], pieces.threads()[n]))
            fail("another index when fed in pieces", document);
        check_tree(whole.threads()[n], document);
    }
    return 0;
}
