/*
 * Keeps one change counter per kind: watch() attaches dicts to the kind's watcher, whose callback
 * bumps the counter that watch_epoch() reads.
 */
#include "utils/watched.hpp"

#include <atomic>

namespace tavi {

namespace {

// One dict watcher per kind, taken on first use.
struct Watcher {
    std::atomic<std::uint64_t> epoch{1};
    int id = -1;
    bool unavailable = false;
};

Watcher watchers[3];

// The interpreter doesn't tell a callback which watcher fired, so each kind gets its own
// instantiation.
template <Watched kind>
int note_dict_change(PyDict_WatchEvent, PyObject *, PyObject *, PyObject *)
{
    watchers[static_cast<int>(kind)].epoch.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

// Must follow the order of Watched, whose values index both this array and watchers.
constexpr PyDict_WatchCallback callbacks[] = {note_dict_change<Watched::LOOKUPS>, note_dict_change<Watched::FIELDS>,
                                               note_dict_change<Watched::GLOBALS>};

}  // namespace

std::uint64_t watch_epoch(Watched kind) noexcept
{
    return watchers[static_cast<int>(kind)].epoch.load(std::memory_order_relaxed);
}

bool watch(PyObject *dict, Watched kind)
{
    Watcher &watcher = watchers[static_cast<int>(kind)];
    if (watcher.id < 0 && !watcher.unavailable) {
        watcher.id = PyDict_AddWatcher(callbacks[static_cast<int>(kind)]);
        // Remembers a failed registration, so later calls don't try again.
        watcher.unavailable = watcher.id < 0;
    }
    if (watcher.id < 0 || !PyDict_CheckExact(dict) || PyDict_Watch(watcher.id, dict) < 0) {
        PyErr_Clear();
        return false;
    }
    return true;
}

}  // namespace tavi
