// vandra.utils.shapecheck: key-path comparisons and the expansion of
// wildcard paths against known paths.
#include "utils/shapecheck/keypaths.hpp"

#include <algorithm>

namespace vandra::shapecheck {

namespace {

enum class PatternKind { literal, dotted, regex };

constexpr uint64_t bits_of(const char* chars, int from) {
    uint64_t out = 0;
    for (; *chars; ++chars) {
        if (*chars >= from && *chars < from + 64) out |= uint64_t(1) << (*chars - from);
    }
    return out;
}

// The characters a pattern reads as more than themselves, as bits of their
// codes: every key of every dict searched is scanned for them.
bool special(Py_UCS4 c) {
    constexpr const char* chars = ".^$*+?{}[]\\|()";
    constexpr uint64_t low = bits_of(chars, 0), high = bits_of(chars, 64);
    if (c < 64) return (low >> c) & 1;
    return c < 128 && ((high >> (c - 64)) & 1);
}

// A text read as a regular expression: one without special characters
// matches the texts that start with it; one whose only special character is
// '.' matches character by character, '.' standing for any but a newline.
PatternKind kind_of(py::handle text) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    const int kind = PyUnicode_KIND(text.ptr());
    const void* data = PyUnicode_DATA(text.ptr());
    PatternKind result = PatternKind::literal;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c == '.') result = PatternKind::dotted;
        else if (special(c)) return PatternKind::regex;
    }
    return result;
}

bool dotted_matches(py::handle pattern, py::handle text) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(pattern.ptr());
    if (PyUnicode_GET_LENGTH(text.ptr()) < n) return false;
    const int pk = PyUnicode_KIND(pattern.ptr()), tk = PyUnicode_KIND(text.ptr());
    const void *pd = PyUnicode_DATA(pattern.ptr()), *td = PyUnicode_DATA(text.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 p = PyUnicode_READ(pk, pd, i), t = PyUnicode_READ(tk, td, i);
        if (p == '.' ? t == '\n' : p != t) return false;
    }
    return true;
}

// re.compile(pattern).match(text) found a match.
bool pattern_matches(const State& st, py::handle pattern, py::handle text) {
    switch (kind_of(pattern)) {
        case PatternKind::literal: {
            Py_ssize_t r = PyUnicode_Tailmatch(text.ptr(), pattern.ptr(), 0, PY_SSIZE_T_MAX, -1);
            if (r < 0) throw_error();
            return r == 1;
        }
        case PatternKind::dotted:
            return dotted_matches(pattern, text);
        case PatternKind::regex:
            break;
    }
    py::object compiled = steal(PyObject_CallOneArg(st.re_compile.ptr(), pattern.ptr()));
    py::object match = call_method(compiled, st.n_match, text);
    return !match.is_none();
}

// An element whose type is exactly Optional stands for the key it wraps.
py::object unwrap(const State& st, py::handle e) {
    if (is_exactly(e, st.Optional)) return get_attr(e, st.n_schema);
    return borrow(e);
}

// The first `length` characters of text with '.' at the given positions;
// empty when the text has a newline there, which no '.' matches.
py::object masked(py::handle text, Py_ssize_t length, const std::vector<Py_ssize_t>& dots) {
    if (dots.empty()) {
        if (length == PyUnicode_GET_LENGTH(text.ptr())) return borrow(text);
        return steal(PyUnicode_Substring(text.ptr(), 0, length));
    }
    const int kind = PyUnicode_KIND(text.ptr());
    const void* data = PyUnicode_DATA(text.ptr());
    Py_UCS4 maxchar = '.';
    for (Py_ssize_t i = 0; i < length; ++i) maxchar = std::max(maxchar, PyUnicode_READ(kind, data, i));
    py::object out = steal(PyUnicode_New(length, maxchar));
    const int okind = PyUnicode_KIND(out.ptr());
    void* odata = PyUnicode_DATA(out.ptr());
    for (Py_ssize_t i = 0; i < length; ++i) PyUnicode_WRITE(okind, odata, i, PyUnicode_READ(kind, data, i));
    for (Py_ssize_t d : dots) {
        if (PyUnicode_READ(kind, data, d) == '\n') return {};
        PyUnicode_WRITE(okind, odata, d, '.');
    }
    return out;
}

