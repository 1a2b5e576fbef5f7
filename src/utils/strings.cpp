// vandra.utils.strings: typing and decoding of command-line values,
// separator-aware wrapping and case-forcing string types.
#include "core/core.hpp"
#include "core/iteration.hpp"

#include <array>
#include <string>

namespace vandra {
namespace {

// Forces strings to one case, cuts text into lines at a separator, guesses the Python type of a
// command-line word, and undoes percent and base64 encoding. exec_strings fills the module's State
// and registers the functions; those that need the State read it back through Args. Guessing goes
// through Python method calls on the guesser object, so a subclass can replace a single test.
// Guessing and decoding both take an ordinary exception as "no match" and fall back to the text
// they have. Wrapping is lazy and lets its errors reach whoever asks for the next line.
struct State : ModuleState {
    Held<> logger;
    Held<> unquote;      // urllib.parse.unquote, for what is not a str
    Held<> a2b_base64;   // binascii.a2b_base64: the decoder under base64's wrappers
    HeldStr name_is_int = intern("is_int");
    HeldStr name_is_float = intern("is_float");
    HeldStr name_is_bool = intern("is_bool");
    HeldStr name_to_bool = intern("to_bool");
    HeldStr name_is_none = intern("is_none");
    HeldStr name_is_type = intern("is_type");
    HeldStr name_lower = intern("lower");
    HeldStr name_upper = intern("upper");
    HeldStr name_debug = intern("debug");
    // Written in lower case because lower_in lowers the value and not these words. Digits are
    // absent, so "1" and "0" stay numbers.
    std::array<HeldStr, 6> bool_words{intern("true"), intern("false"), intern("yes"),
                                      intern("no"),   intern("on"),    intern("off")};
    // Must stay a subset of bool_words: guesser_call asks to_bool only after is_bool has said yes,
    // so a word listed only here would have no effect there.
    std::array<HeldStr, 3> true_words{intern("true"), intern("yes"), intern("on")};
    // Filled by exec_strings with str(None).lower(), that is "none"; is_none needs it set before
    // its first call.
    HeldStr none_word;
};

bool equals(py::handle a, py::handle b) {
    // The result has three states. -1 means the comparison itself raised, and without the check
    // below it would count as "equal".
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw_error();
    return r != 0;
}

// The value's own lower() runs once and its result is compared with the words in turn, so "YES"
// matches "yes". A value without a lower() method raises here, which guesser_call turns into "no
// match".
template <size_t N>
bool lower_in(const State& st, py::handle value, const std::array<HeldStr, N>& words) {
    py::object lowered = steal(PyObject_CallMethodNoArgs(value.ptr(), st.name_lower.ptr()));
    for (const auto& word : words) {
        if (equals(lowered, word)) return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Case-forcing strings
// ---------------------------------------------------------------------------

py::object new_forced_str(Args& a, py::handle method_name) {
    // The case change comes before the class check, so a value without this method fails with its
    // own error even when the class is wrong too.
    py::object text = steal(PyObject_CallMethodNoArgs(a[1].ptr(), method_name.ptr()));
    py::object ctor_args = steal(PyTuple_Pack(1, text.ptr()));
    auto* cls = reinterpret_cast<PyTypeObject*>(a[0].ptr());
    // The first argument of __new__ is whatever the caller passed. PyType_Check has to come first,
    // because PyType_IsSubtype reads its argument as a type object.
    if (!PyType_Check(a[0].ptr()) || !PyType_IsSubtype(cls, &PyUnicode_Type)) {
        raise(PyExc_TypeError, "str.__new__(X): X is not a subtype of str");
    }
    // str's own tp_new is called with the subclass as cls, giving an instance of that subclass.
    // Calling cls instead would come back to this __new__ and recurse without end. The case has to
    // be settled here, since a str cannot change once it is created.
    return steal(PyUnicode_Type.tp_new(cls, ctor_args.ptr(), nullptr));
}

py::object force_lower_new(Args& a) { return new_forced_str(a, a.state<State>().name_lower); }
py::object force_upper_new(Args& a) { return new_forced_str(a, a.state<State>().name_upper); }

// ---------------------------------------------------------------------------
// wrap_split
// ---------------------------------------------------------------------------

// The generator's state between two lines.  A width that is an int is
// compared natively; any other width goes through the interpreter's own
// comparison and slicing, so it fails exactly where Python code would.
class WrapSplit final : public Producer {
public:
    WrapSplit(py::object text, py::object sep, py::object width)
        : text_(std::move(text)), sep_(std::move(sep)), width_obj_(std::move(width)) {}

    // Gives one line per call and an empty object at the end. Parts are gathered in current_ while
    // they fit, with partsep_ holding the part still to be placed. For "a.bb.c" with width 4, "a."
    // is gathered, "bb." would make 5, so "a." is returned; "c." would again make 5, so "bb." is
    // returned; the last call strips the added separator and returns "c".
    py::object next() override {
        if (!started_) start();
        for (;;) {
            if (partsep_) {
                Py_ssize_t part_len = length(partsep_);
                // The separator counts towards the width, so a line that ends in one still keeps
                // within it.
                if (fits(part_len + length(current_))) {
                    current_ = steal(PyUnicode_Concat(current_.ptr(), partsep_.ptr()));
                    partsep_ = py::object();
                    continue;
                }
                // The full line goes out but partsep_ is kept, so the next call tries the same
                // part again on an empty line.
                if (length(current_) > 0) {
                    py::object line = std::move(current_);
                    current_ = empty();
                    return line;
                }
                // Reached with current_ empty, so the part is too long even for a line of its own
                // and is cut hard. With width 3, "abcdefg." gives "abc" and "def", and the
                // remaining "g." is then placed as an ordinary part.
                if (!fits(part_len)) {
                    py::object chunk = head(partsep_);
                    partsep_ = tail(partsep_);
                    return chunk;
                }
                continue;
            }
            // What a str subclass's split returned may be kept and changed by
            // its caller between two lines: the list is read as a for loop
            // reads it, its length checked at every step.
            if (index_ < PyList_GET_SIZE(parts_.ptr())) {
                py::object part = list_item(parts_, index_++);
                // The separator is put back after split() removed it, on the last part as well;
                // the end of this method takes that one off again.
                partsep_ = steal(PyNumber_Add(part.ptr(), sep_.ptr()));
                continue;
            }
            if (finished_) return py::object();
            // Set before the last line is returned, so that the call after it ends the generator
            // instead of returning the same line again.
            finished_ = true;
            // The last line carries the separator appended to the last part,
            // which the text did not hold; a longer separator is dropped whole.
            Py_ssize_t len = length(current_);
            // The remainder can be shorter than the separator. "abc" with width 3 becomes "abc.",
            // which is cut into "abc" and "."; dropping 1 from the 1 left gives nothing, so no
            // stray "." line follows.
            Py_ssize_t drop = std::min<Py_ssize_t>(len, sep_len_);
            if (len - drop <= 0) return py::object();
            return steal(PyUnicode_Substring(current_.ptr(), 0, len - drop));
        }
    }

private:
    static py::object empty() { return steal(PyUnicode_New(0, 0)); }

    static Py_ssize_t length(py::handle s) {
        Py_ssize_t n = PyObject_Length(s.ptr());
        if (n < 0) throw_error();
        return n;
    }

    // Runs on the first request for a line, so a bad separator or width raises then and not when
    // wrap_split is called. The split comes before the width check, so its error wins if both are
    // bad.
    void start() {
        started_ = true;
        current_ = empty();
        parts_ = steal(PyObject_CallMethod(text_.ptr(), "split", "O", sep_.ptr()));
        // An overridden split() may return another kind of sequence or iterable; next() reads
        // parts_ with list macros that do no type check of their own.
        if (!PyList_Check(parts_.ptr())) parts_ = steal(PySequence_List(parts_.ptr()));
        sep_len_ = length(sep_);
        if (PyLong_Check(width_obj_.ptr())) {
            int overflow = 0;
            long long w = PyLong_AsLongLongAndOverflow(width_obj_.ptr(), &overflow);
            // -1 is also a legal value, so only a pending exception marks a failure. A width of -1
            // passes this line and is refused below.
            if (w == -1 && PyErr_Occurred()) throw_error();
            // A width too large for long long means "no limit" in practice, so it is clamped. One
            // too far below zero is refused with the other values under 1.
            if (overflow > 0) w = PY_SSIZE_T_MAX;
            if (overflow < 0 || w < 1) raise(PyExc_ValueError, "width must be at least 1");
            width_ = static_cast<Py_ssize_t>(w);
            native_width_ = true;
        } else {
            // A width below 1 would never complete a line.
            py::object one = py::int_(1);
            int below = PyObject_RichCompareBool(width_obj_.ptr(), one.ptr(), Py_LT);
            if (below < 0) throw_error();
            if (below) raise(PyExc_ValueError, "width must be at least 1");
        }
    }

    // With a native width this is a plain comparison. Otherwise it runs Python code, which may
    // raise, and the error leaves through next().
    bool fits(Py_ssize_t len) const {
        if (native_width_) return len <= width_;
        py::object n = py::int_(len);
        int r = PyObject_RichCompareBool(n.ptr(), width_obj_.ptr(), Py_LE);
        if (r < 0) throw_error();
        return r != 0;
    }

    // Only a str may be cut natively: the separator decides what split()
    // gives, and bytes parts take the interpreter's slicing like any other.
    py::object head(py::handle s) const {
        if (native_width_ && PyUnicode_Check(s.ptr())) return steal(PyUnicode_Substring(s.ptr(), 0, width_));
        py::object sl = steal(PySlice_New(Py_None, width_obj_.ptr(), Py_None));
        return steal(PyObject_GetItem(s.ptr(), sl.ptr()));
    }

    // The counterpart of head(): both must cut at the same place, or characters would be lost or
    // repeated between lines. PyUnicode_Substring limits the end to the string's length, so the
    // maximum means "to the end".
    py::object tail(py::handle s) const {
        if (native_width_ && PyUnicode_Check(s.ptr())) return steal(PyUnicode_Substring(s.ptr(), width_, PY_SSIZE_T_MAX));
        py::object sl = steal(PySlice_New(width_obj_.ptr(), Py_None, Py_None));
        return steal(PyObject_GetItem(s.ptr(), sl.ptr()));
    }

    Held<> text_, sep_, width_obj_;
    Held<> parts_, partsep_, current_;
    // Indexes and widths count code points for a str, not bytes.
    Py_ssize_t index_ = 0, sep_len_ = 1, width_ = 0;
    bool native_width_ = false, started_ = false, finished_ = false;
};

py::object wrap_split(Args& a) {
    // These defaults must agree with the signature text given in exec_strings. The generator
    // outlives this call, so it is handed owned references and not the borrowed arguments.
    py::object dot = py::str(".");
    py::object eighty = py::int_(80);
    return make_generator("wrap_split", "wrap_split",
                          std::make_unique<WrapSplit>(py::reinterpret_borrow<py::object>(a[0]),
                                                      py::reinterpret_borrow<py::object>(a.get(1, dot)),
                                                      py::reinterpret_borrow<py::object>(a.get(2, eighty))));
}

// ---------------------------------------------------------------------------
// TypeGuesser
// ---------------------------------------------------------------------------

// Runs `body`; an Exception (not a BaseException) raised inside yields an
// empty object instead, so the caller can fall back to its neutral result.
template <class F>
py::object unless_exception(F&& body) {
    try {
        return body();
    } catch (py::error_already_set& e) {
        // KeyboardInterrupt and SystemExit do not derive from Exception, so they pass through and
        // can still stop the program.
        if (!e.matches(PyExc_Exception)) throw;
        return py::object();
    }
}

// The tests run from narrow to wide: "12" would also pass as a float, so int is asked first. "12"
// gives 12, "1.5" gives 1.5, "Yes" gives True, "None" gives None, and "abc" comes back unchanged.
py::object guesser_call(Args& a) {
    const State& st = a.state<State>();
    py::handle self = a[0], value = a[1];
    // A value that is not a str is taken as already typed.
    if (!PyUnicode_Check(value.ptr())) return py::reinterpret_borrow<py::object>(value);
    py::object result = unless_exception([&]() -> py::object {
        if (truth(call_method(self, st.name_is_int, value)))
            return steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyLong_Type), value.ptr()));
        if (truth(call_method(self, st.name_is_float, value)))
            return steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyFloat_Type), value.ptr()));
        if (truth(call_method(self, st.name_is_bool, value))) return call_method(self, st.name_to_bool, value);
        // py::none() is a real object and counts as a result, while the empty object below means
        // "no match". Mixing them up would turn "none" back into text.
        if (truth(call_method(self, st.name_is_none, value))) return py::none();
        return py::object();
    });
    return result ? result : py::reinterpret_borrow<py::object>(value);
}

