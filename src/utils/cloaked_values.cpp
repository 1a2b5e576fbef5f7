// vandra.utils.cloaked_values: secret strings that keep their value encoded
// and print masked, and the representers that encode and decode them.
#include "core/core.hpp"
#include "core/dispatch.hpp"
#include "core/iteration.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace vandra {
namespace {

// Used by default_key() only when the setting named below is absent or falsy. Text obscured with
// this key decodes correctly only with the same key, so changing the value changes what already
// stored text decodes to.
constexpr const char* kBuiltinDefaultKey = "zebra_hollow_pine";
// The entry of the secrets section that replaces the built-in default key.
constexpr const char* kDefaultKeySetting = "default_key";

// One instance belongs to the module and is filled in stages by exec_cloaked_values(): imports
// first, then each class, and last the functions and descriptors looked up on the finished
// classes. The methods reach it through their Args, mostly by way of Ctx.
struct State : ModuleState {
    Held<> default_prefix;     // CNF_STR when the module was loaded
    Held<> uuid4;              // uuid.uuid4
    Held<> urlsafe_b64decode;  // base64.urlsafe_b64decode, for text off the fast path
    Held<> user_string;        // collections.UserString

    // The classes whose methods call super(): their __class__.
    Held<> container_cls, base_rep_cls, fernet_cls, secret_cls;
    // What the classes' attributes hold when nothing replaced them: where
    // a lookup still finds these, the method is run directly.
    Held<> secret_init_fn, representer_init_fn, plaintext_prop, key_prop;
    Held<> get_cls_descr, validate_rep_descr, get_rep_descr;

    // Module globals, looked up at each use.
    HeldStr g_cfg = intern("cfg");
    HeldStr g_logger = intern("logger");
    HeldStr g_Fernet = intern("Fernet");
    HeldStr g_CNF_SEC = intern("CNF_SEC");
    HeldStr g_CNF_SS_REP = intern("CNF_SS_REP");
    HeldStr g_CNF_SS_KEY = intern("CNF_SS_KEY");
    HeldStr g_import_from_name = intern("import_from_name");
    HeldStr g_isclass = intern("isclass");
    HeldStr g_SecretString = intern("SecretString");
    HeldStr g_Base = intern("BaseSecretStringRepresenter");
    HeldStr g_PlainText = intern("PlainTextSecretStringRepresenter");
    HeldStr g_Obscuring = intern("ObscuringSecretStringRepresenter");

    // Attribute and method names used on objects, as opposed to the module globals above. They are
    // interned once here, so the lookups below need not build a new str each time.
    HeldStr n_get = intern("get");
    HeldStr n_obj = intern("obj");
    HeldStr n_data = intern("data");
    HeldStr n_prefix = intern("prefix");
    HeldStr n_key = intern("key");
    HeldStr n_DEFAULT_KEY = intern("DEFAULT_KEY");
    HeldStr n_debug = intern("debug");
    HeldStr n_warning = intern("warning");
    HeldStr n_representer = intern("representer");
    HeldStr n_representer_cls = intern("representer_cls");
    HeldStr n_plaintext = intern("plaintext");
    HeldStr n_encode = intern("encode");
    HeldStr n_decode = intern("decode");
    HeldStr n_keygen = intern("keygen");
    HeldStr n_get_cls = intern("_get_cls");
    HeldStr n_validate_rep = intern("_validate_rep");
    HeldStr n_get_rep = intern("_get_rep");
    HeldStr n_verify_runnable = intern("_verify_runnable");
    HeldStr n_generate_key = intern("generate_key");
    HeldStr n_encrypt = intern("encrypt");
    HeldStr n_decrypt = intern("decrypt");
    HeldStr n_name = intern("__name__");
    HeldStr n_init = intern("__init__");
    HeldStr n_dir = intern("__dir__");

    HeldStr utf_8 = intern("utf-8");
    HeldStr dot = intern(".");
    HeldStr empty = intern("");
    // Keyword names for call_kw() and call_method_kw(). The values that belong to them come last
    // in the argument list and in the same order, so a call using this tuple ends with the
    // representer class and then the prefix.
    Held<py::tuple> kw_rep_prefix = py::make_tuple(intern("representer_cls"), intern("prefix"));
    Held<py::tuple> kw_prefix = py::make_tuple(intern("prefix"));
};

// What a method needs: the module's state and its namespace.
struct Ctx {
    State& st;
    PyObject* module;

