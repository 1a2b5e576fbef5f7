"""Broken datafiles through the ``vandra`` tool, as a user runs it: every
failure is one line on standard error saying where and why, with an exit
status and no traceback."""

import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"
VANDRA = [sys.executable, "-c", "import sys; from vandra.cli.main import main; sys.exit(main())"]

FERNET_WITHOUT_KEY = """\
secrets:
  lab:
    representer: vandra.utils.cloaked_values.FernetSecretStringRepresenter
"""

# name -> (files, extra arguments, configuration text or None, exit status,
#          where (file:line:column), words of the cause)
CASES = {
    "missing key in a reference": (
        {"lab.yaml": """\
            testbed:
              name: east
              alias: "%{testbed.nmae}-x"
        """}, [], None, 1, "lab.yaml:3:10:", ["key 'nmae' not found", "looking up %{testbed.nmae}",
                                               "markup: %{testbed.nmae}-x"]),
    "include of a missing file": (
        {"lab.yaml": """\
            testbed:
              extra: "%INCLUDE{missing-part.yaml}"
        """}, [], None, 1, "lab.yaml:2:10:", ["No such file: missing-part.yaml",
                                               "markup: %INCLUDE{missing-part.yaml}"]),
    "include loop": (
        {"lab.yaml": "a:\n  b: \"%INCLUDE{part.yaml}\"\n", "part.yaml": "c:\n  - \"%INCLUDE{lab.yaml}\"\n"},
        [], None, 1, "part.yaml:2:5:", ["include loop: lab.yaml -> part.yaml -> lab.yaml",
                                        "included at lab.yaml:2:6"]),
    "reference loop": (
        {"lab.yaml": "a: \"%{b}\"\nb: \"%{a}\"\n"}, [], None, 1, "lab.yaml:1:4:",
        ["Detected recursion markup: %{a}"]),
    "callable of a missing name": (
        {"lab.yaml": "x:\n  y: \"%CALLABLE{no_such_module.func}\"\n"}, [], None, 1, "lab.yaml:2:6:",
        ["Failed to import 'no_such_module.func'", "No module named 'no_such_module'"]),
    "secret of a prefix with no key": (
        {"lab.yaml": "x:\n  pw: \"%ENC{abcdef, prefix=lab}\"\n"}, [], FERNET_WITHOUT_KEY, 1, "lab.yaml:2:7:",
        ["A key must be specified as Vandra configuration under [secrets] lab.key"]),
    "extends of a missing file": (
        {"lab.yaml": "# east\nextends: no-such-base.yaml\na: 1\n"}, [], None, 1, "lab.yaml:2:10:",
        ["cannot extend no-such-base.yaml", "No such file"]),
    "extends of a broken file, in a list": (
        {"lab.yaml": "extends:\n  - ok.yaml\n  - broken.yaml\n", "ok.yaml": "a: 1\n", "broken.yaml": "a: [\n"},
        [], None, 1, "lab.yaml:3:5:", ["cannot extend broken.yaml", "broken.yaml\", line 2"]),
    "extends through a file that extends a missing one": (
        {"lab.yaml": "extends: mid.yaml\n", "mid.yaml": "extends: gone.yaml\n"}, [], None, 1, "mid.yaml:1:10:",
        ["cannot extend gone.yaml", "is extended at lab.yaml:1:10"]),
    "top level a list, with a schema": (
        {"lab.yaml": "# hosts\n- r1\n- r2\n"}, ["--schema", "lab_schema.SCHEMA"], None, 1,
        "(lab.yaml line:2 column:3)", ["Wrong type at <root>", "of type list"]),
    "schema that cannot be imported": (
        {"lab.yaml": "a: 1\n"}, ["--schema", "no_such_schema_module.SCHEMA"], None, 2,
        "usage: vandra datafile", ["vandra datafile: error: argument --schema: Failed to import "
                                   "'no_such_schema_module.SCHEMA'", "PYTHONPATH"]),
    "JSON of a date": (
        {"lab.yaml": "a:\n  when: 2024-01-02\n"}, ["--json"], None, 1, "vandra datafile: error:",
        ["Object of type date is not JSON serializable (at a.when)"]),
    "configuration file that does not exist": (
        {"lab.yaml": "a: 1\n"}, [], "absent", 1, "vandra datafile: error:",
        ["cannot read the configuration file", "absent.yaml: No such file or directory"]),
}