// True when `text` holds a character that int() (or float()) never accepts
// in a str, so the conversion would surely fail.  Only ASCII is judged;
// other characters (digits and spaces of other scripts) are left to the
// conversion itself.  This spares the raising of an exception for most
// words, which is what guessing costs.
bool surely_not_a_number(py::handle text, bool is_float) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    const int kind = PyUnicode_KIND(text.ptr());
    const void* data = PyUnicode_DATA(text.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        // Stops at the first such character, even if later ones would rule a number out: a wrong
        // "false" costs only a failed conversion, a wrong "true" would refuse a valid number.
        if (c >= 0x80) return false;
        // Digits, signs, underscores and the ASCII whitespace that int() and float() strip.
        // Position is not checked, so "1-2" passes here and fails in the conversion.
        if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '_' || c == ' ' || (c >= 0x09 && c <= 0x0d) ||
            (c >= 0x1c && c <= 0x1f))
            continue;
        if (is_float) {
            // Setting bit 0x20 lowers an ASCII letter. The letters kept are those of "e", "inf",
            // "infinity" and "nan". "12px" is ruled out at "p", while "fine" uses only kept
            // letters and goes on to float().
            Py_UCS4 low = c | 0x20;  // ASCII letters only below
            if (c == '.' || (((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) &&
                             (low == 'e' || low == 'i' || low == 'n' || low == 'f' || low == 't' ||
                              low == 'y' || low == 'a')))
                continue;
        }
        return true;
    }
    return false;
}

