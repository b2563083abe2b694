// A list of encoded records, kept back to back in large chunks so that a
// buffered record costs its own bytes plus one size word; and the document
// such lists are copied into once, in either format.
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

    // Appends one record that write(std::string &out) appends to `out`,
    // straight into the chunk that keeps it. `most` bounds the record's size:
    // the chunk has that much room, so it never grows while it is written.
    // Leaves the list unchanged if it throws.
    template <class Write>
    void emplace(std::size_t most, Write &&write)
    {
        if (most == 0) {  // an empty record takes no bytes, and no chunk
            sizes_.push_back(0);
            return;
        }
        std::string &chunk = chunk_with_room(most);
        const std::size_t start = chunk.size();
        try {
            write(chunk);
            sizes_.push_back(chunk.size() - start);
        }
        catch (...) {
            cut_back(start);
            throw;
        }
        byte_size_ += chunk.size() - start;
    }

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

    // The last chunk when it has `most` bytes of room left, else a new one.
    std::string &chunk_with_room(std::size_t most);
    // Drops what a failed emplace left in the last chunk, from `start` on,
    // and the chunk itself if it held nothing before.
    void cut_back(std::size_t start) noexcept;

    std::vector<std::string> chunks_;
    std::vector<std::size_t> sizes_;
    std::size_t byte_size_ = 0;
};

// A document under construction. Its small items are written to items();
// record lists are kept whole and spliced in when the document is copied
// out, so that record bytes are copied once, straight into the result.
class DocumentBuffer {
public:
    std::string &items() noexcept { return items_; }
    // The records go here, after the items written so far, with
    // `separator` (a literal) between one record and the next.
    void splice(RecordList &&records, std::string_view separator = {});

    std::size_t size() const noexcept;
    // Copies the whole document to `dest`, which holds size() bytes.
    void copy_to(char *dest) const noexcept;

private:
    struct Splice {
        std::size_t at;  // offset in items_
        RecordList records;
        std::string_view separator;
    };

    // Calls visit(std::string_view bytes) for consecutive runs of the
    // document's bytes, in order.
    template <class Visit>
    void for_each_run(Visit &&visit) const
    {
        std::size_t visited_items = 0;
        for (const Splice &splice : splices_) {
            visit(std::string_view(items_).substr(visited_items, splice.at - visited_items));
            visited_items = splice.at;
            if (splice.separator.empty()) {
                splice.records.for_each_chunk(visit);
                continue;
            }
            bool first = true;
            splice.records.for_each([&](std::string_view record) {
                if (!first)
                    visit(splice.separator);
                first = false;
                visit(record);
            });
        }
        visit(std::string_view(items_).substr(visited_items));
    }

    std::string items_;
    std::vector<Splice> splices_;
    std::size_t spliced_bytes_ = 0;
};

}  // namespace tavi
