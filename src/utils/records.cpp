#include "utils/records.hpp"

#include <algorithm>
#include <cstring>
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

void RecordList::push(std::string_view record)
{
    emplace(record.size(), [record](RawOut &out) { out.append(record); });
}

void DocumentBuffer::splice(RecordList &&records, std::string_view separator)
{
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
