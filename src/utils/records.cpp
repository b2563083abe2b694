#include "utils/records.hpp"

#include <algorithm>
#include <utility>

namespace tavi {

std::string &RecordList::chunk_with_room(std::size_t most)
{
    if (!chunks_.empty()) {
        std::string &last = chunks_.back();
        std::size_t room = last.size() < chunk_capacity ? chunk_capacity - last.size() : 0;
        if (most <= room)
            return last;
    }
    // Reserved whole, so that the room counted above is there.
    std::string chunk;
    chunk.reserve(std::max(most, chunk_capacity));
    chunks_.push_back(std::move(chunk));
    return chunks_.back();
}

void RecordList::cut_back(std::size_t start) noexcept
{
    if (start == 0)
        chunks_.pop_back();
    else
        chunks_.back().resize(start);
}

void RecordList::push(std::string_view record)
{
    emplace(record.size(), [record](std::string &out) { out.append(record); });
}

}  // namespace tavi