py::object tuple_of(const Elements& p) {
    py::object t = steal(PyTuple_New(static_cast<Py_ssize_t>(p.size())));
    for (size_t i = 0; i < p.size(); ++i) tuple_fill(t, static_cast<Py_ssize_t>(i), p[i]);
    return t;
}

// Adds t to the results unless it is there already.
void add_result(py::handle results, py::handle found, py::handle t) {
    int seen = PySet_Contains(found.ptr(), t.ptr());
    if (seen < 0) throw_error();
    if (seen) return;
    if (PySet_Add(found.ptr(), t.ptr()) < 0) throw_error();
    if (PyList_Append(results.ptr(), t.ptr()) < 0) throw_error();
}

// Adds `key` to `seen`; false when it was there already.  Keys that cannot
// be hashed are never taken for seen.
bool first_time(py::handle seen, py::handle key) {
    int r = PySet_Contains(seen.ptr(), key.ptr());
    if (r < 0) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw_error();
        PyErr_Clear();
        return true;
    }
    if (r) return false;
    if (PySet_Add(seen.ptr(), key.ptr()) < 0) throw_error();
    return true;
}

// Elements whose comparison with plain keys a tree of paths answers: plain
// keys and texts, wildcards, and exact Optional markers around such elements.
bool plain_elements(const State& st, const Elements& p) {
    for (auto& e0 : p) {
        py::object e = borrow(e0);
        for (int depth = 0;; ++depth) {
            if (plain_key(e) || is_instance(e, st.Any)) break;
            if (!is_exactly(e, st.Optional) || depth > 8) return false;
            e = get_attr(e, st.n_schema);
        }
    }
    return true;
}

// The keys of the dicts of one level of a search, each once, in the order
// met.  False when the keys cannot stand in for the substitutions one by
// one: a key other than a plain one (a wildcard names nothing, other keys
// compare by their own code), or equal keys of two types such as 1 and
// True, of which each substitution keeps the one it happens to meet first.
bool distinct_keys(const std::vector<py::object>& level, std::vector<py::object>& out) {
    size_t dicts = 0;
    for (const auto& node : level) dicts += node ? 1 : 0;
    // The keys of a single dict are distinct already.
    py::object seen = dicts > 1 ? steal(PyDict_New()) : py::object();
    for (const auto& node : level) {
        if (!node) continue;
        DictWalk walk(node);
        py::object k;
        while (walk.next_key(k)) {
            if (!plain_key(k)) return false;
            if (seen) {
                const Py_ssize_t before = PyDict_GET_SIZE(seen.ptr());
                py::object first = dict_setdefault(seen, k, k);
                if (PyDict_GET_SIZE(seen.ptr()) == before) {
                    // Plain keys both: comparing them ran no code.
                    if (Py_TYPE(first.ptr()) != Py_TYPE(k.ptr())) return false;
                    continue;
                }
            }
            out.push_back(std::move(k));
        }
    }
    return true;
}

// The value under `key` when `value` is a node of the data tree; empty when
// the key is absent or `value` is a leaf or absent itself.
py::object child_of(py::handle value, py::handle key) {
    if (!value || !PyDict_CheckExact(value.ptr()) || PyDict_GET_SIZE(value.ptr()) == 0) return {};
    return dict_lookup(value, key);
}

// The combinations of the keys under the wildcards of a path, and the
// path being filled in with one of them.
struct Product {
    const std::vector<size_t>& wild;                   // ascending positions
    const std::vector<std::vector<py::object>>& keys;  // per wildcard
    Elements& path;
    py::handle results;      // a list of tuples, or
    const PathSink* sink;    // the receiver of each path as it is found
};

// Fills the wildcards from the w-th on with each combination of their keys
// and reports the paths that do not lead to a leaf of the data.  `value` is
// the data at path[:pos]; once a prefix is absent every path below it is
// reported without another lookup.
void report_absent(Product& pr, size_t w, size_t pos, py::object value) {
    RecursionGuard guard(" while expanding a key path");
    const size_t stop = w < pr.wild.size() ? pr.wild[w] : pr.path.size();
    for (; pos < stop && value; ++pos) value = child_of(value, pr.path[pos]);
    if (w == pr.wild.size()) {
        const bool leaf = value && !(PyDict_CheckExact(value.ptr()) && PyDict_GET_SIZE(value.ptr()) > 0);
        if (!leaf) {
            if (pr.sink) return (*pr.sink)(pr.path);
            py::object t = tuple_of(pr.path);
            if (PyList_Append(pr.results.ptr(), t.ptr()) < 0) throw_error();
        }
        return;
    }
    for (const py::object& key : pr.keys[w]) {
        pr.path[stop] = key;
        report_absent(pr, w + 1, stop + 1, child_of(value, key));
    }
}

}  // namespace

