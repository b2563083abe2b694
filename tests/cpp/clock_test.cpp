/*
 * Checks the conversion of clock readings to timestamps and ULIDs, and the text and uniqueness of
 * the identifiers built from them. Fixed timespec values go into the conversion functions where an
 * exact result is expected; the realtime clock is read only where a range or a shape is enough.
 * Tests of the random part hold the time constant, so that a difference between two values can
 * come from nothing else.
 */
#include "utils/clock.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace {

using tavi::Ulid;

// A character's index is its 5-bit value, so the order matters: 'G' is at index 16. I, L, O and U
// are absent.
constexpr std::string_view crockford = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
constexpr std::uint64_t low_48_bits = (std::uint64_t{1} << 48) - 1;

// The value of the first `count` characters of a ULID text (at most 12).
std::uint64_t decode_prefix(std::string_view text, std::size_t count)
{
    std::uint64_t value = 0;
    for (char c : text.substr(0, count)) {
        std::size_t digit = crockford.find(c);
        // This does not stop the loop: after an unknown character the returned value is
        // meaningless, but the test has already failed.
        EXPECT_NE(digit, std::string_view::npos) << c;
        value = (value << 5) | digit;
    }
    return value;
}

bool operator==(const Ulid &a, const Ulid &b)
{
    return a.high == b.high && a.low == b.low;
}

struct TimestampCase {
    timespec now;
    std::optional<double> expected;
};

TEST(Timestamp, FromTimespec)
{
    // The last row is -1 s plus 999999999 ns, one nanosecond before the epoch, which already has
    // no timestamp; the epoch itself has one.
    const TimestampCase cases[] = {
        {{1734000000, 500000000}, 1734000000.5},
        {{1734000000, 0}, 1734000000.0},
        {{0, 0}, 0.0},
        {{0, 1}, 1e-9},
        {{-1, 999999999}, std::nullopt},
    };
    for (const TimestampCase &c : cases) {
        SCOPED_TRACE(testing::Message() << c.now.tv_sec << "s " << c.now.tv_nsec << "ns");
        EXPECT_EQ(tavi::timestamp_from(c.now), c.expected);
    }
}

TEST(Timestamp, ReadsTheRealtimeClock)
{
    // The bounds go through the same conversion as the value, so rounding cannot reverse their
    // order. A double near 1.7e9 has steps of about 0.24 microseconds, so close readings may come
    // out equal and the comparisons must allow that.
    timespec before{}, after{};
    clock_gettime(CLOCK_REALTIME, &before);
    std::optional<double> now = tavi::timestamp();
    clock_gettime(CLOCK_REALTIME, &after);
    ASSERT_TRUE(now.has_value());
    EXPECT_GE(*now, *tavi::timestamp_from(before));
    EXPECT_LE(*now, *tavi::timestamp_from(after));
}

struct UlidTimeCase {
    timespec now;
    std::uint64_t milliseconds;
};

TEST(Ulid, TimePartIsTheMillisecondsModulo2To48)
{
    // 2^40 seconds are about 1.1e15 ms, more than 48 bits hold (about 2.8e14). As 1000 mod 256 is
    // 232, the expected value is 232 * 2^40 + 5.
    const time_t far_future = time_t{1} << 40;
    const UlidTimeCase cases[] = {
        {{1734000000, 123456789}, 1734000000123},
        {{1, 999999}, 1000},  // truncated, not rounded
        {{0, 0}, 0},
        {{far_future, 5000000}, (std::uint64_t(far_future) * 1000 + 5) & low_48_bits},
        {{-1, 0}, 0},  // before the epoch
        {{-1734000000, 123456789}, 0},
    };
    for (const UlidTimeCase &c : cases) {
        SCOPED_TRACE(testing::Message() << c.now.tv_sec << "s " << c.now.tv_nsec << "ns");
        Ulid ulid = tavi::make_ulid_at(c.now);
        // The time fills the top 48 bits of the high word, above 16 other bits. In the text, ten
        // characters carry 50 bits, of which the first two are padding zeros.
        EXPECT_EQ(ulid.high >> 16, c.milliseconds);
        EXPECT_EQ(decode_prefix(tavi::ulid_text(ulid), 10), c.milliseconds);
    }
}

