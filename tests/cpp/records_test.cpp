/*
 * Checks how a record list lays its records out in fixed-size chunks, and how a document buffer
 * joins such lists with other text. The tests look at a list through its iteration calls, as
 * records and as runs of bytes per chunk, so they pin down both the contents and where the chunks
 * break. They cover copying a record in, writing it in place under a size bound, taking chunks off
 * the front, reusing released memory and recovering when a writer throws. The document tests then
 * splice lists between pieces of text and compare the bytes copied out.
 */
#include "utils/records.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using tavi::RecordList;

// Has to match the capacity the list uses for its chunks: the expected layouts below are worked
// out from 65536 bytes.
constexpr std::size_t chunk_capacity = 64 * 1024;

std::vector<std::string> records_of(const RecordList &list)
{
    std::vector<std::string> records;
    // Copies each record, so the result stays valid after the list is gone, as when the list is a
    // temporary returned by take_front.
    list.for_each([&](std::string_view record) { records.emplace_back(record); });
    return records;
}

std::vector<std::size_t> chunk_sizes(const RecordList &list)
{
    std::vector<std::size_t> sizes;
    list.for_each_chunk([&](std::string_view chunk) { sizes.push_back(chunk.size()); });
    return sizes;
}

std::string concatenated_chunks(const RecordList &list)
{
    std::string bytes;
    list.for_each_chunk([&](std::string_view chunk) { bytes += chunk; });
    return bytes;
}

// A record of `size` bytes that differs from its neighbours.
std::string record(std::size_t size, char fill)
{
    // Parentheses matter: with braces the two values would be taken as a list of characters.
    return std::string(size, fill);
}

TEST(RecordList, StartsEmpty)
{
    RecordList list;
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(list.size(), 0u);
    EXPECT_EQ(list.byte_size(), 0u);
    EXPECT_TRUE(records_of(list).empty());
    // With no records, for_each_chunk must not call back at all, not even with an empty run.
    EXPECT_TRUE(chunk_sizes(list).empty());
}

struct LayoutCase {
    const char *name;
    std::vector<std::string> records;
    // Sizes of the runs handed to for_each_chunk.
    std::vector<std::size_t> chunks;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the type's namespace.
// Without it a failure would print the raw bytes of the struct.
void PrintTo(const LayoutCase &c, std::ostream *os)
{
    *os << c.name;
}

class RecordListLayout : public testing::TestWithParam<LayoutCase> {};

// Reads the same list in several ways: the records show that boundaries survive, the chunk sizes
// show where runs break, and the joined chunks show that nothing stands between the records.
TEST_P(RecordListLayout, KeepsRecordsInOrderWithoutSpanningChunks)
{
    const LayoutCase &c = GetParam();
    RecordList list;
    std::string all;
    for (const std::string &r : c.records) {
        list.push(r);
        all += r;
    }

    EXPECT_EQ(list.size(), c.records.size());
    EXPECT_EQ(list.empty(), c.records.empty());
    EXPECT_EQ(list.byte_size(), all.size());
    EXPECT_EQ(records_of(list), c.records);
    EXPECT_EQ(chunk_sizes(list), c.chunks);
    EXPECT_EQ(concatenated_chunks(list), all);
}

std::vector<std::string> many(std::size_t count, std::size_t size)
{
    std::vector<std::string> records;
    for (std::size_t i = 0; i < count; ++i)
        records.push_back(record(size, static_cast<char>('a' + i % 26)));
    return records;
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string> &b)
{
    // The first list is taken by value, so appending changes a copy and the caller's list stays as
    // it was.
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Empty records count as records but add no bytes, so three of them give no run at all. In
// exactly_one_chunk, 65535 + 1 bytes fill the chunk to the last byte and "z" has to start another.
// A record over the capacity gets a chunk that nothing else joins: "tail" after 65537 bytes begins
// a new one.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecordListLayout,
    testing::Values(
        LayoutCase{"small", {"a", "bc", "def"}, {6}},
        LayoutCase{"only_empty", {"", "", ""}, {}},
        LayoutCase{"empty_first_middle_last", {"", "ab", "", "c", ""}, {3}},
        // 65 records of 1000 bytes fill 65000 of 65536; the 66th starts a chunk.
        LayoutCase{"fills_a_chunk", many(70, 1000), {65000, 5000}},
        LayoutCase{"exactly_one_chunk", {record(chunk_capacity - 1, 'x'), "y", "z"},
                   {chunk_capacity, 1}},
        LayoutCase{"big_record_gets_its_own_chunk",
                   {"head", record(chunk_capacity + 1, 'B'), "tail"},
                   {4, chunk_capacity + 1, 4}},
        LayoutCase{"empty_after_big_record",
                   {record(100000, 'B'), "", record(100000, 'C'), "", "t"},
                   {100000, 100000, 1}},
        LayoutCase{"empty_between_chunks", concat(concat(many(65, 1000), {""}), many(2, 1000)),
                   {65000, 2000}}),
    [](const testing::TestParamInfo<LayoutCase> &info) { return info.param.name; });

TEST(RecordList, CopiesTheRecord)
{
    RecordList list;
    std::string source = "abc";
    list.push(source);
    // Changing the source after the push shows whether the list kept its own bytes or a view of
    // the caller's.
    source[0] = 'X';
    EXPECT_EQ(records_of(list), std::vector<std::string>{"abc"});
}

}  // namespace