int text_key_matches(py::handle pattern, py::handle text) {
    switch (kind_of(pattern)) {
        case PatternKind::literal: {
            Py_ssize_t r = PyUnicode_Tailmatch(text.ptr(), pattern.ptr(), 0, PY_SSIZE_T_MAX, -1);
            if (r < 0) throw_error();
            return r == 1 ? 1 : 0;
        }
        case PatternKind::dotted:
            return dotted_matches(pattern, text) ? 1 : 0;
        case PatternKind::regex:
            break;
    }
    return -1;
}

bool plain_key(py::handle e) {
    return PyUnicode_CheckExact(e.ptr()) || PyLong_CheckExact(e.ptr()) || PyBool_Check(e.ptr()) || e.is_none();
}

Elements elements_of(py::handle seq) {
    Elements out;
    if (PyTuple_Check(seq.ptr())) {
        out.reserve(static_cast<size_t>(PyTuple_GET_SIZE(seq.ptr())));
        for_each_in_tuple(seq, [&](const py::object& item) { out.push_back(item); });
        return out;
    }
    py::object iter = steal(PyObject_GetIter(seq.ptr()));
    while (PyObject* item = PyIter_Next(iter.ptr())) out.push_back(steal(item));
    if (PyErr_Occurred()) throw_error();
    return out;
}

bool is_dynamic(const State& st, const Elements& path) {
    for (auto& e : path) {
        if (is_instance(e, st.Any)) return true;
    }
    return false;
}

bool pair_holds(const State& st, py::handle a_in, py::handle b_in) {
    py::object a = unwrap(st, a_in), b = unwrap(st, b_in);
    bool holds;
    if (PyUnicode_CheckExact(a.ptr()) && PyUnicode_CheckExact(b.ptr())) {
        holds = pattern_matches(st, a, b);
    } else {
        py::object eq = steal(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ));
        holds = truth(eq);
    }
    return holds || is_instance(a, st.Any) || is_instance(b, st.Any);
}

// ---------------------------------------------------------------------------
// KnownPaths
// ---------------------------------------------------------------------------

// The paths are taken as a tuple: comparisons run caller code that may
// change or empty the sequence handed in.
KnownPaths::KnownPaths(State& st, py::handle paths) : st_(st), seq_(steal(PySequence_Tuple(paths.ptr()))) {}

bool KnownPaths::plain_known() {
    if (plain_ < 0) {
        plain_ = 1;
        const Py_ssize_t n = PyTuple_GET_SIZE(seq_.ptr());
        for (Py_ssize_t i = 0; i < n && plain_; ++i) {
            py::object k = tuple_item(seq_, i);
            if (!PyTuple_CheckExact(k.ptr())) {
                plain_ = 0;
                break;
            }
            for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(k.ptr()); ++j) {
                if (!plain_key(tuple_item(k, j))) {
                    plain_ = 0;
                    break;
                }
            }
        }
    }
    return plain_ == 1;
}

bool KnownPaths::plain_query(const Elements& p) { return plain_elements(st_, p); }

void KnownPaths::build_tree() {
    tree_ready_ = true;
    nodes_.emplace_back();
    const Py_ssize_t n = PyTuple_GET_SIZE(seq_.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object k = tuple_item(seq_, i);
        size_t node = 0;
        for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(k.ptr()); ++j) {
            py::object key = tuple_item(k, j);
            if (!nodes_[node].keys) nodes_[node].keys = steal(PyDict_New());
            if (py::object found = dict_lookup(nodes_[node].keys, key)) {
                node = static_cast<size_t>(PyLong_AsSsize_t(found.ptr()));
                continue;
            }
            const Py_ssize_t child = static_cast<Py_ssize_t>(nodes_.size());
            nodes_.emplace_back();
            Node& parent = nodes_[node];
            py::object index = steal(PyLong_FromSsize_t(child));
            if (PyDict_SetItem(parent.keys.ptr(), key.ptr(), index.ptr()) < 0) throw_error();
            parent.all.emplace_back(borrow(key), child);
            if (PyUnicode_CheckExact(key.ptr())) {
                PatternKind kind = kind_of(key);
                if (kind == PatternKind::regex) {
                    parent.patterns.emplace_back(borrow(key), child);
                } else {
                    Mask mask{PyUnicode_GET_LENGTH(key.ptr()), {}};
                    const int ukind = PyUnicode_KIND(key.ptr());
                    const void* data = PyUnicode_DATA(key.ptr());
                    for (Py_ssize_t c = 0; c < mask.length; ++c) {
                        if (PyUnicode_READ(ukind, data, c) == '.') mask.dots.push_back(c);
                    }
                    bool known = false;
                    for (auto& m : parent.masks) known = known || (m.length == mask.length && m.dots == mask.dots);
                    if (!known) parent.masks.push_back(std::move(mask));
                }
            }
            node = static_cast<size_t>(child);
        }
        nodes_[node].terminal = true;
    }
}