TEST(Ulid, BeforeEpochTextStartsWithTenZeros)
{
    std::string text = tavi::ulid_text(tavi::make_ulid_at({-10, 0}));
    EXPECT_EQ(text.substr(0, 10), "0000000000");
}

TEST(Ulid, TextLayout)
{
    // 26 characters carry 130 bits for a 128-bit value, so the first one holds only three bits and
    // never passes '7'. With just the top bit set those three are 100, hence the leading '4'.
    const std::pair<Ulid, std::string_view> cases[] = {
        {{0, 0}, "00000000000000000000000000"},
        {{~std::uint64_t{0}, ~std::uint64_t{0}}, "7ZZZZZZZZZZZZZZZZZZZZZZZZZ"},
        {{std::uint64_t{1} << 63, 0}, "40000000000000000000000000"},
        {{0, 1}, "00000000000000000000000001"},
        {{0, 0x20}, "00000000000000000000000010"},
        // Bit 64 is the top bit of the 5-bit group of bits 64..60.
        {{1, 0}, "0000000000000G000000000000"},
        {{0x0123456789ABCDEF, 0xFEDCBA9876543210}, "014D2PF2DBSQQZXQ5TK1V58CGG"},
    };
    for (const auto &[ulid, text] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(tavi::ulid_text(ulid), text);
    }
}

TEST(Ulid, SameMillisecondSharesTimeButNotRandomness)
{
    const timespec now{1734000000, 250000000};
    std::string first = "frm_" + tavi::ulid_text(tavi::make_ulid_at(now));
    std::string second = "frm_" + tavi::ulid_text(tavi::make_ulid_at(now));
    // 14 characters are the 4 of the prefix and the 10 of the time; the other 16 carry the
    // remaining 80 bits.
    EXPECT_EQ(first.substr(0, 14), second.substr(0, 14));
    EXPECT_NE(first.substr(14), second.substr(14));
}

TEST(Ulid, IdentifierShape)
{
    const std::pair<std::string (*)(), std::string_view> makers[] = {
        {tavi::new_frame_id, "frm_"},
        {tavi::new_trace_id, "trc_"},
    };
    for (const auto &[make, prefix] : makers) {
        for (int i = 0; i < 100; ++i) {
            std::string id = make();
            SCOPED_TRACE(id);
            ASSERT_EQ(id.size(), 30u);
            EXPECT_TRUE(id.starts_with(prefix));
            EXPECT_GE(id[4], '0');
            EXPECT_LE(id[4], '7');
            EXPECT_EQ(id.find_first_not_of(crockford, 4), std::string::npos);
        }
    }
}

TEST(Ulid, ThreadsDrawDistinctValues)
{
    constexpr int thread_count = 8;
    constexpr int per_thread = 1000;
    const timespec now{1734000000, 0};
    // Sized before the threads start, so the references they capture stay valid; each thread
    // appends to its own vector and needs no lock.
    std::vector<std::vector<Ulid>> drawn(thread_count);
    std::vector<std::thread> threads;
    for (auto &out : drawn)
        threads.emplace_back([&out, now] {
            for (int i = 0; i < per_thread; ++i)
                out.push_back(tavi::make_ulid_at(now));
        });
    for (std::thread &t : threads)
        t.join();

    std::set<std::pair<std::uint64_t, std::uint64_t>> distinct;
    for (const auto &out : drawn)
        for (const Ulid &u : out)
            distinct.emplace(u.high, u.low);
    EXPECT_EQ(distinct.size(), std::size_t{thread_count * per_thread});
}

// A forked child must not replay the random stream the parent goes on with.
TEST(Ulid, ForkedChildDoesNotReplayTheParentStream)
{
    const timespec now{1734000000, 0};
    tavi::make_ulid_at(now);  // seed this thread's generator before forking

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        Ulid ulid = tavi::make_ulid_at(now);
        bool written = write(fds[1], &ulid, sizeof ulid) == sizeof ulid;
        // _exit() keeps the child from running the test program's exit handlers or flushing its
        // copies of buffered output.
        _exit(written ? 0 : 1);
    }
    // With the parent's write end closed, read() reports end of file if the child dies before
    // writing, instead of blocking forever.
    close(fds[1]);
    Ulid parent = tavi::make_ulid_at(now);
    Ulid from_child{};
    ssize_t got = read(fds[0], &from_child, sizeof from_child);
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof from_child));
    EXPECT_FALSE(parent == from_child);
}

}  // namespace