    // Holds a reference and a bare pointer and owns neither, so a Ctx is built on the stack for
    // one call and passed down by reference rather than stored.
    explicit Ctx(Args& a) : st(a.state<State>()), module(a.module()) {}
    py::object global(const py::str& name) const { return module_global(module, name); }
};

// ---------------------------------------------------------------------------
// Small helpers
// ---------------------------------------------------------------------------

// format(value, ''): what "{}".format(value) puts in.
py::object text_of(const State& st, py::handle value) {
    return steal(PyObject_Format(value.ptr(), st.empty.ptr()));
}

// A str created with a maximum character of 127 has one byte per character, so setting n bytes
// fills it exactly. With n == 0 the result is the empty str and nothing is written.
py::object stars(Py_ssize_t n) {
    py::object text = steal(PyUnicode_New(n, 127));
    std::memset(PyUnicode_1BYTE_DATA(text.ptr()), '*', static_cast<size_t>(n));
    return text;
}

// Builds the exception by calling its type with a Python str, which lets the callers format the
// message with text from Python objects first.
[[noreturn]] void raise_exception(py::handle type, py::handle message) {
    raise(call(type, message));
}

// mapping.get(key, {}) with a new empty mapping, or mapping.get(key).
py::object mapping_get(const State& st, py::handle mapping, py::handle key, bool empty_default) {
    // Only an exact dict takes this path, because a subclass may define its own get(). The default
    // stands in for a missing key alone: an entry that is present with the value None comes back
    // as None, and a further get() on it then fails.
    if (PyDict_CheckExact(mapping.ptr())) {
        if (py::object found = dict_lookup(mapping, key)) return found;
        return empty_default ? steal(PyDict_New()) : py::none();
    }
    if (empty_default) return call_method(mapping, st.n_get, key, steal(PyDict_New()));
    return call_method(mapping, st.n_get, key);
}

// cfg.get(CNF_SEC, {}).get(prefix, {}).get(entry)
py::object configured_entry(const Ctx& c, py::handle prefix, py::handle entry) {
    // With cfg {"secrets": {"string": {"key": "k"}}}, the prefix "string" and the entry "key" give
    // "k". A missing section or prefix yields an empty mapping, so the chain runs to its end and
    // the last step returns None.
    const State& st = c.st;
    py::object cfg = c.global(st.g_cfg);
    py::object section_name = c.global(st.g_CNF_SEC);
    py::object section = mapping_get(st, cfg, section_name, true);
    py::object entries = mapping_get(st, section, prefix, true);
    return mapping_get(st, entries, entry, false);
}

py::object class_name_of(const State& st, py::handle obj) {
    return get_attr(type_of(obj), st.n_name);
}

// ---------------------------------------------------------------------------
// The obscured form
// ---------------------------------------------------------------------------
//
// Every character is shifted by a key character modulo 256, the shifted
// text is written as UTF-8 and the bytes as URL-safe base64 with padding.

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Sextet of a base64 character, 0xFF for anything else.  Both alphabets
// decode, as the standard decoder maps "-" and "_" back to "+" and "/".
struct Base64Sextets {
    std::uint8_t value[256];
    constexpr Base64Sextets() : value() {
        // Every slot starts as 0xFF, which no sextet can equal since the largest is 63. "=" keeps
        // that mark, so padding in the middle of a text is rejected like any other foreign
        // character.
        for (int i = 0; i < 256; ++i) value[i] = 0xFF;
        for (int i = 0; i < 64; ++i) value[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<std::uint8_t>(i);
        value[static_cast<unsigned char>('+')] = 62;
        value[static_cast<unsigned char>('/')] = 63;
    }
};
constexpr Base64Sextets kSextets;

// Bytes with inline room for the usual short secret.  No pointer into
// itself is kept, so a copy stays valid.
class ByteBuffer {
public:
    // Up to 256 bytes stay in inline_, whose contents are uninitialized until written; 257 or more
    // go to the heap. data() tells the two apart by whether heap_ is empty, so heap_ must not be
    // resized anywhere else.
    explicit ByteBuffer(size_t size) {
        if (size > sizeof(inline_)) heap_.resize(size);
    }
    std::uint8_t* data() { return heap_.empty() ? inline_ : heap_.data(); }
    std::uint8_t& operator[](size_t i) { return data()[i]; }

private:
    std::uint8_t inline_[256];
    std::vector<std::uint8_t> heap_;
};

// The key characters that a text of `n` characters uses, modulo 256.
ByteBuffer key_shifts(py::handle key, Py_ssize_t n, Py_ssize_t& period) {
    // The key may come from the configuration or from a subclass's attribute, so it can be an
    // object of another type. The PyUnicode macros below do not check for that and must not be
    // reached with one.
    if (!PyUnicode_Check(key.ptr())) {
        PyErr_Format(PyExc_TypeError, "the key must be str, not %.200s", Py_TYPE(key.ptr())->tp_name);
        throw_error();
    }
    period = PyUnicode_GET_LENGTH(key.ptr());
    // With a period of 0 the shift loops would read an entry that was never written, and their
    // wrap test would not match. The callers return early for empty text, so an empty key matters
    // only when there is something to shift.
    if (period == 0) raise(PyExc_ZeroDivisionError, "integer modulo by zero");
    // A text of 5 characters with a key of 20 needs just the first 5 shifts. The full length still
    // goes back in `period`, so the callers' index wraps only after all 20 and never passes the 5
    // that exist here.
    const Py_ssize_t used = std::min(period, n);
    ByteBuffer shifts(static_cast<size_t>(used));
    const int kind = PyUnicode_KIND(key.ptr());
    const void* data = PyUnicode_DATA(key.ptr());
    // Only the low eight bits of a key character count: U+0141 shifts by 0x41, the same as "A".
    for (Py_ssize_t j = 0; j < used; ++j) shifts[static_cast<size_t>(j)] = static_cast<std::uint8_t>(PyUnicode_READ(kind, data, j) & 0xFF);
    return shifts;
}

// Writes straight into a new ASCII str whose size is worked out beforehand: every started group of
// three bytes takes four characters, so 3 bytes give 4 and 4 bytes give 8. The loop and the tail
// together must fill exactly that many.
py::object base64_text(const std::uint8_t* bytes, size_t len) {
    const size_t out_len = (len + 2) / 3 * 4;
    py::object text = steal(PyUnicode_New(static_cast<Py_ssize_t>(out_len), 127));
    auto* out = PyUnicode_1BYTE_DATA(text.ptr());
    size_t i = 0;
    for (; i + 3 <= len; i += 3) {
        const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        *out++ = kBase64Alphabet[(v >> 18) & 63];
        *out++ = kBase64Alphabet[(v >> 12) & 63];
        *out++ = kBase64Alphabet[(v >> 6) & 63];
        *out++ = kBase64Alphabet[v & 63];
    }
    // One or two bytes are left. The missing low bits are zero and "=" fills the group up to four
    // characters. A single 0x8D becomes 0x8D0000, whose first two sextets are 35 and 16, so the
    // tail is "jQ==".
    if (i < len) {
        const bool two = i + 1 < len;
        const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (two ? std::uint32_t{bytes[i + 1]} << 8 : 0);
        *out++ = kBase64Alphabet[(v >> 18) & 63];
        *out++ = kBase64Alphabet[(v >> 12) & 63];
        *out++ = two ? kBase64Alphabet[(v >> 6) & 63] : '=';
        *out++ = '=';
    }
    return text;
}

// Returns the number of bytes written. `out` needs room for two bytes per character, and `shifts`
// needs min(period, n) entries, which is what key_shifts() supplies.
template <class Char>
size_t shift_to_utf8(const Char* text, Py_ssize_t n, const std::uint8_t* shifts, Py_ssize_t period,
                     std::uint8_t* out) {
    size_t len = 0;
    Py_ssize_t j = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        // The sum is formed in a type wider than eight bits and then masked: 0xF0 shifted by 0x20
        // is 0x110 and becomes 0x10. The mask would also discard the high bits of a wider
        // character, which is why obscure() turns such text away first.
        const std::uint8_t s = static_cast<std::uint8_t>((text[i] + shifts[j]) & 0xFF);
        // Counts along the key and starts over at its end, so the index equals i modulo period
        // without a division per character.
        if (++j == period) j = 0;
        if (s < 0x80) {
            out[len++] = s;
        } else {
            // A value from 0x80 to 0xFF takes two bytes, and its lead byte is 0xC2 or 0xC3 because
            // s >> 6 is 2 or 3. decode_narrow_utf8() depends on that. For example, 0xCC becomes
            // 0xC3 0x8C.
            out[len++] = static_cast<std::uint8_t>(0xC0 | (s >> 6));
            out[len++] = static_cast<std::uint8_t>(0x80 | (s & 0x3F));
        }
    }
    return len;
}

// Characters above U+00FF would come back as other characters, so they
// are refused rather than stored corrupted.
void refuse_wide_characters(py::handle text) {
    // Stops at the first character that does not fit and reports its zero-based position. The
    // message leaves out the character itself, so no part of the secret gets into the error.
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    const int kind = PyUnicode_KIND(text.ptr());
    const void* data = PyUnicode_DATA(text.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (PyUnicode_READ(kind, data, i) > 0xFF) {
            PyErr_Format(PyExc_ValueError,
                         "The obscuring representer can only encode characters up to U+00FF; "
                         "the secret holds another one at position %zd.",
                         i);
            throw_error();
        }
    }
}

// With the key "k" (0x6B), the text "ab" shifts to 0xCC 0xCD, becomes the UTF-8 bytes C3 8C C3 8D
// and is returned as "w4zDjQ==". unobscure() takes the same steps backwards.
py::object obscure(py::handle plaintext, py::handle key) {
    if (!PyUnicode_Check(plaintext.ptr())) {
        PyErr_Format(PyExc_TypeError, "the secret text must be str, not %.200s", Py_TYPE(plaintext.ptr())->tp_name);
        throw_error();
    }
    const Py_ssize_t n = PyUnicode_GET_LENGTH(plaintext.ptr());
    // Empty text encodes to empty text whatever the key is. The return comes before key_shifts(),
    // so the key is not even checked; unshift() treats the empty case in the same way.
    if (n == 0) return steal(PyUnicode_New(0, 0));
    Py_ssize_t period = 0;
    ByteBuffer shifts = key_shifts(key, n, period);
    const int kind = PyUnicode_KIND(plaintext.ptr());
    // A str of the one-byte kind cannot hold a character above U+00FF, so the scan is needed only
    // for the wider kinds.
    if (kind != PyUnicode_1BYTE_KIND) refuse_wide_characters(plaintext);
    // Sized for the worst case, in which every shifted character is 0x80 or above and takes two
    // bytes.
    ByteBuffer utf8(2 * static_cast<size_t>(n));
    size_t len = 0;
    const void* data = PyUnicode_DATA(plaintext.ptr());
    switch (kind) {
        case PyUnicode_1BYTE_KIND:
            len = shift_to_utf8(static_cast<const Py_UCS1*>(data), n, shifts.data(), period, utf8.data());
            break;
        case PyUnicode_2BYTE_KIND:
            len = shift_to_utf8(static_cast<const Py_UCS2*>(data), n, shifts.data(), period, utf8.data());
            break;
        default:
            len = shift_to_utf8(static_cast<const Py_UCS4*>(data), n, shifts.data(), period, utf8.data());
            break;
    }
    return base64_text(utf8.data(), len);
}

// Decodes padded base64 that holds nothing but alphabet characters; false
// for anything else, which the standard decoder then judges.
bool decode_plain_base64(const Py_UCS1* text, size_t n, ByteBuffer& out, size_t& out_len) {
    // Besides rejecting unpadded text, this guarantees that a non-empty text has at least four
    // characters, so reading text[n - 2] below stays in bounds. An empty text passes and decodes
    // to zero bytes.
    if (n % 4 != 0) return false;
    size_t pads = 0;
    // At most two trailing "=" count as padding. In "a===" the third one stays among the
    // characters, finds 0xFF in the table and makes the function return false.
    if (n > 0 && text[n - 1] == '=') pads = text[n - 2] == '=' ? 2 : 1;
    const size_t chars = n - pads;
    std::uint8_t* bytes = out.data();
    size_t len = 0;
    std::uint32_t acc = 0;
    int bits = 0;
    for (size_t i = 0; i < chars; ++i) {
        const std::uint8_t v = kSextets.value[text[i]];
        if (v == 0xFF) return false;
        // `acc` holds the bits not yet written and `bits` says how many there are. For "jQ", 35
        // gives six bits, and adding 16 gives twelve with the value 0x8D0; the top eight are
        // written as 0x8D and four remain. Bits still left after the last character are dropped
        // without a check.
        acc = (acc << 6) | v;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes[len++] = static_cast<std::uint8_t>(acc >> bits);
            // Clears the bits just written, which keeps the accumulator small enough that the next
            // shift by six cannot overflow it.
            acc &= (1u << bits) - 1;
        }
    }
    out_len = len;
    return true;
}

