// vandra.utils.yaml.markup: the datafile markup processor, shared declarations.
//
// The walk runs in C++ while the processor's own methods are in place, and
// goes through Python wherever a subclass, an instance attribute or a
// replaced module attribute takes their place: every method and module name
// is looked up at the moment it is used, and only when the lookup finds our
// own object is the C++ body called directly.
#pragma once

#include "core/core.hpp"
#include "core/dispatch.hpp"
#include "core/iteration.hpp"
#include "core/mappings.hpp"
#include "core/watch.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace vandra::markup {

// The compiled patterns, in the order the module defines them.
enum Pat : int {
    BASE, REFERENCE, STORED_REFERENCE, CALLABLE, INCLUDE_FILE, ENV, ASK, ENC, CLI, EXTEND_LIST, LIST, N_PAT
};

// The processor's methods whose C++ body the walk may call directly.
enum Fn : int {
    F_RECURSE, F_PROCESS_STR, F_PROCESS_MAPPING, F_ITER_MAPPING, F_PROCESS_ITERABLE, F_PARSE_ARGS,
    F_MATCH_REFERENCE, F_MATCH_ENV, F_MATCH_INCLUDE, F_MATCH_ASK, F_MATCH_ENC, F_MATCH_CLI, F_MATCH_CALLABLE,
    F_MATCH_EXTEND_LIST, F_P_REFERENCE, N_FN
};

// What the walk does with a node.
enum class Kind : int8_t { unknown, keep, text, mapping, iterable, leaf };

// Exact built-in types whose Kind a walk remembers once it has asked.
constexpr int N_BUILTIN = 10;

// What the walk has learnt about exact built-in types: the answers of the
// isinstance tests against the classes it tests with.  They hold while those
// classes stay the same objects and no class is registered with an abstract
// base class (which changes the cache token of `abc`).
struct TypeAnswers {
    std::array<Kind, N_BUILTIN> kinds{};
    Held<> seen_cred, seen_secret, seen_mapping, seen_iterable;
    std::array<int8_t, N_BUILTIN> containers{};  // -1: not asked yet
    Held<> seen_container_mapping, seen_container_iterable;
    Held<> token;

    // Forgets every answer: they were taken under another cache token.
    void reset(py::object new_token) {
        kinds.fill(Kind::unknown);
        containers.fill(-1);
        seen_cred = seen_secret = seen_mapping = seen_iterable = py::object();
        seen_container_mapping = seen_container_iterable = py::object();
        token = std::move(new_token);
    }
};

// The containers one entry into the processor may walk.  Aliases let a
// small datafile name one node many times, and the walk visits it at each
// name: the budget is a generous multiple of the distinct containers the
// walk was given (or that actioners gave it since), counted only once the
// walk has gone past the floor, so that ordinary data never pays for it.
struct WalkBudget {
    static constexpr size_t FLOOR = 100'000;
    static constexpr size_t PER_CONTAINER = 64;

    explicit WalkBudget(py::handle self, py::handle data) : self(self.ptr()) { roots.push_back(borrow(data)); }

    PyObject* self;                  // identity only: the entry's caller holds it
    std::vector<py::object> roots;   // the data given, then each container an actioner gave
    size_t visited = 0;
    size_t limit = FLOOR;
    size_t counted_roots = 0;        // roots in the last count
    size_t distinct = 0;

    // A reference's text is resolved by a new walk of its own: what the
    // string loop had left to grow goes with it, and the text it began with
    // (held by the caller of the loop that handed it on first).
    PyObject* handed_text = nullptr;  // identity only, while the walk of it runs
    Py_ssize_t handed_growth = 0;
    py::handle handed_origin;
};

struct State : ModuleState {
    PyObject* module = nullptr;  // borrowed: the state lives inside it
    std::vector<WalkBudget*> budgets;  // of the entries in progress, newest last
    TypeAnswers answers;
    Held<> get_cache_token;  // abc.get_cache_token

