// vandra.utils.commands: the `datafile` subcommand of the command-line tool
// (load, print and lint a datafile), the YAML lint functions and the
// `encode`, `decode` and `keygen` subcommands of its `secret` command.
#include "core/core.hpp"

namespace vandra {
namespace {

using namespace pybind11::literals;

// Per-module references, filled once by exec_commands and read by every callback through
// a.state<State>(). What sits here is fixed when the module is set up: putting another object on
// the module's `yaml` or `logger` attribute later does not change what these functions call.
// Loader, SecretString, to_plaintext, do_lint and _do_lint are instead looked up on the module by
// name at each call, so a replaced attribute does take effect.
struct State : ModuleState {
    Held<> os_path;
    Held<> getpass;
    Held<> json_dumps;
    Held<> pprint;
    Held<> yaml_dump;
    Held<> print;
    Held<> open;
    Held<> error_code;
    Held<> ordered_safe_dumper;
    Held<> import_from_name;
    Held<> lint_config;
    Held<> lint_run;
    Held<> standard_color;
    Held<> logger;
    Held<> str_type;
    Held<> super_type;
    // The classes as built, for the super() call of their constructors.
    Held<> validate_datafile, encode_secret, decode_secret, keygen_secret;

    // Strings held ready for attribute lookups, method calls and dict keys. Each text must match
    // the Python name exactly; a misspelt one shows up only when the call that uses it runs.
    HeldStr name_exists = intern("exists");
    HeldStr name_startswith = intern("startswith");
    HeldStr name_info = intern("info");
    HeldStr name_error = intern("error");
    HeldStr name_init = intern("__init__");
    HeldStr name_parser = intern("parser");
    HeldStr name_load = intern("load");
    HeldStr name_close = intern("close");
    HeldStr name_line = intern("line");
    HeldStr name_locations = intern("locations");
    HeldStr name_file = intern("file");
    HeldStr name_schema = intern("schema");
    HeldStr name_json = intern("json");
    HeldStr name_lint = intern("lint");
    HeldStr name_string = intern("string");
    HeldStr name_prefix = intern("prefix");
    HeldStr name_data = intern("data");
    HeldStr name_from_plaintext = intern("from_plaintext");
    HeldStr name_keygen = intern("keygen");
    HeldStr name_Loader = intern("Loader");
    HeldStr name_do_lint = intern("do_lint");
    HeldStr name_do_lint_private = intern("_do_lint");
    HeldStr name_SecretString = intern("SecretString");
    HeldStr name_to_plaintext = intern("to_plaintext");
    HeldStr http = intern("http");
    // Inline YAML text handed to YamlLintConfig, not a file name; it selects yamllint's built-in
    // relaxed rule set.
    HeldStr relaxed = intern("extends: relaxed");
    HeldStr name_getpass = intern("getpass");
    HeldStr password_prompt = intern("Password: ");
};

// ---------------------------------------------------------------------------
// Shared by the subcommands
// ---------------------------------------------------------------------------

void log(const State& st, py::handle level, py::handle text) { call_method(st.logger, level, text); }

// super(cls, self).__init__(*args, **kwargs), then self.parser.
py::object init_base(Args& a, py::handle cls) {
    const State& st = a.state<State>();
    // `cls` is the class this constructor belongs to, not type(self). With type(self), a Python
    // subclass would find this same constructor again through super and recurse without end.
    py::object base = call(st.super_type, cls, a[0]);
    py::object init = get_attr(base, st.name_init);
    call_star(init, a.varargs(), a.varkw());
    // Read only after the base constructor has run, because callers add their options to the
    // parser found here.
    return get_attr(a[0], st.name_parser);
}

// Runs `body`; an Exception (not a BaseException) is logged at error level
// and turned into the tool's error code.
template <class F>
py::object reporting_failure(const State& st, F&& body) {
    // `body` must return the command's result. A failure inside it becomes an ordinary return
    // value, so the caller of run sees the error code and no exception.
    try {
        return body();
    } catch (py::error_already_set& e) {
        // KeyboardInterrupt and SystemExit derive from BaseException but not Exception, so Ctrl-C
        // at the password prompt still ends the command instead of being logged as an error.
        if (!e.matches(PyExc_Exception)) throw;
        log(st, st.name_error, text_of(e.value()));
        return st.error_code;
    }
}

// The keywords of a secret-string call: the given ones, and the
// configuration prefix only when one was given.
py::dict secret_kwargs(const State& st, py::handle args) {
    // An omitted --prefix arrives as "", which is false, so the dict stays empty and the callee's
    // own default applies. With --prefix abc the result is {"prefix": "abc"}. Each call builds a
    // new dict, so callers may add their own keys to it.
    py::dict kwargs;
    py::object prefix = get_attr(args, st.name_prefix);
    if (truth(prefix)) kwargs[st.name_prefix] = prefix;
    return kwargs;
}

// ---------------------------------------------------------------------------
// The datafile subcommand
// ---------------------------------------------------------------------------

py::object validate_datafile_init(Args& a) {
    const State& st = a.state<State>();
    py::object parser = init_base(a, st.validate_datafile);
    // The brackets are part of the metavar only: without nargs, argparse requires this positional.
    parser.attr("add_argument")("file", "metavar"_a = "[file]", "type"_a = st.str_type, "help"_a = "Datafile to validate");
    // argparse rejects a command line that has both --schema and --json, so print_data never has
    // to combine the two when its arguments come from this parser.
    py::object group = parser.attr("add_mutually_exclusive_group")();
    // argparse runs import_from_name on the option's text, so args.schema holds whatever that
    // returns, or None when the option is absent.
    group.attr("add_argument")("--schema", "metavar"_a = "", "type"_a = st.import_from_name,
                               "help"_a = "Schema to validate datafile structure");
    group.attr("add_argument")("--json", "action"_a = "store_true", "help"_a = "Output in JSON format");
    // store_false makes args.lint default to True; --no-lint turns it to False. The run method
    // therefore tests `lint` directly, without negating it.
    parser.attr("add_argument")("--no-lint", "dest"_a = "lint", "action"_a = "store_false",
                                "help"_a = "Do not lint the YAML datafile");
    return py::none();
}

// After a failed load the file is linted to point at what broke; a lint that
// cannot run (a directory, undecodable bytes) must not hide the load's own
// failure behind a traceback.
void lint_after_failed_load(Args& a, py::handle file, py::handle load_error) {
    const State& st = a.state<State>();
    try {
        // The returned problems are dropped; in this path the lint matters only for the messages
        // it logs.
        call(module_global(a.module(), st.name_do_lint), file);
    } catch (py::error_already_set& e) {
        // An interrupt during the lint must still get out. It is raised with the load error as its
        // context, as Python does for an exception raised inside an except block.
        if (!e.matches(PyExc_Exception)) raise_with_context(e.value(), load_error);
        log(st, st.name_error, format("Could not lint {}: {}", file, text_of(e.value())));
    }
}

void print_data(const State& st, py::handle args, py::handle data) {
    // The schema is tested first, so it wins if a caller builds `args` by hand with both set.
    if (truth(get_attr(args, st.name_schema))) {
        call(st.pprint, data);
    } else if (truth(get_attr(args, st.name_json))) {
        // sort_keys orders the output by key rather than by position in the file. Keys that cannot
        // be compared, such as 1 and "a" in one mapping, raise TypeError, as do values JSON cannot
        // express.
        call(st.print, st.json_dumps(data, "indent"_a = 4, "sort_keys"_a = true));
    } else {
        // Without a stream argument yaml.dump returns the text, which is then printed. Turning
        // flow style off gives block layout, one entry per line, instead of {a: 1}.
        call(st.print, st.yaml_dump(data, "Dumper"_a = st.ordered_safe_dumper, "default_flow_style"_a = false));
    }
}

// Returns None once the data is loaded and printed, or the error code when the load fails. Lint
// findings are logged and leave the result unchanged. Only the load is guarded: exceptions from
// printing or from the final lint reach the caller.
py::object validate_datafile_run(Args& a) {
    const State& st = a.state<State>();
    py::handle args = a[1];
    py::object file = get_attr(args, st.name_file);
    // The path test comes first, and the prefix is examined only when nothing exists at that path.
    // Text beginning with "http" goes on to the loader, which gets it unchanged.
    if (!truth(call_method(st.os_path, st.name_exists, file)) && !truth(call_method(file, st.name_startswith, st.http))) {
        // Raised outside the try block below, so a missing file surfaces as FileNotFoundError and
        // not as the returned error code.
        raise(call(PyExc_FileNotFoundError, format("No such file: {}", file)));
    }
    log(st, st.name_info, format("Loading datafile: {}", file));
    log(st, st.name_info, py::str(std::string(80, '-')));

    py::object data;
    try {
        // The constructor sits inside the try as well, so a schema the loader refuses is reported
        // like a file that fails to load. Without --schema the keyword is passed as None.
        py::object loader = module_global(a.module(), st.name_Loader)(
            "schema"_a = get_attr(args, st.name_schema), "enable_extensions"_a = true, "preserve_order"_a = true);
        data = call_method(loader, st.name_load, file);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        // Logged before the lint starts, so the load error stands above the lint messages that
        // help explain it.
        log(st, st.name_error, text_of(e.value()));
        lint_after_failed_load(a, file, e.value());
        return st.error_code;
    }
    print_data(st, args, data);
    // Runs after the data has been printed, so a lint failure here cannot hold back the output.
    if (truth(get_attr(args, st.name_lint))) call(module_global(a.module(), st.name_do_lint), file);
    return py::none();
}

// ---------------------------------------------------------------------------
// Lint
// ---------------------------------------------------------------------------

py::object do_lint_private(Args& a) {
    const State& st = a.state<State>();
    py::handle f = a[0], path = a[1];
    const bool silent = a.truth(2);
    py::object config = call(st.lint_config, st.relaxed);
    // The results are drained into a real list before returning, so do_lint can close the file
    // without cutting the lint short.
    py::object problems = steal(PyList_New(0));
    // yamllint yields its problems lazily, so an error may come up here or in the middle of the
    // loop. The iterator holds its own reference to the generator, which lets the temporary go at
    // the end of this statement.
    py::object it = steal(PyObject_GetIter(call(st.lint_run, f, config, path).ptr()));
    while (PyObject* next = PyIter_Next(it.ptr())) {
        // PyIter_Next hands over a new reference. Taking ownership at once means it is released on
        // every way out of the loop body, including a throw.
        py::object problem = py::reinterpret_steal<py::object>(next);
        // A fresh dict and list for each problem; sharing one would make every problem show the
        // last line number.
        py::dict where;
        where[st.name_line] = get_attr(problem, st.name_line);
        py::list locations;
        locations.append(where);
        set_attr(problem, st.name_locations, locations);
        // PyList_Append adds its own reference, so `problem` may go out of scope afterwards. A
        // negative result means a Python error is set.
        if (PyList_Append(problems.ptr(), problem.ptr()) < 0) throw_error();
        if (!silent) log(st, st.name_info, call(st.standard_color, problem, path));
    }
    // PyIter_Next returns null both at the end and on an error. Without this test a lint that
    // broke halfway would pass for a complete, shorter list.
    if (PyErr_Occurred()) throw_error();
    return problems;
}

py::object do_lint(Args& a) {
    // Accepts a path or YAML text. An existing path is opened and linted under that name; anything
    // else, such as "a: 1", is linted as text with no path. Existence is the only test, so a
    // directory goes to open(), which raises.
    const State& st = a.state<State>();
    py::handle yaml_file = a[0];
    py::handle silent = a.get(1, Py_False);
    // The heading follows the same flag as the messages below it, so a silent call logs nothing
    // from either function.
    if (!a.truth(1)) log(st, st.name_info, py::str("\nYAML Lint Messages\n------------------"));
    py::object lint = module_global(a.module(), st.name_do_lint_private);
    if (!truth(call_method(st.os_path, st.name_exists, yaml_file))) return call(lint, yaml_file, py::none(), silent);

    py::object f = call(st.open, yaml_file);
    py::object problems;
    // This and the close after it do the work of a Python `with` block: the file is closed whether
    // the lint returns or throws.
    try {
        problems = call(lint, f, yaml_file, silent);
    } catch (py::error_already_set& e) {
        try {
            call_method(f, st.name_close);
        } catch (py::error_already_set& close_error) {
            // If closing fails too, the close error is the one raised, with the lint error kept as
            // its context so that neither is lost.
            raise_with_context(close_error.value(), e.value());
        }
        // The inner handler has ended by now, so a bare throw rethrows the lint error, not
        // anything from close().
        throw;
    }
    // Kept outside the try so that a failing close is not answered with a second close.
    call_method(f, st.name_close);
    return problems;
}

// ---------------------------------------------------------------------------
// The secret subcommands
// ---------------------------------------------------------------------------

py::object encode_secret_init(Args& a) {
    const State& st = a.state<State>();
    py::object parser = init_base(a, st.encode_secret);
    // The empty default stands for "not given" and makes the run method ask at a prompt. An
    // explicit --string "" is treated the same way.
    parser.attr("add_argument")("--string", "metavar"_a = "[string]", "type"_a = st.str_type, "default"_a = "",
                                "help"_a = "String to encode (Optional)");
    parser.attr("add_argument")("--prefix", "metavar"_a = "[prefix]", "type"_a = st.str_type, "default"_a = "",
                                "help"_a = "Cfg prefix to use (Optional)");
    return py::none();
}

// Returns the encoded text on success and the error code on failure, both as plain return values.
py::object encode_secret_run(Args& a) {
    const State& st = a.state<State>();
    py::handle args = a[1];
    return reporting_failure(st, [&]() -> py::object {
        py::object plaintext = get_attr(args, st.name_string);
        // getpass reads without echo. The reply is not checked, so an empty one goes on to
        // from_plaintext as "".
        if (!truth(plaintext)) plaintext = call_method(st.getpass, st.name_getpass, st.password_prompt);
        py::dict kwargs = secret_kwargs(st, args);
        // Passed by keyword together with the optional prefix; the positional tuple in the call
        // below stays empty.
        kwargs["plaintext"] = plaintext;
        py::object secret_string = module_global(a.module(), st.name_SecretString);
        py::object secret = call_star(get_attr(secret_string, st.name_from_plaintext), py::tuple(), kwargs);
        py::object encoded = get_attr(secret, st.name_data);
        // Only the encoded form is logged. The plaintext must stay out of this message, since it
        // would otherwise end up wherever the logger writes.
        log(st, st.name_info, format("Encoded string :\n{}", encoded));
        return encoded;
    });
}

py::object decode_secret_init(Args& a) {
    const State& st = a.state<State>();
    py::object parser = init_base(a, st.decode_secret);
    // A positional, so unlike the encode command there is no prompt to fall back on.
    parser.attr("add_argument")("string", "metavar"_a = "[string]", "type"_a = st.str_type, "help"_a = "String to decode");
    parser.attr("add_argument")("--prefix", "metavar"_a = "[prefix]", "type"_a = st.str_type, "default"_a = "",
                                "help"_a = "Cfg prefix to use");
    return py::none();
}

// The plaintext goes to standard output only: a log line would leave it in
// every log file the tool writes.
py::object decode_secret_run(Args& a) {
    const State& st = a.state<State>();
    py::handle args = a[1];
    return reporting_failure(st, [&]() -> py::object {
        // Built inside the guarded body, like everything that follows, so a failure at any step is
        // logged and becomes the error code.
        py::dict kwargs = secret_kwargs(st, args);
        kwargs["secret_string"] = get_attr(args, st.name_string);
        py::object secret = call_star(module_global(a.module(), st.name_SecretString), py::tuple(), kwargs);
        // Building the SecretString and turning it into plaintext are separate steps; the
        // plaintext exists only from this call on.
        py::object plaintext = call(module_global(a.module(), st.name_to_plaintext), secret);
        call(st.print, format("Decoded string :\n{}", plaintext));
        return py::none();
    });
}

py::object keygen_secret_init(Args& a) {
    const State& st = a.state<State>();
    py::object parser = init_base(a, st.keygen_secret);
    // The only option this command adds; the key itself is never taken from the command line.
    parser.attr("add_argument")("--prefix", "metavar"_a = "[prefix]", "type"_a = st.str_type, "default"_a = "",
                                "help"_a = "Cfg prefix to use");
    return py::none();
}

// A new key is as secret as a password: standard output, never the log.
py::object keygen_secret_run(Args& a) {
    const State& st = a.state<State>();
    py::handle args = a[1];
    return reporting_failure(st, [&]() -> py::object {
        py::object secret_string = module_global(a.module(), st.name_SecretString);
        // keygen is called on the class, as no secret exists yet. The keywords are either empty or
        // just the prefix.
        py::object key = call_star(get_attr(secret_string, st.name_keygen), py::tuple(), secret_kwargs(st, args));
        call(st.print, format("Newly generated key :\n{}", key));
        return py::none();
    });
}

// ---------------------------------------------------------------------------
// Texts
// ---------------------------------------------------------------------------

constexpr const char* kValidateDoc = "\n    Validates that a testbed file is loadable\n    ";

// Help text for the datafile command. The line breaks and the trailing spaces are part of the
// string.
constexpr const char* kValidateDescription =
    "\n"
    "Validates the provided YAML datafile for syntax and content completeness.\n"
    "\n"
    "Note:\n"
    "  This command also understands the Vandra datafile 'extends:' syntax, and\n"
    "  returns the complete, full data content with extensions fulfilled.\n"
    "    ";

// Names the --string and --prefix options and the prompt; keep it in step with encode_secret_init
// and encode_secret_run.
constexpr const char* kEncodeDescription =
    "\n"
    "Encodes a plaintext string into an encoded form. By default the password is\n"
    "asked for at a prompt, which is recommended; the --string option may carry\n"
    "the plaintext password instead.\n"
    "\n"
    "The encoding used may be changed by specifying the vandra configuration:\n"
    "[secrets] string.representer = representer_module.representer_class\n"
    "\n"
    "Otherwise, a default cipher encoding is used.\n"
    "\n"
    "The encoding may be personalized by using the vandra configuration:\n"
    "[secrets] string.key = <generated_key>\n"
    "where <generated_key> is a key generated by the \"vandra secret keygen\" command.\n"
    "\n"
    "When --prefix is given, it selects other representers defined in the\n"
    "configuration, and these keys are then expected to be present:\n"
    "[secrets] <prefix>.representer\n"
    "[secrets] <prefix>.key\n"
    "    ";

// Describes the same configuration keys as the encode text, so a change to one usually belongs in
// both.
constexpr const char* kDecodeDescription =
    "\n"
    "Decodes an encoded string into plaintext form.\n"
    "\n"
    "The decoding used may be changed by specifying the vandra configuration:\n"
    "[secrets] string.representer = representer_module.representer_class\n"
    "\n"
    "Otherwise, a default cipher encoding is expected.\n"
    "\n"
    "The decoding may be personalized by using the vandra configuration:\n"
    "[secrets] string.key = <generated_key>\n"
    "where <generated_key> is a key generated by the \"vandra secret keygen\" command.\n"
    "\n"
    "When --prefix is given, it selects other representers defined in the\n"
    "configuration, and these keys are then expected to be present:\n"
    "[secrets] <prefix>.representer\n"
    "[secrets] <prefix>.key\n"
    "    ";

// Unlike the encode and decode texts, the prefix part lists no <prefix>.key, since producing the
// key is what this command is for.
constexpr const char* kKeyGenDescription =
    "\n"
    "Generates a new personalized key used to encode/decode a secret string.\n"
    "\n"
    "Once generated, the key is typically placed by hand in the vandra\n"
    "configuration:\n"
    "[secrets] string.key = <generated_key>\n"
    "\n"
    "The chosen representer controls the format of the returned key. The\n"
    "representer is the one named by the vandra configuration:\n"
    "[secrets] string.representer = representer_module.representer_class\n"
    "\n"
    "IMPORTANT: make sure that every configuration file holding the key is\n"
    "locked down with permissions such that only authorized parties may read it.\n"
    "\n"
    "When --prefix is given, it selects other representers defined in the\n"
    "configuration, and this key is then expected to be present:\n"
    "[secrets] <prefix>.representer\n"
    "    ";

// ---------------------------------------------------------------------------
// The module
// ---------------------------------------------------------------------------

py::object subcommand(const Module& m, const char* name, py::handle base, const char* doc, const char* command,
                      const char* help, const char* usage, const char* description, Impl init, Impl run) {
    // Builds a Python class derived from `base`. `name` is the class name and `command` the word
    // typed by the user, e.g. "ValidateDatafile" and "datafile". The two signatures fix how the
    // callbacks read their arguments: `init` takes self from a[0] and the rest from varargs and
    // varkw, while `run` finds the parsed options in a[1].
    return ClassBuilder(m, name, py::make_tuple(base), doc)
        .attr("name", py::str(command))
        .attr("help", py::str(help))
        .attr("usage", py::str(usage))
        .attr("description", py::str(description))
        .method("__init__", "self, *args, **kwargs", nullptr, init)
        .method("run", "self, args", nullptr, run)
        .build();
}

// Fills State and the module's attributes, then builds the classes and functions. The imports come
// first because the subcommand base is needed to build every class. All these packages, yamllint
// included, are therefore needed as soon as the module loads, not just when a lint runs.
void exec_commands(Module& m) {
    State& st = m.make_state<State>();
    py::object builtins = import("builtins");
    st.print = builtins.attr("print");
    st.open = builtins.attr("open");
    st.str_type = builtins.attr("str");
    st.super_type = builtins.attr("super");

    py::object os = import("os"), json = import("json"), yaml = import("yaml"), pprint = import("pprint");
    st.getpass = import("getpass");
    st.os_path = os.attr("path");
    st.json_dumps = json.attr("dumps");
    // State keeps the function, while the module attribute of the same name set below is the whole
    // pprint module.
    st.pprint = pprint.attr("pprint");
    st.yaml_dump = yaml.attr("dump");
    m.attr("os", os).attr("json", json).attr("yaml", yaml).attr("pprint", pprint);
    m.attr("logging", import("logging")).attr("getpass", st.getpass);

    py::object subcommand_base = import_from("vandra.cli.base", "Subcommand");
    st.error_code = import_from("vandra.cli.base", "ERROR");
    m.attr("Subcommand", subcommand_base).attr("ERROR", st.error_code);
    // Kept only as a module attribute, with no State field: validate_datafile_run fetches it from
    // the module by this name. SecretString and to_plaintext below work the same way, so renaming
    // one means changing its interned string too.
    m.attr("Loader", import_from("vandra.utils.yaml", "Loader"));
    st.ordered_safe_dumper = import_from("vandra.utils.yaml.dumper", "OrderedSafeDumper");
    m.attr("OrderedSafeDumper", st.ordered_safe_dumper);
    st.import_from_name = import_from("vandra.utils.import_utils", "import_from_name");
    m.attr("import_from_name", st.import_from_name);
    m.attr("SecretString", import_from("vandra.utils.cloaked_values", "SecretString"));
    m.attr("to_plaintext", import_from("vandra.utils.cloaked_values", "to_plaintext"));
    st.lint_config = import_from("yamllint.config", "YamlLintConfig");
    m.attr("YamlLintConfig", st.lint_config);
    py::object linter = import_from("yamllint", "linter");
    st.lint_run = linter.attr("run");
    m.attr("linter", linter);
    py::object lint_format = import_from("yamllint.cli", "Format");
    st.standard_color = lint_format.attr("standard_color");
    m.attr("Format", lint_format);
    st.logger = m.logger();
    m.attr("logger", st.logger);

    // The built class must be stored in State as well as on the module: validate_datafile_init
    // passes the State reference to super(). The other three classes follow the same rule.
    st.validate_datafile = subcommand(m, "ValidateDatafile", subcommand_base, kValidateDoc, "datafile",
                                      "validate your YAML-based datafile syntax", "{prog} [file] [options]",
                                      kValidateDescription, validate_datafile_init, validate_datafile_run);
    m.attr("ValidateDatafile", st.validate_datafile);
    // These two names are looked up again at run time, by do_lint and by the datafile command, and
    // must match name_do_lint_private and name_do_lint.
    m.def("_do_lint", "f, path, silent=False", nullptr, do_lint_private);
    m.def("do_lint", "yaml_file, silent=False", nullptr, do_lint);
    st.encode_secret = subcommand(m, "EncodeSecret", subcommand_base, nullptr, "encode", "encode a plaintext string",
                                  "{prog} [options]", kEncodeDescription, encode_secret_init, encode_secret_run);
    m.attr("EncodeSecret", st.encode_secret);
    st.decode_secret = subcommand(m, "DecodeSecret", subcommand_base, nullptr, "decode", "decode an encoded string",
                                  "{prog} [string] [options]", kDecodeDescription, decode_secret_init,
                                  decode_secret_run);
    m.attr("DecodeSecret", st.decode_secret);
    st.keygen_secret = subcommand(m, "KeyGenSecret", subcommand_base, nullptr, "keygen",
                                  "generate a key used to encode/decode a secret string", "{prog} [options]",
                                  kKeyGenDescription, keygen_secret_init, keygen_secret_run);
    m.attr("KeyGenSecret", st.keygen_secret);
}

}  // namespace
}  // namespace vandra

VANDRA_MODULE(commands, vandra::exec_commands)
