"""Located loading and copying of location trees.

The datafile is generated: about 1 MB of nested mappings and lists of
scalars, laid out as a testbed file is (devices, connections, interfaces).
"""

import random
from collections.abc import MutableMapping

import yaml

from vandra.utils.locations import Location, LocSafeLoader, location_deepcopy


def make_datafile(target_bytes=1_000_000, seed=7):
    rnd = random.Random(seed)
    parts = [
        "testbed:\n  name: lab-east\n  credentials:\n"
        "    default: {username: admin, password: secret}\n",
        "devices:\n",
    ]
    size = sum(map(len, parts))
    n = 0
    while size < target_bytes:
        lines = [
            f"  r{n}:\n",
            f"    os: {rnd.choice(['iosxe', 'nxos', 'junos', 'linux'])}\n",
            f"    type: router\n    enabled: {rnd.choice(['true', 'false'])}\n",
            f"    mgmt_ip: 10.{n % 250}.{rnd.randrange(250)}.{rnd.randrange(250)}\n",
            "    connections:\n      cli:\n        protocol: ssh\n",
            f"        port: {rnd.randrange(22, 30000)}\n        timeout: {rnd.random() * 60:.2f}\n",
            "    tags: [core, edge, lab]\n",
            "    interfaces:\n",
        ]
        for i in range(rnd.randrange(2, 6)):
            lines.append(f"      Ethernet{i}/{rnd.randrange(48)}:\n")
            lines.append(f"        link: link-{n}-{i}\n        mtu: {rnd.choice([1500, 9000])}\n")
            lines.append("        vlans:\n")
            lines.extend(f"          - {rnd.randrange(4096)}\n" for _ in range(rnd.randrange(1, 4)))
            lines.append(
                f"        description: \"uplink to {rnd.choice(['spine', 'leaf', 'core'])} {i}\"\n"
                "        shutdown: null\n"
            )
        chunk = "".join(lines)
        parts.append(chunk)
        size += len(chunk)
        n += 1
    return "".join(parts)


def python_location_deepcopy(d):
    if isinstance(d, Location):
        copy = Location()
        copy.file = d.file
        copy.line = d.line
        copy.column = d.column
    elif isinstance(d, MutableMapping):
        copy = {}
    else:
        return d
    for key, value in d.items():
        copy[key] = python_location_deepcopy(value)
    return copy


def cases():
    text = make_datafile()

    def plain_load():
        loader = yaml.SafeLoader(text)
        try:
            return loader.get_single_data()
        finally:
            loader.dispose()

    def located_load():
        # The caller keeps its container with the data: both are released
        # after the clock stops, as the plain loader's data are.
        container = {}
        loader = LocSafeLoader(text, locations=container, file_name="testbed.yaml")
        try:
            return loader.get_single_data(), container
        finally:
            loader.dispose()

    # ours must take at most 1.05 times the plain loader's time
    yield "locations: LocSafeLoader with container vs SafeLoader, 1 MB", located_load, plain_load, 1 / 1.05

    tree = {}
    loader = LocSafeLoader(text, locations=tree, file_name="testbed.yaml")
    loader.get_single_data()
    loader.dispose()
    yield ("locations: location_deepcopy of its tree vs Python",
           lambda: location_deepcopy(tree), lambda: python_location_deepcopy(tree), 5.0)
    # The same, with each copy released inside the timed call: freeing the
    # 89,000 records costs both sides the same.
    yield ("locations: location_deepcopy, copy then released",
           lambda: location_deepcopy(tree) and None, lambda: python_location_deepcopy(tree) and None)