// UTF-8 made only of the one- and two-byte forms of U+0000 to U+00FF, as
// the encoder writes it; false for anything else.
bool decode_narrow_utf8(const std::uint8_t* bytes, size_t n, std::uint8_t* out, size_t& out_len) {
    // The result is never longer than the input, so an output buffer of n bytes is enough. A false
    // return may leave part of the output written, and out_len is then unchanged.
    size_t len = 0;
    for (size_t i = 0; i < n; ++i) {
        const std::uint8_t b = bytes[i];
        if (b < 0x80) {
            out[len++] = b;
        } else if ((b == 0xC2 || b == 0xC3) && i + 1 < n && (bytes[i + 1] & 0xC0) == 0x80) {
            // Puts the character together from five bits of the lead byte and six of the next:
            // 0xC3 0x8C gives 0xC0 | 0x0C, which is 0xCC. The extra increment after it skips the
            // continuation byte.
            out[len++] = static_cast<std::uint8_t>(((b & 0x1F) << 6) | (bytes[i + 1] & 0x3F));
            ++i;
        } else {
            return false;
        }
    }
    out_len = len;
    return true;
}

// Reverses the shift of shift_to_utf8(). `chars` holds one byte per character, already out of
// UTF-8, so the key index advances by characters here exactly as it did when encoding.
py::object unshift(const std::uint8_t* chars, size_t n, py::handle key) {
    if (n == 0) return steal(PyUnicode_New(0, 0));
    Py_ssize_t period = 0;
    ByteBuffer shifts = key_shifts(key, static_cast<Py_ssize_t>(n), period);
    py::object text = steal(PyUnicode_New(static_cast<Py_ssize_t>(n), 255));
    Py_UCS1* out = PyUnicode_1BYTE_DATA(text.ptr());
    Py_ssize_t j = 0;
    for (size_t i = 0; i < n; ++i) {
        // The difference is an int and may be negative; the mask brings it back into range. 0x10
        // minus 0x20 is -16, which becomes 0xF0 and so undoes the example of 0xF0 shifted by 0x20.
        out[i] = static_cast<Py_UCS1>((chars[i] - shifts[j]) & 0xFF);
        if (++j == period) j = 0;
    }
    return text;
}

