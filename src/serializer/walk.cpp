// The native walk follows tavi.serialize's _Walk step for step, with the
// same budgets, in the same order, and writes as it goes what msgpack's
// Packer (default=int.__repr__) or json's C encoder (allow_nan=False,
// compact separators) would write for the tree _Walk builds. The comments
// name the Python each part mirrors; serialize.py says why it is so.
#include "serializer/walk.hpp"

#include <algorithm>
#include <atomic>
#include <array>
#include <charconv>
#include <cmath>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "serializer/forms.hpp"
#include "serializer/recipe.hpp"
#include "utils/errors.hpp"
#include "utils/json.hpp"
#include "utils/msgpack_writer.hpp"
#include "utils/pyref.hpp"
#include "utils/python.hpp"
#include "utils/text_cut.hpp"

namespace tavi::serializer {

namespace {

// RECURSION, TOO_DEEP and MORE_ITEMS_KEY.
constexpr std::string_view recursion = "<recursion>";
constexpr std::string_view too_deep = "<too deep>";
constexpr std::string_view more_items_key = "...";

std::string more_items(std::int64_t count) { return "<" + std::to_string(count) + " more items>"; }

// The code points of a str (or of the digits of an int), as text() takes them.
struct Text {
    int kind;  // PyUnicode_1BYTE_KIND, _2BYTE_ or _4BYTE_
    const void *data;
    std::int64_t length;
    bool ascii;
};

Text text_of(PyObject *str)
{
    return {PyUnicode_KIND(str), PyUnicode_DATA(str), PyUnicode_GET_LENGTH(str), PyUnicode_IS_ASCII(str) != 0};
}

Text ascii_text(std::string_view ascii) { return {PyUnicode_1BYTE_KIND, ascii.data(), std::int64_t(ascii.size()), true}; }

std::string_view ascii_view(const Text &text)
{
    return {static_cast<const char *>(text.data), static_cast<std::size_t>(text.length)};
}

template <class Unit>
std::span<const Unit> units_of(const Text &text)
{
    return {static_cast<const Unit *>(text.data), static_cast<std::size_t>(text.length)};
}

// cut_text for the units the str holds.
CutText cut(const Text &text, std::int64_t max_chars, std::int64_t bytes_left, std::string &out)
{
    switch (text.kind) {
    case PyUnicode_1BYTE_KIND: return cut_text(units_of<Py_UCS1>(text), max_chars, bytes_left, out);
    case PyUnicode_2BYTE_KIND: return cut_text(units_of<Py_UCS2>(text), max_chars, bytes_left, out);
    default: return cut_text(units_of<Py_UCS4>(text), max_chars, bytes_left, out);
    }
}

bool is_number(PyObject *value)
{
    PyTypeObject *type = Py_TYPE(value);
    return type == &PyLong_Type || type == &PyFloat_Type || type == &PyBool_Type || value == Py_None;
}

std::string_view bytes_of(PyObject *value)
{
    if (PyBytes_CheckExact(value))
        return {PyBytes_AS_STRING(value), static_cast<std::size_t>(PyBytes_GET_SIZE(value))};
    return {PyByteArray_AS_STRING(value), static_cast<std::size_t>(PyByteArray_GET_SIZE(value))};
}

// An exact int, if a 64-bit MessagePack integer can hold it.
struct Integer {
    enum { SIGNED, UNSIGNED, OUT_OF_RANGE } range;
    long long value = 0;
    unsigned long long unsigned_value = 0;
};

Integer read_integer(PyObject *value)
{
    // Most ints fit in one digit, stored in place.
    auto *number = reinterpret_cast<PyLongObject *>(value);
    if (PyUnstable_Long_IsCompact(number))
        return {Integer::SIGNED, static_cast<long long>(PyUnstable_Long_CompactValue(number))};
    int overflow = 0;
    long long signed_value = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (overflow == 0)
        return {Integer::SIGNED, signed_value};
    if (overflow < 0)
        return {Integer::OUT_OF_RANGE};
    unsigned long long unsigned_value = PyLong_AsUnsignedLongLong(value);
    if (unsigned_value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();  // the OverflowError of a number above 2**64 - 1
        return {Integer::OUT_OF_RANGE};
    }
    return {Integer::UNSIGNED, 0, unsigned_value};
}

// The digits of an int in the 64-bit range, as int.__repr__ writes them.
std::string_view digits_of(const Integer &integer, std::array<char, 24> &buffer)
{
    auto [end, error] = integer.range == Integer::SIGNED
                            ? std::to_chars(buffer.data(), buffer.data() + buffer.size(), integer.value)
                            : std::to_chars(buffer.data(), buffer.data() + buffer.size(), integer.unsigned_value);
    return {buffer.data(), static_cast<std::size_t>(end - buffer.data())};
}

// int.__repr__(value): null with a ValueError when the int has more digits
// than sys.set_int_max_str_digits allows.
PyRef int_repr(PyObject *value) { return PyRef::steal(PyLong_Type.tp_repr(value)); }

// _unprintable_int.
PyRef unprintable_int(PyObject *value)
{
    PyRef bits = PyRef::steal(PyObject_CallMethod(value, "bit_length", nullptr));
    if (!bits)
        return {};
    return PyRef::steal(PyUnicode_FromFormat("<int of %S bits>", bits.get()));
}

// _int_text.
PyRef int_text(PyObject *value)
{
    PyRef text = int_repr(value);
    if (text || !PyErr_ExceptionMatches(PyExc_ValueError))
        return text;
    PyErr_Clear();
    return unprintable_int(value);
}

// float.__repr__, for a float of any value.
bool append_float_repr(double value, std::string &out)
{
    char *text = PyOS_double_to_string(value, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (text == nullptr)
        return false;
    out += text;
    PyMem_Free(text);
    return true;
}

// repr(bytes(value)) for the first `size` bytes of a bytes or bytearray.
PyRef bytes_repr(PyObject *value, std::size_t size)
{
    std::string_view bytes = bytes_of(value).substr(0, size);
    PyRef copy = PyRef::steal(PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
    if (!copy)
        return {};
    return PyRef::steal(PyObject_Repr(copy.get()));
}

// _json_size.
std::int64_t json_size(std::string_view ascii)
{
    return static_cast<std::int64_t>(ascii.size() + std::count(ascii.begin(), ascii.end(), '\\') +
                                     std::count(ascii.begin(), ascii.end(), '"'));
}

// What became of a number written as it is.
enum class Written { YES, REFUSED, FAILED };  // REFUSED: the encoder raises ValueError

// int.__repr__(value) into `text`; REFUSED when the int has more digits than
// sys.set_int_max_str_digits allows, as the encoders' int.__repr__ default is.
Written int_digits(PyObject *value, PyRef &text)
{
    text = int_repr(value);
    if (text)
        return Written::YES;
    if (!PyErr_ExceptionMatches(PyExc_ValueError))
        return Written::FAILED;
    PyErr_Clear();
    return Written::REFUSED;
}

// msgpack.Packer(default=int.__repr__), use_bin_type on.
class MsgpackWriter {
public:
    static constexpr Format format = Format::MSGPACK;
    static constexpr int walk_number = 0;  // _HANDED_OVER_WALKS[0], then the careful one
    static constexpr std::string_view entry_separator = "";

    explicit MsgpackWriter(std::string &out) noexcept : out_(out) {}
    std::string &out() noexcept { return out_; }

    void nil() { write_nil(out_); }
    void boolean(bool value) { write_bool(out_, value); }
    void text(std::string_view utf8) { write_str(out_, utf8); }
    void binary(std::string_view bytes) { write_bin(out_, bytes); }
    Written real(PyObject *value)
    {
        write_f64(out_, PyFloat_AS_DOUBLE(value));
        return Written::YES;
    }
    // An int beyond 64 bits goes to the default, int.__repr__: its digits.
    Written integer(PyObject *value)
    {
        Integer integer = read_integer(value);
        if (integer.range == Integer::SIGNED)
            write_int(out_, integer.value);
        else if (integer.range == Integer::UNSIGNED)
            write_uint(out_, integer.unsigned_value);
        else
            return digits(value);
        return Written::YES;
    }

    void separate_item(std::int64_t) {}
    void separate_key() {}
    // The header goes where a byte is kept for it once the count is known;
    // open_*() returns where the items start.
    std::size_t open_array() { return keep_header_byte(); }
    void close_array(std::size_t items, std::int64_t count)
    {
        if (count < 16)
            out_[items - 1] = static_cast<char>(0x90 | count);  // fixarray
        else
            set_header(items, count, write_array_header);
    }
    std::size_t open_map() { return keep_header_byte(); }
    void close_map(std::size_t entries, std::int64_t count)
    {
        if (count < 16)
            out_[entries - 1] = static_cast<char>(0x80 | count);  // fixmap
        else
            set_header(entries, count, write_map_header);
    }

private:
    Written digits(PyObject *value)
    {
        PyRef text;
        if (Written read = int_digits(value, text); read != Written::YES)
            return read;
        std::string_view digits = ascii_view(text_of(text.get()));
        if (digits.size() > UINT32_MAX)  // more than a str holds
            return Written::REFUSED;
        write_str(out_, digits);
        return Written::YES;
    }

    std::size_t keep_header_byte()
    {
        out_ += '\0';
        return out_.size();
    }

    void set_header(std::size_t items, std::int64_t count, void (*write_header)(Bytes &, std::uint32_t))
    {
        Bytes header;
        write_header(header, static_cast<std::uint32_t>(count));
        out_.replace(items - 1, 1, header);
    }

    std::string &out_;
};

// json's C encoder: ensure_ascii off, allow_nan off, "," and ":".
class JsonWriter {
public:
    static constexpr Format format = Format::JSON;
    static constexpr int walk_number = 2;
    static constexpr std::string_view entry_separator = ",";

    explicit JsonWriter(std::string &out) noexcept : out_(out) {}
    std::string &out() noexcept { return out_; }

    void nil() { out_ += "null"; }
    void boolean(bool value) { out_ += value ? "true" : "false"; }
    void text(std::string_view utf8) { json::write_string(out_, utf8); }
    // _JsonWalk.binary: the repr of the bytes, as text.
    bool binary(PyObject *value)
    {
        PyRef repr = bytes_repr(value, bytes_of(value).size());
        if (!repr)
            return false;
        text(ascii_view(text_of(repr.get())));
        return true;
    }
    Written real(PyObject *value)
    {
        double number = PyFloat_AS_DOUBLE(value);
        if (!std::isfinite(number))
            return Written::REFUSED;
        return append_float_repr(number, out_) ? Written::YES : Written::FAILED;
    }
    Written integer(PyObject *value)
    {
        Integer integer = read_integer(value);
        if (integer.range != Integer::OUT_OF_RANGE) {
            std::array<char, 24> buffer;
            out_ += digits_of(integer, buffer);
            return Written::YES;
        }
        PyRef text;
        if (Written read = int_digits(value, text); read != Written::YES)
            return read;
        out_ += ascii_view(text_of(text.get()));
        return Written::YES;
    }

    void separate_item(std::int64_t index)
    {
        if (index > 0)
            out_ += ',';
    }
    void separate_key() { out_ += ':'; }
    std::size_t open_array() { return open('['); }
    void close_array(std::size_t, std::int64_t) { out_ += ']'; }
    std::size_t open_map() { return open('{'); }
    void close_map(std::size_t, std::int64_t) { out_ += '}'; }

private:
    std::size_t open(char bracket)
    {
        out_ += bracket;
        return out_.size();
    }

    std::string &out_;
};

// Strong references to the items of a container, taken as the walk enters
// it, as the Python walk copies them: whatever runs while they are walked
// (the Python walk of an object, another thread) cannot change them under
// us. The containers being walked share one stack.
class Held {
public:
    explicit Held(std::vector<PyObject *> &stack) noexcept : stack_(stack), base_(stack.size()) {}
    Held(const Held &) = delete;
    Held &operator=(const Held &) = delete;
    ~Held()
    {
        for (std::size_t i = base_; i < stack_.size(); ++i)
            release_held(stack_[i]);
        stack_.resize(base_);
    }

    std::int64_t size() const noexcept { return static_cast<std::int64_t>(stack_.size() - base_); }
    PyObject *operator[](std::int64_t index) const noexcept { return stack_[base_ + static_cast<std::size_t>(index)]; }

    // The first `count` items of a list, tuple, set, frozenset or deque, or
    // of a subclass, read through `base` (so that no __iter__ of a subclass
    // runs); false with the exception set on failure.
    bool take_items(PyObject *container, PyTypeObject *base, std::int64_t count)
    {
        stack_.reserve(stack_.size() + static_cast<std::size_t>(count));
        if (base == &PyList_Type || base == &PyTuple_Type) {
            PyObject **items = base == &PyList_Type ? reinterpret_cast<PyListObject *>(container)->ob_item
                                                    : reinterpret_cast<PyTupleObject *>(container)->ob_item;
            for (std::int64_t i = 0; i < count; ++i)
                stack_.push_back(Py_NewRef(items[i]));
            return true;
        }
        // A set's iterator reads a frozenset too.
        getiterfunc iterate = base == &PyFrozenSet_Type ? PySet_Type.tp_iter : base->tp_iter;
        PyRef iterator = PyRef::steal(iterate(container));
        if (!iterator)
            return false;
        for (std::int64_t i = 0; i < count; ++i) {
            PyObject *item = PyIter_Next(iterator.get());
            if (item == nullptr)
                return !PyErr_Occurred();
            stack_.push_back(item);
        }
        return true;
    }

    // Takes over a new reference.
    void push(PyObject *item) { stack_.push_back(item); }

    // The first `count` entries of a dict, each key followed by its value.
    void take_entries(PyObject *dict, std::int64_t count)
    {
        stack_.reserve(stack_.size() + 2 * static_cast<std::size_t>(count));
        Py_ssize_t position = 0;
        PyObject *key;
        PyObject *value;
        for (std::int64_t i = 0; i < count && PyDict_Next(dict, &position, &key, &value); ++i) {
            stack_.push_back(Py_NewRef(key));
            stack_.push_back(Py_NewRef(value));
        }
    }

private:
    std::vector<PyObject *> &stack_;
    std::size_t base_;
};

// Where a map entry's key and value were written, to merge entries whose
// keys came out the same (see merge_duplicate_keys).
struct MapEntry {
    std::size_t key;
    std::size_t value;
    std::size_t end;
};

// What a walk works in, kept per thread so that a value costs no allocation
// once it has grown.
struct Storage {
    std::vector<PyObject *> held;    // see Held
    std::vector<MapEntry> entries;   // see mapping
    std::string text;                // a cut or converted text, before it is written
    bool taken = false;
};

thread_local Storage thread_storage;

// The thread's storage, or one of its own for a walk that starts while
// another runs on the thread (a declared form calling dump_msgpack). Taken
// on first use: most values need none.
class Lease {
public:
    Lease() noexcept = default;
    Lease(const Lease &) = delete;
    Lease &operator=(const Lease &) = delete;
    ~Lease()
    {
        if (storage_ != nullptr)
            storage_->taken = false;
    }

    Storage *operator->()
    {
        if (storage_ == nullptr)
            take();
        return storage_;
    }

private:
    void take()
    {
        storage_ = &thread_storage;
        if (storage_->taken)
            storage_ = &own_.emplace();
        storage_->taken = true;
        storage_->entries.clear();  // what a failed walk left
    }

    std::optional<Storage> own_;  // made only for a walk inside a walk
    Storage *storage_ = nullptr;
};

// How many values the native walks cut, since take_values_cut last asked.
std::atomic<std::uint64_t> values_cut{0};

// Why a walk stopped.
enum class Stop { NOT, PYTHON, FAILED };

// One walk of a value: _Walk, with the format's encoder.
template <class Writer>
class Walk {
public:
    Walk(PyObject *module, const Limits &limits, bool careful, std::string &out)
        : module_(module), limits_(limits), careful_(careful), writer_(out), items_left_(limits.max_total_items),
          bytes_left_(limits.max_value_bytes)
    {
    }

    // _Walk.tree. False when the walk stops: see stop().
    bool tree(PyObject *value, std::int64_t depth)
    {
        PyTypeObject *type = Py_TYPE(value);
        if (type == &PyDict_Type)
            return mapping(value, depth);
        if (type == &PyList_Type || type == &PyTuple_Type || type == &PySet_Type || type == &PyFrozenSet_Type)
            return sequence(value, type, depth);
        if (type == &PyUnicode_Type) {
            text(text_of(value));
            return true;
        }
        if (is_number(value))
            return careful_ ? careful_number(value) : as_is(value);
        if (type == &PyBytes_Type || type == &PyByteArray_Type)
            return binary(value);
        return object(value, depth);
    }

    Stop stop() const noexcept { return stop_; }
    // Whether the walk met a number its encoder raises ValueError for: the
    // Python walk goes over the whole value again, carefully.
    bool refused() const noexcept { return refused_; }
    // Whether the walk cut something off the value to keep within the limits.
    bool was_cut() const noexcept { return cut_; }

private:
    // --- numbers

    // A number as it is (the fast walks), for the encoder to write.
    bool as_is(PyObject *number)
    {
        Written written = Written::YES;
        if (number == Py_None)
            writer_.nil();
        else if (PyBool_Check(number))
            writer_.boolean(number == Py_True);
        else if (PyFloat_CheckExact(number))
            written = writer_.real(number);
        else
            written = writer_.integer(number);
        if (written == Written::FAILED)
            return failed_call();
        if (written == Written::REFUSED) {
            if (careful_)  // the careful walk fails as well: the Python one raises
                return give_up();
            refused_ = true;
        }
        return true;
    }

    // _CarefulMsgpackWalk.number and _CarefulJsonWalk.number.
    bool careful_number(PyObject *number)
    {
        if constexpr (Writer::format == Format::MSGPACK) {
            if (PyLong_CheckExact(number) && read_integer(number).range == Integer::OUT_OF_RANGE) {
                PyRef digits = int_text(number);
                if (!digits)
                    return failed_call();
                text(text_of(digits.get()));
                return true;
            }
        }
        else {
            if (PyLong_CheckExact(number)) {
                Written written = writer_.integer(number);
                if (written == Written::REFUSED) {
                    PyRef text = unprintable_int(number);
                    if (!text)
                        return failed_call();
                    this->text(text_of(text.get()));
                }
                return written != Written::FAILED || failed_call();
            }
            if (PyFloat_CheckExact(number) && !std::isfinite(PyFloat_AS_DOUBLE(number))) {
                std::string repr;  // "nan", "inf" or "-inf", not counted
                if (!append_float_repr(PyFloat_AS_DOUBLE(number), repr))
                    return failed_call();
                writer_.text(repr);
                return true;
            }
        }
        return as_is(number);
    }

    // --- text and bytes, within the budget

    bool fits(const Text &text) const
    {
        return text.ascii && text.length <= limits_.max_str && text.length <= bytes_left_;
    }

    // _Walk.text and cut_text; returns whether the text written is `text` itself.
    bool text(const Text &text)
    {
        if (fits(text)) {
            bytes_left_ -= text.length;
            writer_.text(ascii_view(text));
            return true;
        }
        std::string &scratch = storage_->text;
        scratch.clear();
        CutText kept = cut(text, limits_.max_str, bytes_left_, scratch);
        bytes_left_ -= kept.charged;
        writer_.text(scratch);
        if (!kept.verbatim && scratch.ends_with(" more characters>"))
            cut_ = true;
        return kept.verbatim;
    }

    // _MsgpackWalk.binary and _JsonWalk.binary.
    bool binary(PyObject *value)
    {
        const auto size = static_cast<std::int64_t>(bytes_of(value).size());
        if (size > limits_.max_bytes || size > bytes_left_)
            return binary_text(value, size);
        bytes_left_ -= size;  // for JSON, the repr is longer: see serialize.py
        if constexpr (Writer::format == Format::MSGPACK)
            writer_.binary(bytes_of(value));
        else if (!writer_.binary(value))
            return failed_call();
        return true;
    }

    // binary_text and _bytes_text.
    bool binary_text(PyObject *value, std::int64_t size)
    {
        const std::int64_t limit = std::max<std::int64_t>(bytes_left_, 0);
        std::int64_t taken = std::min({size, limits_.max_bytes, limit});
        PyRef repr = bytes_repr(value, static_cast<std::size_t>(taken));
        if (!repr)
            return failed_call();
        std::string text(ascii_view(text_of(repr.get())));
        while (json_size(text) > limit && taken > 0) {
            // Escapes take up to 5 bytes a byte: shrink until the repr fits.
            taken = std::max<std::int64_t>(taken * limit / json_size(text) - 1, 0);
            repr = bytes_repr(value, static_cast<std::size_t>(taken));
            if (!repr)
                return failed_call();
            text = ascii_view(text_of(repr.get()));
        }
        if (taken != size) {
            text += "...<" + std::to_string(size - taken) + " more bytes>";
            cut_ = true;
        }
        bytes_left_ -= json_size(text);
        writer_.text(text);
        return true;
    }

    // --- containers

    // _Walk.marker.
    void marker(std::string_view text)
    {
        if (text != recursion)
            cut_ = true;
        bytes_left_ -= static_cast<std::int64_t>(text.size()) + 4;
        writer_.text(text);
    }

    // _Walk.allowance.
    std::int64_t allowance(std::int64_t size, std::int64_t item_bytes)
    {
        std::int64_t taken = std::min({size, limits_.max_items, items_left_});
        if (taken * item_bytes > bytes_left_)
            taken = bytes_left_ > 0 ? bytes_left_ / item_bytes : 0;
        items_left_ -= taken;
        bytes_left_ -= taken * item_bytes;
        return taken;
    }

    bool is_open(PyObject *container) const
    {
        return std::find(open_.begin(), open_.begin() + open_count_, container) != open_.begin() + open_count_;
    }

    // The containers the walk is inside, for "<recursion>": _Walk.enclosing.
    class Enter {
    public:
        Enter(Walk &walk, PyObject *container) noexcept : walk_(walk) { walk_.open_[walk_.open_count_++] = container; }
        Enter(const Enter &) = delete;
        Enter &operator=(const Enter &) = delete;
        ~Enter() { --walk_.open_count_; }

    private:
        Walk &walk_;
    };

    // Whether a container at `depth` is written as a marker instead.
    bool written_as_marker(PyObject *container, std::int64_t depth)
    {
        if (depth >= limits_.max_depth)
            marker(too_deep);
        else if (is_open(container))
            marker(recursion);
        else
            return false;
        return true;
    }

    // One item of a container, as the loops of _Walk.sequence and
    // _Walk.entries take it. `more` turns false once the byte budget is spent.
    bool item(PyObject *item, std::int64_t depth, bool &more)
    {
        if (!careful_ && is_number(item))
            return as_is(item);  // counted with the container
        if (PyUnicode_CheckExact(item)) {
            Text text = text_of(item);
            if (fits(text)) {
                this->text(text);
                return true;
            }
        }
        if (!tree(item, depth))
            return false;
        more = bytes_left_ > 0;
        return true;
    }

    // _Walk.sequence: the items of a list, tuple, set, frozenset or deque,
    // or of a subclass, read through `base`.
    bool sequence(PyObject *value, PyTypeObject *base, std::int64_t depth)
    {
        if (written_as_marker(value, depth))
            return true;
        const std::int64_t size = base == &PyList_Type    ? PyList_GET_SIZE(value)
                                  : base == &PyTuple_Type ? PyTuple_GET_SIZE(value)
                                  : base == &PySet_Type || base == &PyFrozenSet_Type
                                      ? PySet_GET_SIZE(value)
                                      : base->tp_as_sequence->sq_length(value);
        if (size < 0)
            return failed_call();
        Held items(storage_->held);
        if (!items.take_items(value, base, allowance(size, limits_.item_bytes)))
            return failed_call();
        const std::size_t start = writer_.open_array();
        std::int64_t count = 0;
        {
            Enter enter(*this, value);
            for (bool more = true; more && count < items.size(); ++count) {
                writer_.separate_item(count);
                if (!item(items[count], depth + 1, more))
                    return false;
            }
        }
        if (count < size) {
            writer_.separate_item(count);
            marker(more_items(size - count));
            ++count;
        }
        writer_.close_array(start, count);
        return true;
    }

    // _Walk.mapping and _Walk.entries, for exact dicts.
    bool mapping(PyObject *value, std::int64_t depth)
    {
        if (written_as_marker(value, depth))
            return true;
        const std::int64_t size = PyDict_GET_SIZE(value);
        switch (flat_mapping(value, size)) {
        case Flat::WRITTEN: return true;
        case Flat::STOPPED: return false;
        case Flat::NOT_FLAT: break;
        }
        Held entries(storage_->held);
        entries.take_entries(value, allowance(size, limits_.entry_bytes));
        OpenMap map = open_map();
        bool dropped = false;
        std::int64_t count;
        {
            Enter enter(*this, value);
            count = this->entries(map, entries, entries.size() / 2, depth + 1, {}, dropped);
        }
        if (count < 0)
            return false;
        close_map(map, size - count);
        return true;
    }

    enum class Flat { WRITTEN, NOT_FLAT, STOPPED };

    // A dict whose keys are short ASCII texts and whose values are numbers
    // within 64 bits or texts that fit, all within the item budget (a
    // function's locals, mostly): written as mapping() writes it, without
    // holding its items or noting its entries, since nothing in it can run
    // code or make two keys come out the same. Any other dict is undone,
    // budgets included, and left to mapping(). The careful walk takes none.
    Flat flat_mapping(PyObject *dict, std::int64_t size)
    {
        if (careful_ || size > limits_.max_items || size > items_left_ || size * limits_.entry_bytes > bytes_left_)
            return Flat::NOT_FLAT;
        const std::size_t before = writer_.out().size();
        const std::int64_t items_left = items_left_;
        const std::int64_t bytes_left = bytes_left_;
        allowance(size, limits_.entry_bytes);  // all of them, as checked
        const std::size_t start = writer_.open_map();
        Py_ssize_t position = 0;
        PyObject *key;
        PyObject *value;
        for (std::int64_t count = 0; PyDict_Next(dict, &position, &key, &value); ++count) {
            Flat entry = flat_entry(key, value, count);
            if (entry == Flat::NOT_FLAT) {
                writer_.out().resize(before);
                items_left_ = items_left;
                bytes_left_ = bytes_left;
            }
            if (entry != Flat::WRITTEN)
                return entry;
        }
        writer_.close_map(start, size);
        return Flat::WRITTEN;
    }

    Flat flat_entry(PyObject *key, PyObject *value, std::int64_t index)
    {
        if (!PyUnicode_CheckExact(key))
            return Flat::NOT_FLAT;
        const Text key_text = text_of(key);
        if (!key_text.ascii || key_text.length > std::min(limits_.short_key, limits_.max_str))
            return Flat::NOT_FLAT;
        const bool number = is_number(value);
        if (number ? PyLong_CheckExact(value) && read_integer(value).range == Integer::OUT_OF_RANGE
                   : !PyUnicode_CheckExact(value) || !fits(text_of(value)))
            return Flat::NOT_FLAT;
        writer_.separate_item(index);
        writer_.text(ascii_view(key_text));  // counted with the entry
        writer_.separate_key();
        if (number)
            return as_is(value) ? Flat::WRITTEN : Flat::STOPPED;
        text(text_of(value));
        return Flat::WRITTEN;
    }

    // _Walk.key. `verbatim` turns false unless the text written is the key
    // itself.
    bool key(PyObject *key, bool &verbatim)
    {
        if (PyUnicode_CheckExact(key)) {
            Text text = text_of(key);
            const std::int64_t short_key = std::min(limits_.short_key, limits_.max_str);
            if (text.ascii && text.length <= short_key)
                writer_.text(ascii_view(text));  // counted with the entry
            else
                verbatim = this->text(text);
            return true;
        }
        verbatim = false;
        if (PyLong_CheckExact(key)) {
            Integer integer = read_integer(key);
            if (integer.range != Integer::OUT_OF_RANGE) {
                std::array<char, 24> buffer;
                text(ascii_text(digits_of(integer, buffer)));
                return true;
            }
            PyRef digits = int_text(key);
            if (!digits)
                return failed_call();
            text(text_of(digits.get()));
            return true;
        }
        // The base value of a subclass of str or int..., else the key's text.
        std::shared_ptr<const Form> form = form_of(module_, Py_TYPE(key));
        if (!form)
            return failed_call();
        PyRef converted = form->shown == Shown::AS_BASE_VALUE ? base_value_of(key, form->base) : PyRef::borrow(key);
        PyRef key_text = converted && !PyUnicode_CheckExact(converted.get()) ? value_text(converted.get()) : converted;
        if (!key_text)
            return failed_call();
        text(text_of(key_text.get()));
        return true;
    }

    // A map being written: where it starts, how many entries it holds that
    // are not noted in storage_->entries (an object's "__class__"), and
    // whether two keys of those noted may have come out the same.
    struct OpenMap {
        std::size_t start;
        std::size_t first;  // its first noted entry in storage_->entries
        std::int64_t unnoted = 0;
        bool merge = false;
    };

    OpenMap open_map() { return {writer_.open_map(), storage_->entries.size()}; }

    // _Walk.entries: the first `taken` (key, value) pairs of `pairs`, as
    // entries of `map`. Returns how many were taken, as entries() counts
    // them, or -1 when the walk stops. An entry whose key comes out as
    // `class_key` (the written "__class__" of an object) is walked but left
    // out, as object_form puts the class back there; `dropped` says so.
    std::int64_t entries(OpenMap &map, const Held &pairs, std::int64_t taken, std::int64_t depth,
                         std::string_view class_key, bool &dropped)
    {
        std::int64_t count = 0;
        for (bool more = true; more && count < taken; ++count) {
            const std::size_t before = writer_.out().size();
            writer_.separate_item(map.unnoted + count);
            MapEntry entry{writer_.out().size(), 0, 0};
            bool verbatim = true;
            if (!key(pairs[2 * count], verbatim))
                return -1;
            writer_.separate_key();
            entry.value = writer_.out().size();
            if (!item(pairs[2 * count + 1], depth, more))
                return -1;
            entry.end = writer_.out().size();
            if (!class_key.empty() && key_of(entry) == class_key) {
                writer_.out().resize(before);
                dropped = true;
                continue;
            }
            map.merge = map.merge || !verbatim;
            storage_->entries.push_back(entry);
        }
        return count;
    }

    // Closes `map`, with the entry "...": "<N more items>" first when `more`
    // items are left out.
    void close_map(OpenMap &map, std::int64_t more)
    {
        if (more > 0) {
            writer_.separate_item(map.unnoted + static_cast<std::int64_t>(storage_->entries.size() - map.first));
            MapEntry entry{writer_.out().size(), 0, 0};
            writer_.text(more_items_key);
            writer_.separate_key();
            entry.value = writer_.out().size();
            marker(more_items(more));
            entry.end = writer_.out().size();
            storage_->entries.push_back(entry);
            map.merge = true;  // the map may have a key "..." of its own
        }
        std::int64_t written = static_cast<std::int64_t>(storage_->entries.size() - map.first);
        if (map.merge)
            written = merge_duplicate_keys(map.first);
        storage_->entries.resize(map.first);
        writer_.close_map(map.start, map.unnoted + written);
    }

    std::string_view key_of(const MapEntry &entry)
    {
        return std::string_view(writer_.out()).substr(entry.key, entry.value - entry.key);
    }

    // The keys of a map's noted entries become one when their texts are the
    // same, which only texts made for them (of keys that are not str, of cut
    // ones, of ones with surrogates) and the entry "..." can be. A dict keeps
    // a key where it first put it, with the last value given: the entries
    // noted since `first` are written again that way. Returns how many are
    // left.
    std::int64_t merge_duplicate_keys(std::size_t first)
    {
        std::span<const MapEntry> entries(storage_->entries.data() + first, storage_->entries.size() - first);
        std::unordered_map<std::string_view, std::size_t> last;
        for (std::size_t i = 0; i < entries.size(); ++i)
            last[key_of(entries[i])] = i;
        const auto distinct = static_cast<std::int64_t>(last.size());
        if (last.size() == entries.size())
            return distinct;
        const std::string_view out = writer_.out();
        std::string merged;
        for (const MapEntry &entry : entries) {
            auto found = last.find(key_of(entry));
            if (found == last.end())
                continue;  // a key written already
            const MapEntry &latest = entries[found->second];
            if (!merged.empty())
                merged += Writer::entry_separator;
            merged += key_of(entry);
            merged += out.substr(latest.value, latest.end - latest.value);
            last.erase(found);
        }
        writer_.out().replace(entries.front().key, std::string::npos, merged);
        return distinct;
    }

    // --- objects, by the form tavi.serialize gives their type

    // _form_of(type).tree(walk, value, depth).
    bool object(PyObject *value, std::int64_t depth)
    {
        std::shared_ptr<const Form> form = form_of(module_, Py_TYPE(value));
        if (!form)
            return failed_call();
        switch (form->shown) {
        case Shown::AS_OBJECT: return object_form(value, form->layout, depth);
        case Shown::AS_EXCEPTION: return exception(value, *form, depth);
        case Shown::BY_REPR: return by_repr(value, *form, depth);
        case Shown::AS_DECLARED: return declared(value, *form, depth);
        case Shown::AS_BASE_VALUE: {
            PyRef converted = base_value_of(value, form->base);
            return converted ? tree(converted.get(), depth) : failed_call();
        }
        case Shown::AS_CONTAINER:
            return form->base == &PyDict_Type ? mapping(value, depth) : sequence(value, form->base, depth);
        case Shown::AS_TEXT:
        case Shown::AS_ENUM:
        case Shown::AS_CLASS:
        case Shown::AS_METHOD: return text_or_fail(form_text(value, *form));
        case Shown::BY_PYTHON: break;
        }
        return give_up();
    }

    bool text_or_fail(const PyRef &text)
    {
        if (!text)
            return failed_call();
        this->text(text_of(text.get()));
        return true;
    }

    // _Walk.object_form: {"__class__": ..., field: value, ...}, with
    // `first` (a name and a value) before the fields when given.
    bool object_form(PyObject *value, const Layout &layout, std::int64_t depth,
                     std::pair<PyObject *, PyObject *> first = {})
    {
        if (written_as_marker(value, depth))
            return true;
        bytes_left_ -= limits_.entry_bytes;
        OpenMap map = open_map();
        writer_.text("__class__");
        writer_.separate_key();
        const std::string class_key(std::string_view(writer_.out()).substr(map.start));
        text(text_of(layout.class_name.get()));
        map.unnoted = 1;
        Held pairs(storage_->held);
        if (first.first != nullptr) {
            pairs.push(Py_NewRef(first.first));
            pairs.push(Py_NewRef(first.second));
        }
        std::int64_t total = fields(value, layout, limits_.max_items, pairs);
        if (total < 0)
            return failed_call();
        if (first.first != nullptr)
            ++total;
        const std::int64_t taken = std::min(allowance(total, limits_.entry_bytes), pairs.size() / 2);
        bool dropped = false;
        std::int64_t count;
        {
            Enter enter(*this, value);
            count = entries(map, pairs, taken, depth + 1, class_key, dropped);
        }
        if (count < 0)
            return false;
        if (dropped) {  // a field "__class__" took the class's place: it is put back
            --total;
            --count;
        }
        close_map(map, total - count);
        return true;
    }

    // _Layout.fields: up to about `limit` (name, value) pairs of the fields
    // of `value` added to `pairs` (after the first one given to object_form),
    // and how many fields there are; -1 with the exception set on failure.
    std::int64_t fields(PyObject *value, const Layout &layout, std::int64_t limit, Held &pairs)
    {
        const std::int64_t given = pairs.size();
        std::int64_t total = 0;
        if (const Py_ssize_t names = PyTuple_GET_SIZE(layout.tuple_fields.get()); names > 0) {
            const Py_ssize_t items = PyTuple_GET_SIZE(value);
            const Py_ssize_t taken = std::min<Py_ssize_t>({names, items, static_cast<Py_ssize_t>(limit)});
            for (Py_ssize_t i = 0; i < taken; ++i) {
                pairs.push(Py_NewRef(PyTuple_GET_ITEM(layout.tuple_fields.get(), i)));
                pairs.push(Py_NewRef(PyTuple_GET_ITEM(value, i)));
            }
            total += std::min(names, items);
        }
        if (layout.dict_descriptor) {
            PyRef dict = read_through(layout.dict_descriptor.get(), value);
            if (!dict)
                return -1;
            if (PyDict_CheckExact(dict.get())) {  // anything else could run the program's code
                const std::int64_t size = PyDict_GET_SIZE(dict.get());
                pairs.take_entries(dict.get(), std::min(size, limit));
                total += size;
            }
        }
        const std::int64_t named = pairs.size();
        for (const Member &member : layout.members) {
            if (is_named(pairs, given, named, member.name.get()))
                continue;
            PyObject *field = read_through(member.descriptor.get(), value).release();
            if (field == nullptr) {
                if (!PyErr_ExceptionMatches(PyExc_AttributeError))  // an unset slot
                    return -1;
                PyErr_Clear();
                continue;
            }
            pairs.push(Py_NewRef(member.name.get()));
            pairs.push(field);
            ++total;
        }
        return total;
    }

    // Whether a pair of `pairs` from the `from`-th item on, among the first
    // `named` or a member's, has the exact str `name` as its name.
    static bool is_named(const Held &pairs, std::int64_t from, std::int64_t named, PyObject *name)
    {
        for (std::int64_t i = from; i < pairs.size(); i += 2) {
            PyObject *candidate = pairs[i];
            if (i >= named || PyUnicode_CheckExact(candidate)) {
                if (candidate == name || PyUnicode_Compare(candidate, name) == 0)
                    return true;
            }
        }
        return false;
    }

    // descriptor.__get__(value): the C function of a getset or member
    // descriptor, no code of the program's.
    static PyRef read_through(PyObject *descriptor, PyObject *value)
    {
        descrgetfunc get = Py_TYPE(descriptor)->tp_descr_get;
        return PyRef::steal(get(descriptor, value, reinterpret_cast<PyObject *>(Py_TYPE(value))));
    }

    // _ExceptionForm.tree: its repr, or an object with its "args" first.
    bool exception(PyObject *value, const Form &form, std::int64_t depth)
    {
        bool shown = false;
        PyRef repr = exception_repr(value, form, shown);
        if (shown)
            return text_or_fail(repr);
        PyRef args = exception_args(value);
        return object_form(value, form.layout, depth, {args_name(), args.get()});
    }

    static PyObject *args_name()
    {
        static PyObject *name = PyUnicode_InternFromString("args");  // kept for good
        return name;
    }

    static PyRef exception_args(PyObject *exception)
    {
        PyObject *args = reinterpret_cast<PyBaseExceptionObject *>(exception)->args;
        return PyRef::borrow(args != nullptr ? args : Py_None);
    }

    // _ExceptionForm.repr_text: `shown` turns true when the repr stands for
    // the exception (or reading it failed, and the result is null).
    PyRef exception_repr(PyObject *value, const Form &form, bool &shown)
    {
        if (!form.plain_repr)
            return {};
        PyRef args = exception_args(value);
        if (!PyTuple_Check(args.get()))
            return {};
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args.get()); ++i) {
            if (!is_scalar(Py_TYPE(PyTuple_GET_ITEM(args.get(), i))))
                return {};
        }
        PyRef repr = PyRef::steal(reinterpret_cast<PyTypeObject *>(PyExc_BaseException)->tp_repr(value));
        if (!repr && PyErr_ExceptionMatches(PyExc_ValueError)) {  // an int too long to print
            PyErr_Clear();
            return {};
        }
        shown = true;
        return repr ? bounded(repr.get()) : repr;
    }

    // _is_scalar.
    static bool is_scalar(PyTypeObject *type)
    {
        return type == &PyLong_Type || type == &PyUnicode_Type || type == &PyFloat_Type || type == &PyBool_Type ||
               type == Py_TYPE(Py_None) || type == &PyBytes_Type || type == &PyComplex_Type;
    }

    // _SafeReprForm.tree: the repr, or an object where build gives None.
    bool by_repr(PyObject *value, const Form &form, std::int64_t depth)
    {
        PyRef text = PyRef::steal(PyObject_CallOneArg(form.call.get(), value));
        if (!text)
            return failed_call();
        if (text.get() == Py_None)
            return object_form(value, form.layout, depth);
        return text_or_fail(bounded(text.get()));
    }

    // _Walk.declared: what the host's to_plain(value) returns, walked one
    // level deeper; built by the form's recipe where it can be, without
    // calling to_plain.
    bool declared(PyObject *value, const Form &form, std::int64_t depth)
    {
        if (written_as_marker(value, depth))
            return true;
        PyRef plain;
        if (form.has_recipe) {
            plain = follow_recipe(value, form);
            if (!plain && PyErr_Occurred())
                return failed_call();
        }
        if (!plain)
            plain = PyRef::steal(PyObject_CallOneArg(form.call.get(), value));
        if (!plain)
            return declared_failed(value, form, depth);
        Enter enter(*this, value);
        return tree(plain.get(), depth + 1);
    }

    // to_plain raised. An Exception that no signal handler raised makes the
    // value an object of its fields; anything else stops the walk as it
    // stops the Python walk.
    bool declared_failed(PyObject *value, const Form &form, std::int64_t depth)
    {
        if (!PyErr_ExceptionMatches(PyExc_Exception))
            return failed_call();
        PyObject *exception = PyErr_GetRaisedException();
        if (is_programs_exception(exception)) {
            PyErr_SetRaisedException(exception);
            stop_ = Stop::FAILED;
            return false;
        }
        Py_DECREF(exception);
        return object_form(value, form.layout, depth);
    }

    // --- texts standing for values

    // The convert of _BaseValueForm: str.__str__, int.__int__,
    // float.__float__, or a copy of the bytes, of the base type's own C
    // functions, whatever the subclass defines.
    static PyRef base_value_of(PyObject *value, PyTypeObject *base)
    {
        if (base == &PyUnicode_Type)
            return PyRef::steal(PyUnicode_Type.tp_str(value));
        if (base == &PyLong_Type)
            return PyRef::steal(PyLong_Type.tp_as_number->nb_int(value));
        if (base == &PyFloat_Type)
            return PyRef::steal(PyFloat_Type.tp_as_number->nb_float(value));
        if (base == &PyBytes_Type)
            return PyRef::steal(PyBytes_FromStringAndSize(PyBytes_AS_STRING(value), PyBytes_GET_SIZE(value)));
        return PyRef::steal(PyByteArray_FromStringAndSize(PyByteArray_AS_STRING(value), PyByteArray_GET_SIZE(value)));
    }

    // _bounded: a text made for a value, an exact str of max_repr
    // characters at most (_cut).
    PyRef bounded(PyObject *text) const
    {
        if (!PyUnicode_Check(text)) {  // str.__str__ refuses it as well
            PyErr_SetString(PyExc_TypeError, "a text made for a value is not a str");
            return {};
        }
        PyRef exact = PyRef::steal(PyUnicode_FromObject(text));
        if (!exact)
            return {};
        const Py_ssize_t length = PyUnicode_GET_LENGTH(exact.get());
        const std::int64_t more = length - limits_.max_repr;
        if (more <= 0)
            return exact;
        PyRef ending = PyRef::steal(PyUnicode_FromFormat("...<%lld more characters>", static_cast<long long>(more)));
        if (!ending)
            return {};
        if (more <= PyUnicode_GET_LENGTH(ending.get()))
            return exact;
        PyRef kept = PyRef::steal(PyUnicode_Substring(exact.get(), 0, static_cast<Py_ssize_t>(limits_.max_repr)));
        return kept ? PyRef::steal(PyUnicode_Concat(kept.get(), ending.get())) : kept;
    }

    PyRef class_name(PyTypeObject *type) const { return class_name_of(module_, type); }

    // _short_text.
    PyRef short_text(PyTypeObject *type) const
    {
        PyRef name = class_name(type);
        return name ? PyRef::steal(PyUnicode_FromFormat("<%U object>", name.get())) : name;
    }

    // _class_text.
    PyRef class_text(PyObject *klass) const
    {
        PyRef name = class_name(reinterpret_cast<PyTypeObject *>(klass));
        return name ? PyRef::steal(PyUnicode_FromFormat("<class '%U'>", name.get())) : name;
    }

    // _text: the text standing for a value (a dict key, an enum's value).
    PyRef value_text(PyObject *value)
    {
        PyTypeObject *type = Py_TYPE(value);
        if (type == &PyLong_Type)
            return int_text(value);
        if (is_scalar(type))
            return repr_text(value);
        if (type == &PyTuple_Type || type == &PyFrozenSet_Type) {
            std::optional<bool> scalars = all_scalars(value);
            if (!scalars)
                return {};
            return *scalars ? repr_text(value) : short_text(type);
        }
        std::shared_ptr<const Form> form = form_of(module_, type);
        if (!form)
            return {};
        return form_text(value, *form);
    }

    // The bounded repr of a value whose repr is the interpreter's, of
    // scalars only.
    PyRef repr_text(PyObject *value) const
    {
        PyRef repr = PyRef::steal(PyObject_Repr(value));
        return repr ? bounded(repr.get()) : repr;
    }

    // _all_scalars of a tuple or frozenset.
    std::optional<bool> all_scalars(PyObject *items) const
    {
        const Py_ssize_t size = PyTuple_Check(items) ? PyTuple_GET_SIZE(items) : PySet_GET_SIZE(items);
        if (size > limits_.max_items)
            return false;
        if (PyTuple_Check(items)) {
            for (Py_ssize_t i = 0; i < size; ++i) {
                if (!is_scalar(Py_TYPE(PyTuple_GET_ITEM(items, i))))
                    return false;
            }
            return true;
        }
        PyRef iterator = PyRef::steal(PyObject_GetIter(items));
        if (!iterator)
            return std::nullopt;
        while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
            if (!is_scalar(Py_TYPE(item.get())))
                return false;
        }
        return PyErr_Occurred() ? std::nullopt : std::optional<bool>(true);
    }

