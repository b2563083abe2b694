/*
 * Attaches a lazily made cache to code objects through one interpreter slot; until init_code_cache
 * succeeds, code_cache returns null.
 */
#include "utils/code_cache.hpp"

namespace tavi {

namespace {

void free_code_cache(void *cache) { delete static_cast<CodeCache *>(cache); }

}  // namespace

bool init_code_cache()
{
    // Requesting again would take another slot and lose sight of caches stored under the first.
    if (code_cache_index >= 0)
        return true;
    code_cache_index = PyUnstable_Eval_RequestCodeExtraIndex(free_code_cache);
    if (code_cache_index < 0) {
        PyErr_SetString(PyExc_RuntimeError, "no code object extra slot is left for tavi");
        return false;
    }
    return true;
}

CodeCache *code_cache(PyObject *code)
{
    if (CodeCache *cache = existing_code_cache(code))
        return cache;
    if (code_cache_index < 0 || !PyCode_Check(code))
        return nullptr;
    auto *cache = new CodeCache();
    if (PyUnstable_Code_SetExtra(code, code_cache_index, cache) < 0) {
        // The slot did not take ownership, so free_code_cache will never run for this one.
        delete cache;
        PyErr_Clear();  // only a cache: every answer stands without it
        return nullptr;
    }
    return cache;
}

}  // namespace tavi