    std::array<HeldStr, N_PAT> pat_name;
    std::array<Held<>, N_PAT> pat_orig;     // as compiled at load
    std::array<HeldStr, N_PAT> pat_needle;      // text every match must hold
    std::array<Held<>, N_FN> fn;            // our functions, from the class
    std::array<HeldStr, N_FN> fn_name;
    Held<> hashable_orig;                   // typing.Hashable at load

    HeldStr n_MarkupError = intern("MarkupError");
    HeldStr n_SecretString = intern("SecretString");
    HeldStr n_MutableMapping = intern("MutableMapping");
    HeldStr n_Iterable = intern("Iterable");
    HeldStr n_typing = intern("typing");
    HeldStr n_Hashable = intern("Hashable");
    HeldStr n_utils = intern("utils");
    HeldStr n_import_utils = intern("import_utils");
    HeldStr n_logger = intern("logger");
    HeldStr n_ast = intern("ast");
    HeldStr n_os = intern("os");
    HeldStr n_yaml = intern("yaml");
    HeldStr n_ask_for_input = intern("ask_for_input");
    HeldStr n_wrap_split = intern("wrap_split");
    HeldStr n_Credentials = intern("Credentials");
    HeldStr n_credentials_module = intern("vandra.topology.credentials");

    HeldStr n_search = intern("search");
    HeldStr n_match = intern("match");
    HeldStr n_findall = intern("findall");
    HeldStr n_group = intern("group");
    HeldStr n_groupdict = intern("groupdict");
    HeldStr n_start = intern("start");
    HeldStr n_end = intern("end");
    HeldStr n_get = intern("get");
    HeldStr n_setdefault = intern("setdefault");
    HeldStr n_keys = intern("keys");
    HeldStr n_items = intern("items");
    HeldStr n_replace = intern("replace");
    HeldStr n_split = intern("split");
    HeldStr n_strip = intern("strip");
    HeldStr n_lstrip = intern("lstrip");
    HeldStr n_rstrip = intern("rstrip");
    HeldStr n_find = intern("find");
    HeldStr n_join = intern("join");
    HeldStr n_chainget = intern("chainget");
    HeldStr n_get_argv_args = intern("get_argv_args");
    HeldStr n_str_to_number = intern("str_to_number");
    HeldStr n_import_from_name = intern("import_from_name");
    HeldStr n_debug = intern("debug");
    HeldStr n_warning = intern("warning");

    HeldStr n_original = intern("original");
    HeldStr n_markup_already_seen = intern("markup_already_seen");
    HeldStr n_inhibit = intern("_inhibit_recurse_exception");
    HeldStr n_actions = intern("_actions");
    HeldStr n_kwargs = intern("kwargs");
    HeldStr n_yaml_loader_cls = intern("_yaml_loader_cls");
    HeldStr n_arguments = intern("arguments");
    HeldStr n_argv = intern("argv");
    HeldStr n_locations = intern("locations");
    Held<py::tuple> kw_locations;  // ("locations",)