// The children of `node` whose key, read as the pattern, matches b.
void KnownPaths::match_children(Py_ssize_t node, py::handle b_in, std::vector<Py_ssize_t>& out) {
    const Node& n = nodes_[static_cast<size_t>(node)];
    if (!n.keys) return;
    py::object b = unwrap(st_, b_in);
    if (is_instance(b, st_.Any)) {
        for (auto& entry : n.all) out.push_back(entry.second);
        return;
    }
    auto take = [&](py::handle key) {
        if (py::object found = dict_lookup(n.keys, key)) out.push_back(PyLong_AsSsize_t(found.ptr()));
    };
    if (PyUnicode_CheckExact(b.ptr())) {
        const Py_ssize_t len = PyUnicode_GET_LENGTH(b.ptr());
        for (auto& m : n.masks) {
            if (m.length > len) continue;
            if (py::object key = masked(b, m.length, m.dots)) take(key);
        }
        for (auto& entry : n.patterns) {
            if (pattern_matches(st_, entry.first, b)) out.push_back(entry.second);
        }
        return;
    }
    if (plain_key(b)) take(b);
    // An exact Optional left after one unwrapping equals no plain key.
}

std::vector<Py_ssize_t> KnownPaths::nodes_matching(const Elements& p, size_t depth) {
    if (!tree_ready_) build_tree();
    std::vector<Py_ssize_t> level{0}, next;
    for (size_t j = 0; j < depth && !level.empty(); ++j) {
        next.clear();
        for (Py_ssize_t node : level) match_children(node, p[j], next);
        level.swap(next);
    }
    return level;
}

bool KnownPaths::contains(py::handle t) {
    if (!exact_ready_) {
        exact_ready_ = true;
        exact_ = steal(PyDict_New());
        exact_all_ = true;
        const Py_ssize_t n = PyTuple_GET_SIZE(seq_.ptr());
        for (Py_ssize_t i = 0; i < n; ++i) {
            py::object k = tuple_item(seq_, i);
            if (!PyTuple_CheckExact(k.ptr())) {
                exact_all_ = false;
                continue;
            }
            py::object pos = steal(PyLong_FromSsize_t(i));
            // An unhashable tuple is only looked for by equality.
            if (PyDict_SetDefault(exact_.ptr(), k.ptr(), pos.ptr()) == nullptr) {  // audited: null test only
                if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw_error();
                PyErr_Clear();
                exact_all_ = false;
            }
        }
    }
    if (PyTuple_CheckExact(t.ptr())) {
        int found = PyDict_Contains(exact_.ptr(), t.ptr());
        if (found > 0) return true;
        if (found < 0) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw_error();
            PyErr_Clear();
        } else if (exact_all_) {
            return false;
        }
    }
    const Py_ssize_t n = PyTuple_GET_SIZE(seq_.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        int eq = PyObject_RichCompareBool(tuple_item(seq_, i).ptr(), t.ptr(), Py_EQ);
        if (eq < 0) throw_error();
        if (eq) return true;
    }
    return false;
}

Py_ssize_t KnownPaths::index(py::handle t) {
    if (!contains(t)) return -1;
    if (exact_all_ && PyTuple_CheckExact(t.ptr())) {
        // contains() found t hashable and known: the lookup raises nothing.
        if (py::object found = dict_lookup(exact_, t)) return PyLong_AsSsize_t(found.ptr());
    }
    const Py_ssize_t n = PyTuple_GET_SIZE(seq_.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        int eq = PyObject_RichCompareBool(tuple_item(seq_, i).ptr(), t.ptr(), Py_EQ);
        if (eq < 0) throw_error();
        if (eq) return i;
    }
    return -1;
}

