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
