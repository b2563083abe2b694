// Error conventions shared by everything that talks to the interpreter, and
// the conversions of Python values that follow them.
//
// A function that can fail returns false, an empty PyRef or an empty optional
// with a Python exception set; its caller passes that exception on unchanged.
// No C++ exception is allowed to reach the interpreter: every entry point
// from Python catches them (see TAVI_GUARD_ENTRY) and turns them into Python
// exceptions.
#pragma once

#include <Python.h>

#include <cxxabi.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/exiting.hpp"
#include "utils/pyref.hpp"

namespace tavi {

// The exception type for broken internal invariants. It derives from
// BaseException so that `except Exception` in the traced program does not
// swallow it. Created at module initialisation; never published.
PyObject *internal_error_type();
bool init_internal_error_type();

// Sets the internal error with the given message.
void set_internal_error(std::string_view message);

// Sets "'<type of value>' object cannot be converted to '<kind>'" as a TypeError.
void set_conversion_error(PyObject *value, const char *kind);

// Converts a str (or subclass) to UTF-8 text; fails for anything else with the
// conversion TypeError for a str, and for lone surrogates with the encoding
// error.
std::optional<std::string> to_text(PyObject *value);
// The same, as a view into the str's cached UTF-8 form: valid while the str lives.
std::optional<std::string_view> to_text_view(PyObject *value);

// The UTF-8 text of a str that may hold lone surrogates, the form in which
// Python hands over bytes that do not decode (file names, sys.argv): a view
// into the str's cached UTF-8 form, valid while the str lives, or, for a str
// that UTF-8 cannot hold, a copy with U+FFFD for each lone surrogate.
class Utf8Text {
public:
    explicit Utf8Text(std::string_view cached) noexcept : cached_(cached) {}
    explicit Utf8Text(std::string replaced) noexcept : replaced_(std::move(replaced)) {}
    std::string_view view() const noexcept { return replaced_ ? std::string_view(*replaced_) : cached_; }

private:
    std::string_view cached_;
    std::optional<std::string> replaced_;
};

// Converts a str (or subclass) to Utf8Text; fails for anything else with the
// conversion TypeError for a str.
std::optional<Utf8Text> to_utf8_text(PyObject *value);
// The same, copied.
std::optional<std::string> to_text_replacing(PyObject *value);

// Converts through __index__ to an unsigned machine word (OverflowError for
// negative or too large values).
std::optional<unsigned long long> to_unsigned(PyObject *value);

// Exactly a bool: an int such as 1 is refused with the conversion TypeError.
std::optional<bool> to_bool(PyObject *value);

// The items of a sequence other than str, in order, through the iterator
// protocol (the reported length only sizes the list).
std::optional<std::vector<PyRef>> to_list(PyObject *value);

// The same, each item converted with to_text.
std::optional<std::vector<std::string>> to_text_list(PyObject *value);
// The same, each item converted with to_text_replacing.
std::optional<std::vector<std::string>> to_text_list_replacing(PyObject *value);

// The traced program's exceptions. The interpreter runs signal handlers
// wherever Python code runs, and at some C API calls (str(), repr()), tavi's
// own included, so a KeyboardInterrupt, a SystemExit or what a handler raises
// (a timeout) can surface while tavi handles an event. Such an exception is
// the program's: where tavi would drop an exception, it is set aside instead,
// and the profile callback raises it in the program once the event is done,
// as the interpreter would have a moment later without tavi.
//
// Whether `exception` is the program's: anything that is not an Exception
// (but tavi's internal error), and what one of its signal handlers raised.
bool is_programs_exception(PyObject *exception);
// Clears the pending exception, setting it aside if it is the program's.
void drop_exception();
// Sets the exception aside, or releases it if one is aside already.
void set_aside(PyObject *exception);
// The exception set aside on this thread, now taken (a new reference), or null.
PyObject *take_set_aside();

// Translates the C++ exception being handled into a Python exception.
void set_error_from_current_exception() noexcept;

// Runs the body of a function that the interpreter calls, so that no C++
// exception unwinds into the interpreter: one that escapes becomes a Python
// exception and the function returns `failure`. What unwinds a thread that
// ends (pthread_exit) is not an exception: it goes on, unless the exiting
// interpreter is what ends the thread (see exiting.hpp).
template <class Result, class Body>
Result guard_entry(Result failure, Body &&body)
{
    InTavi in_tavi;
    try {
        return body();
    }
    catch (abi::__forced_unwind &) {
        if (interpreter_exiting)
            stop_thread_for_good();
        throw;
    }
    catch (...) {
        set_error_from_current_exception();
        return failure;
    }
}

}  // namespace tavi