// Path(known[:upto]) == Path(p[:upto]), the known path on the left.
bool KnownPaths::prefix_matches(py::handle known, const Elements& p, size_t upto) {
    Py_ssize_t n = PyObject_Size(known.ptr());
    if (n < 0) throw_error();
    if (static_cast<size_t>(n) < upto) return false;
    for (size_t j = 0; j < upto; ++j) {
        py::object a = steal(PySequence_GetItem(known.ptr(), static_cast<Py_ssize_t>(j)));
        if (!pair_holds(st_, a, p[j])) return false;
    }
    return true;
}

bool KnownPaths::matched_by_some(const Elements& p) {
    if (plain_known() && plain_query(p)) {
        for (Py_ssize_t node : nodes_matching(p, p.size())) {
            if (nodes_[static_cast<size_t>(node)].terminal) return true;
        }
        return false;
    }
    const Py_ssize_t n = PyTuple_GET_SIZE(seq_.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object known = tuple_item(seq_, i);
        // Only another Path is ever equal to a Path.
        Py_ssize_t len = PyObject_Size(known.ptr());
        if (len < 0) throw_error();
        if (static_cast<size_t>(len) == p.size() && prefix_matches(known, p, p.size())) return true;
    }
    return false;
}

void KnownPaths::expand(const Elements& p, py::handle results, py::handle found, py::handle visited) {
    RecursionGuard guard(" while expanding a key path");
    std::vector<size_t> wild;
    for (size_t i = 0; i < p.size(); ++i) {
        if (is_instance(p[i], st_.Any)) wild.push_back(i);
    }
    if (wild.empty()) {
        py::object t = tuple_of(p);
        if (!contains(t)) add_result(results, found, t);
        return;
    }
    // The same path expands to the same results wherever it comes from.
    if (!first_time(visited, tuple_of(p))) return;

    Elements base;
    base.reserve(p.size());
    for (auto& e : p) base.push_back(unwrap(st_, e));
    const bool tree = plain_known() && plain_query(p);

    for (size_t i : wild) {
        py::object seen = steal(PySet_New(nullptr));
        auto expand_with = [&](py::handle key) {
            // A known path with a wildcard of its own names no key here, and
            // taking it would replace one wildcard by another for ever.
            if (is_instance(key, st_.Any)) return;
            if (!first_time(seen, key)) return;
            Elements next = base;
            next[i] = borrow(key);
            expand(next, results, found, visited);
        };
        if (tree) {
            for (Py_ssize_t node : nodes_matching(p, i)) {
                // The expansion builds more of nothing here, so the node's
                // keys stay as they are while they are walked.
                for (auto& entry : nodes_[static_cast<size_t>(node)].all) expand_with(entry.first);
            }
            continue;
        }
        const Py_ssize_t n = PyTuple_GET_SIZE(seq_.ptr());
        for (Py_ssize_t idx = 0; idx < n; ++idx) {
            py::object known = tuple_item(seq_, idx);
            if (!prefix_matches(known, p, i + 1)) continue;
            expand_with(steal(PySequence_GetItem(known.ptr(), static_cast<Py_ssize_t>(i))));
        }
    }
}

py::object KnownPaths::missing(const Elements& p) {
    py::object results = steal(PyList_New(0));
    py::object found = steal(PySet_New(nullptr));
    py::object visited = steal(PySet_New(nullptr));
    expand(p, results, found, visited);
    return results;
}

// ---------------------------------------------------------------------------
// TreePaths
// ---------------------------------------------------------------------------

TreePaths::TreePaths(State& st, py::handle root) : st_(st), root_(borrow(root)) {}

// A non-empty dict is a node; the same dict met at two places answers alike
// at both.  Anything else is a leaf.
TreePaths::Node TreePaths::node_of(py::handle value) {
    if (!PyDict_CheckExact(value.ptr()) || PyDict_GET_SIZE(value.ptr()) == 0) return {};
    return borrow(value);
}

