#include "utils/records.hpp"

#include <algorithm>
#include <utility>

namespace tavi {

namespace {

// Appends a non-empty record to the last chunk when it fits in the room left,
// otherwise to a new chunk: of `capacity` bytes, or of the record's own size
// when it is larger. Leaves the chunks unchanged if it throws.
void append_to_chunks(std::vector<std::string> &chunks, std::string_view record,
                      std::size_t capacity)
{
    if (!chunks.empty()) {
        std::string &last = chunks.back();
        std::size_t room = last.size() < capacity ? capacity - last.size() : 0;
        if (record.size() <= room) {
            // Within the reserved capacity: no reallocation, cannot throw.
            last.append(record);
            return;
        }
    }
    std::string chunk;
    chunk.reserve(std::max(record.size(), capacity));
    chunk.append(record);
    chunks.push_back(std::move(chunk));
}

}  // namespace

void RecordList::push(std::string_view record)
{
    sizes_.push_back(record.size());
    if (!record.empty()) {
        try {
            append_to_chunks(chunks_, record, chunk_capacity);
        }
        catch (...) {
            sizes_.pop_back();
            throw;
        }
    }
    byte_size_ += record.size();
}

}  // namespace tavi