py::object guesser_is_type(Args& a) {
    PyObject* type = a[2].ptr();
    const bool to_int = type == reinterpret_cast<PyObject*>(&PyLong_Type);
    const bool to_float = type == reinterpret_cast<PyObject*>(&PyFloat_Type);
    // The shortcut needs an exact str, because a subclass may define its own __int__ or __float__
    // and convert where the plain text would not. Other target types go straight to the call.
    if ((to_int || to_float) && PyUnicode_CheckExact(a[1].ptr()) && surely_not_a_number(a[1], to_float)) {
        return py::bool_(false);
    }
    // The conversion's failure is an ordinary answer here, not an error
    // worth a C++ exception.
    py::object converted = py::reinterpret_steal<py::object>(PyObject_CallOneArg(a[2].ptr(), a[1].ptr()));
    if (converted) return py::bool_(true);
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw_error();
    // The exception has been answered with False and must be cleared, as returning a value with
    // one still pending is an error in the interpreter.
    PyErr_Clear();
    return py::bool_(false);
}

py::object guesser_is_bool(Args& a) {
    const State& st = a.state<State>();
    return py::bool_(lower_in(st, a[1], st.bool_words));
}

// Any word outside true_words gives False, "maybe" as well as "off", so the answer means something
// only after is_bool has accepted the value.
py::object guesser_to_bool(Args& a) {
    const State& st = a.state<State>();
    return py::bool_(lower_in(st, a[1], st.true_words));
}