TreePaths::Index& TreePaths::index_of(py::handle mapping) {
    auto found = indexes_.find(mapping.ptr());
    if (found != indexes_.end()) return found->second;
    Index& n = indexes_[mapping.ptr()];
    n.mapping = borrow(mapping);
    DictWalk walk(n.mapping);
    py::object key, value;
    while (walk.next(key, value)) {
        if (!PyUnicode_CheckExact(key.ptr())) continue;
        if (kind_of(key) == PatternKind::regex) {
            n.patterns.emplace_back(key, value);
            continue;
        }
        Mask mask{PyUnicode_GET_LENGTH(key.ptr()), {}};
        const int ukind = PyUnicode_KIND(key.ptr());
        const void* data = PyUnicode_DATA(key.ptr());
        for (Py_ssize_t c = 0; c < mask.length; ++c) {
            if (PyUnicode_READ(ukind, data, c) == '.') mask.dots.push_back(c);
        }
        bool known = false;
        for (auto& m : n.masks) known = known || (m.length == mask.length && m.dots == mask.dots);
        if (!known) n.masks.push_back(std::move(mask));
    }
    return n;
}

// The children whose text key, read as the pattern, matches the text b: the
// keys found by rebuilding b at the lengths and dot positions of the keys,
// in the order those first appear, then the other patterns in key order.
void TreePaths::match_text(py::handle mapping, py::handle b, std::vector<Node>& out) {
    const Py_ssize_t len = PyUnicode_GET_LENGTH(b.ptr());
    constexpr Py_ssize_t small = 16;
    if (PyDict_GET_SIZE(mapping.ptr()) <= small) {
        // Small dicts are searched in place, in the same order.
        // Borrowed from the dict: no code runs until the values are handed
        // out owned, and the patterns are held before a regex runs.
        PyObject* keys[small];
        PyObject* values[small];
        Py_ssize_t lengths[small];
        uint64_t dots[small];
        Py_UCS4 heads[small];  // first characters
        bool regex[small];
        Py_ssize_t n = 0;
        bool in_place = true, any_regex = false;
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        // audited: a hot search; the keys are read as texts, and nothing runs code before the values are owned
        while (n < small && PyDict_Next(mapping.ptr(), &pos, &key, &value)) {
            if (!PyUnicode_CheckExact(key)) continue;
            const Py_ssize_t klen = PyUnicode_GET_LENGTH(key);
            // One scan gives both the kind of pattern and its dots.
            uint64_t mask = 0;
            bool rx = false;
            const int ukind = PyUnicode_KIND(key);
            const void* data = PyUnicode_DATA(key);
            for (Py_ssize_t c = 0; c < klen; ++c) {
                const Py_UCS4 ch = PyUnicode_READ(ukind, data, c);
                if (ch == '.') {
                    if (c < 64) mask |= uint64_t(1) << c;
                } else if (special(ch)) {
                    rx = true;
                    break;
                }
            }
            regex[n] = rx;
            any_regex = any_regex || rx;
            if (!rx && klen > 64) in_place = false;
            keys[n] = key;
            values[n] = value;
            lengths[n] = klen;
            dots[n] = mask;
            heads[n] = klen > 0 ? PyUnicode_READ(ukind, data, 0) : 0;
            ++n;
        }
        if (in_place) {
            // Two keys of the same length and dots cannot both match (they
            // would be the same text), so each key is tried once; the hits
            // come out in the order their length and dots first appear.
            const Py_UCS4 head = len > 0 ? PyUnicode_READ_CHAR(b.ptr(), 0) : 0;
            Py_ssize_t hits[small], groups[small];
            Py_ssize_t h = 0;
            for (Py_ssize_t j = 0; j < n; ++j) {
                if (regex[j] || lengths[j] > len) continue;
                // Without dots this is the plain prefix test, done in place:
                // most keys differ at their first character.
                if (lengths[j] > 0 && heads[j] != '.' && heads[j] != head) continue;
                if (!dotted_matches(keys[j], b)) continue;
                Py_ssize_t g = 0;
                while (regex[g] || lengths[g] != lengths[j] || dots[g] != dots[j]) ++g;
                Py_ssize_t at = h++;
                for (; at > 0 && groups[at - 1] > g; --at) {
                    groups[at] = groups[at - 1];
                    hits[at] = hits[at - 1];
                }
                groups[at] = g;
                hits[at] = j;
            }
            for (Py_ssize_t i = 0; i < h; ++i) out.push_back(node_of(values[hits[i]]));
            if (!any_regex) return;
            // Held: the regular expressions run Python code.
            std::vector<std::pair<py::object, py::object>> patterns;
            for (Py_ssize_t i = 0; i < n; ++i) {
                if (regex[i]) patterns.emplace_back(borrow(keys[i]), borrow(values[i]));
            }
            for (auto& [pattern, v] : patterns) {
                if (pattern_matches(st_, pattern, b)) out.push_back(node_of(v));
            }
            return;
        }
    }
    Index& n = index_of(mapping);
    // The cache's entries keep their place as it grows and an entry's masks
    // never change once made, so they are read in place.  The patterns are
    // copied: the regular expressions below run code.
    const std::vector<Mask>& masks = n.masks;
    auto patterns = n.patterns;
    for (const auto& m : masks) {
        if (m.length > len) continue;
        py::object key = masked(b, m.length, m.dots);
        if (!key) continue;
        if (py::object value = dict_lookup(mapping, key)) out.push_back(node_of(value));
    }
    for (auto& [pattern, value] : patterns) {
        if (pattern_matches(st_, pattern, b)) out.push_back(node_of(value));
    }
}

