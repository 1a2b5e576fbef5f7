// vandra.utils.shapecheck: key paths whose equality knows the schema markers.
#pragma once

#include "utils/shapecheck/shapecheck.hpp"

#include <functional>
#include <unordered_map>
#include <vector>

namespace vandra::shapecheck {

using Elements = std::vector<py::object>;
// Receives one key path at a time; the elements are valid for the call only.
using PathSink = std::function<void(const Elements&)>;

// Keys that hash and compare without running caller code.
bool plain_key(py::handle key);

// A data text key read as a pattern against a schema text, as the key-path
// comparisons read it: 1 when it matches, 0 when not, -1 when the text is a
// regular expression whose answer needs the `re` module.
int text_key_matches(py::handle pattern, py::handle text);

// The elements of a sequence (a key path), in order.
Elements elements_of(py::handle seq);

// True when some element is an instance of Any.
bool is_dynamic(const State& st, const Elements& path);

// One element pair of a path comparison: `a` from the left path (a text is
// a pattern), `b` from the right one.
bool pair_holds(const State& st, py::handle a, py::handle b);

// A collection of known key paths, as the comparisons of the defaults and
// fallbacks search it.  When every known path is a plain tuple of plain keys
// (the usual data paths) the searches go through a tree of the paths instead
// of a scan of all of them, with the same answers.
class KnownPaths {
public:
    KnownPaths(State& st, py::handle paths);

    // `t in paths`: each known path compared with t by its own equality.
    bool contains(py::handle t);
    // `paths.index(t)`, or -1.
    Py_ssize_t index(py::handle t);
    // `Path(p) in [Path(k) for k in paths]`: the known keys are the patterns.
    bool matched_by_some(const Elements& p);
    // `Path(p).missing_from(paths)`: new plain tuples, each once.
    py::object missing(const Elements& p);

private:
    // Text keys whose only special character is '.' (host names, addresses)
    // are found by rebuilding them from the text at the lengths and dot
    // positions in use; other patterns are tried one by one.
    struct Mask {
        Py_ssize_t length;
        std::vector<Py_ssize_t> dots;
    };
    struct Node {
        py::object keys;          // plain key -> index of the child node
        std::vector<Mask> masks;  // of the text keys among `keys`
        std::vector<std::pair<py::object, Py_ssize_t>> patterns;  // other text keys
        std::vector<std::pair<py::object, Py_ssize_t>> all;       // every key, in order
        bool terminal = false;    // a known path ends here
    };

    bool plain_known();
    bool plain_query(const Elements& p);
    void build_tree();
    void match_children(Py_ssize_t node, py::handle b, std::vector<Py_ssize_t>& out);
    std::vector<Py_ssize_t> nodes_matching(const Elements& p, size_t depth);
    bool prefix_matches(py::handle known, const Elements& p, size_t upto);
    void expand(const Elements& p, py::handle results, py::handle found, py::handle visited);

    State& st_;
    py::object seq_;  // the known paths, as a tuple
    int plain_ = -1;  // unknown, no, yes
    std::vector<Node> nodes_;
    bool tree_ready_ = false;
    py::object exact_;       // dict: known plain tuple -> first position
    bool exact_all_ = false;  // every known path is in exact_
    bool exact_ready_ = false;
};

// The key paths of a data tree whose mappings are all plain non-empty dicts
// or leaves, searched in the tree itself: the answers of KnownPaths over the
// tree's flattening, without making the flattening.  A leaf is any value
// that is not a non-empty dict.
class TreePaths {
public:
    TreePaths(State& st, py::handle root);

    // The elements a search here can answer (see KnownPaths::plain_query).
    bool plain_query(const Elements& p);
    bool matched_by_some(const Elements& p);
    py::object missing(const Elements& p);
    // The same paths handed to `each` one at a time, as they are found.
    void missing_each(const Elements& p, const PathSink& each);

private:
    // A node of the search is a non-empty dict of the tree; an empty object
    // stands for a leaf.
    using Node = py::object;
    struct Mask {
        Py_ssize_t length;
        std::vector<Py_ssize_t> dots;
    };
    // What a text search of a large dict needs, made once per dict.
    struct Index {
        py::object mapping;  // held: the cache is keyed by its address
        std::vector<Mask> masks;
        std::vector<std::pair<py::object, py::object>> patterns;  // regex key, value
    };

    static Node node_of(py::handle value);
    Index& index_of(py::handle mapping);
    void match_text(py::handle mapping, py::handle b, std::vector<Node>& out);
    void match_children(const Node& node, py::handle b, std::vector<Node>& out);
    std::vector<Node> nodes_matching(const Elements& p, size_t depth);
    bool contains(const Elements& t);
    // The answer for a path whose wildcards expand to every combination of
    // the keys found under them, appended to `results` or handed to `sink`;
    // false (nothing found yet) when the path or the data needs the
    // substitution one wildcard at a time.
    bool missing_by_product(const Elements& p, py::handle results, const PathSink* sink);
    // `orders`: the number of wildcards of the path the search started from.
    void expand(Elements& p, py::handle results, py::handle found, py::handle visited, size_t orders);

    State& st_;
    py::object root_;
    std::unordered_map<PyObject*, Index> indexes_;
    // The keys under each wildcard of a path, kept by the path up to its
    // last wildcard (a wildcard as Ellipsis): defaults placed under the
    // same wildcard keys share one walk.
    py::object walked_;  // dict: that path -> position in walks_
    std::vector<std::vector<std::vector<py::object>>> walks_;
};

}  // namespace vandra::shapecheck