    HeldStr n_Call = intern("Call");
    HeldStr n_DEFAULT_KEY = intern("DEFAULT_KEY");
    HeldStr n_Dict = intern("Dict");
    HeldStr n_LOGGED_KEY_WARNING = intern("LOGGED_KEY_WARNING");
    HeldStr n_List = intern("List");
    HeldStr n_arg = intern("arg");
    HeldStr n_args = intern("args");
    HeldStr n_close = intern("close");
    HeldStr n_environ = intern("environ");
    HeldStr n_flush = intern("flush");
    HeldStr n_id = intern("id");
    HeldStr n_input = intern("input");
    HeldStr n_key = intern("key");
    HeldStr n_keywords = intern("keywords");
    HeldStr n_literal_eval = intern("literal_eval");
    HeldStr n_load = intern("load");
    HeldStr n_parse = intern("parse");
    HeldStr n_plaintext = intern("plaintext");
    HeldStr n_print = intern("print");
    HeldStr n_prompt_text = intern("prompt_text");
    HeldStr n_representer = intern("representer");
    HeldStr n_safe_load = intern("safe_load");
    HeldStr n_value = intern("value");
    HeldStr n_walk = intern("walk");
    HeldStr n_elts = intern("elts");
    HeldStr n_open = intern("open");
    HeldStr n_markupprocessor = intern("markupprocessor");
    HeldStr n_secret_string = intern("secret_string");
    HeldStr n_prefix = intern("prefix");
    HeldStr n_method_name = intern("method_name");
    HeldStr n_cli_key = intern("cli_key");
    HeldStr n_default = intern("default");
    HeldStr n_values = intern("values");
    HeldStr text_quoted_open = intern("\"${");
    HeldStr text_quoted_close = intern("}\"");
    HeldStr text_open_paren = intern("(");
    HeldStr text_close_paren = intern(")");
    HeldStr text_colon = intern(": ");
    HeldStr text_enter_value = intern("\nEnter value for ");
    Held<py::tuple> kw_prompt_text;  // ("prompt_text",)
    Held<py::tuple> kw_print;        // ("end", "flush")
    HeldStr text_empty = intern("");
    HeldStr text_dot = intern(".");
    HeldStr text_comma = intern(",");
    HeldStr text_keys_call = intern(".keys()");
    HeldStr text_ref_open = intern("%{");
    HeldStr text_stored_open = intern("${");
    HeldStr text_close = intern("}");
    HeldStr text_newline = intern("\n");
};

// ---------------------------------------------------------------------------
// Index paths
// ---------------------------------------------------------------------------

// The index path of a node.  A child's path is its parent's followed by one
// element; the list a Python method sees is made only when one is asked
// for, since most nodes never need theirs.  A path given from Python that is
// no list is extended eagerly, with the interpreter's own `+`.
class IndexPath {
public:
    // The path as a caller handed it (a list is copied: later changes to the
    // caller's list must not reach the children made from it).
    static IndexPath given(py::handle index);
    IndexPath child(py::handle key) const;
    IndexPath child(Py_ssize_t position) const;

    // A new list (or the caller's own object when that is no list).
    py::object list() const;
    // The elements from the root, owned.
    std::vector<py::object> elements() const;
    // The elements joined with "." in their text form.
    py::object dotted(const State& st) const;

    IndexPath(const IndexPath&) = delete;
    IndexPath(IndexPath&&) = default;

private:
    IndexPath() = default;

    const IndexPath* parent_ = nullptr;
    py::handle key_;               // borrowed: the parent's frame holds it
    Py_ssize_t position_ = -1;     // a list position when key_ is empty
    Held<> base_;                  // at the root of a chain
    bool lazy_ = true;             // the chain's root is a list
    Py_ssize_t depth_ = 0;         // elements after the root
};

// ---------------------------------------------------------------------------
// The walk
// ---------------------------------------------------------------------------

// The names a walk looks up at every node, taken together and kept while
// none of the namespaces they come from changes (the module's globals, the
// module table, the credentials module, `typing`).  An empty member means:
// look it up the slow way.
struct Snapshot {
    bool valid = false;
    uint64_t generation = 0;
    std::array<Held<>, N_PAT> pattern;
    Held<> secret, mapping, iterable, cred;
    bool hashable_orig = false;  // typing.Hashable is the one seen at load

    void clear() {
        valid = false;
        for (auto& p : pattern) p = py::object();
        secret = mapping = iterable = cred = py::object();
        hashable_orig = false;
    }
};

// One entry into the processor from Python: what every step needs, and what
// the steps learn about the built-in types of the data on the way.
struct Walk {
    State& st;
    py::handle self;
    py::handle locations;

    Walk(State& st, py::handle self, py::handle locations) : st(st), self(self), locations(locations) {}

    // The budget of the entry in progress for this processor, if any.
    WalkBudget* budget = nullptr;

    py::object global(py::handle name) const { return module_global(st.module, name); }

