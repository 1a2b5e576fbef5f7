"""The datafile and secret subcommands of the command-line tool, and the YAML
lint functions."""

import argparse
import collections
import datetime
import getpass
import json
import logging
import os
import pprint
import sys
import textwrap

import pytest
import yaml

from vandra.cli.base import ERROR, Subcommand
from vandra.utils import commands
from vandra.utils.commands import (
    DecodeSecret,
    EncodeSecret,
    KeyGenSecret,
    ValidateDatafile,
    _do_lint,
    do_lint,
)

LOGGER = "vandra.utils.commands"
HEADER = "\nYAML Lint Messages\n------------------"
DASHES = "-" * 80


@pytest.fixture
def logs(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    caplog.clear()

    def lines(level=None):
        return [(r.levelname, r.getMessage()) for r in caplog.records
                if r.name == LOGGER and (level is None or r.levelname == level)]

    return lines


def run(cls, *argv):
    command = cls(prog="vandra " + cls.name)
    return command.run(command.parser.parse_args(list(argv)))


def write(tmp_path, name, text, mode="w"):
    path = tmp_path / name
    if mode == "wb":
        path.write_bytes(text)
    else:
        path.write_text(textwrap.dedent(text))
    return str(path)


# ---------------------------------------------------------------------------
# The module and its classes
# ---------------------------------------------------------------------------


def test_module_names_in_order():
    names = [name for name in vars(commands) if not name.startswith("__")]
    assert names == [
        "os", "json", "yaml", "pprint", "logging", "getpass", "Subcommand", "ERROR", "Loader",
        "OrderedSafeDumper", "import_from_name", "SecretString", "to_plaintext", "YamlLintConfig", "linter",
        "Format", "logger", "ValidateDatafile", "_do_lint", "do_lint", "EncodeSecret", "DecodeSecret",
        "KeyGenSecret",
    ]
    from vandra.utils.import_utils import import_from_name
    from vandra.utils.yaml import Loader
    from vandra.utils.yaml.dumper import OrderedSafeDumper
    from yamllint import linter
    from yamllint.cli import Format
    from yamllint.config import YamlLintConfig

    assert (commands.os, commands.json, commands.yaml, commands.pprint, commands.getpass) == (
        os, json, yaml, pprint, getpass)
    assert commands.Subcommand is Subcommand and commands.ERROR == ERROR
    assert (commands.Loader, commands.OrderedSafeDumper, commands.import_from_name) == (
        Loader, OrderedSafeDumper, import_from_name)
    assert (commands.YamlLintConfig, commands.linter, commands.Format) == (YamlLintConfig, linter, Format)
    assert commands.logger is logging.getLogger(LOGGER)
    assert not hasattr(commands, "__all__")


@pytest.mark.parametrize(
    "cls, name, help_text, usage, doc",
    [
        (ValidateDatafile, "datafile", "validate your YAML-based datafile syntax", "{prog} [file] [options]",
         "\n    Validates that a testbed file is loadable\n    "),
        (EncodeSecret, "encode", "encode a plaintext string", "{prog} [options]", None),
        (DecodeSecret, "decode", "decode an encoded string", "{prog} [string] [options]", None),
        (KeyGenSecret, "keygen", "generate a key used to encode/decode a secret string", "{prog} [options]", None),
    ],
)
def test_class_attributes(cls, name, help_text, usage, doc):
    assert cls.__bases__ == (Subcommand,) and cls.__module__ == LOGGER
    assert (cls.name, cls.help, cls.usage, cls.__doc__) == (name, help_text, usage, doc)
    own = [key for key in vars(cls) if not key.startswith("__") or key == "__init__"]
    assert own == ["name", "help", "usage", "description", "__init__", "run"]
    assert cls.description.startswith("\n") and cls.description.endswith("\n    ")
    assert cls.run.__qualname__ == cls.__name__ + ".run"


def test_datafile_description():
    assert ValidateDatafile.description == (
        "\nValidates the provided YAML datafile for syntax and content completeness.\n\nNote:\n"
        "  This command also understands the Vandra datafile 'extends:' syntax, and\n"
        "  returns the complete, full data content with extensions fulfilled.\n    ")


@pytest.mark.parametrize(
    "cls, quoted",
    [
        (EncodeSecret, ["The encoding used may be changed by specifying the vandra configuration:\n"
                        "[secrets] string.representer = representer_module.representer_class",
                        "Otherwise, a default cipher encoding is used.",
                        "The encoding may be personalized by using the vandra configuration:\n"
                        "[secrets] string.key = <generated_key>",
                        "vandra secret keygen", "[secrets] <prefix>.representer", "[secrets] <prefix>.key"]),
        (DecodeSecret, ["\nDecodes an encoded string into plaintext form.\n\n",
                        "The decoding used may be changed by specifying the vandra configuration:\n"
                        "[secrets] string.representer = representer_module.representer_class",
                        "Otherwise, a default cipher encoding is expected.",
                        "The decoding may be personalized by using the vandra configuration:\n"
                        "[secrets] string.key = <generated_key>",
                        "vandra secret keygen", "[secrets] <prefix>.representer", "[secrets] <prefix>.key"]),
        (KeyGenSecret, ["\nGenerates a new personalized key used to encode/decode a secret string.\n\n",
                        "[secrets] string.key = <generated_key>",
                        "The chosen representer controls the format of the returned key.",
                        "[secrets] string.representer = representer_module.representer_class",
                        "IMPORTANT:", "[secrets] <prefix>.representer"]),
    ],
)
def test_secret_descriptions(cls, quoted):
    for text in quoted:
        assert text in cls.description
    paragraphs = cls.description.strip("\n ").split("\n\n")
    assert len(paragraphs) == 5


def actions(parser):
    return {a.dest: a for a in parser._actions if a.dest != "help"}


@pytest.mark.parametrize(
    "cls, dest, flags, metavar, type_, default, help_text, required",
    [
        (ValidateDatafile, "file", [], "[file]", str, None, "Datafile to validate", True),
        (ValidateDatafile, "schema", ["--schema"], "", "import_from_name", None,
         "Schema to validate datafile structure", False),
        (ValidateDatafile, "json", ["--json"], None, None, False, "Output in JSON format", False),
        (ValidateDatafile, "lint", ["--no-lint"], None, None, True, "Do not lint the YAML datafile", False),
        (EncodeSecret, "string", ["--string"], "[string]", str, "", "String to encode (Optional)", False),
        (EncodeSecret, "prefix", ["--prefix"], "[prefix]", str, "", "Cfg prefix to use (Optional)", False),
        (DecodeSecret, "string", [], "[string]", str, None, "String to decode", True),
        (DecodeSecret, "prefix", ["--prefix"], "[prefix]", str, "", "Cfg prefix to use", False),
        (KeyGenSecret, "prefix", ["--prefix"], "[prefix]", str, "", "Cfg prefix to use", False),
    ],
)
def test_options(cls, dest, flags, metavar, type_, default, help_text, required):
    action = actions(cls().parser)[dest]
    if type_ == "import_from_name":
        type_ = commands.import_from_name
    assert (action.option_strings, action.metavar, action.type, action.default, action.help, action.required) == (
        flags, metavar, type_, default, help_text, required)


@pytest.mark.parametrize(
    "cls, dests",
    [(ValidateDatafile, ["file", "schema", "json", "lint"]), (EncodeSecret, ["string", "prefix"]),
     (DecodeSecret, ["string", "prefix"]), (KeyGenSecret, ["prefix"])],
)
def test_options_are_added_in_order(cls, dests):
    assert list(actions(cls().parser)) == dests


def test_schema_and_json_exclude_each_other(tmp_path, capsys):
    parser = ValidateDatafile().parser
    (group,) = parser._mutually_exclusive_groups
    assert [a.dest for a in group._group_actions] == ["schema", "json"] and not group.required
    with pytest.raises(SystemExit):
        parser.parse_args(["f.yaml", "--schema", "builtins.dict", "--json"])
    assert "not allowed with argument" in capsys.readouterr().err


def test_schema_is_imported_while_parsing():
    parser = ValidateDatafile().parser
    assert parser.parse_args(["f.yaml", "--schema", "collections.OrderedDict"]).schema is collections.OrderedDict
    with pytest.raises(ImportError, match="Failed to import 'no_such_module_here.SCHEMA'"):
        parser.parse_args(["f.yaml", "--schema", "no_such_module_here.SCHEMA"])


class Recorder(Subcommand):
    seen = []

    def __init__(self, *args, **kwargs):
        Recorder.seen.append((args, kwargs))
        super().__init__(*args, **kwargs)


@pytest.mark.parametrize("cls", [ValidateDatafile, EncodeSecret, DecodeSecret, KeyGenSecret])
def test_constructor_hands_everything_to_the_next_class_first(cls):
    Recorder.seen.clear()
    mixed = type("Mixed", (cls, Recorder), {})
    command = mixed("vandra x", **{})
    assert Recorder.seen == [(("vandra x",), {})] and command.parser.prog == "vandra x"
    Recorder.seen.clear()
    mixed(prog="p")
    assert Recorder.seen == [((), {"prog": "p"})]
    with pytest.raises(TypeError, match="unexpected keyword argument 'colour'"):
        cls(colour=True)


def test_usage_placeholder_is_filled_by_the_tool():
    assert ValidateDatafile(prog="vandra datafile").parser.format_usage() == (
        "usage: vandra datafile [file] [options]\n")


# ---------------------------------------------------------------------------
# The datafile subcommand
# ---------------------------------------------------------------------------

ORDERED_TEXT = """\
    zeta: 1
    alpha:
      mid: [2, 1]
      beta: text
"""


@pytest.fixture
def ordered_file(tmp_path):
    return write(tmp_path, "ordered.yaml", ORDERED_TEXT)


@pytest.fixture
def schema_module(tmp_path, monkeypatch):
    write(tmp_path, "dfschema.py", """\
        from vandra.utils.shapecheck import Any, Default, Schema
        SCHEMA = Schema({"zeta": int, "alpha": {"mid": list, "beta": str}, "added": Default(int, 7)})
    """)
    monkeypatch.syspath_prepend(str(tmp_path))
    yield "dfschema.SCHEMA"
    sys.modules.pop("dfschema", None)


def test_output_as_block_yaml_in_file_order(ordered_file, capsys, logs):
    assert run(ValidateDatafile, ordered_file) is None
    assert capsys.readouterr().out == "zeta: 1\nalpha:\n  mid:\n  - 2\n  - 1\n  beta: text\n\n"
    assert logs()[:2] == [("INFO", "Loading datafile: " + ordered_file), ("INFO", DASHES)]


def test_output_as_json_with_sorted_keys(ordered_file, capsys):
    assert run(ValidateDatafile, ordered_file, "--json") is None
    expected = {"zeta": 1, "alpha": {"mid": [2, 1], "beta": "text"}}
    assert capsys.readouterr().out == json.dumps(expected, indent=4, sort_keys=True) + "\n"


def test_output_pretty_printed_with_a_schema(ordered_file, schema_module, capsys):
    assert run(ValidateDatafile, ordered_file, "--schema", schema_module) is None
    out = capsys.readouterr().out
    expected = {"zeta": 1, "alpha": {"mid": [2, 1], "beta": "text"}, "added": 7}
    assert eval(out, {"OrderedDict": collections.OrderedDict}) == expected
    assert out.startswith(("{", "OrderedDict(")) and not out.startswith("{\n")


def test_the_loader_is_called_as_the_tool_expects(monkeypatch, ordered_file, capsys):
    calls = []

    class FakeLoader:
        def __init__(self, **kwargs):
            calls.append(("init", kwargs))

        def load(self, *args, **kwargs):
            calls.append(("load", args, kwargs))
            return {"loaded": True}

    monkeypatch.setattr(commands, "Loader", FakeLoader)
    assert run(ValidateDatafile, ordered_file, "--schema", "builtins.dict", "--no-lint") is None
    assert calls == [("init", {"schema": dict, "enable_extensions": True, "preserve_order": True}),
                     ("load", (ordered_file,), {})]
    assert capsys.readouterr().out == "{'loaded': True}\n"


def test_lint_after_a_good_load(tmp_path, logs):
    path = write(tmp_path, "lint.yaml", "a: 1\nb:  [1,2]\n")
    assert run(ValidateDatafile, path) is None
    info = logs("INFO")
    assert info[2] == ("INFO", HEADER)
    assert len(info) == 5 and "too many spaces after colon" in info[3][1] and "(commas)" in info[4][1]


def test_no_lint_skips_the_lint_after_a_good_load(tmp_path, logs):
    path = write(tmp_path, "lint.yaml", "a: 1\nb:  [1,2]\n")
    assert run(ValidateDatafile, path, "--no-lint") is None
    assert logs() == [("INFO", "Loading datafile: " + path), ("INFO", DASHES)]


@pytest.mark.parametrize("no_lint", [[], ["--no-lint"]])
def test_failed_load_logs_the_error_lints_and_returns_error(tmp_path, logs, capsys, no_lint):
    path = write(tmp_path, "broken.yaml", "a: 1\nb: [1, 2\nc: 3\n")
    assert run(ValidateDatafile, path, *no_lint) == ERROR
    records = logs()
    assert records[2][0] == "ERROR" and "expected ',' or ']'" in records[2][1]
    assert 'in "{}", line 3, column 2'.format(path) in records[2][1]
    assert records[3] == ("INFO", HEADER)
    assert "syntax error" in records[4][1] and len(records) == 5
    assert capsys.readouterr().out == ""


def test_schema_violation_names_the_place(tmp_path, schema_module, logs, capsys):
    path = write(tmp_path, "typed.yaml", "zeta: one\nalpha: {mid: [], beta: x}\n")
    assert run(ValidateDatafile, path, "--schema", schema_module) == ERROR
    (error,) = logs("ERROR")
    assert "zeta" in error[1] and "typed.yaml line:1 column:1" in error[1]
    assert capsys.readouterr().out == ""


def test_missing_file_raises_before_any_output(tmp_path, logs, capsys):
    path = str(tmp_path / "absent.yaml")
    with pytest.raises(FileNotFoundError) as info:
        run(ValidateDatafile, path)
    assert str(info.value) == "No such file: " + path and info.value.args == ("No such file: " + path,)
    assert logs() == [] and capsys.readouterr() == ("", "")


@pytest.mark.parametrize("address", ["httpfoo", "http://127.0.0.1:9/none.yaml", "https:/bad"])
def test_address_goes_to_the_loader(address, logs):
    assert run(ValidateDatafile, address) == ERROR
    records = logs()
    assert records[:2] == [("INFO", "Loading datafile: " + address), ("INFO", DASHES)]
    assert records[2][0] == "ERROR" and records[3] == ("INFO", HEADER)


def test_lint_that_cannot_read_a_directory_does_not_escape(tmp_path, logs):
    folder = tmp_path / "folder.yaml"
    folder.mkdir()
    assert run(ValidateDatafile, str(folder)) == ERROR
    errors = logs("ERROR")
    assert len(errors) == 2 and "Is a directory" in errors[0][1]
    assert errors[1][1].startswith("Could not lint {}: ".format(folder)) and "Is a directory" in errors[1][1]


def test_lint_that_cannot_decode_the_file_does_not_escape(tmp_path, logs):
    path = write(tmp_path, "latin.yaml", b"name: caf\xe9\n", mode="wb")
    assert run(ValidateDatafile, path) == ERROR
    errors = logs("ERROR")
    assert len(errors) == 2 and "utf-8" in errors[1][1].lower() and errors[1][1].startswith("Could not lint ")


def test_interrupt_during_the_lint_after_a_failed_load_passes(monkeypatch, tmp_path):
    path = write(tmp_path, "broken.yaml", "a: [\n")

    def interrupted(yaml_file, silent=False):
        raise KeyboardInterrupt

    monkeypatch.setattr(commands, "do_lint", interrupted)
    with pytest.raises(KeyboardInterrupt) as info:
        run(ValidateDatafile, path)
    assert isinstance(info.value.__context__, yaml.YAMLError)


def test_interrupt_while_loading_passes(monkeypatch, ordered_file, logs):
    class Interrupted:
        def __init__(self, **kwargs):
            raise KeyboardInterrupt

    monkeypatch.setattr(commands, "Loader", Interrupted)
    with pytest.raises(KeyboardInterrupt):
        run(ValidateDatafile, ordered_file)
    assert logs("ERROR") == []


def test_failure_after_a_good_load_leaves_run(tmp_path):
    path = write(tmp_path, "dated.yaml", "when: 2024-05-01\n")
    with pytest.raises(TypeError, match="date is not JSON serializable"):
        run(ValidateDatafile, path, "--json")
    assert run(ValidateDatafile, path, "--no-lint") is None


def test_lint_failure_after_a_good_load_leaves_run(monkeypatch, ordered_file):
    def failing(yaml_file, silent=False):
        raise OSError("lint broke")

    monkeypatch.setattr(commands, "do_lint", failing)
    with pytest.raises(OSError, match="lint broke"):
        run(ValidateDatafile, ordered_file)


def test_lint_problems_never_change_the_result(tmp_path):
    path = write(tmp_path, "messy.yaml", "a:   1\nb:    [1,2,3]\n")
    assert do_lint(path, silent=True)
    assert run(ValidateDatafile, path) is None


# ---------------------------------------------------------------------------
# Lint
# ---------------------------------------------------------------------------


def test_do_lint_silent_logs_nothing_and_gives_located_problems(tmp_path, logs):
    path = write(tmp_path, "lint.yaml", "a: 1\nb:  [1,2]\n")
    problems = do_lint(path, silent=True)
    assert [(p.line, p.column, p.rule) for p in problems] == [(2, 4, "colons"), (2, 8, "commas")]
    assert [p.locations for p in problems] == [[{"line": 2}], [{"line": 2}]]
    assert logs() == []


def test_do_lint_logs_the_header_and_each_problem(tmp_path, logs):
    from yamllint.cli import Format

    path = write(tmp_path, "lint.yaml", "a: 1\nb:  [1,2]\n")
    problems = do_lint(path)
    assert logs() == [("INFO", HEADER)] + [("INFO", Format.standard_color(p, path)) for p in problems]


def test_do_lint_of_text_renders_without_a_file_name(logs):
    problems = do_lint("key:   value\n")
    assert len(problems) == 1 and problems[0].locations == [{"line": 1}]
    from yamllint.cli import Format

    assert logs() == [("INFO", HEADER), ("INFO", Format.standard_color(problems[0], None))]


@pytest.mark.parametrize("silent, header", [(False, [("INFO", HEADER)]), (True, [])])
def test_do_lint_of_a_clean_file(tmp_path, logs, silent, header):
    path = write(tmp_path, "clean.yaml", "a: 1\nb: [1, 2]\n")
    assert do_lint(yaml_file=path, silent=silent) == []
    assert logs() == header


def test_do_lint_closes_the_file_also_when_the_lint_fails(monkeypatch, tmp_path):
    path = write(tmp_path, "any.yaml", "a: 1\n")
    opened = []

    def lint(f, name, silent=False):
        opened.append((f, name, silent))
        if len(opened) == 2:
            raise RuntimeError("lint failed")
        return ["problem"]

    monkeypatch.setattr(commands, "_do_lint", lint)
    assert do_lint(path, silent=1) == ["problem"]
    with pytest.raises(RuntimeError, match="lint failed"):
        do_lint(path)
    assert [(f.closed, f.name, name, silent) for f, name, silent in opened] == [
        (True, path, path, 1), (True, path, path, False)]


def test_do_lint_errors_pass_through():
    with pytest.raises(TypeError):
        do_lint(None)


def test_private_lint_reads_an_open_file_and_reports_the_given_name(tmp_path, logs):
    path = write(tmp_path, "lint.yaml", "a:  1\n")
    with open(path) as f:
        problems = _do_lint(f, "shown-name.yaml")
    assert len(problems) == 1 and problems[0].locations == [{"line": 1}]
    assert len(logs()) == 1 and "colons" in logs()[0][1]
    assert _do_lint("a:  1\n", None, True)[0].line == 1 and len(logs()) == 1


# ---------------------------------------------------------------------------
# The secret subcommands
# ---------------------------------------------------------------------------


@pytest.fixture
def no_prompt(monkeypatch):
    def prompt(text=""):
        raise AssertionError("prompted with " + repr(text))

    monkeypatch.setattr(getpass, "getpass", prompt)


def test_encode_returns_and_logs_the_encoded_text(config, no_prompt, logs, capsys):
    encoded = run(EncodeSecret, "--string", "s3cret pass")
    assert isinstance(encoded, str) and encoded != "s3cret pass"
    assert logs() == [("INFO", "Encoded string :\n" + encoded)]
    assert capsys.readouterr().out == ""
    assert commands.SecretString(encoded).plaintext == "s3cret pass"


@pytest.mark.parametrize("argv", [[], ["--string", ""]])
def test_encode_prompts_when_no_string_is_given(monkeypatch, config, logs, argv):
    prompts = []

    def prompt(text=""):
        prompts.append(text)
        return "typed"

    monkeypatch.setattr(getpass, "getpass", prompt)
    encoded = run(EncodeSecret, *argv)
    assert prompts == ["Password: "]
    assert commands.SecretString(encoded).plaintext == "typed"


@pytest.mark.parametrize("failure, message", [(EOFError(), ""), (EOFError("no input"), "no input")])
def test_prompt_failure_is_reported(monkeypatch, config, logs, failure, message):
    def prompt(text=""):
        raise failure

    monkeypatch.setattr(getpass, "getpass", prompt)
    assert run(EncodeSecret) == ERROR
    assert logs() == [("ERROR", message)]


def test_interrupt_at_the_prompt_passes(monkeypatch):
    def prompt(text=""):
        raise KeyboardInterrupt

    monkeypatch.setattr(getpass, "getpass", prompt)
    with pytest.raises(KeyboardInterrupt):
        run(EncodeSecret)


def test_decode_writes_the_plaintext_to_standard_output_only(config, no_prompt, logs, capsys):
    encoded = run(EncodeSecret, "--string", "s3cret pass")
    logs_before = len(logs())
    assert run(DecodeSecret, encoded) is None
    assert capsys.readouterr().out == "Decoded string :\ns3cret pass\n"
    assert len(logs()) == logs_before
    assert not any("s3cret" in message for _, message in logs())


def test_decode_of_a_wrong_text_reports_the_error(config, logs, capsys):
    assert run(DecodeSecret, "not an encoded text!") == ERROR
    ((level, message),) = logs()
    assert level == "ERROR" and message.startswith("The secret string '") and "has the wrong format." in message
    assert capsys.readouterr().out == ""


def test_keygen_writes_the_key_to_standard_output_only(config, logs, capsys):
    assert run(KeyGenSecret) is None
    out = capsys.readouterr().out
    title, key, end = out.split("\n")
    assert (title, end) == ("Newly generated key :", "") and len(key) == 36 and key.count("-") == 4
    assert logs() == []


class FakeSecret:
    """Records the calls of the subcommands."""

    calls = []
    failure = None

    def __init__(self, **kwargs):
        FakeSecret.calls.append(("init", kwargs))
        if FakeSecret.failure:
            raise FakeSecret.failure
        self.data = "encoded"

    @classmethod
    def from_plaintext(cls, **kwargs):
        cls.calls.append(("from_plaintext", kwargs))
        if cls.failure:
            raise cls.failure
        return cls.__new__(cls)

    @classmethod
    def keygen(cls, **kwargs):
        cls.calls.append(("keygen", kwargs))
        if cls.failure:
            raise cls.failure
        return "key"


@pytest.fixture
def fake_secret(monkeypatch):
    FakeSecret.calls = []
    FakeSecret.failure = None
    FakeSecret.data = "encoded"
    monkeypatch.setattr(commands, "SecretString", FakeSecret)
    monkeypatch.setattr(commands, "to_plaintext", lambda secret: "plain")
    return FakeSecret


@pytest.mark.parametrize(
    "cls, argv, call",
    [
        (EncodeSecret, ["--string", "p"], ("from_plaintext", {"plaintext": "p"})),
        (EncodeSecret, ["--string", "p", "--prefix", ""], ("from_plaintext", {"plaintext": "p"})),
        (EncodeSecret, ["--string", "p", "--prefix", "lab"], ("from_plaintext", {"plaintext": "p", "prefix": "lab"})),
        (DecodeSecret, ["enc"], ("init", {"secret_string": "enc"})),
        (DecodeSecret, ["enc", "--prefix", ""], ("init", {"secret_string": "enc"})),
        (DecodeSecret, ["enc", "--prefix", "lab"], ("init", {"secret_string": "enc", "prefix": "lab"})),
        (KeyGenSecret, [], ("keygen", {})),
        (KeyGenSecret, ["--prefix", ""], ("keygen", {})),
        (KeyGenSecret, ["--prefix", "lab"], ("keygen", {"prefix": "lab"})),
    ],
)
def test_prefix_is_passed_only_when_given(fake_secret, no_prompt, cls, argv, call):
    run(cls, *argv)
    assert fake_secret.calls == [call]


@pytest.mark.parametrize("cls, argv", [(EncodeSecret, ["--string", "p"]), (DecodeSecret, ["enc"]),
                                       (KeyGenSecret, [])])
@pytest.mark.parametrize("failure, message", [(Exception(), ""), (ImportError("no cipher"), "no cipher"),
                                              (ValueError("bad key"), "bad key")])
def test_every_failure_is_logged_and_gives_error(fake_secret, logs, capsys, cls, argv, failure, message):
    fake_secret.failure = failure
    assert run(cls, *argv) == ERROR
    assert logs() == [("ERROR", message)] and capsys.readouterr().out == ""


@pytest.mark.parametrize("cls, argv", [(EncodeSecret, ["--string", "p"]), (DecodeSecret, ["enc"]),
                                       (KeyGenSecret, [])])
def test_interrupts_pass_through_the_secret_subcommands(fake_secret, cls, argv):
    fake_secret.failure = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        run(cls, *argv)


def test_run_reads_any_namespace(fake_secret, logs):
    command = EncodeSecret()
    assert command.run(argparse.Namespace(string="x", prefix=None)) == "encoded"
    assert fake_secret.calls == [("from_plaintext", {"plaintext": "x"})]


# ---------------------------------------------------------------------------
# The example that the README's main command loads
# ---------------------------------------------------------------------------

EXAMPLES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples")


@pytest.fixture
def example_schema(monkeypatch):
    monkeypatch.syspath_prepend(EXAMPLES)
    yield "lab_schema.SCHEMA"
    sys.modules.pop("lab_schema", None)


def test_the_example_datafile_validates_and_lints_clean(example_schema, capsys, logs):
    path = os.path.join(EXAMPLES, "lab.yaml")
    assert run(ValidateDatafile, path, "--schema", example_schema) is None
    data = eval(capsys.readouterr().out, {"OrderedDict": collections.OrderedDict})
    assert sorted(data) == ["devices", "testbed", "topology"]
    assert sorted(data["devices"]) == ["agg-1", "edge-1", "edge-2", "jump-host"]  # jump-host comes from the base
    assert data["testbed"]["connect_timeout"] == 60  # a default of the schema
    assert data["testbed"]["alias"] == "east-2-regression"  # a reference resolved
    assert sorted(data["testbed"]["servers"]) == ["ntp", "syslog", "tftp"]
    assert logs()[2:] == [("INFO", HEADER)]


def test_a_mistake_in_the_example_is_reported_with_its_place(tmp_path, example_schema, logs):
    for name in ("lab.yaml", "lab-defaults.yaml"):
        with open(os.path.join(EXAMPLES, name)) as f:
            text = f.read()
        if name == "lab.yaml":
            text = text.replace("ip: 10.10.2.12", "ip: 10.10.2.312")
        (tmp_path / name).write_text(text)
    assert run(ValidateDatafile, str(tmp_path / "lab.yaml"), "--schema", example_schema) == ERROR
    (error,) = logs("ERROR")
    assert "lab.yaml line:34 column:13" in error[1]
    assert "'10.10.2.312' does not appear to be an IPv4 or IPv6 address" in error[1]
