"""The schema of the lab datafiles (lab.yaml and the files it extends).

Used as ``vandra datafile lab.yaml --schema lab_schema.SCHEMA`` with this
folder on the module search path.
"""

import ipaddress

from vandra.utils.shapecheck import Any, Default, ListOf, Optional, Or, Schema, Use


def address(text):
    """An IPv4 or IPv6 address, kept as written."""
    ipaddress.ip_address(text)
    return text


def interface_address(text):
    """An address with its prefix length, such as 192.168.10.1/30."""
    ipaddress.ip_interface(text)
    return text


CREDENTIAL = {
    "username": str,
    Optional("password"): Any(),  # a secret string once its %ENC{...} is resolved
}

CONNECTION = {
    "protocol": Or("ssh", "telnet"),
    "ip": Use(address),
    Optional("port"): int,
}

SCHEMA = Schema({
    "testbed": {
        "name": str,
        Optional("alias"): str,
        "connect_timeout": Default(int, 60),
        "credentials": {Any(): CREDENTIAL},
        Optional("servers"): {
            Any(): {
                "address": Use(address),
                Optional("port"): int,
                "protocols": ListOf(str),
            },
        },
    },
    "devices": {
        Any(): {
            "os": Or("iosxe", "nxos", "iosxr", "linux"),
            "type": Or("router", "switch", "server"),
            Optional("platform"): str,
            "connections": {Any(): CONNECTION},
        },
    },
    Optional("topology"): {
        Any(): {
            "interfaces": {
                Any(): {
                    "link": str,
                    Optional("ipv4"): Use(interface_address),
                },
            },
        },
    },
})