    // _form_of(type(value)).text(value).
    PyRef form_text(PyObject *value, const Form &form)
    {
        switch (form.shown) {
        case Shown::AS_TEXT: {
            PyRef text = PyRef::steal(PyObject_CallOneArg(form.call.get(), value));
            return text ? bounded(text.get()) : text;
        }
        case Shown::AS_CLASS: {
            PyRef text = class_text(value);
            return text ? bounded(text.get()) : text;
        }
        case Shown::AS_METHOD: {
            PyRef text = method_text(value);
            return text ? bounded(text.get()) : text;
        }
        case Shown::AS_ENUM: {
            PyRef text = enum_text(value, form);
            return text ? bounded(text.get()) : text;
        }
        case Shown::BY_REPR: {
            PyRef text = PyRef::steal(PyObject_CallOneArg(form.call.get(), value));
            if (!text)
                return text;
            return text.get() == Py_None ? short_text(Py_TYPE(value)) : bounded(text.get());
        }
        case Shown::AS_BASE_VALUE: {
            PyRef converted = base_value_of(value, form.base);
            return converted ? value_text(converted.get()) : converted;
        }
        case Shown::AS_EXCEPTION: {
            bool shown = false;
            PyRef repr = exception_repr(value, form, shown);
            return shown ? repr : short_text(Py_TYPE(value));
        }
        case Shown::AS_OBJECT:
        case Shown::AS_CONTAINER:
        case Shown::AS_DECLARED: return short_text(Py_TYPE(value));
        case Shown::BY_PYTHON: break;
        }
        return {};  // no exception: the Python walk takes the value
    }

