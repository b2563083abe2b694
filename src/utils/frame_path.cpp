#include "utils/frame_path.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "utils/code_cache.hpp"
#include "utils/errors.hpp"
#include "utils/frame_internals.hpp"
#include "utils/interned.hpp"
#include "utils/python.hpp"
#include "utils/thread.hpp"

namespace tavi {

namespace {

struct FreeDeleter {
    void operator()(char *text) const noexcept { std::free(text); }
};
using MallocedText = std::unique_ptr<char, FreeDeleter>;

// realpath() of a name; nothing when it does not name an existing file. A
// name with a NUL byte cannot be handed to the C library whole, and its
// truncated prefix would be another file, so it counts as not found.
std::optional<std::string> canonical_path(const std::string &name)
{
    if (name.find('\0') != std::string::npos)
        return std::nullopt;
    MallocedText resolved(realpath(name.c_str(), nullptr));
    if (!resolved)
        return std::nullopt;
    return std::string(resolved.get());
}

// The current directory, kept canonical between changes instead of being
// resolved again at every event (a getcwd and a readlink per component).
//
// The changes are watched through the "os.chdir" audit event (os.chdir and
// os.fchdir), raised on the changing thread before the change, which is then
// made without the interpreter lock. Until that thread runs Python again,
// other threads compare the directory's identity (a stat of ".") with the one
// read; once it has, or has ended, the directory is read again.
//
// A change made behind the interpreter's back (a C library's chdir called
// through ctypes or from an extension) raises no audit event: locations keep
// the form relative to the directory read last until the next os.chdir or
// os.fchdir, from any thread. A stat per event would catch it, at about the
// cost of all the rest of a record. The same goes for the current directory
// renamed or removed underneath the program. Without the audit hook the
// directory is read afresh at every event, as before.
struct DirectoryIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool known = false;  // stat(".") succeeded
    bool operator==(const DirectoryIdentity &) const = default;
};

DirectoryIdentity directory_identity() noexcept
{
    struct stat status;
    if (stat(".", &status) != 0)
        return {};
    return {status.st_dev, status.st_ino, true};
}

struct CurrentDirectory {
    // Bumped whenever `canonical` (or its failure) changes; locations made
    // under an older epoch are made again.
    std::uint64_t epoch = 0;
    std::optional<std::string> canonical;  // none: `failure` says why
    const char *failure = nullptr;
    DirectoryIdentity identity;
};

// All of this is touched with the interpreter lock held: by the audit hook,
// by the events, and by the fork handler in the child (which holds it then).
CurrentDirectory directory;
bool watched = false;             // the audit hook is in place
bool must_read = true;            // a change was seen, or nothing was read yet
std::vector<std::uint64_t> changing_threads;  // inside os.chdir, maybe

// A thread that ends inside os.chdir (or without running Python after it)
// is forgotten when its state is cleared, through a capsule in the state's
// dict; the address of the list tells apart the copies of this code loaded
// in one process.
void forget_ended_thread(PyObject *capsule)
{
    auto key = reinterpret_cast<std::uintptr_t>(PyCapsule_GetPointer(capsule, nullptr));
    std::erase(changing_threads, key);
}

bool install_end_guard(std::uint64_t key)
{
    static const std::string guard_key =
        "tavi.directory_watch@" + std::to_string(reinterpret_cast<std::uintptr_t>(&changing_threads));
    PyObject *thread_dict = PyThreadState_GetDict();  // borrowed
    if (thread_dict == nullptr)
        return false;
    PyObject *existing = PyDict_GetItemString(thread_dict, guard_key.c_str());  // borrowed
    if (existing != nullptr)
        return true;
    PyRef guard = PyRef::steal(
        PyCapsule_New(reinterpret_cast<void *>(static_cast<std::uintptr_t>(key)), nullptr, forget_ended_thread));
    return guard && PyDict_SetItemString(thread_dict, guard_key.c_str(), guard.get()) == 0;
}

// Without the guard the thread could stay listed for good, and every event
// would check the directory: the watch is given up instead.
void note_change()
{
    std::uint64_t key = current_thread_key();
    if (std::find(changing_threads.begin(), changing_threads.end(), key) == changing_threads.end()) {
        if (!install_end_guard(key)) {
            PyErr_Clear();
            watched = false;
            return;
        }
        changing_threads.push_back(key);
    }
    must_read = true;
}

constexpr const char *watch_started_event = "tavi.watch_current_directory";

int watch_directory_changes(const char *event, PyObject *, void *)
{
    // Allocation failure while noting a change: the directory is then checked
    // at every event, which is only slower.
    try {
        if (std::strcmp(event, "os.chdir") == 0)
            note_change();
        else if (std::strcmp(event, watch_started_event) == 0)
            watched = true;
    }
    catch (...) {
        watched = false;
    }
    return 0;
}

// The child of a fork has only the forking thread: no other one will come
// back from a chdir.
void forget_other_threads_after_fork() noexcept { changing_threads.clear(); }

// Stat first: a change that lands between the two reads then leaves an
// identity that does not match, and the next check reads again.
void read_directory()
{
    DirectoryIdentity identity = directory_identity();
    std::optional<std::string> canonical;
    const char *failure = nullptr;
    MallocedText cwd(getcwd(nullptr, 0));
    if (!cwd) {
        failure = "Current directory is invalid";
    }
    else {
        canonical = canonical_path(cwd.get());
        if (!canonical)
            failure = "Current directory cannot be canonicalized";
    }
    if (canonical != directory.canonical || failure != directory.failure)
        ++directory.epoch;
    directory = {directory.epoch, std::move(canonical), failure, identity};
}

// The directory as it is now, read again only when a change may have
// happened since.
const CurrentDirectory &current_directory()
{
    if (!watched) {
        read_directory();
        return directory;
    }
    if (!must_read)
        return directory;
    std::erase(changing_threads, current_thread_key());
    if (changing_threads.empty()) {
        read_directory();
        must_read = false;
    }
    else if (!directory.identity.known || directory_identity() != directory.identity) {
        read_directory();
    }
    return directory;
}

// The canonical current directory, or an OSError when it cannot be read.
const std::string *canonical_cwd()
{
    const CurrentDirectory &cwd = current_directory();
    if (!cwd.canonical) {
        PyErr_SetString(PyExc_OSError, cwd.failure);
        return nullptr;
    }
    return &*cwd.canonical;
}

bool is_ascii(std::string_view text)
{
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    return true;
}

// File names are bytes; the text we hand on must be valid UTF-8, so invalid
// sequences become U+FFFD, as bytes.decode(errors="replace") does.
std::optional<std::string> valid_utf8(std::string path)
{
    if (is_ascii(path))
        return path;
    PyRef text = PyRef::steal(PyUnicode_DecodeUTF8(path.data(), static_cast<Py_ssize_t>(path.size()), "replace"));
    if (!text)
        return std::nullopt;
    return to_text(text.get());
}

// The name of a code object's file as the file system knows it. Bytes of a
// file name that do not decode reach Python as lone surrogates
// (surrogateescape); encoding them back gives the file's own bytes. A str
// that not even that can encode names no file, and is kept as text with
// U+FFFD.
std::optional<std::string> file_system_name(PyObject *filename)
{
    std::optional<std::string_view> text = to_text_view(filename);
    if (text)
        return std::string(*text);
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError))
        return std::nullopt;
    PyErr_Clear();
    PyRef bytes = PyRef::steal(PyUnicode_EncodeFSDefault(filename));
    if (bytes)
        return std::string(PyBytes_AS_STRING(bytes.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError))
        return std::nullopt;
    PyErr_Clear();
    return to_text_replacing(filename);
}