    // The snapshot of names, when it holds now.
    const Snapshot* names();
    Snapshot snapshot;
    // True when self.<name> is our own function `which` right now.
    bool own(Fn which);

    // The answers about built-in types, checked against the cache token of
    // `abc` once per entry.
    TypeAnswers& answers();
    bool answers_checked = false;
    // Which of our functions the class of `self` holds, valid while the
    // class keeps its version tag (any change to it or its bases drops it).
    py::object own_type;
    unsigned int own_tag = 0;
    uint32_t own_mask = 0;
    void learn_own();
    // from vandra.topology.credentials import Credentials, as last seen.
    Held<> cred_module, cred_class;
};

// The budget of the newest entry in progress for `self`, or null.
WalkBudget* find_budget(const State& st, py::handle self);

// An entry's budget for as long as the entry runs: a call of the processor
// always starts one; a walk method called from Python joins the one in
// progress for its processor, or starts its own.
class BudgetScope {
public:
    BudgetScope(State& st, py::handle self, py::handle data, bool fresh);
    ~BudgetScope();
    BudgetScope(const BudgetScope&) = delete;
    BudgetScope& operator=(const BudgetScope&) = delete;
    WalkBudget* get() const { return active_; }

private:
    State& st_;
    std::optional<WalkBudget> own_;
    WalkBudget* active_ = nullptr;
};

// isinstance(obj, MutableMapping) or isinstance(obj, Iterable), with the
// module's names of the moment.
bool is_container(Walk& w, py::handle obj);
int builtin_slot(PyTypeObject* t);

py::object recurse(Walk& w, py::handle data, const IndexPath& index);
py::object process_str(Walk& w, py::handle data, const IndexPath& index);
py::object process_mapping(Walk& w, py::handle data, const IndexPath& index);
py::object iter_mapping(Walk& w, py::handle data, const IndexPath& index);
py::object process_iterable(Walk& w, py::handle data, const IndexPath& index);

// self.<name>(...) through Python, with `locations` by keyword.
py::object call_method_locations(const Walk& w, Fn which, py::handle data, const IndexPath& index);
// The walk of a node through self._recurse, whatever it is now.
py::object recurse_via_self(Walk& w, py::handle data, const IndexPath& index);

// The leftmost match of a pattern (looked up now) in `data`, or None.
py::object seek(const State& st, Pat pat, py::handle data);
py::object seek(Walk& w, Pat pat, py::handle data);

// callable(args..., locations=locations)
py::object call_with_locations(const State& st, py::handle fn, std::initializer_list<py::handle> args,
                               py::handle locations);

// ---------------------------------------------------------------------------
// Shared helpers of the actioners
// ---------------------------------------------------------------------------

inline State& state(Args& a) { return a.state<State>(); }

bool equals(py::handle a, py::handle b);
// text.replace(old, new), for str and its subclasses alike.
py::object replace_all(const State& st, py::handle text, py::handle old, py::handle replacement);
// match.group(n)
py::object group(const State& st, py::handle match, int n);
// True when the match spans the whole of `data`.
bool spans_whole(const State& st, py::handle match, py::handle data);
// The dotted form of an index path given as a Python object.
py::object dotted_index(const State& st, py::handle index);
// "Caught error while processing markups: ..." for a markup at an index.
py::object markup_error(const State& st, const char* head, py::handle dotted, py::handle markup);

// The reference actioner's body, for the string loop to call directly.
py::object reference_action(const State& st, py::handle self, py::object match, py::object data, py::handle index);

// The actioners (Args: self, match, data, index, locations=None).
py::object p_reference_markup(Args& a);
py::object p_extend_list_markup(Args& a);
py::object p_callable_markup(Args& a);
py::object parse_callable_arguments(Args& a);
py::object p_file_markup(Args& a);
py::object p_environ_markup(Args& a);
py::object p_cli_markup(Args& a);
py::object p_ask_markup(Args& a);
py::object p_enc_markup(Args& a);

}  // namespace vandra::markup