    // _plain_str: an exact str for a str or a subclass; None for anything
    // else.
    static PyRef plain_str(PyObject *value)
    {
        if (!PyUnicode_Check(value))
            return PyRef::borrow(Py_None);
        return PyRef::steal(PyUnicode_FromObject(value));
    }

    // _method_text.
    PyRef method_text(PyObject *method)
    {
        PyObject *function = PyMethod_GET_FUNCTION(method);
        PyObject *owner = PyMethod_GET_SELF(method);
        PyRef name = Py_IS_TYPE(function, &PyFunction_Type)
                         ? plain_str(reinterpret_cast<PyFunctionObject *>(function)->func_qualname)
                         : value_text(function);
        if (!name)
            return name;
        if (PyType_Check(owner)) {  // a class method
            PyRef owner_text = class_text(owner);
            return owner_text ? PyRef::steal(PyUnicode_FromFormat("<bound method %S of %U>", name.get(),
                                                                  owner_text.get()))
                              : owner_text;
        }
        PyRef owner_name = class_name(Py_TYPE(owner));
        return owner_name ? PyRef::steal(PyUnicode_FromFormat("<bound method %S of %U object>", name.get(),
                                                              owner_name.get()))
                          : owner_name;
    }

    // _enum_form's build: "<Color.RED: 1>", "<Color: 3>" for a member
    // without a name.
    PyRef enum_text(PyObject *member, const Form &form)
    {
        PyRef fields;
        if (form.dict_descriptor) {
            fields = read_through(form.dict_descriptor.get(), member);
            if (!fields)
                return fields;
        }
        // Held as soon as read: a lookup can compare keys of the program's,
        // whose __eq__ could change the dict.
        PyRef name;
        PyRef value;
        if (fields && PyDict_CheckExact(fields.get())) {
            name = PyRef::borrow(PyDict_GetItemWithError(fields.get(), enum_names()[0]));
            if (!name && PyErr_Occurred())
                return {};
            value = PyRef::borrow(PyDict_GetItemWithError(fields.get(), enum_names()[1]));
            if (!value && PyErr_Occurred())
                return {};
        }
        PyRef value_text = this->value_text(value ? value.get() : Py_None);
        if (!value_text)
            return value_text;
        if (!name || name.get() == Py_None)
            return PyRef::steal(PyUnicode_FromFormat("<%U: %U>", form.qualname.get(), value_text.get()));
        PyRef name_text = plain_str(name.get());
        if (name_text && (name_text.get() == Py_None || PyUnicode_GET_LENGTH(name_text.get()) == 0))
            name_text = this->value_text(name.get());
        if (!name_text)
            return name_text;
        return PyRef::steal(
            PyUnicode_FromFormat("<%U.%U: %U>", form.qualname.get(), name_text.get(), value_text.get()));
    }

