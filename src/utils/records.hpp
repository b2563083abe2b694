// A list of encoded records, kept back to back in large chunks so that a
// buffered record costs its own bytes plus one size word.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavi {

class RecordList {
public:
    RecordList() = default;
    // A moved-from list is empty, its byte count included.
    RecordList(RecordList &&other) noexcept
        : chunks_(std::move(other.chunks_)), sizes_(std::move(other.sizes_)),
          byte_size_(std::exchange(other.byte_size_, 0))
    {
        other.chunks_.clear();
        other.sizes_.clear();
    }
    RecordList &operator=(RecordList &&other) noexcept
    {
        chunks_ = std::move(other.chunks_);
        sizes_ = std::move(other.sizes_);
        byte_size_ = std::exchange(other.byte_size_, 0);
        other.chunks_.clear();
        other.sizes_.clear();
        return *this;
    }

    // Appends a copy of one encoded record.
    void push(std::string_view record);

    std::size_t size() const noexcept { return sizes_.size(); }
    bool empty() const noexcept { return sizes_.empty(); }
    // Total bytes of all records.
    std::size_t byte_size() const noexcept { return byte_size_; }

    // Calls visit(std::string_view record) for every record in push order.
    template <class Visit>
    void for_each(Visit &&visit) const
    {
        // Empty records take no bytes (and no chunk). A record never spans
        // chunks, so one that does not fit in the rest of the current chunk
        // starts the next.
        std::size_t chunk = 0;
        std::size_t offset = 0;
        for (std::size_t n : sizes_) {
            if (n == 0) {
                visit(std::string_view());
                continue;
            }
            if (offset + n > chunks_[chunk].size()) {
                ++chunk;
                offset = 0;
            }
            visit(std::string_view(chunks_[chunk].data() + offset, n));
            offset += n;
        }
    }

    // Calls visit(std::string_view bytes) for consecutive runs of whole
    // records, in order; concatenated they are all records back to back.
    template <class Visit>
    void for_each_chunk(Visit &&visit) const
    {
        for (const std::string &chunk : chunks_)
            visit(std::string_view(chunk));
    }

private:
    static constexpr std::size_t chunk_capacity = 64 * 1024;

    std::vector<std::string> chunks_;
    std::vector<std::size_t> sizes_;
    std::size_t byte_size_ = 0;
};

}  // namespace tavi
