/*
 * One counter, shared by the process, stands for the state of the watched dicts: a watcher
 * registered on first need raises it at a change, which voids answers saved under an older value.
 */
#include "utils/watched.hpp"

#include <atomic>

namespace tavi {

namespace {

std::atomic<std::uint64_t> epoch{1};
int watcher_id = -1;
bool watcher_unavailable = false;

int note_dict_change(PyDict_WatchEvent, PyObject *, PyObject *, PyObject *)
{
    epoch.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

}  // namespace

std::uint64_t watch_epoch() noexcept { return epoch.load(std::memory_order_relaxed); }

bool watch(PyObject *dict)
{
    if (watcher_id < 0 && !watcher_unavailable) {
        watcher_id = PyDict_AddWatcher(note_dict_change);
        // A failed registration is remembered and not tried again.
        watcher_unavailable = watcher_id < 0;
    }
    if (watcher_id < 0 || !PyDict_CheckExact(dict) || PyDict_Watch(watcher_id, dict) < 0) {
        PyErr_Clear();
        return false;
    }
    return true;
}

}  // namespace tavi