// Text that the encoder did not write: decoded by the interpreter's own
// strict UTF-8 decoder, characters taken modulo 256.
py::object unshift_any(const char* bytes, Py_ssize_t n, py::handle key) {
    // The length of the decoded str, not the byte count, sets how many characters are unshifted,
    // since characters outside the narrow range can take three or four bytes.
    py::object decoded = steal(PyUnicode_DecodeUTF8(bytes, n, "strict"));
    const Py_ssize_t len = PyUnicode_GET_LENGTH(decoded.ptr());
    const int kind = PyUnicode_KIND(decoded.ptr());
    const void* data = PyUnicode_DATA(decoded.ptr());
    ByteBuffer chars(static_cast<size_t>(len));
    for (Py_ssize_t i = 0; i < len; ++i) chars[static_cast<size_t>(i)] = static_cast<std::uint8_t>(PyUnicode_READ(kind, data, i) & 0xFF);
    return unshift(chars.data(), static_cast<size_t>(len), key);
}

// Tries the decoders of this module first and falls back in two separate steps: text that is not
// plain padded base64 goes to Python's decoder, and bytes that are not narrow UTF-8 go to
// unshift_any(). Both routes end in unshift().
py::object unobscure(const State& st, py::handle stored, py::handle key) {
    // The ASCII test also guarantees one byte per character, which the access to the one-byte data
    // below requires.
    if (PyUnicode_Check(stored.ptr()) && PyUnicode_IS_ASCII(stored.ptr())) {
        const size_t n = static_cast<size_t>(PyUnicode_GET_LENGTH(stored.ptr()));
        ByteBuffer raw(n);
        size_t raw_len = 0;
        if (decode_plain_base64(PyUnicode_1BYTE_DATA(stored.ptr()), n, raw, raw_len)) {
            ByteBuffer chars(raw_len);
            size_t n_chars = 0;
            if (decode_narrow_utf8(raw.data(), raw_len, chars.data(), n_chars)) return unshift(chars.data(), n_chars, key);
            return unshift_any(reinterpret_cast<const char*>(raw.data()), static_cast<Py_ssize_t>(raw_len), key);
        }
    }
    // Reached for an object that is not an ASCII str, such as bytes, and for text that the strict
    // decoder above turned down, for instance because it contains a line break.
    py::object raw = call(st.urlsafe_b64decode, stored);
    char* bytes = nullptr;
    Py_ssize_t len = 0;
    // Asking for the length as well allows zero bytes inside the data. `bytes` points into `raw`,
    // which therefore has to stay alive until unshift_any() has returned.
    if (PyBytes_AsStringAndSize(raw.ptr(), &bytes, &len) < 0) throw_error();
    return unshift_any(bytes, len, key);
}

// ---------------------------------------------------------------------------
// BaseSecretStringContainer
// ---------------------------------------------------------------------------

void init_container(const Ctx& c, py::handle self, py::handle obj) {
    py::object secret_string = c.global(c.st.g_SecretString);
    if (!is_instance(obj, secret_string)) {
        py::object type = type_of(obj);
        raise_exception(PyExc_Exception,
                        steal(PyUnicode_FromFormat("Object of type SecretString expected, but type %S given.", type.ptr())));
    }
    // Keeps the SecretString itself rather than its text, so encode() and decode() see whatever
    // its data is when they run. As the secret also refers to its representer, the two form a
    // reference cycle that Python's cyclic collector has to free.
    set_attr(self, c.st.n_obj, obj);
}

py::object container_init(Args& a) {
    init_container(Ctx(a), a[0], a[1]);
    return py::none();
}

// ---------------------------------------------------------------------------
// BaseSecretStringRepresenter and PlainTextSecretStringRepresenter
// ---------------------------------------------------------------------------

py::object representer_keygen(Args& a) {
    // The key is the usual text form of a random UUID, 36 characters long. The class in a[0] is
    // not used, so subclasses without a keygen() of their own get the same kind of key.
    return steal(PyObject_Str(call(a.state<State>().uuid4).ptr()));
}

void init_representer(const Ctx& c, py::handle self, py::handle obj, py::handle prefix) {
    // Stands for super().__init__(obj). The container's initializer runs directly only if the
    // container really comes next in the MRO of self; with multiple inheritance another class may
    // stand between them, and its __init__ must then be called.
    if (mro_successor(self, c.st.base_rep_cls) == c.st.container_cls.ptr()) {
        init_container(c, self, obj);
    } else {
        call(super_attr(c.st.base_rep_cls, self, c.st.n_init), obj);
    }
    set_attr(self, c.st.n_prefix, prefix);
}

py::object representer_init(Args& a) {
    init_representer(Ctx(a), a[0], a[1], a.get(2, a.state<State>().default_prefix));
    return py::none();
}

// representer_cls(obj, prefix=prefix)
py::object make_representer(const Ctx& c, py::handle representer_cls, py::handle obj, py::handle prefix) {
    const State& st = c.st;
    // A null result means that the shortcut does not apply to this class, for example because a
    // subclass brings its own __init__. The class is then called in the ordinary way.
    if (py::object self = allocate_for_init(representer_cls, st.n_init, st.representer_init_fn)) {
        init_representer(c, self, obj, prefix);
        return self;
    }
    return call_kw(representer_cls, st.kw_prefix, obj, prefix);
}

// The configured key of the representer's prefix, else its DEFAULT_KEY.
py::object base_key(const Ctx& c, py::handle self) {
    // Reads the configuration at each use and keeps nothing, so a changed setting takes effect the
    // next time the key is needed.
    const State& st = c.st;
    py::object prefix = get_attr(self, st.n_prefix);
    py::object key_entry = c.global(st.g_CNF_SS_KEY);
    py::object key = configured_entry(c, prefix, key_entry);
    // An empty string counts as not configured, just like a missing entry, and leads to
    // DEFAULT_KEY. The log message names the setting only and does not include the key.
    if (truth(key)) return key;
    py::object logger = c.global(st.g_logger);
    py::object section = c.global(st.g_CNF_SEC);
    py::object message = steal(PyUnicode_FromFormat(
        "Using a default key as Vandra configuration under [%U] %U.%U was not specified.",
        text_of(st, section).ptr(), text_of(st, prefix).ptr(), text_of(st, key_entry).ptr()));
    call_method(logger, st.n_debug, message);
    return get_attr(self, st.n_DEFAULT_KEY);
}

py::object representer_key(Args& a) { return base_key(Ctx(a), a[0]); }