py::object guesser_is_none(Args& a) {
    const State& st = a.state<State>();
    py::object lowered = steal(PyObject_CallMethodNoArgs(a[1].ptr(), st.name_lower.ptr()));
    return py::bool_(equals(lowered, st.none_word));
}

// Goes through the object's is_type method, so an override of is_type also changes this test and
// is_int.
py::object guesser_is_float(Args& a) {
    return call_method(a[0], a.state<State>().name_is_type, a[1],
                       reinterpret_cast<PyObject*>(&PyFloat_Type));
}

py::object guesser_is_int(Args& a) {
    return call_method(a[0], a.state<State>().name_is_type, a[1],
                       reinterpret_cast<PyObject*>(&PyLong_Type));
}

// ---------------------------------------------------------------------------
// decode_cli_string
// ---------------------------------------------------------------------------

int hex_value(Py_UCS4 c) {
    if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
    return -1;
}

// Percent-decoding of a str as urllib.parse.unquote does it with its
// defaults: every run of ASCII characters is unquoted to bytes and decoded
// as UTF-8 with replacement; other characters pass through.
py::object unquote_str(py::handle text) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    const int kind = PyUnicode_KIND(text.ptr());
    const void* data = PyUnicode_DATA(text.ptr());
    // Without a percent sign there is nothing to decode, and the same object is returned without a
    // copy.
    if (PyUnicode_FindChar(text.ptr(), '%', 0, n, 1) < 0) return py::reinterpret_borrow<py::object>(text);

    py::list pieces;
    std::string run;
    Py_ssize_t i = 0;
    while (i < n) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c >= 0x80) {
            Py_ssize_t j = i;
            while (j < n && PyUnicode_READ(kind, data, j) >= 0x80) ++j;
            pieces.append(steal(PyUnicode_Substring(text.ptr(), i, j)));
            i = j;
            continue;
        }
        // Bytes are gathered for the whole run before decoding, since one character may span
        // several escapes: "%C3%A9" gives 195 and 169, which only together decode to one accented
        // letter.
        run.clear();
        Py_ssize_t j = i;
        while (j < n) {
            Py_UCS4 d = PyUnicode_READ(kind, data, j);
            if (d >= 0x80) break;
            // Both digits must lie inside the text, so a trailing "%4" is kept as it stands.
            if (d == '%' && j + 2 < n) {
                int hi = hex_value(PyUnicode_READ(kind, data, j + 1));
                int lo = hex_value(PyUnicode_READ(kind, data, j + 2));
                if (hi >= 0 && lo >= 0) {
                    run.push_back(static_cast<char>(hi * 16 + lo));
                    j += 3;
                    continue;
                }
            }
            // A percent sign without two hex digits is kept and only one position is passed, so in
            // "%%41" the second sign still starts an escape and the result is "%A".
            run.push_back(static_cast<char>(d));
            ++j;
        }
        pieces.append(steal(PyUnicode_DecodeUTF8(run.data(), static_cast<Py_ssize_t>(run.size()), "replace")));
        i = j;
    }
    return steal(PyUnicode_Join(py::str("").ptr(), pieces.ptr()));
}

