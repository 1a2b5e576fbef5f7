// vandra.utils.nargs_tools: the values argparse collects for options with a
// variable number of arguments, made into single words without repeats.
#include "core/core.hpp"
#include "core/iteration.hpp"

namespace vandra {
namespace {

// The held method names and separators serve only add_words_generic; the road for exact strings
// compares characters itself and needs none of them.
struct State : ModuleState {
    HeldStr name_split = intern("split");
    HeldStr name_strip = intern("strip");
    HeldStr blank = py::str(" ");
    HeldStr double_quote = py::str("\"");
    HeldStr single_quote = py::str("'");
};

// The words of one exact str: split at every blank, empty pieces dropped,
// double quotes then single quotes stripped from both ends.
template <class Char>
void add_words(py::handle set, py::handle text, const Char* s, Py_ssize_t n) {
    // With n as the length, the bound start <= n lets the last word end the loop: its end is n, so
    // start becomes n + 1. Two blanks in a row give end == start, a piece that is skipped.
    Py_ssize_t start = 0;
    while (start <= n) {
        Py_ssize_t end = start;
        while (end < n && s[end] != ' ') ++end;
        if (end > start) {
            // The order of the two quote kinds matters. A word wrapped in double quotes around
            // single quotes loses both, while one wrapped in single quotes around double quotes
            // loses only the single ones, since the double pass saw no double quote at its ends.
            Py_ssize_t l = start, r = end;
            while (l < r && s[l] == '"') ++l;
            while (r > l && s[r - 1] == '"') --r;
            while (l < r && s[l] == '\'') ++l;
            while (r > l && s[r - 1] == '\'') --r;
            // A word made only of quotes has l == r here and enters the set as an empty string, as
            // it does on the generic road.
            py::object word = steal(PyUnicode_Substring(text.ptr(), l, r));
            if (PySet_Add(set.ptr(), word.ptr()) < 0) throw_error();
        }
        start = end + 1;
    }
}

// Picks the character width once per string, so the scan reads the storage directly. The caller
// must have checked that the item is an exact str.
void add_words_of_str(py::handle set, py::handle text) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    const void* data = PyUnicode_DATA(text.ptr());
    switch (PyUnicode_KIND(text.ptr())) {
        case PyUnicode_1BYTE_KIND: return add_words(set, text, static_cast<const Py_UCS1*>(data), n);
        case PyUnicode_2BYTE_KIND: return add_words(set, text, static_cast<const Py_UCS2*>(data), n);
        default: return add_words(set, text, static_cast<const Py_UCS4*>(data), n);
    }
}

// Any other item goes through its own split and strip, as written.
void add_words_generic(const State& st, py::handle set, py::handle item) {
    // The explicit blank keeps this equal to the fast road: tabs and line breaks do not split, and
    // neighbouring blanks yield empty pieces, dropped below.
    py::object pieces = call_method(item, st.name_split, st.blank);
    for_each_in(pieces, [&](py::handle piece) {
        // Emptiness is tested before stripping, so only pieces that were empty from the start are
        // dropped.
        if (!truth(piece)) return;
        py::object word = call_method(piece, st.name_strip, st.double_quote);
        word = call_method(word, st.name_strip, st.single_quote);
        if (PySet_Add(set.ptr(), word.ptr()) < 0) throw_error();
    });
}

// Collects all words in one set, which removes repeats across items, then lists it in the set's
// own order.
py::object expand_nargs_list(Args& a) {
    const State& st = a.state<State>();
    py::handle nargs_list = a[0];
    // A falsy argument comes back as the same object, so None stays None; any other argument gives
    // a new list.
    if (!truth(nargs_list)) return borrow(nargs_list);
    py::object words = steal(PySet_New(nullptr));
    for_each_in(nargs_list, [&](py::handle item) {
        if (!truth(item)) return;
        // A subclass of str may override split or strip, so only the exact type takes the direct
        // road.
        if (PyUnicode_CheckExact(item.ptr())) add_words_of_str(words, item);
        else add_words_generic(st, words, item);
    });
    return steal(PySequence_List(words.ptr()));
}

// One record of seen items serves all the inner lists: [[1, 2], [2, 3], [1]] gives [[1, 2], [3]],
// because the last list has nothing new left.
py::object remove_dups_from_multiple_nargs_list(Args& a) {
    // The dict is used as a set, so an item that cannot be hashed raises here.
    py::object seen = steal(PyDict_New());
    py::object result = steal(PyList_New(0));
    for_each_in(a[0], [&](py::handle inner) {
        py::object kept = steal(PyList_New(0));
        for_each_in(inner, [&](py::handle item) {
            int found = PyDict_Contains(seen.ptr(), item.ptr());
            if (found < 0) throw_error();
            if (found) return;
            if (PyDict_SetItem(seen.ptr(), item.ptr(), Py_True) < 0) throw_error();
            if (PyList_Append(kept.ptr(), item.ptr()) < 0) throw_error();
        });
        // The append runs only for a non-empty list, so a failure can come only from the append
        // itself.
        if (PyList_GET_SIZE(kept.ptr()) > 0 && PyList_Append(result.ptr(), kept.ptr()) < 0) throw_error();
    });
    // Keeps the promise that the result has at least one inner list, so a caller may read
    // result[0] even for empty input.
    if (PyList_GET_SIZE(result.ptr()) == 0) {
        py::object empty = steal(PyList_New(0));
        if (PyList_Append(result.ptr(), empty.ptr()) < 0) throw_error();
    }
    return result;
}

constexpr const char* kModuleDoc = " Utilities to help with tricky CLI command parsing ";

constexpr const char* kExpandDoc = R"( Expands an argparse nargs list of strings.

