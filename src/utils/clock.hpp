// Wall-clock timestamps and ULID-based identifiers.
#pragma once

#include <array>
#include <ctime>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavi {

// CLOCK_REALTIME, read once for what an event needs: its frame id and its
// timestamp are then of the same instant.
timespec clock_now() noexcept;

// Seconds since the Unix epoch from CLOCK_REALTIME, nanoseconds as the
// fraction. Empty when the clock reads before the epoch (the caller reports
// "System time is before unix epoch").
std::optional<double> timestamp();
std::optional<double> timestamp_from(const timespec &now);

inline constexpr std::string_view clock_before_epoch_message = "System time is before unix epoch";

struct Ulid {
    std::uint64_t high;  // 48 bits of milliseconds, then 16 random bits
    std::uint64_t low;   // 64 random bits
};

// A fresh ULID made at `now`: its milliseconds (0 before the epoch, low 48 bits
// kept), then 16 and 64 bits from this thread's cryptographically secure
// generator.
Ulid make_ulid_at(const timespec &now);

// The 26-character Crockford base32 text of a ULID.
std::string ulid_text(const Ulid &ulid);

// A frame identifier, "frm_" and a fresh ULID's text, held by value: one is
// made at every recorded call, and copied to the frame's stack entry and
// record without an allocation.
class FrameId {
public:
    static constexpr std::size_t size = 30;
    std::string_view view() const noexcept { return {text_.data(), size}; }
    char *data() noexcept { return text_.data(); }

private:
    std::array<char, size> text_{};
};

FrameId new_frame_id_at(const timespec &now);

// Prefix followed by a fresh ULID's text: "frm_..." or "trc_...".
std::string new_frame_id();
std::string new_trace_id();

}  // namespace tavi