// The next path component at or after `pos`, skipping separators; empty at
// the end of the path.
std::string_view next_component(std::string_view path, std::size_t &pos)
{
    std::size_t start = path.find_first_not_of('/', pos);
    if (start == std::string_view::npos) {
        pos = path.size();
        return {};
    }
    std::size_t end = std::min(path.find('/', start), path.size());
    pos = end;
    return path.substr(start, end - start);
}

}  // namespace

std::optional<FileAndLine> filename_with_lineno(PyObject *frame)
{
    PyRef code = frame_code(frame);
    if (!code)
        return std::nullopt;
    PyRef filename = get_attr(code.get(), names.co_filename);
    if (!filename)
        return std::nullopt;
    std::optional<std::string> filename_text = file_system_name(filename.get());
    if (!filename_text)
        return std::nullopt;

    PyRef lineno = frame_lineno(frame);
    if (!lineno)
        return std::nullopt;
    if (Py_IsNone(lineno.get()))
        return FileAndLine{std::move(*filename_text), std::nullopt};
    std::optional<unsigned long long> line = to_unsigned(lineno.get());
    if (!line)
        return std::nullopt;

    return FileAndLine{std::move(*filename_text), *line};
}

std::string display_path(std::string_view canonical_file, std::string_view canonical_cwd)
{
    std::size_t file_pos = 0;
    std::size_t cwd_pos = 0;
    for (;;) {
        std::string_view cwd_part = next_component(canonical_cwd, cwd_pos);
        if (cwd_part.empty())
            break;
        if (next_component(canonical_file, file_pos) != cwd_part)
            return std::string(canonical_file);
    }
    std::size_t rest = canonical_file.find_first_not_of('/', file_pos);
    if (rest == std::string_view::npos)
        return ".";  // the file is the current directory itself
    return std::string(canonical_file.substr(rest));
}