// self.key
py::object key_of(const Ctx& c, py::handle self) {
    // Goes straight to base_key() only while the lookup still finds the base property. A subclass
    // that defines its own `key`, as the Fernet representer does, is read through the attribute.
    if (type_attr_is(self, c.st.n_key, c.st.key_prop)) return base_key(c, self);
    return get_attr(self, c.st.n_key);
}

// Names the class of the actual object, so a subclass that lacks encode() or decode() sees its own
// name in the error and not that of the base.
[[noreturn]] void not_implemented(Args& a, const char* what) {
    py::object name = class_name_of(a.state<State>(), a[0]);
    raise_exception(PyExc_NotImplementedError,
                    steal(PyUnicode_FromFormat("%U does not implement %s.", text_of(a.state<State>(), name).ptr(), what)));
}

py::object representer_encode(Args& a) { not_implemented(a, "encode"); }
py::object representer_decode(Args& a) { not_implemented(a, "decode"); }

// The same attribute serves both directions. For encode() the held object contains plaintext, as
// the holder made in from_plaintext() does; for decode() it contains the stored form.
py::object held_text(const State& st, py::handle representer) {
    return get_attr(get_attr(representer, st.n_obj), st.n_data);
}

// Stored form and plaintext are the same here, so decode() cannot reject a text. from_plaintext()
// relies on this to wrap any plaintext in a SecretString.
py::object plaintext_encode(Args& a) { return held_text(a.state<State>(), a[0]); }
py::object plaintext_decode(Args& a) { return held_text(a.state<State>(), a[0]); }

// ---------------------------------------------------------------------------
// ObscuringSecretStringRepresenter
// ---------------------------------------------------------------------------

py::object obscuring_encode(Args& a) {
    Ctx c(a);
    py::object key = key_of(c, a[0]);
    py::object plaintext = held_text(c.st, a[0]);
    return obscure(plaintext, key);
}

py::object obscuring_decode(Args& a) {
    Ctx c(a);
    py::object stored = held_text(c.st, a[0]);
    py::object key = key_of(c, a[0]);
    return unobscure(c.st, stored, key);
}

// ---------------------------------------------------------------------------
// FernetSecretStringRepresenter
// ---------------------------------------------------------------------------

py::object fernet_verify_runnable(Args& a) {
    // The global is None when the library could not be imported, so this module still loads
    // without it and the error comes only on use. It must remain an ImportError, because
    // init_secret() passes that type on unchanged.
    Ctx c(a);
    if (truth(c.global(c.st.g_Fernet))) return py::none();
    raise(PyExc_ImportError,
          "FernetSecretStringRepresenter can only be used when the following commands are executed : \n"
          "pip install cryptography");
}

py::object fernet_keygen(Args& a) {
    Ctx c(a);
    // The check goes first, so that a missing library produces the installation hint and not a
    // failed call on None.
    call_method(a[0], c.st.n_verify_runnable);
    py::object key = call_method(c.global(c.st.g_Fernet), c.st.n_generate_key);
    return call_method(key, c.st.n_decode, c.st.utf_8);
}

py::object fernet_key(Args& a) {
    Ctx c(a);
    const State& st = c.st;
    py::handle self = a[0];
    // Stands for super().key, with the direct route taken only if the base representer is next in
    // the MRO.
    py::object key = mro_successor(self, st.fernet_cls) == st.base_rep_cls.ptr()
                         ? base_key(c, self)
                         : super_attr(st.fernet_cls, self, st.n_key);
    py::object default_key = get_attr(self, st.n_DEFAULT_KEY);
    // Comparing the result covers two cases at once: nothing was configured and base_key() fell
    // back to DEFAULT_KEY, or the configuration contains that same value. Both are refused for
    // encoding and for decoding.
    if (truth(steal(PyObject_RichCompare(key.ptr(), default_key.ptr(), Py_EQ)))) {
        py::object section = c.global(st.g_CNF_SEC);
        py::object prefix = get_attr(self, st.n_prefix);
        py::object key_entry = c.global(st.g_CNF_SS_KEY);
        raise_exception(PyExc_Exception,
                        steal(PyUnicode_FromFormat(
                            "A key must be specified as Vandra configuration under [%U] %U.%U.\n"
                            "This key may be generated with the 'vandra secret keygen' command",
                            text_of(st, section).ptr(), text_of(st, prefix).ptr(), text_of(st, key_entry).ptr())));
    }
    return key;
}

// A new Fernet cipher made with the representer's key.
py::object fernet_cipher(const Ctx& c, py::handle self) {
    // The key is read as an attribute, so the refusal of the default key in fernet_key() applies,
    // and it is converted to bytes for the cipher. Both Fernet methods obtain their cipher here.
    const State& st = c.st;
    call_method(self, st.n_verify_runnable);
    py::object key = call_method(get_attr(self, st.n_key), st.n_encode, st.utf_8);
    return call(c.global(st.g_Fernet), key);
}

// Fernet works on bytes while a SecretString keeps str, so the text is converted to UTF-8 before
// encrypting and the token is turned back into str afterwards.
py::object fernet_encode(Args& a) {
    Ctx c(a);
    const State& st = c.st;
    py::object cipher = fernet_cipher(c, a[0]);
    py::object plaintext = call_method(held_text(st, a[0]), st.n_encode, st.utf_8);
    py::object token = call_method(cipher, st.n_encrypt, plaintext);
    return call_method(token, st.n_decode, st.utf_8);
}

// Mirrors fernet_encode(). A token that was altered or made with another key makes decrypt()
// raise, which init_secret() reports as a wrong format.
py::object fernet_decode(Args& a) {
    Ctx c(a);
    const State& st = c.st;
    py::object cipher = fernet_cipher(c, a[0]);
    py::object token = call_method(held_text(st, a[0]), st.n_encode, st.utf_8);
    py::object plaintext = call_method(cipher, st.n_decrypt, token);
    return call_method(plaintext, st.n_decode, st.utf_8);
}

// ---------------------------------------------------------------------------
// to_plaintext
// ---------------------------------------------------------------------------

py::object to_plaintext(Args& a) {
    // The SecretString test comes first because the later branches would return its masked text:
    // str() of a secret gives only stars. A plain str is returned as the same object, and anything
    // else is converted, so 5 gives "5".
    Ctx c(a);
    py::handle value = a[0];
    if (is_instance(value, c.global(c.st.g_SecretString))) return get_attr(value, c.st.n_plaintext);
    if (PyUnicode_Check(value.ptr())) return borrow(value);
    return steal(PyObject_Str(value.ptr()));
}