    Items holding several blank-separated words are split into single words,
    and single and double quotes are stripped from each word.  The order of
    the output need not follow the input, and duplicates are removed.  An
    empty input is returned without further processing.

    Given the option --foo declared with nargs='*':

    >>> args = parser.parse_args('--foo 4 5 6 "1 2 3 4" x y 5 '.split())
    >>> args.foo
    ['4', '5', '6', '"1', '2', '3', '4"', 'x', 'y', '5']
    >>> sorted(expand_nargs_list(args.foo))
    ['1', '2', '3', '4', '5', '6', 'x', 'y']
    )";

constexpr const char* kRemoveDupsDoc = R"( Ensure dups are removed from a list of nargs lists.
    Empty lists are removed.

    Each item is kept where it first occurs, across all the lists.  When
    nothing is left, the result is a list holding one empty list.

    Given the option --foo declared with nargs='*' and action='append':

    >>> args = parser.parse_args(
    ...     '--foo 4 5 6 "1 2 3 4" x y 5 --foo 2 4 6 8'.split())
    >>> remove_dups_from_multiple_nargs_list(
    ...     [sorted(expand_nargs_list(foo)) for foo in args.foo])
    [['1', '2', '3', '4', '5', '6', 'x', 'y'], ['8']]
    )";

void exec_nargs_tools(Module& m) {
    m.make_state<State>();
    m.attr("__doc__", py::str(kModuleDoc));
    py::list all;
    all.append(py::str("expand_nargs_list"));
    all.append(py::str("remove_dups_from_multiple_nargs_list"));
    m.attr("__all__", all);
    m.attr("itertools", import("itertools"));
    m.def("expand_nargs_list", "nargs_list", kExpandDoc, expand_nargs_list);
    m.def("remove_dups_from_multiple_nargs_list", "multiple_nargs_list", kRemoveDupsDoc,
          remove_dups_from_multiple_nargs_list);
}

}  // namespace
}  // namespace vandra

VANDRA_MODULE(nargs_tools, vandra::exec_nargs_tools)
