#include "utils/records.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <mutex>
#include <utility>
#include <vector>

namespace tavi {

namespace {

// Chunks of the standard capacity that record lists gave back, for the next
// ones to take. Fresh memory costs a page fault for every page a record is
// first written to; this has been written to already (a request's records,
// released when its trace is saved, are the next request's room). Up to
// 32 MiB is kept, as much as one full buffer at the profiler's default
// limit, so that a long run saving part after part reuses its memory; what
// is left over goes back to the allocator. Never destroyed: a list may be
// released while the process exits.
class ChunkPool {
public:
    ChunkPool() { free_.reserve(max_chunks); }

    char *take() noexcept
    {
        std::lock_guard lock(mutex_);
        if (free_.empty())
            return nullptr;
        char *bytes = free_.back();
        free_.pop_back();
        return bytes;
    }

    // False when the pool is full: the caller frees the memory.
    bool give(char *bytes) noexcept
    {
        std::lock_guard lock(mutex_);
        if (free_.size() == max_chunks)
            return false;
        free_.push_back(bytes);  // within the room reserved: no allocation
        return true;
    }

private:
    static constexpr std::size_t max_chunks = 512;

    std::mutex mutex_;
    std::vector<char *> free_;
};

ChunkPool &chunk_pool()
{
    static ChunkPool *pool = new ChunkPool;
    return *pool;
}

}  // namespace

void RecordList::ChunkRelease::operator()(char *bytes) const noexcept
{
    if (bytes == nullptr)
        return;
    if (capacity == chunk_capacity && chunk_pool().give(bytes))
        return;
    delete[] bytes;
}

RecordList::Chunk &RecordList::chunk_with_room(std::size_t most)
{
    if (!chunks_.empty()) {
        Chunk &last = chunks_.back();
        if (most <= last.capacity() - last.size)
            return last;
    }
    const std::size_t capacity = std::max(most, chunk_capacity);
    char *bytes = capacity == chunk_capacity ? chunk_pool().take() : nullptr;
    std::unique_ptr<char[], ChunkRelease> owned(bytes != nullptr ? bytes : new char[capacity], {capacity});
    chunks_.push_back({std::move(owned), 0});
    return chunks_.back();
}

void RecordList::drop_if_empty() noexcept
{
    if (!chunks_.empty() && chunks_.back().size == 0)
        chunks_.pop_back();
}

RecordList RecordList::take_front(std::size_t most)
{
    // The chunks taken: as many as fit, one at least.
    std::size_t chunks = 0, bytes = 0;
    while (chunks < chunks_.size() && (chunks == 0 || bytes + chunks_[chunks].size <= most))
        bytes += chunks_[chunks++].size;
    if (chunks == chunks_.size()) {
        RecordList all = std::move(*this);
        // Empty records, which have no chunk, go along.
        return all;
    }
    // The records taken: those up to the first one in the first chunk left,
    // found as for_each finds where each record is.
    std::size_t records = 0, chunk = 0, offset = 0;
    for (; records < sizes_.size(); ++records) {
        const std::size_t n = sizes_[records];
        if (n == 0)
            continue;
        if (offset + n > chunks_[chunk].size) {
            ++chunk;
            offset = 0;
        }
        if (chunk == chunks)
            break;
        offset += n;
    }
    RecordList front;
    front.chunks_.assign(std::make_move_iterator(chunks_.begin()),
                         std::make_move_iterator(chunks_.begin() + static_cast<std::ptrdiff_t>(chunks)));
    front.sizes_.assign(sizes_.begin(), sizes_.begin() + static_cast<std::ptrdiff_t>(records));
    front.byte_size_ = bytes;
    chunks_.erase(chunks_.begin(), chunks_.begin() + static_cast<std::ptrdiff_t>(chunks));
    sizes_.erase(sizes_.begin(), sizes_.begin() + static_cast<std::ptrdiff_t>(records));
    byte_size_ -= bytes;
    return front;
}

void RecordList::push(std::string_view record)
{
    emplace(record.size(), [record](RawOut &out) { out.append(record); });
}

void DocumentBuffer::splice(RecordList &&records, std::string_view separator)
{
    // Counted before the move below, which zeroes the list's own count.
    spliced_bytes_ += records.byte_size();
    if (records.size() > 1)
        spliced_bytes_ += (records.size() - 1) * separator.size();
    splices_.push_back({items_.size(), std::move(records), separator});
}

std::size_t DocumentBuffer::size() const noexcept { return items_.size() + spliced_bytes_; }

void DocumentBuffer::copy_to(char *dest) const noexcept
{
    for_each_run([&](std::string_view bytes) {
        if (bytes.empty())
            return;  // an empty run may have no storage: memcpy wants none null
        std::memcpy(dest, bytes.data(), bytes.size());
        dest += bytes.size();
    });
}

}  // namespace tavi