// ---------------------------------------------------------------------------
// SecretString: the representer choice
// ---------------------------------------------------------------------------

py::object get_cls(const Ctx& c, py::handle value) {
    // A name is imported only if it contains a dot. "pkg.mod.Cls" is imported, while "Cls" is
    // neither importable nor a class, so it logs a warning and gives None, after which get_rep()
    // moves on to its default. A falsy value gives None without a warning.
    if (!truth(value)) return py::none();
    if (PyUnicode_Check(value.ptr())) {
        int has_dot = PySequence_Contains(value.ptr(), c.st.dot.ptr());
        if (has_dot < 0) throw_error();
        if (has_dot) return call(c.global(c.st.g_import_from_name), value);
    }
    if (truth(call(c.global(c.st.g_isclass), value))) return borrow(value);
    py::object message =
        steal(PyUnicode_FromFormat("Could not convert %U to a class.", text_of(c.st, value).ptr()));
    call_method(c.global(c.st.g_logger), c.st.n_warning, message);
    return py::none();
}

void validate_rep(const Ctx& c, py::handle rep_cls) {
    // None and other falsy values mean that no class was chosen and are valid; get_rep() supplies
    // one later.
    if (!truth(rep_cls)) return;
    if (is_subclass(rep_cls, c.global(c.st.g_Base))) return;
    raise_exception(PyExc_Exception,
                    steal(PyUnicode_FromFormat("Representer class %U must inherit from "
                                               "vandra.utils.cloaked_values.BaseSecretStringRepresenter.",
                                               text_of(c.st, rep_cls).ptr())));
}

// cls._get_cls(value) and cls._validate_rep(value), through the class so
// that a subclass's own takes effect.
py::object get_cls_of(const Ctx& c, py::handle cls, py::handle value) {
    if (class_attr_is(cls, c.st.n_get_cls, c.st.get_cls_descr)) return get_cls(c, value);
    return call_method(cls, c.st.n_get_cls, value);
}

void validate_rep_of(const Ctx& c, py::handle cls, py::handle value) {
    if (class_attr_is(cls, c.st.n_validate_rep, c.st.validate_rep_descr)) return validate_rep(c, value);
    call_method(cls, c.st.n_validate_rep, value);
}

// The explicit class wins over the configured one, and the obscuring representer is used if
// neither is given. The configured entry is resolved and validated even when an explicit class was
// passed, so an unsuitable class in the configuration raises in either case.
py::object get_rep(const Ctx& c, py::handle cls, py::handle explicit_cls, py::handle prefix) {
    const State& st = c.st;
    validate_rep_of(c, cls, explicit_cls);
    py::object configured = configured_entry(c, prefix, c.global(st.g_CNF_SS_REP));
    py::object configured_cls = get_cls_of(c, cls, configured);
    validate_rep_of(c, cls, configured_cls);
    if (truth(explicit_cls)) return borrow(explicit_cls);
    if (truth(configured_cls)) return configured_cls;
    return c.global(st.g_Obscuring);
}

py::object secret_get_cls(Args& a) { return get_cls(Ctx(a), a[0]); }

// The value is a[1] because a class method receives the class in a[0]. _get_cls is a static
// method, which is why its wrapper above reads a[0].
py::object secret_validate_rep(Args& a) {
    validate_rep(Ctx(a), a[1]);
    return py::none();
}

py::object secret_get_rep(Args& a) { return get_rep(Ctx(a), a[0], a[1], a[2]); }

// cls._get_rep(representer_cls=..., prefix=...)
py::object choose_representer(const Ctx& c, py::handle cls, py::handle explicit_cls, py::handle prefix) {
    if (class_attr_is(cls, c.st.n_get_rep, c.st.get_rep_descr)) return get_rep(c, cls, explicit_cls, prefix);
    return call_method_kw(cls, c.st.n_get_rep, c.st.kw_rep_prefix, explicit_cls, prefix);
}

// ---------------------------------------------------------------------------
// SecretString
// ---------------------------------------------------------------------------

// The text a UserString keeps for `seq`; false when another __init__ along
// the MRO did the work.
bool init_user_string(const Ctx& c, py::handle self, py::handle seq) {
    const State& st = c.st;
    // UserString's own initializer is reproduced below only if it is really next in the MRO.
    // Otherwise the class in between must run, and since it may have set anything on self, the
    // caller is told so by the false result.
    if (mro_successor(self, st.secret_cls) != st.user_string.ptr()) {
        call(super_attr(st.secret_cls, self, st.n_init), seq);
        return false;
    }
    py::object data;
    if (PyUnicode_Check(seq.ptr())) {
        data = borrow(seq);
    } else if (is_instance(seq, st.user_string)) {
        // Takes data[:] of the other object, which reads its stored text directly. Going through
        // str() would copy the stars if that object is a SecretString.
        data = steal(PySequence_GetSlice(get_attr(seq, st.n_data).ptr(), 0, PY_SSIZE_T_MAX));
    } else {
        data = steal(PyObject_Str(seq.ptr()));
    }
    set_attr(self, st.n_data, data);
    return true;
}

// Decodes anew on every call and stores the result nowhere, so self.representer has to be set
// before this can work.
py::object plaintext_of(const State& st, py::handle self) {
    return call_method(get_attr(self, st.n_representer), st.n_decode);
}

// self.plaintext, or null with the error set.
PyObject* read_plaintext(const Ctx& c, py::handle self) noexcept {
    // Converts C++ exceptions into a null result with the Python error set, so that init_secret()
    // can examine the error before deciding what to raise. On success the caller owns the returned
    // reference.
    return guard([&]() -> PyObject* {
        if (type_attr_is(self, c.st.n_plaintext, c.st.plaintext_prop)) return plaintext_of(c.st, self).release().ptr();
        return get_attr(self, c.st.n_plaintext).release().ptr();
    });
}

