// The per-thread call-frame bookkeeping and the record buffers.
#include <algorithm>
#include <iterator>

#include "profiler/profiler.hpp"
#include "utils/clock.hpp"
#include "utils/thread.hpp"

namespace tavi {

// Fills `caller` with a copy of the entry that was on top before the push, and leaves it untouched
// when the stack is empty. On false nothing was pushed and neither output was set.
bool open_frame(ProfilerState &state, PyObject *frame, const timespec &now, FrameId &frame_id,
                std::optional<FrameEntry> &caller)
{
    ThreadCell *cell = state.cells.current();
    if (cell == nullptr)
        return false;
    auto borrow = cell->borrow_exclusive();
    if (!borrow)
        return false;
    std::vector<FrameEntry> &stack = cell->call_frames;
    if (!stack.empty())
        caller = stack.back();
    frame_id = new_frame_id_at(now);
    stack.push_back({PyRef::borrow(frame), frame_id});
    return true;
}

// False means only that the borrow was refused. A frame that is not on the stack gives true with
// `frame_id` left unset, so callers must check it.
bool close_frame(ProfilerState &state, PyObject *frame, std::optional<FrameId> &frame_id)
{
    // A thread without a stack does not get one here.
    ThreadCell *cell = state.cells.find_current();
    if (cell == nullptr)
        return true;
    // Released after the borrow ended, since that can run arbitrary code:
    // the returning frame, and any frames left above it.
    PyRef returned;
    std::vector<FrameEntry> left_above;
    {
        auto borrow = cell->borrow_exclusive();
        if (!borrow)
            return false;
        std::vector<FrameEntry> &stack = cell->call_frames;
        auto is_frame = [frame](const FrameEntry &entry) { return entry.frame.get() == frame; };
        auto found = std::find_if(stack.rbegin(), stack.rend(), is_frame);
        if (found == stack.rend())
            return true;
        frame_id = found->frame_id;
        returned = std::move(found->frame);
        // A reverse iterator's base() is one past its element, hence the prev. With A, B, C on the
        // stack and B closing, base() is at C and `first` at B: C moves to `left_above`, and the
        // erase leaves A.
        auto first = std::prev(found.base());
        left_above.assign(std::make_move_iterator(std::next(first)), std::make_move_iterator(stack.end()));
        stack.erase(first, stack.end());
    }
    return true;
}

bool push_frame_data(ProfilerState &state, std::string_view record)
{
    auto thread = current_thread();
    if (!thread)
        return false;
    push_frame_data(state, thread->native_id, record.size(), [record](RawOut &out) { out.append(record); });
    return true;
}

// Pass both containers empty: the swaps put their old contents into the state, uncounted in
// `buffered_bytes`.
std::uint64_t take_records(ProfilerState &state, RecordList &main_records, ThreadRecords &thread_records)
{
    std::uint64_t taken = 0;
    {
        std::lock_guard lock(state.frames_of_interest_lock);
        std::swap(main_records, state.frames_of_interest);
        taken += main_records.byte_size();
        // Subtracts just what was taken instead of storing zero, because the other buffer's bytes
        // are still counted here. With 300 bytes here and threads holding 200 and 100, the counter
        // drops by 600 in all, the value returned.
        state.buffered_bytes.fetch_sub(main_records.byte_size(), std::memory_order_relaxed);
    }
    {
        std::lock_guard lock(state.frames_lock);
        std::swap(thread_records, state.frames);
        for (const auto &[native_id, records] : thread_records) {
            taken += records.byte_size();
            state.buffered_bytes.fetch_sub(records.byte_size(), std::memory_order_relaxed);
        }
    }
    return taken;
}

}  // namespace tavi