bool TreePaths::plain_query(const Elements& p) { return plain_elements(st_, p); }

// The children of `node` whose key, read as the pattern, matches b.  The
// dicts are the caller's; the searches only read them.
void TreePaths::match_children(const Node& node, py::handle b_in, std::vector<Node>& out) {
    if (!node) return;
    py::object b = unwrap(st_, b_in);
    if (PyUnicode_CheckExact(b.ptr())) return match_text(node, b, out);
    if (is_instance(b, st_.Any)) {
        for_each_dict_item(node, [&](const py::object&, const py::object& value) { out.push_back(node_of(value)); });
        return;
    }
    if (plain_key(b)) {
        if (py::object value = dict_lookup(node, b)) out.push_back(node_of(value));
    }
}

std::vector<TreePaths::Node> TreePaths::nodes_matching(const Elements& p, size_t depth) {
    std::vector<Node> level, next;
    level.push_back(root_);
    for (size_t j = 0; j < depth && !level.empty(); ++j) {
        next.clear();
        for (const Node& node : level) match_children(node, p[j], next);
        level.swap(next);
    }
    return level;
}

bool TreePaths::matched_by_some(const Elements& p) {
    if (p.empty()) return false;
    for (const Node& node : nodes_matching(p, p.size())) {
        if (!node) return true;
    }
    return false;
}

// `t in paths`: t leads through the dicts to a leaf.
bool TreePaths::contains(const Elements& t) {
    if (t.empty()) return false;
    py::object node = root_;
    for (size_t i = 0; i < t.size(); ++i) {
        if (!PyDict_CheckExact(node.ptr()) || PyDict_GET_SIZE(node.ptr()) == 0) return false;
        node = dict_lookup(node, t[i]);
        if (!node) return false;
    }
    return !PyDict_CheckExact(node.ptr()) || PyDict_GET_SIZE(node.ptr()) == 0;
}

// As KnownPaths::expand, on one buffer: each substitution is undone after
// its expansion.  A path that still holds exact Optional markers expands
// from an unwrapped copy, as there.
void TreePaths::expand(Elements& p, py::handle results, py::handle found, py::handle visited, size_t orders) {
    RecursionGuard guard(" while expanding a key path");
    SmallVec<size_t, 8> wild;
    bool wrapped = false;
    for (size_t i = 0; i < p.size(); ++i) {
        if (PyUnicode_CheckExact(p[i].ptr()) || PyLong_CheckExact(p[i].ptr())) continue;
        if (is_instance(p[i], st_.Any)) wild.push_back(i);
        wrapped = wrapped || is_exactly(p[i], st_.Optional);
    }
    if (wild.size() == 0) {
        // The tree walk reads plain dicts only, so it goes first: a path
        // the data has needs no tuple at all.
        if (!contains(p)) add_result(results, found, tuple_of(p));
        return;
    }
    // A path with wildcards is reached again only along another order of
    // substitutions, which takes a path of three wildcards or more.
    if (orders > 2 && !first_time(visited, tuple_of(p))) return;

    Elements unwrapped;
    if (wrapped) {
        for (auto& e : p) unwrapped.push_back(unwrap(st_, e));
    }
    Elements& base = wrapped ? unwrapped : p;
    for (size_t w = 0; w < wild.size(); ++w) {
        const size_t i = wild[w];
        std::vector<py::object> keys;
        for (const Node& node : nodes_matching(p, i)) {
            if (!node) continue;
            DictWalk walk(node);
            py::object key;
            while (walk.next_key(key)) keys.push_back(std::move(key));
        }
        // A single key cannot repeat: the set is made only for more.
        py::object seen = keys.size() > 1 ? steal(PySet_New(nullptr)) : py::object();
        py::object saved = base[i];
        for (auto& k : keys) {
            if (is_instance(k, st_.Any)) continue;
            if (keys.size() > 1 && !first_time(seen, k)) continue;
            base[i] = k;
            expand(base, results, found, visited, orders);
        }
        base[i] = saved;
    }
}

