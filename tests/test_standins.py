"""The framework stand-ins that the modules rely on."""

import sys

import pytest


def test_configuration_dotted_get_and_set(config):
    assert config.get("limits.dicts.max_key_length", 40) == 40
    config.set("limits.dicts.max_key_length", 12)
    assert config.get("limits.dicts.max_key_length", 40) == 12
    assert config.get("limits.dicts", None) == {"max_key_length": 12}
    assert config.get("limits.dicts.max_key_length.deeper", "d") == "d"


def test_configuration_fixture_gives_each_test_a_fresh_one(config):
    assert dict(config) == {}


def test_configuration_loads_a_file(tmp_path, config):
    path = tmp_path / "cfg.yaml"
    path.write_text("secrets:\n  string:\n    key: abc\n")
    config.load(str(path))
    assert config.get("secrets.string.key") == "abc"


def test_package_initialisers_are_light():
    import subprocess

    probe = (
        "import sys, vandra.utils.import_utils, vandra.utils.xfer.core; "
        "print(sorted(m for m in sys.modules if m.startswith('vandra.')))"
    )
    out = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, check=True).stdout
    assert out.strip() == str(
        ["vandra._lazy", "vandra.utils", "vandra.utils.import_utils", "vandra.utils.xfer", "vandra.utils.xfer.core"]
    )

    import vandra.utils.import_utils as iu

    assert "import_from_name" in dir(iu)
    with pytest.raises(AttributeError, match="has no attribute 'nothing'"):
        iu.nothing


def test_cli_lists_its_commands(capsys):
    from vandra.cli.main import main

    assert main(["--help"]) == 0
    assert capsys.readouterr().out.startswith("usage: vandra <command>")
    assert main(["no-such-command"]) == 2


# ---------------------------------------------------------------------------
# The datafile Loader of vandra.utils.yaml
# ---------------------------------------------------------------------------


def write_files(tmp_path, files):
    import textwrap

    for name, text in files.items():
        (tmp_path / name).write_text(textwrap.dedent(text))
    return str(tmp_path / next(iter(files)))


def test_loader_is_provided_lazily_by_the_yaml_package():
    import subprocess

    probe = "import sys, vandra.utils.yaml; print('vandra.utils.yaml.loader' in sys.modules)"
    out = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, check=True).stdout
    assert out.strip() == "False"
    from vandra.utils.yaml import Loader
    from vandra.utils.yaml.loader import Loader as defined

    assert Loader is defined


def test_loader_fills_the_location_tree(tmp_path):
    from vandra.utils.yaml import Loader

    path = write_files(tmp_path, {"d.yaml": "a:\n  b: [1, 2]\n"})
    locations = {}
    data = Loader().load(path, locations=locations)
    assert data == {"a": {"b": [1, 2]}}
    record = locations["a"]["b"][1]
    assert (record.file, record.line, record.column) == (path, 1, 9)


def test_loader_merges_what_a_datafile_extends(tmp_path):
    from vandra.utils.yaml import Loader

    path = write_files(tmp_path, {
        "child.yaml": """\
            extends: [base.yaml, sub/middle.yaml]
            devices:
              r1: {os: nxos}
            "%EXTEND_LIST{hosts}": [c]
            own: 1
        """,
        "base.yaml": """\
            devices:
              r1: {os: iosxe, type: router}
            hosts: [a]
        """,
    })
    (tmp_path / "sub").mkdir()
    (tmp_path / "sub" / "middle.yaml").write_text("extends: ../base.yaml\nhosts: [b]\nlevel: middle\n")
    locations = {}
    data = Loader(enable_extensions=True).load(path, locations=locations)
    assert data == {"devices": {"r1": {"os": "nxos", "type": "router"}}, "hosts": ["b", "c"], "level": "middle",
                    "own": 1}
    assert "extends" not in locations
    assert locations["devices"]["r1"]["os"].file == path
    assert locations["devices"]["r1"]["type"].file == str(tmp_path / "base.yaml")
    assert locations["level"].file.endswith("middle.yaml")
    assert [locations["hosts"][i].file.endswith(end) for i, end in ((0, "middle.yaml"), (1, "child.yaml"))] == [
        True, True]
    assert Loader().load(path)["extends"] == ["base.yaml", "sub/middle.yaml"]


@pytest.mark.parametrize(
    "files, message",
    [
        ({"loop.yaml": "extends: loop.yaml\na: 1\n"}, "extends itself"),
        ({"a.yaml": "extends: b.yaml\n", "b.yaml": "extends: a.yaml\n"}, "extends itself"),
        ({"a.yaml": "extends: {x: 1}\n"}, "names a datafile or a list of datafiles"),
        ({"a.yaml": "extends: list.yaml\n", "list.yaml": "[1]\n"}, "does not hold a mapping"),
    ],
)
def test_loader_refuses_broken_extends(tmp_path, files, message):
    from vandra.utils.yaml import Loader

    path = write_files(tmp_path, files)
    with pytest.raises(ValueError, match=message):
        Loader(enable_extensions=True).load(path)


def test_loader_keeps_the_order_when_asked(tmp_path):
    import collections

    from vandra.utils.yaml import Loader

    path = write_files(tmp_path, {"o.yaml": "z: {y: 1, x: [{w: 2, v: 3}]}\na: 0\n"})
    data = Loader(preserve_order=True).load(path)
    assert type(data) is collections.OrderedDict and list(data) == ["z", "a"]
    assert type(data["z"]["x"][0]) is collections.OrderedDict and list(data["z"]["x"][0]) == ["w", "v"]
    assert type(Loader().load(path)) is dict


