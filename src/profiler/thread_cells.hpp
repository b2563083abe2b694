// Per-thread working state of a profiler: the stack of recorded frames still
// running on the thread, each with the identifier it was given at its call.
// A frame is known by its identity only while it is on the stack, which
// keeps it alive; a frame that has returned has no identifier any more.
//
// Only the owning thread touches its cell, so the common path takes no lock:
// a thread-local cache finds the cell of the current thread. A cell lives
// until its thread state is cleared (the thread ended) or its profiler dies.
// The finalisers that run while a thread state is cleared are not profiled,
// so no cell is asked for, or made again, once its thread began to end.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "utils/clock.hpp"
#include "utils/pyref.hpp"
#include "utils/thread.hpp"

namespace tavi {

struct FrameEntry {
    PyRef frame;
    FrameId frame_id;
};

class ThreadCell {
public:
    std::vector<FrameEntry> call_frames;  // outermost first
    KnownThread thread;                   // its identity, while it holds

    // Borrow discipline: several readers or one writer. A conflict means the
    // cell was re-entered, which the interpreter rules out; it is reported as
    // an internal error instead of corrupting the state.
    class Borrow {
    public:
        Borrow(Borrow &&other) noexcept : cell_(other.cell_), exclusive_(other.exclusive_) { other.cell_ = nullptr; }
        Borrow(const Borrow &) = delete;
        Borrow &operator=(const Borrow &) = delete;
        Borrow &operator=(Borrow &&) = delete;
        ~Borrow();

    private:
        friend class ThreadCell;
        Borrow(ThreadCell *cell, bool exclusive) noexcept : cell_(cell), exclusive_(exclusive) {}
        ThreadCell *cell_;
        bool exclusive_;
    };

    // Empty optional with the internal error "already mutably borrowed" set.
    std::optional<Borrow> borrow_shared();
    // Empty optional with the internal error "already borrowed" set.
    std::optional<Borrow> borrow_exclusive();
    bool is_borrowed() const noexcept { return borrows_ != 0; }

private:
    int borrows_ = 0;  // > 0: that many readers; -1: one writer
};

class ThreadCells {
public:
    ThreadCells();
    ~ThreadCells();
    ThreadCells(const ThreadCells &) = delete;
    ThreadCells &operator=(const ThreadCells &) = delete;

    // The calling thread's cell, created empty on first use. Null with an
    // exception set if the thread's clean-up hook could not be installed.
    ThreadCell *current();
    // The calling thread's cell if it has one; never creates it.
    ThreadCell *find_current() noexcept;

    // The calling thread's name and native id, into `identity`: from its
    // cell while they hold, else from threading (and kept in the cell, if it
    // has one, when they can be reused). False with an exception set on
    // failure.
    bool current_identity(ThreadIdentity &identity);

    // Releases every cell, with its frame references, now.
    void clear();
    int traverse(visitproc visit, void *arg);

    // Forgets the cells of a thread whose state is being cleared, in every
    // live profiler. Called with the interpreter lock held.
    static void drop_thread_everywhere(std::uint64_t thread_key);

private:
    std::unique_ptr<ThreadCell> take(std::uint64_t thread_key);

    std::uint64_t serial_;
    std::unordered_map<std::uint64_t, std::unique_ptr<ThreadCell>> cells_;
};

// Makes the end of the calling thread forget it everywhere (its cells, its
// target on the engine on sys.monitoring), as the making of its first cell
// does. False with an exception set on failure.
bool forget_at_thread_end();

}  // namespace tavi
