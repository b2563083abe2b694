/*
 * Collects records in chunks reserved whole and puts together a document that takes in such lists.
 * Both ways of adding a record meet in emplace, which gets its room from chunk_with_room and
 * undoes a failed write with cut_back. Splicing only moves a list and counts its bytes; they are
 * copied once, in copy_to.
 */
#include "utils/records.hpp"

#include <algorithm>
#include <cstring>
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
    // The chunk held nothing before. Left behind empty, it could mislead for_each, which steps on
    // by one chunk only.
    if (start == 0)
        chunks_.pop_back();
    else
        chunks_.back().resize(start);
}

void RecordList::push(std::string_view record)
{
    emplace(record.size(), [record](std::string &out) { out.append(record); });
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