bool is_urlsafe_b64_char(Py_UCS4 c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '=';
}

// Returns bytes when the unquoted text decodes as URL-safe base64, and otherwise the unquoted
// text. "aGk=" gives b"hi"; "abc" has the right characters but lacks padding, so it stays "abc".
py::object decode_cli_string(Args& a) {
    const State& st = a.state<State>();
    py::object value = py::reinterpret_borrow<py::object>(a[0]);
    py::object result = unless_exception([&]() -> py::object {
        // Assigned to the outer variable on purpose: if a later step raises, the fallback returns
        // the unquoted text. If unquoting itself raises, value still holds the original argument.
        value = PyUnicode_Check(value.ptr()) ? unquote_str(value) : steal(PyObject_CallOneArg(st.unquote.ptr(), value.ptr()));
        if (!PyUnicode_Check(value.ptr())) return value;  // a str-like object of another kind
        const Py_ssize_t n = PyUnicode_GET_LENGTH(value.ptr());
        const int kind = PyUnicode_KIND(value.ptr());
        const void* data = PyUnicode_DATA(value.ptr());
        std::string ascii;
        ascii.reserve(static_cast<size_t>(n));
        Py_ssize_t first = -1, last = -1;
        for (Py_ssize_t i = 0; i < n; ++i) {
            Py_UCS4 c = PyUnicode_READ(kind, data, i);
            // One character outside the alphabet settles it. This includes "+" and "/", so text in
            // the standard base64 alphabet is not decoded.
            if (!is_urlsafe_b64_char(c)) return value;
            if (c != '=') {
                if (first < 0) first = i;
                last = i;
            }
            // Translates to the standard alphabet that a2b_base64 reads. One byte is added per
            // character, so positions in ascii match those in the text, which the check below
            // relies on.
            ascii.push_back(c == '-' ? '+' : c == '_' ? '/' : static_cast<char>(c));
        }
        // Equals signs may stand only at the ends.
        for (Py_ssize_t i = first; first >= 0 && i <= last; ++i) {
            if (ascii[static_cast<size_t>(i)] == '=') return value;
        }
        py::object raw = steal(PyBytes_FromStringAndSize(ascii.data(), static_cast<Py_ssize_t>(ascii.size())));
        py::object decoded = steal(PyObject_CallOneArg(st.a2b_base64.ptr(), raw.ptr()));
        py::object message = steal(PyUnicode_FromFormat("base64 decoded value for %S is %S", value.ptr(), decoded.ptr()));
        // Still inside the guarded body, so an Exception from logging also leads to the unquoted
        // text being returned.
        steal(PyObject_CallMethodOneArg(st.logger.ptr(), st.name_debug.ptr(), message.ptr()));
        return decoded;
    });
    return result ? result : value;
}