namespace {

// Writes `text` into the chunk given, as the record encoders do.
auto writes(std::string text)
{
    // Captures by value because the lambda outlives the parameter.
    return [text](tavi::RawOut &out) { out += text; };
}

TEST(RecordListEmplace, WritesInPlaceWhatPushWouldCopy)
{
    RecordList pushed, emplaced;
    // Includes an empty record, whose bound is 0, and one of 65541 bytes, which exceeds a standard
    // chunk.
    std::vector<std::string> all = concat(many(70, 1000), {"", "tail", record(chunk_capacity + 5, 'B'), "end"});
    for (const std::string &r : all) {
        pushed.push(r);
        // The bound is the exact size here, so the chunks must break where push breaks them.
        emplaced.emplace(r.size(), writes(r));
    }
    EXPECT_EQ(records_of(emplaced), all);
    EXPECT_EQ(chunk_sizes(emplaced), chunk_sizes(pushed));
    EXPECT_EQ(emplaced.byte_size(), pushed.byte_size());
}

// A bound larger than the record itself starts a new chunk when the room
// left is smaller than the bound, whatever the record turns out to take.
TEST(RecordListEmplace, TheBoundDecidesTheChunk)
{
    RecordList list;
    // Leaves 100 bytes free. A bound of 100 just fits, and its record takes 4 of them, leaving 96.
    // The next bound of 101 is too large, so a new chunk starts although the record's 15 bytes
    // would have fitted. The runs are therefore 65436 + 4 = 65440 and 15.
    list.push(record(chunk_capacity - 100, 'a'));
    list.emplace(100, writes("fits"));
    list.emplace(101, writes("bound too large"));
    EXPECT_EQ(records_of(list),
              (std::vector<std::string>{record(chunk_capacity - 100, 'a'), "fits", "bound too large"}));
    EXPECT_EQ(chunk_sizes(list), (std::vector<std::size_t>{chunk_capacity - 96, 15}));
}

// Taken apart at chunk boundaries, the parts hold every record once, in
// order, each part within its bound unless one chunk alone exceeds it.
TEST(RecordList, TakeFrontSplitsAtChunksWithinTheBound)
{
    // Gives chunks of 65000, 65000, 65000, 5000, 196608, 65005 and 5000 bytes. With a bound of
    // 131072, taking as many whole chunks as fit gives parts of 130000, 70000, 196608 and 70005
    // bytes.
    std::vector<std::string> all =
        concat(concat(many(200, 1000), {"", record(3 * chunk_capacity, 'B'), "", "after"}), many(70, 1000));
    RecordList list;
    for (const std::string &r : all)
        list.push(r);
    const std::size_t total = list.byte_size();

    std::vector<std::string> joined;
    std::vector<std::size_t> part_bytes;
    std::size_t taken = 0;
    // Ends only because each call takes at least one chunk, even one larger than the bound;
    // otherwise the big record would stay at the front forever.
    while (!list.empty()) {
        RecordList part = list.take_front(2 * chunk_capacity);
        EXPECT_FALSE(part.empty());
        part_bytes.push_back(part.byte_size());
        taken += part.byte_size();
        EXPECT_EQ(list.byte_size(), total - taken);
        for (const std::string &r : records_of(part))
            joined.push_back(r);
    }
    EXPECT_EQ(joined, all);
    // The only part allowed over the bound is the big record's chunk by itself, so its size must
    // be exact.
    for (std::size_t bytes : part_bytes)
        EXPECT_TRUE(bytes <= 2 * chunk_capacity || bytes == 3 * chunk_capacity) << bytes;
    EXPECT_GT(part_bytes.size(), 3u);
}

TEST(RecordList, TakeFrontOfWhatFitsTakesEverything)
{
    RecordList list;
    list.push("a");
    list.push("");
    // The empty record comes along with "a" although the bound is used up, since it adds no bytes.
    EXPECT_EQ(records_of(list.take_front(1)), (std::vector<std::string>{"a", ""}));
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(list.byte_size(), 0u);
    EXPECT_TRUE(list.take_front(10).empty());
}

// The memory of each chunk, in order.
std::vector<const char *> chunk_memory(const RecordList &list)
{
    // The pointers serve as addresses to compare and are not read through, since the list may be
    // gone by then.
    std::vector<const char *> memory;
    list.for_each_chunk([&](std::string_view chunk) { memory.push_back(chunk.data()); });
    return memory;
}

// A released list's chunks of the standard capacity are the next lists'
// room, memory written to already; a larger one goes back to the allocator.
TEST(RecordList, TheNextListsTakeTheChunksOfAReleasedOne)
{
    // Declared outside the block so that the addresses outlast the list, whose destruction gives
    // its chunks back.
    std::vector<const char *> released;
    {
        RecordList list;
        // Each record leaves 10 bytes free, too few for the next, so there is one chunk per
        // record. The fourth is a byte over the capacity and must not be among the chunks reused.
        for (char fill : {'a', 'b', 'c'})
            list.push(record(chunk_capacity - 10, fill));
        list.push(record(chunk_capacity + 1, 'd'));
        released = chunk_memory(list);
    }
    ASSERT_EQ(released.size(), 4u);
    RecordList next;
    for (char fill : {'e', 'f', 'g'})
        next.push(record(chunk_capacity - 10, fill));
    std::vector<const char *> taken = chunk_memory(next);
    // Sorted because the order in which chunks are handed out again is not part of the check.
    std::sort(released.begin(), released.begin() + 3);
    std::sort(taken.begin(), taken.end());
    EXPECT_EQ(taken, std::vector<const char *>(released.begin(), released.begin() + 3));
    EXPECT_EQ(records_of(next), (std::vector<std::string>{record(chunk_capacity - 10, 'e'),
                                                          record(chunk_capacity - 10, 'f'),
                                                          record(chunk_capacity - 10, 'g')}));
}

// A type of its own, so that EXPECT_THROW accepts only the exception thrown by the writer.
struct Failure {};

struct FailureCase {
    const char *name;
    std::vector<std::string> before;
    std::size_t bound;
};

void PrintTo(const FailureCase &c, std::ostream *os)
{
    *os << c.name;
}

class RecordListFailedEmplace : public testing::TestWithParam<FailureCase> {};

TEST_P(RecordListFailedEmplace, LeavesTheListAsItWas)
{
    const FailureCase &c = GetParam();
    RecordList list;
    for (const std::string &r : c.before)
        list.push(r);
    // Taken before the failing call, as a copy to compare the list with afterwards.
    const auto records = records_of(list);
    const auto chunks = chunk_sizes(list);

    // The writer throws after 13 bytes are already in the chunk, so the list has to leave them out
    // of its records, its runs and its count.
    EXPECT_THROW(list.emplace(c.bound,
                              [](tavi::RawOut &out) {
                                  out += "half a record";
                                  throw Failure{};
                              }),
                 Failure);
    EXPECT_EQ(records_of(list), records);
    EXPECT_EQ(chunk_sizes(list), chunks);
    EXPECT_EQ(list.size(), c.before.size());

    list.push("next");  // and it goes on as if nothing had happened
    EXPECT_EQ(records_of(list).back(), "next");
    EXPECT_EQ(list.size(), c.before.size() + 1);
}

// Each case fails at a different point of finding room: with no chunk yet, inside a chunk with
// space, after 10 free bytes proved too few for a bound of 64, and with a bound over the capacity.
// A chunk started for the failed record must not show up as an extra run.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecordListFailedEmplace,
    testing::Values(FailureCase{"into_an_empty_list", {}, 64},
                    FailureCase{"into_the_last_chunk", {"a", "bc"}, 64},
                    FailureCase{"into_a_new_chunk", {record(chunk_capacity - 10, 'a')}, 64},
                    FailureCase{"into_a_chunk_of_its_own", {"a"}, chunk_capacity + 1}),
    [](const testing::TestParamInfo<FailureCase> &info) { return info.param.name; });

}  // namespace