namespace {

// The location without its line, resolved now.
std::optional<std::string> resolve_location(std::string filename)
{
    std::optional<std::string> file = canonical_path(filename);
    if (!file) {
        // "<string>", "<frozen ...>" or a file deleted since: shown as the
        // code names it, and the current directory does not matter.
        return valid_utf8(std::move(filename));
    }
    const std::string *cwd = canonical_cwd();
    if (cwd == nullptr)
        return std::nullopt;
    return valid_utf8(display_path(*file, *cwd));
}

// ":42", after the file of a location.
void append_line(std::string &out, std::uint64_t line)
{
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, line).ptr;
    out += ':';
    out.append(digits, end);
}

// PyFrame_GetLineNumber(frame), through the lines kept in its code's cache.
// The line of a frame is that of its last instruction, except while a trace
// function runs, which may set it (a debugger's jump): with a trace function
// on the thread, the frame is always asked.
Line line_of(PyFrameObject *frame, CodeCache *cache)
{
    if (cache == nullptr || current_thread_state()->c_tracefunc != nullptr)
        return Line(PyFrame_GetLineNumber(frame));
    const int offset = PyFrame_GetLasti(frame);
    auto &slot = cache->line_slot(offset);
    if (slot.offset != offset)
        slot = {offset, Line(PyFrame_GetLineNumber(frame))};
    return slot.line;
}

// The location of a real frame, from its code's cache while the current
// directory is the one it was made for; appended to `out`. The file is
// resolved once per directory: a file deleted or replaced by a symbolic link
// after its code was loaded keeps the location it had, as long as the
// directory does not change (the live answer would need a realpath per
// event, the very cost saved here).
bool append_cached_frame_path(PyFrameObject *frame, CodeCache *cache, std::string &out)
{
    const Line line = line_of(frame, cache);
    const CurrentDirectory &cwd = current_directory();
    if (cache != nullptr && cache->location_epoch == cwd.epoch) {
        out += cache->location;
        out += line.view();
        return true;
    }

    std::uint64_t epoch = cwd.epoch;
    PyRef code = PyRef::steal(reinterpret_cast<PyObject *>(PyFrame_GetCode(frame)));
    PyRef filename = get_attr(code.get(), names.co_filename);
    if (!filename)
        return false;
    std::optional<std::string> name = file_system_name(filename.get());
    if (!name)
        return false;
    std::optional<std::string> shown = resolve_location(std::move(*name));
    if (!shown)
        return false;
    if (cache != nullptr) {
        cache->location_epoch = epoch;
        cache->location = *shown;
    }
    out += *shown;
    out += line.view();
    return true;
}

CodeCache *cache_of(PyFrameObject *frame) { return code_cache(running_code(frame)); }

}  // namespace

bool init_location_cache()
{
    static bool done = false;
    if (done)
        return true;
    done = true;
    // A hook of the program's may refuse ours without an error; ours marks
    // itself as watching when it sees the event raised here. Without it the
    // directory is read at every event: slower, and still right.
    if (PySys_AddAuditHook(watch_directory_changes, nullptr) < 0 || PySys_Audit(watch_started_event, nullptr) < 0) {
        if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt))
            return false;
        PyErr_Clear();
    }
    pthread_atfork(nullptr, nullptr, forget_other_threads_after_fork);
    return true;
}

bool append_frame_path(PyObject *frame, std::string &out, CodeCache *cache)
{
    if (PyFrameObject *real = as_real_frame(frame))
        return append_cached_frame_path(real, cache != nullptr ? cache : cache_of(real), out);
    std::optional<FileAndLine> location = filename_with_lineno(frame);
    if (!location)
        return false;
    std::optional<std::string> shown = resolve_location(std::move(location->filename));
    if (!shown)
        return false;
    out += *shown;
    if (location->lineno)
        append_line(out, *location->lineno);
    return true;
}

int frame_line_number(PyFrameObject *frame) { return line_of(frame, cache_of(frame)).number; }

std::optional<std::string> frame_path(PyObject *frame)
{
    std::string path;
    if (!append_frame_path(frame, path, nullptr))
        return std::nullopt;
    return path;
}

}  // namespace tavi