def run_tool(tmp_path, files, arguments, configuration, environment=()):
    for name, text in files.items():
        (tmp_path / name).write_text(textwrap.dedent(text))
    env = dict(os.environ, PYTHONPATH=str(EXAMPLES))
    env.pop("VANDRA_TRACEBACK", None)
    env.pop("VANDRA_CONFIG", None)
    env.update(environment)
    if configuration == "absent":
        env["VANDRA_CONFIG"] = str(tmp_path / "absent.yaml")
    elif configuration is not None:
        (tmp_path / "config.yaml").write_text(configuration)
        env["VANDRA_CONFIG"] = str(tmp_path / "config.yaml")
    return subprocess.run(VANDRA + ["datafile", "lab.yaml", "--no-lint"] + arguments, cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=60)


@pytest.mark.parametrize("case", list(CASES))
def test_a_broken_datafile_says_where_and_why_in_one_line(tmp_path, case):
    files, arguments, configuration, status, place, words = CASES[case]
    done = run_tool(tmp_path, files, arguments, configuration)
    assert done.returncode == status, done.stderr
    assert "Traceback" not in done.stderr
    assert done.stdout == ""
    assert place in done.stderr
    # The place and every word of the cause stand on one line; a usage error
    # has the usage line first, then its reason.
    assert [line for line in done.stderr.splitlines()
            if all(word in line for word in words) and (place in line or status == 2)], done.stderr

def test_a_traceback_is_shown_when_asked_for(tmp_path):
    files, arguments, configuration, _, _, _ = CASES["JSON of a date"]
    done = run_tool(tmp_path, files, arguments, configuration, {"VANDRA_TRACEBACK": "1"})
    assert done.returncode == 1
    assert "Traceback" in done.stderr and done.stderr.rstrip().endswith("is not JSON serializable")


def test_help_names_the_exit_statuses_and_the_traceback_switch():
    done = subprocess.run(VANDRA + ["datafile", "--help"], capture_output=True, text=True, timeout=60)
    assert "exit status: 0 on success, 1 when the command fails, 2 for a usage error." in done.stdout
    assert "VANDRA_TRACEBACK=1" in done.stdout
    done = subprocess.run(VANDRA + ["secret", "encode", "--help"], capture_output=True, text=True, timeout=60)
    assert "the YAML file named by the environment variable VANDRA_CONFIG" in done.stdout


def test_the_example_datafile_loads_with_its_schema(tmp_path):
    env = dict(os.environ, PYTHONPATH=str(EXAMPLES))
    env.pop("VANDRA_CONFIG", None)
    done = subprocess.run(VANDRA + ["datafile", "lab.yaml", "--schema", "lab_schema.SCHEMA", "--no-lint"],
                          cwd=EXAMPLES, env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert "'alias': 'east-2-regression'" in done.stdout


@pytest.mark.parametrize("key", ["a, b", "x']", 7, "%ENV{NO_SUCH_VARIABLE_HERE}"])
def test_the_place_is_found_whatever_the_keys_look_like(tmp_path, key):
    import yaml

    from vandra.utils.yaml import Loader
    from vandra.utils.yaml.exceptions import LocatedMarkupError

    path = tmp_path / "odd.yaml"
    path.write_text(yaml.safe_dump({"top": {key: {"inner": "%{nowhere}"}}}, default_flow_style=False))
    with pytest.raises(LocatedMarkupError) as caught:
        Loader().load(str(path))
    # The value's own line; a key that a markup changed is left at the
    # deepest place the path reaches (the key of the mapping holding it).
    expected = 1 if isinstance(key, str) and key.startswith("%ENV") else 3
    assert caught.value.line == expected, str(caught.value)
    assert "key 'nowhere' not found" in str(caught.value)