// Substituting the wildcards in every order, as expand does, comes to the
// whole product of the keys under each wildcard with all of them in place:
// fixing a later wildcard first never narrows the keys under an earlier one,
// and fixing an earlier one first only narrows those under a later one.  So
// each wildcard's keys are found once, in one walk down the levels, and the
// product is checked against the data in one more walk that shares the
// lookups of common prefixes.
bool TreePaths::missing_by_product(const Elements& p, py::handle results, const PathSink* sink) {
    if (!PyDict_CheckExact(root_.ptr())) return false;
    std::vector<size_t> wild;
    Elements path;
    path.reserve(p.size());
    for (size_t i = 0; i < p.size(); ++i) {
        if (is_instance(p[i], st_.Any)) {
            wild.push_back(i);
            path.push_back(p[i]);
            continue;
        }
        // A marker around a wildcard turns into one only once unwrapped, so
        // it takes part in some orders of substitution and not in others;
        // other keys would be compared by code of their own.
        path.push_back(unwrap(st_, p[i]));
        if (!plain_key(path.back())) return false;
    }
    if (wild.empty()) return false;
    py::object walk = steal(PyTuple_New(static_cast<Py_ssize_t>(wild.back() + 1)));
    for (size_t j = 0; j <= wild.back(); ++j) {
        py::handle e = is_instance(path[j], st_.Any) ? py::handle(Py_Ellipsis) : py::handle(path[j]);
        tuple_fill(walk, static_cast<Py_ssize_t>(j), e);
    }
    if (!walked_) walked_ = steal(PyDict_New());
    size_t at;
    if (py::object known = dict_lookup(walked_, walk)) {
        at = static_cast<size_t>(PyLong_AsSsize_t(known.ptr()));
    } else {
        std::vector<std::vector<py::object>> keys(wild.size());
        std::vector<Node> level{root_}, next;
        // Once a wildcard has no keys, neither has any after it.
        for (size_t j = 0, w = 0; !level.empty(); ++j) {
            if (j == wild[w]) {
                if (!distinct_keys(level, keys[w])) return false;
                if (++w == wild.size()) break;
            }
            next.clear();
            for (const Node& node : level) match_children(node, p[j], next);
            level.swap(next);
        }
        at = walks_.size();
        walks_.push_back(std::move(keys));
        py::object position = steal(PyLong_FromSize_t(at));
        if (PyDict_SetItem(walked_.ptr(), walk.ptr(), position.ptr()) < 0) throw_error();
    }
    // walks_ grows only between searches, so its entry stays in place.
    Product product{wild, walks_[at], path, results, sink};
    report_absent(product, 0, 0, root_);
    return true;
}

void TreePaths::missing_each(const Elements& p, const PathSink& each) {
    if (missing_by_product(p, py::handle(), &each)) return;
    for_each_in_list(missing(p), [&](const py::object& t) { each(elements_of(t)); });
}

py::object TreePaths::missing(const Elements& p) {
    py::object results = steal(PyList_New(0));
    if (missing_by_product(p, results, nullptr)) return results;
    py::object found = steal(PySet_New(nullptr));
    py::object visited = steal(PySet_New(nullptr));
    Elements buffer = p;
    // A marker unwrapped on the way may turn into one more wildcard.
    size_t wildcards = 0;
    for (auto& e : p) {
        const bool marker = is_exactly(e, st_.Optional);
        wildcards += marker ? p.size() : is_instance(e, st_.Any) ? 1 : 0;
    }
    expand(buffer, results, found, visited, wildcards);
    return results;
}

}  // namespace vandra::shapecheck