// ---------------------------------------------------------------------------
// The module
// ---------------------------------------------------------------------------

void exec_strings(Module& m) {
    State& st = m.make_state<State>();
    st.none_word = py::str(py::str(py::none()).attr("lower")());
    st.unquote = import_from("urllib.parse", "unquote");
    st.a2b_base64 = import_from("binascii", "a2b_base64");

    // These modules are set as attributes so that Python code can reach them through this module;
    // the functions here use the objects held in State.
    m.attr("re", import("re"))
        .attr("base64", import("base64"))
        .attr("parse", import("urllib.parse"))
        .attr("logging", import("logging"));
    st.logger = m.logger();
    m.attr("logger", st.logger);

    // Only __new__ is added to str. Other methods are inherited, so an operation such as
    // concatenation gives a plain str whose case is no longer forced.
    m.attr("force_lower_str",
           ClassBuilder(m, "force_lower_str", py::make_tuple(py::handle(reinterpret_cast<PyObject*>(&PyUnicode_Type))), nullptr)
               .staticmethod("__new__", "cls, arg", nullptr, force_lower_new)
               .build());
    m.attr("force_upper_str",
           ClassBuilder(m, "force_upper_str", py::make_tuple(py::handle(reinterpret_cast<PyObject*>(&PyUnicode_Type))), nullptr)
               .staticmethod("__new__", "cls, arg", nullptr, force_upper_new)
               .build());
    m.def("wrap_split", "str_to_wrap, sep='.', width=80", nullptr, wrap_split);

    py::object guesser = ClassBuilder(m, "TypeGuesser", py::tuple(), nullptr)
                             .method("__call__", "self, value", nullptr, guesser_call)
                             .method("is_type", "self, value, type_", nullptr, guesser_is_type)
                             .method("is_bool", "self, value", nullptr, guesser_is_bool)
                             .method("to_bool", "self, value", nullptr, guesser_to_bool)
                             .method("is_none", "self, value", nullptr, guesser_is_none)
                             .method("is_float", "self, value", nullptr, guesser_is_float)
                             .method("is_int", "self, value", nullptr, guesser_is_int)
                             .build();
    m.attr("TypeGuesser", guesser);
    // A ready-made instance, callable like a function. The methods defined here keep nothing on it
    // between calls, so one can serve all callers.
    m.attr("typecast_str", guesser());
    m.def("decode_cli_string", "value", nullptr, decode_cli_string);
}

}  // namespace
}  // namespace vandra

VANDRA_MODULE(strings, vandra::exec_strings)
