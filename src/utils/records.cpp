#include "utils/records.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace tavi {

RecordList::Chunk &RecordList::chunk_with_room(std::size_t most)
{
    if (!chunks_.empty()) {
        Chunk &last = chunks_.back();
        if (most <= last.capacity - last.size)
            return last;
    }
    const std::size_t capacity = std::max(most, chunk_capacity);
    chunks_.push_back({std::unique_ptr<char[]>(new char[capacity]), 0, capacity});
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
