// vandra.utils.ansi: removal of ANSI control sequences (CSI) from text, so
// that terminal output can be compared or logged as plain text.
#include "core/core.hpp"

#include <cstring>
#include <vector>

namespace vandra {
namespace {

// The pattern is kept as a compiled expression for callers that use it
// directly; escape() scans in C++ and only hands other objects than str to
// it, so their errors are the regular-expression engine's own.
constexpr const char* kEscapeSequence = "(\\x9B|\\x1B\\[)[0-?]*[ -\\/]*[@-~]";

struct State : ModuleState {
    Held<> pattern;
    HeldStr name_sub = intern("sub");
    HeldStr empty = py::str("");
};

constexpr Py_UCS4 kEsc = 0x1B;
constexpr Py_UCS4 kCsi = 0x9B;

inline bool is_parameter(Py_UCS4 c) { return c >= 0x30 && c <= 0x3F; }
inline bool is_intermediate(Py_UCS4 c) { return c >= 0x20 && c <= 0x2F; }
inline bool is_final(Py_UCS4 c) { return c >= 0x40 && c <= 0x7E; }

// Where the next introducer may start, at or after `from`.
template <class Char>
Py_ssize_t next_introducer(const Char* s, Py_ssize_t from, Py_ssize_t n, bool ascii) {
    if constexpr (sizeof(Char) == 1) {
        if (ascii) {
            const void* hit = std::memchr(s + from, kEsc, static_cast<size_t>(n - from));
            return hit ? static_cast<const Char*>(hit) - s : n;
        }
    }
    for (Py_ssize_t i = from; i < n; ++i) {
        if (s[i] == kEsc || s[i] == kCsi) return i;
    }
    return n;
}

// Length of the control sequence starting at `i`, or 0 when none starts
// there.  The three character classes after the introducer are disjoint,
// so the greedy runs never need to give a character back: if the character
// after them is not a final one, no shorter run could end in one either.
// `resume` is where the search goes on after a failed candidate: nothing
// between the introducer and the first character outside the runs can
// start another sequence.
template <class Char>
Py_ssize_t sequence_at(const Char* s, Py_ssize_t i, Py_ssize_t n, Py_ssize_t& resume) {
    Py_ssize_t j = i + 1;
    if (s[i] == kEsc) {
        if (j >= n || s[j] != '[') {
            resume = j;
            return 0;
        }
        ++j;
    }
    while (j < n && is_parameter(s[j])) ++j;
    while (j < n && is_intermediate(s[j])) ++j;
    if (j < n && is_final(s[j])) return j + 1 - i;
    resume = j;
    return 0;
}

template <class Char>
py::object strip_sequences(py::handle text, const Char* s, Py_ssize_t n, bool ascii) {
    std::vector<Char> out;
    Py_ssize_t copied = 0;  // s[copied:] is not yet in `out`
    Py_ssize_t i = next_introducer(s, 0, n, ascii);
    while (i < n) {
        Py_ssize_t resume = i + 1;
        Py_ssize_t len = sequence_at(s, i, n, resume);
        if (len) {
            if (out.empty()) out.reserve(static_cast<size_t>(n));
            out.insert(out.end(), s + copied, s + i);
            copied = i + len;
            resume = copied;
        }
        i = next_introducer(s, resume, n, ascii);
    }
    if (copied == 0) {
        // Nothing removed: the text itself, as a str (re.sub gives an exact
        // str for a subclass too).
        if (PyUnicode_CheckExact(text.ptr())) return borrow(text);
        return steal(PyUnicode_FromKindAndData(static_cast<int>(sizeof(Char)), s, n));
    }
    out.insert(out.end(), s + copied, s + n);
    const auto size = static_cast<Py_ssize_t>(out.size());
    if (ascii) {
        // Removing characters from ASCII text leaves ASCII text.
        py::object result = steal(PyUnicode_New(size, 127));
        std::memcpy(PyUnicode_DATA(result.ptr()), out.data(), static_cast<size_t>(size));
        return result;
    }
    // Narrows the result when what was removed held its widest characters.
    return steal(PyUnicode_FromKindAndData(static_cast<int>(sizeof(Char)), out.data(), size));
}

py::object escape(Args& a) {
    py::handle line = a[0];
    if (!PyUnicode_Check(line.ptr())) {
        const State& st = a.state<State>();
        return call_method(st.pattern, st.name_sub, st.empty, line);
    }
    const Py_ssize_t n = PyUnicode_GET_LENGTH(line.ptr());
    void* data = PyUnicode_DATA(line.ptr());
    switch (PyUnicode_KIND(line.ptr())) {
        case PyUnicode_1BYTE_KIND:
            return strip_sequences(line, static_cast<const Py_UCS1*>(data), n, PyUnicode_IS_ASCII(line.ptr()));
        case PyUnicode_2BYTE_KIND:
            return strip_sequences(line, static_cast<const Py_UCS2*>(data), n, false);
        default:
            return strip_sequences(line, static_cast<const Py_UCS4*>(data), n, false);
    }
}

constexpr const char* kEscapeDoc = "\n    escape ansi by removing escape sequences. \n    ";

void exec_ansi(Module& m) {
    State& st = m.make_state<State>();
    py::object re = import("re");
    st.pattern = re.attr("compile")(kEscapeSequence);

    m.attr("re", re);
    m.attr("ESCAPE_SEQUENCE", st.pattern);
    m.def("escape", "line", kEscapeDoc, escape);
}

}  // namespace
}  // namespace vandra

VANDRA_MODULE(ansi, vandra::exec_ansi)
