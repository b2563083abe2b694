#include "utils/clock.hpp"

#include <pthread.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

namespace tavi {

namespace {

// Bumped in every child after fork(): a thread whose generator was seeded
// under another generation reseeds, so a child never replays the parent's
// stream.
std::atomic<std::uint64_t> fork_generation{0};

void on_fork_child() noexcept
{
    fork_generation.fetch_add(1, std::memory_order_relaxed);
}

// The per-thread stream needs libsodium and the fork hook. Without either,
// every draw goes to the OS source, which is slower but just as safe.
bool stream_available() noexcept
{
    static const bool available = [] {
        bool hooked = pthread_atfork(nullptr, nullptr, on_fork_child) == 0;
        return sodium_init() >= 0 && hooked;
    }();
    return available;
}

// A ChaCha20 keystream with fast key erasure: each block's first bytes become
// the next key, so a thread's past output cannot be recovered from its state.
class StreamGenerator {
public:
    StreamGenerator() = default;
    StreamGenerator(const StreamGenerator &) = delete;
    StreamGenerator &operator=(const StreamGenerator &) = delete;
    ~StreamGenerator()
    {
        sodium_memzero(key_, sizeof key_);
        sodium_memzero(block_, sizeof block_);
    }

    void fill(unsigned char *dest, std::size_t size) noexcept
    {
        std::uint64_t generation = fork_generation.load(std::memory_order_relaxed);
        if (generation != generation_)
            reseed(generation);
        while (size > 0) {
            if (position_ == sizeof block_)
                refill();
            std::size_t n = std::min(size, sizeof block_ - position_);
            std::memcpy(dest, block_ + position_, n);
            sodium_memzero(block_ + position_, n);
            position_ += n;
            dest += n;
            size -= n;
        }
    }

private:
    static constexpr std::size_t key_size = crypto_stream_chacha20_KEYBYTES;

    void reseed(std::uint64_t generation) noexcept
    {
        randombytes_buf(key_, sizeof key_);
        sodium_memzero(block_, sizeof block_);
        position_ = sizeof block_;
        nonce_ = 0;
        generation_ = generation;
    }

    // The key is new for every block, so the counter nonce is only a second
    // guarantee that no keystream block repeats.
    void refill() noexcept
    {
        unsigned char nonce[crypto_stream_chacha20_NONCEBYTES];
        static_assert(sizeof nonce == sizeof nonce_);
        std::memcpy(nonce, &nonce_, sizeof nonce);
        ++nonce_;
        crypto_stream_chacha20(block_, sizeof block_, nonce, key_);
        std::memcpy(key_, block_, key_size);
        sodium_memzero(block_, key_size);
        position_ = key_size;
    }

    unsigned char key_[key_size] = {};
    unsigned char block_[256] = {};
    std::size_t position_ = sizeof block_;
    std::uint64_t nonce_ = 0;
    // Never equal to a real generation, so the first draw seeds.
    std::uint64_t generation_ = ~std::uint64_t{0};
};

void random_bytes(void *dest, std::size_t size) noexcept
{
    if (!stream_available()) {
        randombytes_buf(dest, size);
        return;
    }
    thread_local StreamGenerator generator;
    generator.fill(static_cast<unsigned char *>(dest), size);
}


std::uint64_t milliseconds_since_epoch(const timespec &ts) noexcept
{
    if (ts.tv_sec < 0)
        return 0;
    // Unsigned wrap-around keeps the low 48 bits right even for absurd clocks.
    std::uint64_t ms = static_cast<std::uint64_t>(ts.tv_sec) * 1000u
        + static_cast<std::uint64_t>(ts.tv_nsec / 1000000);
    return ms & ((std::uint64_t{1} << 48) - 1);
}

constexpr std::size_t ulid_length = 26;

// The 5 bits of the character `index` of a ULID's text. 26 characters of 5
// bits hold 130 bits: the first takes only the top 3. Each is read from the
// 64-bit half that holds it at a fixed shift (one straddles the halves), a
// few instructions a character: a frame id is made at every recorded call.
template <std::size_t index>
unsigned base32_digit(std::uint64_t high, std::uint64_t low) noexcept
{
    constexpr unsigned shift = 5 * (ulid_length - 1 - index);
    if constexpr (shift >= 64)
        return static_cast<unsigned>(high >> (shift - 64)) & 31;
    else if constexpr (shift + 5 <= 64)
        return static_cast<unsigned>(low >> shift) & 31;
    else
        return static_cast<unsigned>((low >> shift) | (high << (64 - shift))) & 31;
}

template <std::size_t... Index>
void write_base32(const Ulid &ulid, char *text, std::index_sequence<Index...>) noexcept
{
    static constexpr char alphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
    ((text[Index] = alphabet[base32_digit<Index>(ulid.high, ulid.low)]), ...);
}

// The 26 characters of a ULID's Crockford base 32 text.
void write_ulid_text(const Ulid &ulid, char *text) noexcept
{
    write_base32(ulid, text, std::make_index_sequence<ulid_length>());
}

// Made in place: identifiers are made at every recorded call.
std::string prefixed_ulid(std::string_view prefix, const timespec &now)
{
    std::string id(prefix.size() + ulid_length, '\0');
    prefix.copy(id.data(), prefix.size());
    write_ulid_text(make_ulid_at(now), id.data() + prefix.size());
    return id;
}

}  // namespace

timespec clock_now() noexcept
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts;
}

std::optional<double> timestamp_from(const timespec &now)
{
    if (now.tv_sec < 0)
        return std::nullopt;
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1000000000.0;
}

std::optional<double> timestamp()
{
    return timestamp_from(clock_now());
}

Ulid make_ulid_at(const timespec &now)
{
    // The 80 random bits, drawn at once.
    unsigned char random[10];
    random_bytes(random, sizeof random);
    std::uint16_t r16;
    std::uint64_t r64;
    std::memcpy(&r16, random, sizeof r16);
    std::memcpy(&r64, random + sizeof r16, sizeof r64);
    return Ulid{(milliseconds_since_epoch(now) << 16) | r16, r64};
}

std::string ulid_text(const Ulid &ulid)
{
    std::string text(ulid_length, '0');
    write_ulid_text(ulid, text.data());
    return text;
}

std::string new_frame_id()
{
    return std::string(new_frame_id_at(clock_now()).view());
}

FrameId new_frame_id_at(const timespec &now)
{
    static constexpr std::string_view prefix = "frm_";
    static_assert(FrameId::size == prefix.size() + ulid_length);
    FrameId id;
    prefix.copy(id.data(), prefix.size());
    write_ulid_text(make_ulid_at(now), id.data() + prefix.size());
    return id;
}

std::string new_trace_id()
{
    return prefixed_ulid("trc_", clock_now());
}

}  // namespace tavi