namespace {

using tavi::DocumentBuffer;

RecordList list_of(const std::vector<std::string> &records)
{
    RecordList list;
    for (const std::string &r : records)
        list.push(r);
    return list;
}

std::string contents(const DocumentBuffer &document)
{
    // copy_to gets a bare pointer, so size() has to cover all that it writes. A byte it failed to
    // write would show as a question mark.
    std::string out(document.size(), '?');
    document.copy_to(out.data());
    return out;
}

struct SpliceCase {
    const char *name;
    std::vector<std::string> records;
    std::string_view separator;
    std::string expected;  // between "[" and "]"
};

void PrintTo(const SpliceCase &c, std::ostream *os)
{
    *os << c.name;
}

class DocumentSplice : public testing::TestWithParam<SpliceCase> {};

TEST_P(DocumentSplice, PutsTheRecordsBetweenTheItems)
{
    const SpliceCase &c = GetParam();
    DocumentBuffer document;
    document.items() += "[";
    // The text added after this call must follow the spliced records, not join the text added
    // before it.
    document.splice(list_of(c.records), c.separator);
    document.items() += "]";
    EXPECT_EQ(contents(document), "[" + c.expected + "]");
    EXPECT_EQ(document.size(), c.expected.size() + 2);
}

// The separator goes between records, never before the first or after the last. Empty records
// count as well, so "", "a" and "" joined by commas give ",a,". The last case has 70000 bytes,
// more than one chunk holds, so it shows that nothing is added or lost where the chunks meet.
INSTANTIATE_TEST_SUITE_P(
    Cases, DocumentSplice,
    testing::Values(SpliceCase{"none", {}, ",", ""},
                    SpliceCase{"one", {"a"}, ",", "a"},
                    SpliceCase{"joined", {"a", "bc", "d"}, ",", "a,bc,d"},
                    SpliceCase{"back_to_back", {"a", "bc", "d"}, "", "abcd"},
                    SpliceCase{"empty_records_joined", {"", "a", ""}, ",", ",a,"},
                    SpliceCase{"across_chunks", many(70, 1000), "",
                               [] {
                                   std::string all;
                                   for (const std::string &r : many(70, 1000))
                                       all += r;
                                   return all;
                               }()}),
    [](const testing::TestParamInfo<SpliceCase> &info) { return info.param.name; });

// Alternates text and lists twice, so a buffer that gathered all its text before its records would
// fail here.
TEST(DocumentBuffer, SplicesInOrderAmongItems)
{
    DocumentBuffer document;
    document.items() += "{x:[";
    document.splice(list_of({"1", "2"}), ",");
    document.items() += "],y:[";
    document.splice(list_of({"3"}), ",");
    document.items() += "]}";
    EXPECT_EQ(contents(document), "{x:[1,2],y:[3]}");
}

}  // namespace
