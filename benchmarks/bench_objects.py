"""find over a testbed of 10,000 devices with 8 interfaces each:
vandra.utils.objects against the same algorithm in plain Python
(objects_baseline.py).

Shapes: path requirements with named groups over the nested testbed
(values with their key paths), over a list of device dicts and over device
objects with attributes; keyword requirements over the 80,000 interface
dicts and objects, and a nested keyword requirement over devices whose
interfaces are a list.
"""

import objects_baseline as base

from vandra.utils import objects as ours

DEVICES = 10_000
INTERFACES = 8


class Node:
    """A topology-like object: its data are attributes."""

    def __init__(self, **attributes):
        self.__dict__.update(attributes)


def interface(d, i):
    return {
        "status": "up" if (d + i) % 3 else "down",
        "type": "ethernet" if i % 4 else "loopback",
        "vlan": 100 + (d * 7 + i) % 400,
        "speed": 1000 if i % 2 else 10000,
    }


def testbed():
    devices = {}
    for d in range(DEVICES):
        devices["dev%05d" % d] = {
            "os": "iosxe" if d % 2 else "nxos",
            "type": "router",
            "interfaces": {"GigabitEthernet0/%d" % i: interface(d, i) for i in range(INTERFACES)},
        }
    return {"name": "lab", "devices": devices}


def cases():
    tb = testbed()
    device_dicts = list(tb["devices"].values())
    device_objects = [Node(name=n, os=d["os"], interfaces=d["interfaces"]) for n, d in tb["devices"].items()]
    interface_dicts = [intf for d in device_dicts for intf in d["interfaces"].values()]
    interface_objects = [Node(**intf) for intf in interface_dicts]
    listed = [dict(d, interfaces=list(d["interfaces"].values())) for d in device_dicts]

    def both(name, call, target=5.0):
        return (name, lambda: call(ours), lambda: call(base), target)

    yield both(
        "objects: path, named groups, testbed -> (value, key path)",
        lambda m: m.find(
            [tb],
            m.R(["devices", "(?P<device>.*)", "interfaces", "(?P<interface>Gig.*)", "status", "up"]),
            filter_=False,
        ),
    )
    yield both(
        "objects: path, named groups, 10k device dicts",
        lambda m: m.find(device_dicts, m.R(["interfaces", "(?P<interface>.*)", "status", "down"])),
    )
    yield both(
        "objects: path + Operator, 10k device objects -> pairs",
        lambda m: m.find(
            device_objects, m.R(["interfaces", "(?P<interface>.*)", "vlan", m.Operator("(1.*)")]), filter_=False
        ),
    )
    yield both(
        "objects: keywords, 80k interface dicts",
        lambda m: m.find(interface_dicts, m.R(status="up", type="(eth.*)", speed=1000)),
    )
    yield both(
        "objects: keywords + Not, 80k interface objects",
        lambda m: m.find(interface_objects, m.R(status=m.Not("down"), speed=1000, type="(eth.*)")),
    )
    yield both(
        "objects: nested keyword, 10k devices with interface lists",
        lambda m: m.find(listed, m.R(os="iosxe", interfaces__status="down", interfaces__type="loopback")),
    )