    static PyObject *const *enum_names()
    {
        // Kept for good.
        static PyObject *names[] = {PyUnicode_InternFromString("_name_"), PyUnicode_InternFromString("_value_")};
        return names;
    }

    // --- stopping

    // The whole value is for the Python walk.
    bool give_up()
    {
        stop_ = Stop::PYTHON;
        return false;
    }

    // A C API call failed: the program's exception stops the walk with it;
    // anything else leaves the value to the Python walk.
    bool failed_call()
    {
        PyObject *exception = PyErr_GetRaisedException();
        if (exception != nullptr && is_programs_exception(exception)) {
            PyErr_SetRaisedException(exception);
            stop_ = Stop::FAILED;
            return false;
        }
        Py_XDECREF(exception);
        return give_up();
    }

    PyObject *module_;
    const Limits &limits_;
    const bool careful_;
    Writer writer_;
    std::int64_t items_left_;
    std::int64_t bytes_left_;
    bool cut_ = false;
    std::array<PyObject *, max_native_depth> open_;
    std::size_t open_count_ = 0;
    Lease storage_;
    Stop stop_ = Stop::NOT;
    bool refused_ = false;
};

// dump_msgpack and dump_json: the fast walk, and the careful one when the
// encoder refuses a number of the fast one's tree.
template <class Writer>
Encoded walk_with(PyObject *module, const Limits &limits, PyObject *value, std::string &out)
{
    const std::size_t start = out.size();
    for (bool careful : {false, true}) {
        Walk<Writer> walk(module, limits, careful, out);
        const bool walked = walk.tree(value, 0);
        if (walked && !walk.refused()) {
            if (walk.was_cut())
                values_cut.fetch_add(1, std::memory_order_relaxed);
            return Encoded::DONE;
        }
        out.resize(start);
        if (!walked)
            return walk.stop() == Stop::FAILED ? Encoded::FAILED : Encoded::LEFT_TO_PYTHON;
    }
    return Encoded::LEFT_TO_PYTHON;  // not reached: the careful walk refuses nothing
}

// A value that is one number the fast walk writes as it is, and that its
// format cannot refuse: None, a bool, an int stored in place, and in
// MessagePack a float. Written without setting up a walk (a call's argument,
// a return value); false, with nothing written, for any other value.
template <class Writer>
bool wrote_lone_number(PyObject *value, std::string &out)
{
    Writer writer(out);
    if (value == Py_None)
        writer.nil();
    else if (PyBool_Check(value))
        writer.boolean(value == Py_True);
    else if (PyLong_CheckExact(value) && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject *>(value)))
        writer.integer(value);
    else if (Writer::format == Format::MSGPACK && PyFloat_CheckExact(value))
        writer.real(value);
    else
        return false;
    return true;
}

}  // namespace

std::uint64_t take_values_cut() noexcept { return values_cut.exchange(0, std::memory_order_relaxed); }

Encoded walk_value(PyObject *module, const Limits &limits, Format format, PyObject *value, std::string &out)
{
    if (format == Format::MSGPACK) {
        if (wrote_lone_number<MsgpackWriter>(value, out))
            return Encoded::DONE;
        return walk_with<MsgpackWriter>(module, limits, value, out);
    }
    if (wrote_lone_number<JsonWriter>(value, out))
        return Encoded::DONE;
    return walk_with<JsonWriter>(module, limits, value, out);
}

}  // namespace tavi::serializer
