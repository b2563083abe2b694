#include "utils/thread.hpp"

#include "utils/errors.hpp"
#include "utils/interned.hpp"
#include "utils/python.hpp"

namespace tavi {

// Nothing is cached: a thread may be renamed between two events, and the
// threading module answers for the thread that is running now.
std::optional<ThreadIdentity> current_thread()
{
    PyRef threading = import_module(names.threading);
    if (!threading)
        return std::nullopt;
    PyRef thread = PyRef::steal(PyObject_CallMethodNoArgs(threading.get(), names.current_thread));
    if (!thread)
        return std::nullopt;

    PyRef name = get_attr(thread.get(), names.name);
    if (!name)
        return std::nullopt;
    std::optional<std::string> name_text = to_text_replacing(name.get());
    if (!name_text)
        return std::nullopt;

    PyRef native_id = get_attr(thread.get(), names.native_id);
    if (!native_id)
        return std::nullopt;
    std::optional<unsigned long long> id = to_unsigned(native_id.get());
    if (!id)
        return std::nullopt;

    return ThreadIdentity{std::move(*name_text), *id};
}

// PyThreadState_Clear() marks the state as finalizing before it releases
// anything; no public function reports the mark.
bool thread_state_is_clearing() noexcept { return PyThreadState_Get()->_status.finalizing; }

}  // namespace tavi