// `fresh`: made by make_secret, so nothing but this function has put
// anything in its __dict__.
void init_secret(const Ctx& c, py::handle self, py::handle secret_string, py::handle explicit_cls, py::handle prefix,
                 bool fresh) {
    const State& st = c.st;
    // init_user_string() has to stay the first operand: && stops at the first false, and with
    // `fresh` in front the data would not be set for an ordinary __init__ call. A class with its
    // own __setattr__ also loses the shortcut, since it runs code of its own on every assignment.
    fresh = init_user_string(c, self, secret_string) && fresh &&
            Py_TYPE(self.ptr())->tp_setattro == PyObject_GenericSetAttr;
    // The direct call skips the instance's __dict__, which is right only while nothing can have
    // stored a `_get_rep` there. In all other cases the lookup goes through self.
    py::object chosen = fresh && type_attr_is(self, st.n_get_rep, st.get_rep_descr)
                            ? get_rep(c, type_of(self), explicit_cls, prefix)
                            : call_method_kw(self, st.n_get_rep, st.kw_rep_prefix, explicit_cls, prefix);
    set_attr(self, st.n_representer_cls, chosen);
    // Has to follow the assignment of the data and precede read_plaintext(), which reaches the
    // decoder through this attribute and the data through the representer's reference to self.
    set_attr(self, st.n_representer, make_representer(c, chosen, self, prefix));

    // Prove that the text decodes.  The text itself stays out of the
    // message: a plaintext password stored by mistake must not be shown.
    PyObject* decoded = read_plaintext(c, self);
    if (decoded) {
        // Takes over the reference and drops it at once; only the fact that decoding succeeded is
        // of interest.
        steal(decoded);
        return;
    }
    // ImportError needs its own test because it is a subclass of Exception: the hint about the
    // missing library has to reach the user as it is. Errors outside Exception, such as
    // KeyboardInterrupt, are not decoding failures and pass through too.
    if (error_matches(PyExc_ImportError) || !error_matches(PyExc_Exception)) throw_error();
    // Removes the pending error before more Python code is called, which must not run with one
    // set. It becomes the cause of the new exception, so a refused default key, for example, can
    // still be seen in the traceback.
    py::object cause = take_error();
    Py_ssize_t length = PyObject_Length(get_attr(self, st.n_data).ptr());
    if (length < 0) throw_error();
    py::object name = get_attr(chosen, st.n_name);
    py::object message = steal(PyUnicode_FromFormat(
        "The secret string '%U' has the wrong format.\nIt cannot be decoded with representer %U.",
        stars(length).ptr(), text_of(st, name).ptr()));
    raise_from(call(PyExc_Exception, message), cause);
}

// Passes false for `fresh` because __init__ can be called on an object that already has
// attributes, even a second time on the same secret.
py::object secret_init(Args& a) {
    Ctx c(a);
    init_secret(c, a[0], a[1], a.get(2, py::none()), a.get(3, c.st.default_prefix), false);
    return py::none();
}

// cls(text, representer_cls=..., prefix=...)
py::object make_secret(const Ctx& c, py::handle cls, py::handle text, py::handle explicit_cls, py::handle prefix) {
    const State& st = c.st;
    // Only an object allocated here is known to be untouched, hence the true passed to
    // init_secret(). Classes with an initializer of their own are called normally.
    if (py::object self = allocate_for_init(cls, st.n_init, st.secret_init_fn)) {
        init_secret(c, self, text, explicit_cls, prefix, true);
        return self;
    }
    return call_kw(cls, st.kw_rep_prefix, text, explicit_cls, prefix);
}

py::object secret_from_plaintext(Args& a) {
    Ctx c(a);
    const State& st = c.st;
    py::handle cls = a[0], plaintext = a[1];
    py::handle explicit_cls = a.get(2, py::none()), prefix = a.get(3, st.default_prefix);
    // Wraps the plaintext in a temporary secret, because a representer accepts nothing but a
    // SecretString. With the plaintext representer its decoding check passes for any text.
    py::object holder = make_secret(c, cls, plaintext, c.global(st.g_PlainText), prefix);
    py::object chosen = choose_representer(c, cls, explicit_cls, prefix);
    py::object encoded = call_method(make_representer(c, chosen, holder, prefix), st.n_encode);
    // Builds the result from the encoded text with the same class and prefix, so its initializer
    // immediately decodes what was just encoded. With the obscuring representer and the key "k",
    // "ab" ends up as a secret whose data is "w4zDjQ==".
    return make_secret(c, cls, encoded, chosen, prefix);
}

py::object secret_keygen(Args& a) {
    Ctx c(a);
    py::object chosen = choose_representer(c, a[0], a.get(1, py::none()), a.get(2, c.st.default_prefix));
    // keygen() is called on the class itself; no representer is created, so neither a secret nor a
    // configured key is needed.
    return call_method(chosen, c.st.n_keygen);
}

// The number of stars is the length of the stored form and not of the plaintext: a secret stored
// as "w4zDjQ==" prints as eight stars. Nothing is decoded for this.
py::object secret_str(Args& a) {
    py::object data = get_attr(a[0], a.state<State>().n_data);
    Py_ssize_t length = PyObject_Length(data.ptr());
    if (length < 0) throw_error();
    return stars(length);
}

// Joins the names of the object with those of its stored text. Both parts are lists and are simply
// concatenated, so a name found in both appears twice.
py::object secret_dir(Args& a) {
    const State& st = a.state<State>();
    py::object own = call(super_attr(st.secret_cls, a[0], st.n_dir));
    py::object of_text = steal(PyObject_Dir(get_attr(a[0], st.n_data).ptr()));
    return steal(PyNumber_Add(own.ptr(), of_text.ptr()));
}

py::object secret_plaintext(Args& a) { return plaintext_of(a.state<State>(), a[0]); }

// ---------------------------------------------------------------------------
// The module
// ---------------------------------------------------------------------------

// cryptography's Fernet, or None when the library cannot be imported.
py::object optional_fernet() {
    PyObject* module = PyImport_ImportModule("cryptography.fernet");
    if (!module) {
        // Only a failed import means that the library is not available; any other error raised
        // while loading it is passed on. The error has to be cleared before returning, as a normal
        // result must not leave one set.
        if (!error_matches(PyExc_ImportError)) throw_error();
        PyErr_Clear();
        return py::none();
    }
    // A module without that name is treated like a missing library, so the global is always set to
    // something that fernet_verify_runnable() can test.
    py::object fernet = getattr_opt(steal(module), py::str("Fernet"));
    return fernet ? fernet : py::none();
}

// The setting that replaces the built-in default key, else the built-in.
py::object default_key(const State& st, py::handle cfg, py::handle section_name) {
    // Runs once, while the module is loaded, and the result becomes the class attribute
    // DEFAULT_KEY. A later change of the setting has no effect on it, unlike the keys per prefix,
    // which are read at each use.
    py::object section = mapping_get(st, cfg, section_name, true);
    py::object configured = mapping_get(st, section, py::str(kDefaultKeySetting), false);
    return truth(configured) ? configured : py::str(kBuiltinDefaultKey);
}

py::tuple bases(py::handle base) { return py::make_tuple(base); }