def test_loader_validates_with_located_errors(tmp_path):
    from vandra.utils.exceptions import SchemaTypeError
    from vandra.utils.shapecheck import Default, Schema
    from vandra.utils.yaml import Loader

    path = write_files(tmp_path, {"s.yaml": "name: r1\nport: ssh\n"})
    with pytest.raises(SchemaTypeError, match=r"port \(s.yaml line:2 column:1\)"):
        Loader(schema={"name": str, "port": int}).load(path)
    path = write_files(tmp_path, {"t.yaml": "name: r1\n"})
    assert Loader(schema=Schema({"name": str, "port": Default(int, 22)})).load(path) == {"name": "r1", "port": 22}


def test_loader_hands_the_data_to_the_given_processor(tmp_path):
    from vandra.utils.yaml import Loader

    calls = []

    def processor(data, locations):
        calls.append((data, sorted(locations)))
        return {"processed": data}

    path = write_files(tmp_path, {"p.yaml": "a: 1\n"})
    assert Loader(markupprocessor=processor).load(path, locations={}) == {"processed": {"a": 1}}
    assert calls == [({"a": 1}, ["a"])]


@pytest.mark.parametrize(
    "address, error",
    [("nowhere.yaml", FileNotFoundError), ("http://127.0.0.1:9/x.yaml", OSError), ("nosuch://x", OSError)],
)
def test_loader_read_failures(address, error):
    from vandra.utils.yaml import Loader

    with pytest.raises(error):
        Loader().load(address)


def test_loader_reads_an_address_and_names_it_in_errors(monkeypatch):
    import io
    import urllib.request

    import yaml

    from vandra.utils.yaml import Loader
    from vandra.utils.yaml import loader as loader_module

    def fake_urlopen(address, timeout):
        assert timeout == loader_module.URL_TIMEOUT
        return io.BytesIO({"http://lab/good.yaml": b"a: 1\n", "http://lab/bad.yaml": b"a: [\n"}[address])

    monkeypatch.setattr(urllib.request, "urlopen", fake_urlopen)
    locations = {}
    assert Loader().load("http://lab/good.yaml", locations=locations) == {"a": 1}
    assert locations["a"].file == "http://lab/good.yaml"
    with pytest.raises(yaml.YAMLError, match='in "http://lab/bad.yaml", line 2'):
        Loader().load("http://lab/bad.yaml")


# ---------------------------------------------------------------------------
# The vandra tool
# ---------------------------------------------------------------------------


def test_cli_runs_the_datafile_subcommand(tmp_path, capsys):
    from vandra.cli.base import ERROR
    from vandra.cli.main import main

    good = write_files(tmp_path, {"good.yaml": "b: 1\na: 2\n"})
    assert main(["datafile", good, "--no-lint"]) == 0
    assert capsys.readouterr().out == "b: 1\na: 2\n\n"
    bad = write_files(tmp_path, {"bad.yaml": "a: [\n"})
    assert main(["datafile", bad]) == ERROR
    assert main(["datafile", str(tmp_path / "absent.yaml")]) == ERROR
    assert capsys.readouterr().err.endswith("vandra datafile: error: No such file: {}\n".format(tmp_path / "absent.yaml"))


def test_cli_lists_and_runs_the_secret_subcommands(config, capsys):
    from vandra.cli.main import main

    assert main(["secret"]) == 0
    listing = capsys.readouterr().out
    for line in ("  decode  decode an encoded string", "  encode  encode a plaintext string",
                 "  keygen  generate a key used to encode/decode a secret string"):
        assert line in listing
    assert main(["secret", "encode", "--string", "pw"]) == 0  # run gives the encoded text
    assert main(["secret", "keygen"]) == 0
    assert capsys.readouterr().out.startswith("Newly generated key :\n")
    assert main(["secret", "decode", "not encoded!"]) == 1


def test_cli_shows_a_description_as_written(capsys):
    from vandra.cli.main import main

    with pytest.raises(SystemExit):
        main(["datafile", "--help"])
    out = capsys.readouterr().out
    assert out.startswith("usage: vandra datafile [file] [options]\n")
    assert "\nNote:\n  This command also understands" in out


def test_loader_resolves_markups_and_includes_through_itself(tmp_path, monkeypatch):
    from vandra.utils.yaml import Loader

    monkeypatch.setenv("LAB_SITE", "east")
    monkeypatch.chdir(tmp_path)
    path = write_files(tmp_path, {
        "main.yaml": """\
            host: r1
            name: "%{host}-%ENV{LAB_SITE}"
            links: "%INCLUDE{links.yaml}"
        """,
        "links.yaml": "- {peer: r2}\n- {peer: r3, mtu: 9000}\n",
    })
    locations = {}
    data = Loader().load(path, locations=locations)
    assert data == {"host": "r1", "name": "r1-east", "links": [{"peer": "r2"}, {"peer": "r3", "mtu": 9000}]}
    included = locations["links"]['%INCLUDE{links.yaml}']
    assert included[1]["mtu"].file == "links.yaml" and included[1]["mtu"].line == 1


def test_loader_reports_a_markup_that_fails(tmp_path):
    from vandra.utils.yaml import Loader
    from vandra.utils.yaml.exceptions import MarkupError

    path = write_files(tmp_path, {"m.yaml": "a: 1\nb: '%{missing}'\n"})
    with pytest.raises(MarkupError, match=r"m\.yaml:2:4: key 'missing' not found; markup: %\{missing\}$") as caught:
        Loader().load(path)
    assert (caught.value.file, caught.value.line, caught.value.column) == (path, 2, 4)
    # What the walk reports stays reachable as the cause.
    assert str(caught.value.__cause__).startswith("Caught error while processing markups: \nIndex:  ['b']\n")
