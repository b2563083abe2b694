#include "profiler/thread_cells.hpp"

#include <algorithm>
#include <utility>

#include "profiler/monitoring.hpp"
#include "utils/errors.hpp"

namespace tavi {

namespace {

// Everything here runs with the interpreter lock held, which serialises the
// registry and the serial counter.
std::vector<ThreadCells *> live_profilers;
std::uint64_t next_serial = 1;

constexpr const char *guard_key = "tavi._tavi.thread_cells";

struct CellCache {
    std::uint64_t serial = 0;
    std::uint64_t thread_key = 0;
    ThreadCell *cell = nullptr;
};
thread_local CellCache cache;

void release_thread_cells(PyObject *capsule)
{
    auto key = reinterpret_cast<std::uintptr_t>(PyCapsule_GetPointer(capsule, guard_key));
    ThreadCells::drop_thread_everywhere(key);
    forget_thread(key);
}

// Puts a capsule into the thread state's dict whose destruction, when the
// thread state is cleared at the end of the thread, frees the thread's cells.
bool install_thread_guard(std::uint64_t thread_key)
{
    PyObject *thread_dict = PyThreadState_GetDict();  // borrowed
    if (thread_dict == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "the current thread has no thread state dict");
        return false;
    }
    PyObject *existing = PyDict_GetItemString(thread_dict, guard_key);  // borrowed
    if (existing != nullptr)
        return true;
    PyRef guard = PyRef::steal(PyCapsule_New(reinterpret_cast<void *>(static_cast<std::uintptr_t>(thread_key)),
                                             guard_key, release_thread_cells));
    if (!guard)
        return false;
    return PyDict_SetItemString(thread_dict, guard_key, guard.get()) == 0;
}

}  // namespace

bool forget_at_thread_end() { return install_thread_guard(current_thread_key()); }

ThreadCell::Borrow::~Borrow()
{
    if (cell_ == nullptr)
        return;
    if (exclusive_)
        cell_->borrows_ = 0;
    else
        --cell_->borrows_;
}

std::optional<ThreadCell::Borrow> ThreadCell::borrow_shared()
{
    if (borrows_ < 0) {
        set_internal_error("already mutably borrowed");
        return std::nullopt;
    }
    ++borrows_;
    return Borrow(this, false);
}

std::optional<ThreadCell::Borrow> ThreadCell::borrow_exclusive()
{
    if (borrows_ != 0) {
        set_internal_error("already borrowed");
        return std::nullopt;
    }
    borrows_ = -1;
    return Borrow(this, true);
}

ThreadCells::ThreadCells() : serial_(next_serial++) { live_profilers.push_back(this); }

ThreadCells::~ThreadCells()
{
    live_profilers.erase(std::find(live_profilers.begin(), live_profilers.end(), this));
    clear();
}

ThreadCell *ThreadCells::find_current() noexcept
{
    std::uint64_t key = current_thread_key();
    if (cache.serial == serial_ && cache.thread_key == key)
        return cache.cell;
    auto found = cells_.find(key);
    if (found == cells_.end())
        return nullptr;
    cache = {serial_, key, found->second.get()};
    return cache.cell;
}

ThreadCell *ThreadCells::current()
{
    if (ThreadCell *cell = find_current())
        return cell;
    std::uint64_t key = current_thread_key();
    if (!install_thread_guard(key))
        return nullptr;
    ThreadCell *cell = cells_.emplace(key, std::make_unique<ThreadCell>()).first->second.get();
    cache = {serial_, key, cell};
    return cell;
}

bool ThreadCells::current_identity(ThreadIdentity &identity)
{
    if (ThreadCell *cell = find_current(); cell != nullptr && cell->thread.holds()) {
        identity = cell->thread.identity;  // into the text's room: no allocation
        return true;
    }
    KnownThread known;
    std::optional<ThreadIdentity> asked = current_thread(known);
    if (!asked)
        return false;
    identity = std::move(*asked);
    // Looked up again: asking threading ran Python code, which may have
    // stopped the profiler. What the cell held goes last, once the cell is
    // no longer touched, since releasing it may run code too.
    KnownThread previous;
    if (ThreadCell *cell = known.thread ? find_current() : nullptr)
        previous = std::exchange(cell->thread, std::move(known));
    return true;
}

std::unique_ptr<ThreadCell> ThreadCells::take(std::uint64_t thread_key)
{
    auto found = cells_.find(thread_key);
    // A borrowed cell is in use right now; it goes with its profiler instead.
    if (found == cells_.end() || found->second->is_borrowed())
        return nullptr;
    std::unique_ptr<ThreadCell> cell = std::move(found->second);
    cells_.erase(found);
    return cell;
}

void ThreadCells::clear()
{
    // Releasing frames can run arbitrary code; detach everything first, and
    // make every thread's cache miss from now on.
    serial_ = next_serial++;
    auto cells = std::move(cells_);
    cells_.clear();
    cells.clear();
}

int ThreadCells::traverse(visitproc visit, void *arg)
{
    for (auto &[key, cell] : cells_) {
        for (FrameEntry &entry : cell->call_frames)
            Py_VISIT(entry.frame.get());
        Py_VISIT(cell->thread.thread.get());
    }
    return 0;
}

void ThreadCells::drop_thread_everywhere(std::uint64_t thread_key)
{
    // The ending thread clears its own state: its cache must not hand out
    // the cell freed below.
    if (cache.thread_key == thread_key)
        cache = {};
    std::vector<std::unique_ptr<ThreadCell>> dropped;
    for (ThreadCells *profiler : live_profilers)
        if (auto cell = profiler->take(thread_key))
            dropped.push_back(std::move(cell));
    // Frames are released here, after the registry walk, since that may run
    // code that creates or destroys profilers.
}

}  // namespace tavi