// The order matters: the configuration must be available before default_key() reads it, each base
// class must exist before the classes derived from it, and the descriptors can be looked up only
// on finished classes.
void exec_cloaked_values(Module& m) {
    State& st = m.make_state<State>();
    st.uuid4 = import_from("uuid", "uuid4");
    st.urlsafe_b64decode = import_from("base64", "urlsafe_b64decode");

    m.attr("uuid", import("uuid")).attr("base64", import("base64")).attr("logging", import("logging"));
    m.attr("import_from_name", import_from("vandra.utils.import_utils", "import_from_name"));
    st.user_string = import_from("collections", "UserString");
    m.attr("UserString", st.user_string);
    m.attr("isclass", import_from("inspect", "isclass"));
    m.attr("Fernet", optional_fernet());
    m.attr("logger", m.logger());
    m.attr("__all__", py::list(py::make_tuple("SecretString", "to_plaintext", "FernetSecretStringRepresenter")));

    py::str section = py::str("secrets");
    // Kept in the state as well as in the module, so the methods' default prefix stays the same
    // even if the module global is replaced later. The other names set here are looked up in the
    // module at each use.
    st.default_prefix = py::str("string");
    m.attr("CNF_SEC", section);
    m.attr("CNF_STR", st.default_prefix);
    m.attr("CNF_SS_REP", py::str("representer"));
    m.attr("CNF_SS_KEY", py::str("key"));
    py::object cfg = import_from("vandra.configuration", "configuration");
    m.attr("cfg", cfg);

    py::object object_type = borrow(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
    // Stored in the state because init_representer() compares the next class in the MRO with this
    // very object to decide whether it may skip the super() call.
    st.container_cls =
        ClassBuilder(m, "BaseSecretStringContainer", bases(object_type), "An object that serves one secret string.")
            .method("__init__", "self, obj", nullptr, container_init)
            .build();
    m.attr("BaseSecretStringContainer", st.container_cls);

    st.base_rep_cls =
        ClassBuilder(m, "BaseSecretStringRepresenter", bases(st.container_cls),
                     "Base of the classes that encode and decode the text of a secret string.")
            .attr("DEFAULT_KEY", default_key(st, cfg, section))
            .attr("LOGGED_KEY_WARNING", py::bool_(false))
            .classmethod("keygen", "cls", "Return a new random key.", representer_keygen)
            .method("__init__", "self, obj, prefix='string'", nullptr, representer_init)
            .property("key", "The configured key of the prefix, else DEFAULT_KEY.", representer_key)
            .method("encode", "self", "Return the stored form of the held plaintext.", representer_encode)
            .method("decode", "self", "Return the plaintext of the held stored form.", representer_decode)
            .build();
    m.attr("BaseSecretStringRepresenter", st.base_rep_cls);
    // Remembers exactly what the class holds after it is built. The shortcuts in
    // make_representer() and key_of() compare against these, so replacing the initializer or the
    // property on the class later turns them off.
    st.representer_init_fn = type_lookup(st.base_rep_cls, st.n_init);
    st.key_prop = type_lookup(st.base_rep_cls, st.n_key);

    m.attr("PlainTextSecretStringRepresenter",
           ClassBuilder(m, "PlainTextSecretStringRepresenter", bases(st.base_rep_cls),
                        "Stores the plaintext itself.")
               .method("encode", "self", nullptr, plaintext_encode)
               .method("decode", "self", nullptr, plaintext_decode)
               .build());

    m.attr("ObscuringSecretStringRepresenter",
           ClassBuilder(m, "ObscuringSecretStringRepresenter", bases(st.base_rep_cls),
                        "Obscures the plaintext with the key and stores it as URL-safe base64 text.")
               .method("encode", "self", nullptr, obscuring_encode)
               .method("decode", "self", nullptr, obscuring_decode)
               .build());

    st.fernet_cls =
        ClassBuilder(m, "FernetSecretStringRepresenter", bases(st.base_rep_cls),
                     "Stores the plaintext as a Fernet token made with the configured key.")
            .classmethod("keygen", "cls", "Return a new Fernet key.", fernet_keygen)
            .classmethod("_verify_runnable", "cls", nullptr, fernet_verify_runnable)
            .property("key", "The configured key of the prefix; the default key is refused.", fernet_key)
            .method("encode", "self", nullptr, fernet_encode)
            .method("decode", "self", nullptr, fernet_decode)
            .build();
    m.attr("FernetSecretStringRepresenter", st.fernet_cls);

    m.def("to_plaintext", "str_or_secret_str", "Return the plaintext of a secret string, or the text of anything else.",
          to_plaintext);

    // One function object serves as both __str__ and __repr__, so a secret is also masked inside a
    // printed list or a debugger's output.
    py::object secret_str_fn = m.function("__str__", "SecretString.__str__", "self", nullptr, secret_str);
    st.secret_cls =
        ClassBuilder(m, "SecretString", bases(st.user_string),
                     "A string that holds a secret in encoded form and prints masked.")
            .staticmethod("_get_cls", "cls_or_cls_name", nullptr, secret_get_cls)
            .classmethod("_validate_rep", "cls, rep_cls", nullptr, secret_validate_rep)
            .classmethod("_get_rep", "cls, representer_cls, prefix", nullptr, secret_get_rep)
            .classmethod("from_plaintext", "cls, plaintext, representer_cls=None, prefix='string'",
                         "Return a new secret string holding the encoded plaintext.", secret_from_plaintext)
            .classmethod("keygen", "cls, representer_cls=None, prefix='string'", "Return a new key made by the chosen representer.",
                         secret_keygen)
            .method("__init__", "self, secret_string, representer_cls=None, prefix='string'", nullptr, secret_init)
            .attr("__str__", secret_str_fn)
            .method("__dir__", "self", nullptr, secret_dir)
            .attr("__repr__", secret_str_fn)
            .property("plaintext", "The plaintext, decoded at every read.", secret_plaintext)
            .build();
    m.attr("SecretString", st.secret_cls);
    // These lookups must follow build(), and all of them must be done before the first
    // SecretString is created, since the fast paths compare with them. Nothing above creates one
    // while the module loads.
    st.secret_init_fn = type_lookup(st.secret_cls, st.n_init);
    st.plaintext_prop = type_lookup(st.secret_cls, st.n_plaintext);
    st.get_cls_descr = type_lookup(st.secret_cls, st.n_get_cls);
    st.validate_rep_descr = type_lookup(st.secret_cls, st.n_validate_rep);
    st.get_rep_descr = type_lookup(st.secret_cls, st.n_get_rep);
}

}  // namespace
}  // namespace vandra

VANDRA_MODULE(cloaked_values, vandra::exec_cloaked_values)
