"""Schema validation of a large testbed-like datafile: vandra.utils.shapecheck
against the `schema` package validating the same data with the same schema."""

import random

import schema as pkg

from vandra.utils import shapecheck as sc

DEVICES = 10_000
OSES = ["iosxe", "nxos", "iosxr", "junos"]


def testbed(devices=DEVICES, seed=7):
    """The data a testbed datafile of `devices` devices loads into."""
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
                "cli": {"protocol": "ssh", "ip": "10.%d.%d.1" % (n // 250, n % 250), "port": str(22 + n % 3)},
            },
            "custom": {"rack": "r%d" % (n % 40)},
            "interfaces": [
                {"name": "Gi0/%d" % i, "vlans": [10, 20 + i]} for i in range(2)
            ],
        }
        if n % 2:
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


def package_schema(defaults=False):
    """The same schema for the schema package: its Optional(..., default=...)
    where ours has a Default."""
    if defaults:
        platform_key = pkg.Optional("platform", default="generic")
        timeout_key = pkg.Optional("timeout", default=10)
        login_key = pkg.Optional("login", default="admin")
    else:
        platform_key, timeout_key, login_key = pkg.Optional("platform"), pkg.Optional("timeout"), pkg.Optional("login")
    return pkg.Schema({
        "testbed": {
            "name": str,
            pkg.Optional("alias"): str,
            pkg.Optional("credentials"): {str: {"username": str, "password": str}},
        },
        "devices": {
            str: {
                "os": pkg.Or(*OSES),
                "type": str,
                pkg.Optional("alias"): str,
                platform_key: str,
                "connections": {
                    str: {
                        "protocol": pkg.Or("ssh", "telnet", "https"),
                        "ip": str,
                        "port": pkg.Use(int),
                        timeout_key: pkg.Or(int, float),
                        login_key: str,
                    },
                },
                pkg.Optional("custom"): {str: pkg.Or(str, int, bool)},
                "interfaces": [{
                    "name": str,
                    pkg.Optional("type"): str,
                    pkg.Optional("mtu"): int,
                    pkg.Optional("vlans"): [int],
                }],
                pkg.Optional("tags"): [str],
            },
        },
    })


def cases():
    data = testbed()
    for defaults in (False, True):
        ours, theirs = ours_schema(defaults), package_schema(defaults)
        # Both must agree before they are timed.
        expected = theirs.validate(data)
        assert ours.validate(data) == expected
        if defaults:
            assert expected["devices"]["dev00000"]["connections"]["cli"]["login"] == "admin"
        name = "shapecheck validate 10k devices" + (", wildcard defaults" if defaults else "")
        yield (name, lambda ours=ours: ours.validate(data), lambda theirs=theirs: theirs.validate(data), 3.0)
