"""Schema validation of a large testbed-like datafile: vandra.utils.shapecheck
against two other validators checking the same data with the same rules, in
one run: voluptuous and pydantic v2 (a strict model that refuses extra keys).
The peers come with the project's `bench` extra; a peer that is not installed
is left out with a note."""

import importlib
import random
import sys
import typing

from vandra.utils import shapecheck as sc


def optional_import(name):
    try:
        return importlib.import_module(name)
    except ImportError:
        print("bench_shapecheck: %s is not installed (pip install .[bench]); its cases are left out" % name,
              file=sys.stderr)
        return None


vol = optional_import("voluptuous")
pydantic = optional_import("pydantic")

DEVICES = 10_000
OSES = ["iosxe", "nxos", "iosxr", "junos"]


def testbed(devices=DEVICES, seed=7, connections=1, every_key=False):
    """The data a testbed datafile of `devices` devices loads into, each
    device with `connections` connections; with `every_key`, every optional
    key that has a default is present (defaults then add nothing)."""
    rnd = random.Random(seed)
    data = {
        "testbed": {
            "name": "bench",
            "credentials": {
                "default": {"username": "admin", "password": "secret"},
                "enable": {"username": "admin", "password": "enable"},
            },
        },
        "devices": {},
    }
    for n in range(devices):
        device = {
            "os": rnd.choice(OSES),
            "type": "router",
            "connections": {
                name: {"protocol": "ssh", "ip": "10.%d.%d.%d" % (n // 250, n % 250, c), "port": str(22 + n % 3)}
                for c, name in enumerate(["cli", "rest", "netconf", "console"][:connections])
            },
            "custom": {"rack": "r%d" % (n % 40)},
            "interfaces": [
                {"name": "Gi0/%d" % i, "vlans": [10, 20 + i]} for i in range(2)
            ],
        }
        if every_key:
            device["platform"] = "generic"
            for conn in device["connections"].values():
                conn.update(timeout=10, login="admin")
        elif n % 2:
            device["connections"]["cli"]["timeout"] = 30 if n % 4 == 1 else 2.5
            device["interfaces"][0]["mtu"] = 9000
            device["interfaces"][1]["type"] = "ethernet"
        if n % 5 == 0:
            device["alias"] = "dev%d" % n
        data["devices"]["dev%05d" % n] = device
    return data


def ours_schema(defaults=False):
    """The schema; with `defaults`, keys under wildcard keys get defaults."""
    if defaults:
        platform_key, platform = "platform", sc.Default(str, "generic")
        timeout_key, timeout = "timeout", sc.Default(sc.Or(int, float), 10)
        login_key, login = "login", sc.Default(str, "admin")
    else:
        platform_key, platform = sc.Optional("platform"), str
        timeout_key, timeout = sc.Optional("timeout"), sc.Or(int, float)
        login_key, login = sc.Optional("login"), str
    return sc.Schema({
        "testbed": {
            "name": str,
            sc.Optional("alias"): str,
            sc.Optional("credentials"): {sc.Any(): {"username": str, "password": str}},
        },
        "devices": {
            sc.Any(): {
                "os": sc.Or(*OSES),
                "type": str,
                sc.Optional("alias"): str,
                platform_key: platform,
                "connections": {
                    sc.Any(): {
                        "protocol": sc.Or("ssh", "telnet", "https"),
                        "ip": str,
                        "port": sc.Use(int),
                        timeout_key: timeout,
                        login_key: login,
                    },
                },
                sc.Optional("custom"): {sc.Any(): sc.Or(str, int, bool)},
                "interfaces": sc.ListOf({
                    "name": str,
                    sc.Optional("type"): str,
                    sc.Optional("mtu"): int,
                    sc.Optional("vlans"): sc.ListOf(int),
                }),
                sc.Optional("tags"): sc.ListOf(str),
            },
        },
    })


def voluptuous_schema(defaults=False):
    """The same rules for voluptuous: every key required unless marked."""
    if defaults:
        platform_key = vol.Optional("platform", default="generic")
        timeout_key = vol.Optional("timeout", default=10)
        login_key = vol.Optional("login", default="admin")
    else:
        platform_key, timeout_key, login_key = vol.Optional("platform"), vol.Optional("timeout"), vol.Optional("login")
    return vol.Schema({
        "testbed": {
            "name": str,
            vol.Optional("alias"): str,
            vol.Optional("credentials"): {str: {"username": str, "password": str}},
        },
        "devices": {
            str: {
                "os": vol.In(OSES),
                "type": str,
                vol.Optional("alias"): str,
                platform_key: str,
                "connections": {
                    str: {
                        "protocol": vol.In(["ssh", "telnet", "https"]),
                        "ip": str,
                        "port": vol.Coerce(int),
                        timeout_key: vol.Any(int, float),
                        login_key: str,
                    },
                },
                vol.Optional("custom"): {str: vol.Any(str, int, bool)},
                "interfaces": [{
                    "name": str,
                    vol.Optional("type"): str,
                    vol.Optional("mtu"): int,
                    vol.Optional("vlans"): [int],
                }],
                vol.Optional("tags"): [str],
            },
        },
    }, required=True)


def pydantic_model(defaults=False):
    """The same rules as a strict pydantic model that forbids extra keys.
    Absent optional keys are left out of the dumped result, as the other
    validators leave them out."""
    from pydantic import BaseModel, BeforeValidator, ConfigDict, TypeAdapter

    Literal, Annotated, Opt = typing.Literal, typing.Annotated, typing.Optional
    config = ConfigDict(strict=True, extra="forbid")

    class Credential(BaseModel):
        model_config = config
        username: str
        password: str

    class Testbed(BaseModel):
        model_config = config
        name: str
        alias: Opt[str] = None
        credentials: Opt[typing.Dict[str, Credential]] = None

    if defaults:
        class Connection(BaseModel):
            model_config = config
            protocol: Literal["ssh", "telnet", "https"]
            ip: str
            port: Annotated[int, BeforeValidator(int)]
            timeout: typing.Union[int, float] = 10
            login: str = "admin"
    else:
        class Connection(BaseModel):
            model_config = config
            protocol: Literal["ssh", "telnet", "https"]
            ip: str
            port: Annotated[int, BeforeValidator(int)]
            timeout: Opt[typing.Union[int, float]] = None
            login: Opt[str] = None

    class Interface(BaseModel):
        model_config = config
        name: str
        type: Opt[str] = None
        mtu: Opt[int] = None
        vlans: Opt[typing.List[int]] = None

    class Device(BaseModel):
        model_config = config
        os: Literal["iosxe", "nxos", "iosxr", "junos"]
        type: str
        alias: Opt[str] = None
        platform: Opt[str] = "generic" if defaults else None
        connections: typing.Dict[str, Connection]
        custom: Opt[typing.Dict[str, typing.Union[str, int, bool]]] = None
        interfaces: typing.List[Interface]
        tags: Opt[typing.List[str]] = None

    class Top(BaseModel):
        model_config = config
        testbed: Testbed
        devices: typing.Dict[str, Device]

    return TypeAdapter(Top)


def cases():
    shapes = [
        # (label, data, with defaults under wildcard keys)
        ("shapecheck 10k devices", testbed(), False),
        ("shapecheck 10k devices, wildcard defaults", testbed(), True),
        # wider devices; defaults that add every key, or none
        ("shapecheck 10k devices x4 connections, defaults add most", testbed(connections=4), True),
        ("shapecheck 10k devices x4 connections, defaults add none", testbed(connections=4, every_key=True), True),
    ]
    for label, data, defaults in shapes:
        ours = ours_schema(defaults)
        result = ours.validate(data)
        if defaults:
            assert result["devices"]["dev00000"]["connections"]["cli"]["login"] == "admin"
        run_ours = lambda ours=ours: ours.validate(data)
        # Each peer must give the same answer before it is timed.
        if vol is not None:
            theirs = voluptuous_schema(defaults)
            assert theirs(data) == result
            yield (label + " vs voluptuous", run_ours, lambda theirs=theirs: theirs(data), 1.5)
        if pydantic is not None:
            adapter = pydantic_model(defaults)
            assert adapter.dump_python(adapter.validate_python(data), exclude_none=True) == result
            # Defaults are placed while the data is validated, so they keep
            # the margin of the shapes without them.
            yield (label + " vs pydantic v2", run_ours, lambda a=adapter: a.validate_python(data), 1.5)
