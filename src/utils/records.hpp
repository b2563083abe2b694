// A list of encoded records, kept back to back in large chunks so that a
// buffered record costs its own bytes plus one size word; and the document
// such lists are copied into once, in either format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavi {

// The room a record list made for one record, which the record is written
// into without the bookkeeping of a growing string. Writing past its end
// throws std::length_error and writes nothing.
class RawOut {
public:
    RawOut(char *begin, char *end) noexcept : at_(begin), end_(end) {}
    void append(const char *data, std::size_t size)
    {
        if (size > static_cast<std::size_t>(end_ - at_))
            throw std::length_error("an encoded record overran the room made for it");
        if (size <= 16)
            copy_short(at_, data, size);
        else
            std::memcpy(at_, data, size);
        at_ += size;
    }
    void append(std::string_view bytes) { append(bytes.data(), bytes.size()); }
    RawOut &operator+=(std::string_view bytes)
    {
        append(bytes);
        return *this;
    }
    RawOut &operator+=(char c)
    {
        append(&c, 1);
        return *this;
    }
    char *at() const noexcept { return at_; }

private:
    // Most pieces of a record are a few bytes (item headers, short texts):
    // copied inline, as two words that may overlap, rather than by a call.
    static void copy_short(char *to, const char *from, std::size_t size) noexcept
    {
        if (size >= 8) {
            copy_pair<std::uint64_t>(to, from, size);
        }
        else if (size >= 4) {
            copy_pair<std::uint32_t>(to, from, size);
        }
        else if (size > 0) {
            to[0] = from[0];
            to[size / 2] = from[size / 2];
            to[size - 1] = from[size - 1];
        }
    }

    // The first and the last Word of `size` bytes, at least one Word.
    template <class Word>
    static void copy_pair(char *to, const char *from, std::size_t size) noexcept
    {
        Word first, last;
        std::memcpy(&first, from, sizeof first);
        std::memcpy(&last, from + size - sizeof last, sizeof last);
        std::memcpy(to, &first, sizeof first);
        std::memcpy(to + size - sizeof last, &last, sizeof last);
    }

    char *at_;
    char *end_;
};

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

    // Appends one record that write(RawOut &out) writes, straight into the
    // chunk that keeps it. `most` bounds the record's size: the room given
    // is that large, and writing past it throws. Leaves the list unchanged
    // if it throws.
    template <class Write>
    void emplace(std::size_t most, Write &&write)
    {
        if (most == 0) {  // an empty record takes no bytes, and no chunk
            sizes_.push_back(0);
            return;
        }
        Chunk &chunk = chunk_with_room(most);
        char *start = chunk.bytes.get() + chunk.size;
        RawOut out(start, start + most);
        std::size_t written = 0;
        try {
            write(out);
            written = static_cast<std::size_t>(out.at() - start);
            sizes_.push_back(written);
        }
        catch (...) {
            drop_if_empty();
            throw;
        }
        chunk.size += written;
        byte_size_ += written;
    }

    // Moves the first records, whole chunks of them as they were written, up
    // to `most` bytes (at least one chunk's, when there are records) into a
    // list of their own, which it returns.
    RecordList take_front(std::size_t most);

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
            if (offset + n > chunks_[chunk].size) {
                ++chunk;
                offset = 0;
            }
            visit(std::string_view(chunks_[chunk].bytes.get() + offset, n));
            offset += n;
        }
    }

    // Calls visit(std::string_view bytes) for consecutive runs of whole
    // records, in order; concatenated they are all records back to back.
    template <class Visit>
    void for_each_chunk(Visit &&visit) const
    {
        for (const Chunk &chunk : chunks_)
            visit(std::string_view(chunk.bytes.get(), chunk.size));
    }

private:
    static constexpr std::size_t chunk_capacity = 64 * 1024;

    // Gives a chunk's memory back: one of the standard capacity to the pool
    // of them (see records.cpp), any other to the allocator.
    struct ChunkRelease {
        std::size_t capacity = 0;
        void operator()(char *bytes) const noexcept;
    };

    // Left uninitialised past `size`: a record is written once, in place.
    struct Chunk {
        std::unique_ptr<char[], ChunkRelease> bytes;
        std::size_t size;

        std::size_t capacity() const noexcept { return bytes.get_deleter().capacity; }
    };

    // The last chunk when it has `most` bytes of room left, else a new one.
    Chunk &chunk_with_room(std::size_t most);
    // Drops the last chunk if a failed emplace made it for nothing.
    void drop_if_empty() noexcept;

    std::vector<Chunk> chunks_;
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
