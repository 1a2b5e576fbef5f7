// vandra.utils.yaml.markup: the module, the processor's construction and
// entry, its seekers and the prompt function.
#include "utils/yaml/markup/markup.hpp"

namespace vandra::markup {
namespace {

// ---------------------------------------------------------------------------
// Processor construction and entry
// ---------------------------------------------------------------------------

constexpr const char* SWITCHES[] = {"reference", "callable", "env_var", "include_file", "ask",
                                    "encode",    "cli_var",  "extend_list", "yaml_loader_cls"};

// The action table's order: (switch position, seeker, actioner).
struct ActionRow {
    // Indexes both SWITCHES and the values array of processor_init, so 0 is "reference" in either.
    int switch_at;
    const char* seeker;
    const char* actioner;
};
// process_str tries the pairs in this order and starts again from the top once the text has
// changed. In "%CALLABLE{f(%{a})}" the reference row matches first, so %{a} is replaced before the
// callable row reads its arguments. Moving a row changes how nested markups resolve.
constexpr ActionRow ACTION_TABLE[] = {
    {0, "match_reference_markup", "p_reference_markup"},
    {2, "match_env_markup", "p_environ_markup"},
    {3, "match_include_file_markup", "p_file_markup"},
    {4, "match_ask_markup", "p_ask_markup"},
    {5, "match_enc_markup", "p_enc_markup"},
    {6, "match_cli_markup", "p_cli_markup"},
    {1, "match_callable_markup", "p_callable_markup"},
    {7, "match_extend_list_markup", "p_extend_list_markup"},
};
// Must stay the position of "cli_var" in SWITCHES, or the arguments would be fetched for another
// switch.
constexpr int CLI_SWITCH = 6;

// Builds the processor's action table from its switches. The pairs are bound methods fetched from
// self here, so overrides in a subclass enter the table, while a method replaced afterwards does
// not.
py::object processor_init(Args& a) {
    State& st = state(a);
    py::handle self = a[0];
    py::handle values[9];
    // Argument 0 is self, so the switch at position i is argument i + 1. A switch left out counts
    // as True, whereas the ninth value, the loader class, defaults to None.
    for (int i = 0; i < 8; ++i) values[i] = a.get(i + 1, Py_True);
    values[8] = a.get(9, Py_None);

    set_attr(self, st.n_inhibit, Py_False);
    set_attr(self, st.n_yaml_loader_cls, values[8]);
    py::dict kwargs;
    for (int i = 0; i < 9; ++i) kwargs[SWITCHES[i]] = values[i];
    set_attr(self, st.n_kwargs, kwargs);
    py::list actions;
    set_attr(self, st.n_actions, actions);
    for (const ActionRow& row : ACTION_TABLE) {
        if (!truth(values[row.switch_at])) continue;
        if (row.switch_at == CLI_SWITCH) {
            py::object utils = module_global(st.module, st.n_utils);
            // Runs only with cli_var on; otherwise the parsed arguments are not set here. argv is
            // read through self, so a subclass can supply its own.
            set_attr(self, st.n_arguments, call(get_attr(utils, st.n_get_argv_args), get_attr(self, st.n_argv)));
        }
        actions.append(py::make_tuple(self.attr(row.seeker), self.attr(row.actioner)));
    }
    return py::none();
}

py::object processor_call(Args& a) {
    State& st = state(a);
    py::handle self = a[0], data = a[1], locations = a.get(2, Py_None);
    // Each call starts unwrapped: a failure of an earlier call must not
    // keep later failures from being named.
    set_attr(self, st.n_inhibit, Py_False);
    // Has to be set before the walk: reference_action looks up paths in this tree, and write_back
    // stores resolved references into it, so the caller's data may be changed in place.
    set_attr(self, st.n_original, data);
    set_attr(self, st.n_markup_already_seen, py::dict());
    // The true asks for a new budget even when a call on the same processor is already running.
    // The scope is declared before the walk that borrows its pointer, so it is destroyed after it.
    BudgetScope budget(st, self, data, true);
    Walk w(st, self, locations);
    w.budget = budget.get();
    py::list root;
    IndexPath index = IndexPath::given(root);
    return recurse_via_self(w, data, index);
}

// The walk's methods as Python calls them.
py::object method_recurse(Args& a) {
    // With false the call joins the budget of the processor's running entry, if there is one.
    // p_extend_list_markup comes back through _recurse, and its containers then count toward the
    // same limit.
    BudgetScope budget(state(a), a[0], a[1], false);
    Walk w(state(a), a[0], a.get(3, Py_None));
    w.budget = budget.get();
    IndexPath index = IndexPath::given(a[2]);
    return recurse(w, a[1], index);
}

py::object method_iter_mapping(Args& a) {
    // This scope ends when the generator is handed back, before a first pair is made. MappingPairs
    // therefore looks up the budget again at each step.
    BudgetScope budget(state(a), a[0], a[1], false);
    Walk w(state(a), a[0], a.get(3, Py_None));
    w.budget = budget.get();
    IndexPath index = IndexPath::given(a[2]);
    return iter_mapping(w, a[1], index);
}

py::object method_process_mapping(Args& a) {
    BudgetScope budget(state(a), a[0], a[1], false);
    Walk w(state(a), a[0], a.get(3, Py_None));
    w.budget = budget.get();
    IndexPath index = IndexPath::given(a[2]);
    return process_mapping(w, a[1], index);
}

py::object method_process_iterable(Args& a) {
    BudgetScope budget(state(a), a[0], a[1], false);
    Walk w(state(a), a[0], a.get(3, Py_None));
    w.budget = budget.get();
    IndexPath index = IndexPath::given(a[2]);
    return process_iterable(w, a[1], index);
}

py::object method_process_str(Args& a) {
    // Joining the running budget matters for text growth too: when a text was handed on through an
    // overridden method, process_str finds the remaining allowance there and does not begin with a
    // full one.
    BudgetScope budget(state(a), a[0], a[1], false);
    Walk w(state(a), a[0], a.get(3, Py_None));
    w.budget = budget.get();
    IndexPath index = IndexPath::given(a[2]);
    return process_str(w, a[1], index);
}

// ---------------------------------------------------------------------------
// Seekers
// ---------------------------------------------------------------------------

template <Pat P>
py::object seeker(Args& a) {
    // A text without the pattern's needle gives None without a regex search. The string loop
    // recognises this function by identity and calls seek itself.
    return seek(state(a), P, a[1]);
}

// ---------------------------------------------------------------------------
// ask_for_input
// ---------------------------------------------------------------------------

py::object ask_for_input(Args& a) {
    State& st = state(a);
    py::object print = module_global(st.module, st.n_print);
    // The slot before the prompt is scratch room that PY_VECTORCALL_ARGUMENTS_OFFSET grants the
    // callee. After the one positional argument come the keyword values, in the order of kw_print:
    // end, then flush.
    PyObject* argv[] = {nullptr, a[0].ptr(), st.text_empty.ptr(), Py_True};
    steal(PyObject_Vectorcall(print.ptr(), argv + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, st.kw_print.ptr()));
    return call(module_global(st.module, st.n_input));
}

// ---------------------------------------------------------------------------
// The module
// ---------------------------------------------------------------------------

constexpr const char* PATTERN_TEXT[N_PAT] = {
    R"re(%\w*{.*})re",
    R"re((%{ *(.+?) *}))re",
    R"re([^\"\']?(\${ *(.+?) *})[^\"\'])re",
    R"re((%CALLABLE{ *(?P<method_name>.+?)(\((?P<arguments>.*)\))* *}))re",
    R"re((%INCLUDE{ *(.+?) *}))re",
    R"re((%ENV{ *([0-9a-zA-Z\_]+) *}))re",
    R"re((%ASK{ *(.*?) *}))re",
    R"re((%ENC{ *(.*?) *(, *prefix *= *([0-9a-zA-Z\_]+))? *}))re",
    R"re((%CLI{ *(?P<cli_key>.*?) *(, *default *= *(?P<default>.*?))?}))re",
    R"re(%EXTEND_LIST{ *(.+?) *})re",
    R"re(\[(.*?)\])re",
};
// One Pat value indexes this table, PATTERN_TEXT and PATTERN_NEEDLE, so the three must keep the
// same order. seek looks the pattern up under this name at use, so a replaced module attribute
// takes effect.
constexpr const char* PATTERN_NAME[N_PAT] = {
    "BASE_PATTERN", "REFERENCE_PATTERN", "STORED_REFERENCE_PATTERN", "CALLABLE_PATTERN", "INCLUDE_FILE_PATTERN",
    "ENV_PATTERN",  "ASK_PATTERN",       "ENC_PATTERN",              "CLI_PATTERN",      "EXTEND_LIST_PATTERN",
    "_LIST_PATTERN",
};
// What every match of each pattern contains, for the shortcut of `seek`.
constexpr const char* PATTERN_NEEDLE[N_PAT] = {
    "%", "%{", "${", "%CALLABLE{", "%INCLUDE{", "%ENV{", "%ASK{", "%ENC{", "%CLI{", "%EXTEND_LIST{", "[",
};

// Indexed by Fn, so the order has to follow that enum. learn_own gives each name one bit of a
// 32-bit mask, which caps the table at 32 names.
constexpr const char* FN_NAME[N_FN] = {
    "_recurse",         "_process_str",           "_process_mutable_mapping",  "_iter_mutable_mapping",
    "_process_iterable", "_parse_callable_arguments", "match_reference_markup", "match_env_markup",
    "match_include_file_markup", "match_ask_markup", "match_enc_markup",        "match_cli_markup",
    "match_callable_markup",     "match_extend_list_markup", "p_reference_markup",
};

constexpr const char* WALK = "self, data, index, locations=None";
// The extra match shifts the later arguments by one, so locations is argument 4 here and 3 in
// WALK.
constexpr const char* ACTION = "self, match, data, index, locations=None";

py::object imported(Module& m, const char* module, const char* name) {
    py::object obj = import_from(module, name);
    m.attr(name, obj);
    return obj;
}

void exec_markup(Module& m) {
    State& st = m.make_state<State>();
    // A plain pointer that takes no reference; MappingPairs, which may outlive the call that made
    // it, holds the module itself.
    st.module = m.obj().ptr();
    st.kw_locations = py::make_tuple(st.n_locations);
    st.kw_prompt_text = py::make_tuple(st.n_prompt_text);
    st.kw_print = py::make_tuple(st.n_end, st.n_flush);
    // The token changes when a class is registered with an abstract base class; Walk::answers
    // compares it and then drops its cached type answers.
    st.get_cache_token = import_from("abc", "get_cache_token");

    py::object sys = import("sys");
    m.attr("sys", sys);
    m.attr("os", import("os"));
    m.attr("logging", import("logging"));
    py::object re = import("re");
    m.attr("re", re);
    m.attr("ast", import("ast"));
    m.attr("yaml", import("yaml"));
    py::object typing = import("typing");
    m.attr("typing", typing);
    // While typing.Hashable is still this object, exact str keys count as hashable without an
    // instance check.
    st.hashable_orig = get_attr(typing, st.n_Hashable);
    imported(m, "collections.abc", "Iterable");
    imported(m, "collections.abc", "MutableMapping");
    imported(m, "vandra.utils.yaml.exceptions", "MarkupError");
    m.attr("utils", import("vandra.utils.utils"));
    m.attr("import_utils", import("vandra.utils.import_utils"));
    imported(m, "vandra.utils.strings", "wrap_split");
    imported(m, "vandra.utils.cloaked_values", "SecretString");
    m.attr("logger", m.logger());

    py::object compile = re.attr("compile");
    for (int p = 0; p < N_PAT; ++p) {
        st.pat_name[p] = intern(PATTERN_NAME[p]);
        st.pat_needle[p] = intern(PATTERN_NEEDLE[p]);
        st.pat_orig[p] = compile(py::str(PATTERN_TEXT[p]));
        // The module gets the very object kept in pat_orig. seek applies its needle shortcut only
        // while the two are identical, since the needle says nothing about a replaced pattern.
        m.attr(PATTERN_NAME[p], st.pat_orig[p]);
    }

    m.def("ask_for_input", "prompt_text", "Show the prompt and return the line the user types.", ask_for_input);

    // The argv attribute is a copy of sys.argv without the program name, taken when the module is
    // executed, so later changes to sys.argv do not reach it.
    py::object processor =
        ClassBuilder(m, "Processor", py::tuple(), "Resolves the markups of a loaded datafile.")
            .attr("argv", steal(PySequence_GetSlice(sys.attr("argv").ptr(), 1, PY_SSIZE_T_MAX)))
            .method("__init__",
                    "self, reference=True, callable=True, env_var=True, include_file=True, ask=True, "
                    "encode=True, cli_var=True, extend_list=True, yaml_loader_cls=None",
                    nullptr, processor_init)
            .method("__call__", "self, data, locations=None", nullptr, processor_call)
            .method("_recurse", WALK, nullptr, method_recurse)
            .method("_iter_mutable_mapping", WALK, nullptr, method_iter_mapping)
            .method("_process_mutable_mapping", WALK, nullptr, method_process_mapping)
            .method("_process_iterable", WALK, nullptr, method_process_iterable)
            .method("_parse_callable_arguments", "self, args_str", nullptr, parse_callable_arguments)
            .method("match_callable_markup", "self, data", nullptr, seeker<CALLABLE>)
            .method("match_reference_markup", "self, data", nullptr, seeker<REFERENCE>)
            .method("match_include_file_markup", "self, data", nullptr, seeker<INCLUDE_FILE>)
            .method("match_env_markup", "self, data", nullptr, seeker<ENV>)
            .method("match_ask_markup", "self, data", nullptr, seeker<ASK>)
            .method("match_enc_markup", "self, data", nullptr, seeker<ENC>)
            .method("match_cli_markup", "self, data", nullptr, seeker<CLI>)
            .method("match_extend_list_markup", "self, data", nullptr, seeker<EXTEND_LIST>)
            .method("_process_str", WALK, nullptr, method_process_str)
            .method("p_reference_markup", ACTION, nullptr, p_reference_markup)
            .method("p_callable_markup", ACTION, nullptr, p_callable_markup)
            .method("p_file_markup", ACTION, nullptr, p_file_markup)
            .method("p_environ_markup", ACTION, nullptr, p_environ_markup)
            .method("p_ask_markup", ACTION, nullptr, p_ask_markup)
            .method("p_enc_markup", ACTION, nullptr, p_enc_markup)
            .method("p_cli_markup", ACTION, nullptr, p_cli_markup)
            .method("p_extend_list_markup", ACTION, nullptr, p_extend_list_markup)
            .build();
    m.attr("Processor", processor);

    for (int f = 0; f < N_FN; ++f) {
        st.fn_name[f] = intern(FN_NAME[f]);
        // Read from the finished class, so these are plain functions. The walk compares them with
        // the function inside a bound method to tell its own code from an override.
        st.fn[f] = get_attr(processor, st.fn_name[f]);
    }
}

}  // namespace
}  // namespace vandra::markup

VANDRA_MODULE(markup, vandra::markup::exec_markup)
