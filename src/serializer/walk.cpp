// The native walk follows tavi.serialize's _Walk step for step, with the
// same budgets, in the same order, and writes as it goes what msgpack's
// Packer (default=int.__repr__) or json's C encoder (allow_nan=False,
// compact separators) would write for the tree _Walk builds. The comments
// name the Python each part mirrors; serialize.py says why it is so.
#include "serializer/walk.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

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

// The UTF-8 form of a whole str; false when it holds a surrogate.
bool utf8_of(const Text &text, std::string &out)
{
    switch (text.kind) {
    case PyUnicode_1BYTE_KIND: return !append_utf8(units_of<Py_UCS1>(text), out);
    case PyUnicode_2BYTE_KIND: return !append_utf8(units_of<Py_UCS2>(text), out);
    default: return !append_utf8(units_of<Py_UCS4>(text), out);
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

    // The first `count` items of a list, tuple, set or frozenset; false
    // with the exception set on failure.
    bool take_items(PyObject *container, std::int64_t count)
    {
        stack_.reserve(stack_.size() + static_cast<std::size_t>(count));
        if (PyList_CheckExact(container) || PyTuple_CheckExact(container)) {
            PyObject **items = PySequence_Fast_ITEMS(container);
            for (std::int64_t i = 0; i < count; ++i)
                stack_.push_back(Py_NewRef(items[i]));
            return true;
        }
        PyRef iterator = PyRef::steal(PyObject_GetIter(container));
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

// Names of tavi.serialize and of its forms, made once and kept for good.
struct WalkNames {
    PyObject *walk_handed_over;
    PyObject *object_form_handed_over;
    PyObject *forms;
    PyObject *declared_form;
    PyObject *to_plain;
    PyObject *layout;
};

// Null with the exception set if they could not be made.
const WalkNames *walk_names()
{
    static WalkNames names{};
    if (names.walk_handed_over != nullptr)
        return &names;
    WalkNames made{};
    PyObject **slots[] = {&made.walk_handed_over, &made.object_form_handed_over, &made.forms,
                          &made.declared_form, &made.to_plain, &made.layout};
    const char *texts[] = {"_walk_handed_over", "_object_form_handed_over", "_forms", "_DeclaredForm",
                           "to_plain", "layout"};
    for (std::size_t i = 0; i < std::size(slots); ++i) {
        if ((*slots[i] = PyUnicode_InternFromString(texts[i])) == nullptr)
            return nullptr;  // what was made stays: interned, it is never freed anyway
    }
    names = made;
    return &names;
}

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
            return sequence(value, depth);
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
        if (taken != size)
            text += "...<" + std::to_string(size - taken) + " more bytes>";
        bytes_left_ -= json_size(text);
        writer_.text(text);
        return true;
    }

    // --- containers

    // _Walk.marker.
    void marker(std::string_view text)
    {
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

    // _Walk.sequence, for exact lists, tuples, sets and frozensets.
    bool sequence(PyObject *value, std::int64_t depth)
    {
        if (written_as_marker(value, depth))
            return true;
        const std::int64_t size = PyList_CheckExact(value)    ? PyList_GET_SIZE(value)
                                  : PyTuple_CheckExact(value) ? PyTuple_GET_SIZE(value)
                                                              : PySet_GET_SIZE(value);
        Held items(storage_->held);
        if (!items.take_items(value, allowance(size, limits_.item_bytes)))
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
        const std::size_t start = writer_.open_map();
        const std::size_t first = storage_->entries.size();
        const std::int64_t taken = entries.size() / 2;
        std::int64_t count = 0;
        bool merge = false;  // whether two keys may have come out the same
        {
            Enter enter(*this, value);
            for (bool more = true; more && count < taken; ++count) {
                writer_.separate_item(count);
                MapEntry entry{writer_.out().size(), 0, 0};
                bool verbatim = true;
                if (!key(entries[2 * count], verbatim))
                    return false;
                merge = merge || !verbatim;
                writer_.separate_key();
                entry.value = writer_.out().size();
                if (!item(entries[2 * count + 1], depth + 1, more))
                    return false;
                entry.end = writer_.out().size();
                storage_->entries.push_back(entry);
            }
        }
        if (count < size) {
            writer_.separate_item(count);
            MapEntry entry{writer_.out().size(), 0, 0};
            writer_.text(more_items_key);
            writer_.separate_key();
            entry.value = writer_.out().size();
            marker(more_items(size - count));
            entry.end = writer_.out().size();
            storage_->entries.push_back(entry);
            merge = true;  // the dict may have a key "..." of its own
        }
        std::int64_t written = static_cast<std::int64_t>(storage_->entries.size() - first);
        if (merge)
            written = merge_duplicate_keys(start, first);
        storage_->entries.resize(first);
        writer_.close_map(start, written);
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

    // _Walk.key, but that keys other than str and int go to the Python walk.
    // `verbatim` turns false unless the text written is the key itself.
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
        if (!PyLong_CheckExact(key))
            return hand_over(key, Py_None);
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

    // The keys of a dict's entries become one when their texts are the same,
    // which only texts made for them (of keys that are not str, of cut
    // ones, of ones with surrogates) and the entry "..." can be. A dict keeps
    // a key where it first put it, with the last value given: the entries
    // written since `first` are written again that way. Returns how many
    // are left.
    std::int64_t merge_duplicate_keys(std::size_t start, std::size_t first)
    {
        const std::string_view out = writer_.out();
        std::span<const MapEntry> entries(storage_->entries.data() + first, storage_->entries.size() - first);
        auto key_of = [&](const MapEntry &entry) { return out.substr(entry.key, entry.value - entry.key); };
        std::unordered_map<std::string_view, std::size_t> last;
        for (std::size_t i = 0; i < entries.size(); ++i)
            last[key_of(entries[i])] = i;
        const auto distinct = static_cast<std::int64_t>(last.size());
        if (last.size() == entries.size())
            return distinct;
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
        writer_.out().replace(start, std::string::npos, merged);
        return distinct;
    }

    // --- objects: declared forms here, the rest in the Python walk

    // _form_of(type).tree(walk, value, depth). A form the host declared is
    // walked here, once _form_of has made and cached it; any other form, and
    // a type met for the first time, is the Python walk's.
    bool object(PyObject *value, std::int64_t depth)
    {
        PyRef form;
        if (!cached_declared_form(Py_TYPE(value), form))
            return failed_call();
        if (form)
            return declared(value, form.get(), depth);
        PyRef depth_object = PyRef::steal(PyLong_FromLongLong(depth));
        return depth_object ? hand_over(value, depth_object.get()) : failed_call();
    }

    // The form _form_of cached for `type`, when it is a _DeclaredForm: read
    // as _form_of reads its cache, an entry (weak reference, form) under
    // id(type). `form` stays empty for anything else; false on failure.
    bool cached_declared_form(PyTypeObject *type, PyRef &form)
    {
        const WalkNames *names = walk_names();
        if (names == nullptr)
            return false;
        PyObject *globals = PyModule_GetDict(module_);
        PyRef forms = PyRef::borrow(PyDict_GetItemWithError(globals, names->forms));
        PyObject *declared_class = PyDict_GetItemWithError(globals, names->declared_form);
        if (!forms || declared_class == nullptr || !PyDict_CheckExact(forms.get()))
            return !PyErr_Occurred();
        PyRef id = PyRef::steal(PyLong_FromVoidPtr(type));
        if (!id)
            return false;
        PyRef entry = PyRef::borrow(PyDict_GetItemWithError(forms.get(), id.get()));
        if (!entry)
            return !PyErr_Occurred();
        if (!PyTuple_CheckExact(entry.get()) || PyTuple_GET_SIZE(entry.get()) != 2)
            return true;
        PyObject *reference = PyTuple_GET_ITEM(entry.get(), 0);
        PyObject *cached = PyTuple_GET_ITEM(entry.get(), 1);
        if (!PyWeakref_CheckRefExact(reference) || Py_TYPE(cached) != reinterpret_cast<PyTypeObject *>(declared_class))
            return true;
        if (referent_of(reference).get() == reinterpret_cast<PyObject *>(type))
            form = PyRef::borrow(cached);
        return true;
    }

    // _Walk.declared: what the host's to_plain(value) returns, walked one
    // level deeper. The form's fields are read before to_plain runs, as the
    // Python walk passes them.
    bool declared(PyObject *value, PyObject *form, std::int64_t depth)
    {
        if (written_as_marker(value, depth))
            return true;
        const WalkNames *names = walk_names();
        PyRef to_plain = PyRef::steal(PyObject_GetAttr(form, names->to_plain));
        PyRef layout = to_plain ? PyRef::steal(PyObject_GetAttr(form, names->layout)) : PyRef();
        if (!layout)
            return failed_call();
        PyRef plain = PyRef::steal(PyObject_CallOneArg(to_plain.get(), value));
        if (!plain)
            return declared_failed(value, layout.get(), depth);
        Enter enter(*this, value);
        return tree(plain.get(), depth + 1);
    }

    // to_plain raised. An Exception that no signal handler raised makes the
    // Python walk take the value's fields instead; anything else stops the
    // walk as it stops the Python walk.
    bool declared_failed(PyObject *value, PyObject *layout, std::int64_t depth)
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
        PyRef depth_object = PyRef::steal(PyLong_FromLongLong(depth));
        if (!depth_object)
            return failed_call();
        PyObject *values[] = {value, layout, depth_object.get()};
        return python_walk(walk_names()->object_form_handed_over, values, false);
    }

    // _walk_handed_over(walk, value, depth, ...), for a value at `depth`, or
    // for a dict key when `depth` is None.
    bool hand_over(PyObject *value, PyObject *depth)
    {
        const WalkNames *names = walk_names();
        if (names == nullptr)
            return failed_call();
        PyObject *values[] = {value, depth};
        return python_walk(names->walk_handed_over, values, depth == Py_None);
    }

    // helper(walk, *values, items_left, bytes_left, enclosing), a function of
    // the module that walks one value from this walk's budgets and the
    // containers it is inside; then the tree it returns written as it is.
    bool python_walk(PyObject *helper, std::span<PyObject *const> values, bool key)
    {
        // Held for the call: the module's global could be replaced meanwhile.
        PyRef function = PyRef::borrow(PyDict_GetItemWithError(PyModule_GetDict(module_), helper));
        if (!function)
            return PyErr_Occurred() ? failed_call() : give_up();
        PyRef walk = PyRef::steal(PyLong_FromLong(Writer::walk_number + (careful_ ? 1 : 0)));
        PyRef items_left = PyRef::steal(PyLong_FromLongLong(items_left_));
        PyRef bytes_left = PyRef::steal(PyLong_FromLongLong(bytes_left_));
        PyRef enclosing = enclosing_ids();
        if (!walk || !items_left || !bytes_left || !enclosing)
            return failed_call();
        std::array<PyObject *, 7> args{walk.get()};
        std::size_t count = 1;
        for (PyObject *value : values)
            args[count++] = value;
        for (PyObject *budget : {items_left.get(), bytes_left.get(), enclosing.get()})
            args[count++] = budget;
        PyRef result = PyRef::steal(PyObject_Vectorcall(function.get(), args.data(), count, nullptr));
        if (!result)
            return failed_call();
        if (!PyTuple_CheckExact(result.get()) || PyTuple_GET_SIZE(result.get()) != 3 ||
            !read_budget(PyTuple_GET_ITEM(result.get(), 1), items_left_) ||
            !read_budget(PyTuple_GET_ITEM(result.get(), 2), bytes_left_))
            return give_up();
        PyObject *tree = PyTuple_GET_ITEM(result.get(), 0);
        if (key && !PyUnicode_CheckExact(tree))  // a key is a text
            return give_up();
        return plain(tree);
    }

    PyRef enclosing_ids() const
    {
        PyRef ids = PyRef::steal(PySet_New(nullptr));
        for (std::size_t i = 0; ids && i < open_count_; ++i) {
            PyRef id = PyRef::steal(PyLong_FromVoidPtr(open_[i]));
            if (!id || PySet_Add(ids.get(), id.get()) < 0)
                return {};
        }
        return ids;
    }

    static bool read_budget(PyObject *number, std::int64_t &budget)
    {
        if (!PyLong_CheckExact(number))
            return false;
        int overflow = 0;
        budget = PyLong_AsLongLongAndOverflow(number, &overflow);
        return overflow == 0;
    }

    // A tree of the Python walk: what the encoder would write of it. Any
    // other value, which the Python walk does not make, and a str with a
    // surrogate, which the encoders refuse, leave the value to it.
    bool plain(PyObject *tree)
    {
        PyTypeObject *type = Py_TYPE(tree);
        if (type == &PyUnicode_Type)
            return plain_text(tree);
        if (is_number(tree))
            return as_is(tree);
        if (type == &PyDict_Type)
            return plain_map(tree);
        if (type == &PyList_Type)
            return plain_array(tree);
        if constexpr (Writer::format == Format::MSGPACK) {
            if (type == &PyBytes_Type) {
                writer_.binary(bytes_of(tree));
                return true;
            }
        }
        return give_up();
    }

    bool plain_text(PyObject *str)
    {
        Text text = text_of(str);
        if (text.ascii) {
            writer_.text(ascii_view(text));
            return true;
        }
        std::string &scratch = storage_->text;
        scratch.clear();
        if (!utf8_of(text, scratch))
            return give_up();
        writer_.text(scratch);
        return true;
    }

    bool plain_array(PyObject *list)
    {
        const std::size_t start = writer_.open_array();
        const Py_ssize_t size = PyList_GET_SIZE(list);
        for (Py_ssize_t i = 0; i < size; ++i) {
            writer_.separate_item(i);
            if (!plain(PyList_GET_ITEM(list, i)))
                return false;
        }
        writer_.close_array(start, size);
        return true;
    }

    bool plain_map(PyObject *dict)
    {
        const std::size_t start = writer_.open_map();
        Py_ssize_t position = 0;
        PyObject *key;
        PyObject *value;
        for (std::int64_t index = 0; PyDict_Next(dict, &position, &key, &value); ++index) {
            writer_.separate_item(index);
            if (!PyUnicode_CheckExact(key) || !plain_text(key))
                return give_up();
            writer_.separate_key();
            if (!plain(value))
                return false;
        }
        writer_.close_map(start, PyDict_GET_SIZE(dict));
        return true;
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
        if (walked && !walk.refused())
            return Encoded::DONE;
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
