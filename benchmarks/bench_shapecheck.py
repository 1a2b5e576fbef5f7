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
    if defaults:
        timeout, mtu = sc.Default(sc.Or(int, float), 10), sc.Default(int, 1500)
        login = sc.Default(str, "admin")
        timeout_key, mtu_key, login_key = "timeout", "mtu", "login"
    else:
        timeout, mtu, login = sc.Or(int, float), int, str
        timeout_key, mtu_key, login_key = sc.Optional("timeout"), sc.Optional("mtu"), sc.Optional("login")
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
                sc.Optional("platform"): str,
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
                    mtu_key: mtu,
                    sc.Optional("vlans"): sc.ListOf(int),
                }),
                sc.Optional("tags"): sc.ListOf(str),
            },
        },
    })


def package_schema(defaults=False):
    if defaults:
        timeout_key = pkg.Optional("timeout", default=10)
        mtu_key = pkg.Optional("mtu", default=1500)
        login_key = pkg.Optional("login", default="admin")
    else:
        timeout_key, mtu_key, login_key = pkg.Optional("timeout"), pkg.Optional("mtu"), pkg.Optional("login")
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
                pkg.Optional("platform"): str,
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
                    mtu_key: int,
                    pkg.Optional("vlans"): [int],
                }],
                pkg.Optional("tags"): [str],
            },
        },
    })


def without(data, drop_connection_keys, drop_interface_keys):
    """A copy of the data whose connections and interfaces lack some keys."""
    out = dict(data)
    out["devices"] = {}
    for name, device in data["devices"].items():
        device = dict(device)
        device["connections"] = {
            k: {kk: vv for kk, vv in v.items() if kk not in drop_connection_keys}
            for k, v in device["connections"].items()
        }
        device["interfaces"] = [
            {kk: vv for kk, vv in i.items() if kk not in drop_interface_keys} for i in device["interfaces"]
        ]
        out["devices"][name] = device
    return out


def cases():
    data = testbed()
    ours, theirs = ours_schema(), package_schema()
    # Both must agree before they are timed.
    assert ours.validate(data) == theirs.validate(data)
    yield ("shapecheck validate 10k devices vs schema package",
           lambda: ours.validate(data), lambda: theirs.validate(data), 3.0)
