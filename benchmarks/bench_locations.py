"""Located loading and copying of location trees.

The datafile is generated: about 1 MB of nested mappings and lists of
scalars, laid out as a testbed file is (devices, connections, interfaces).
"""

import base64
import gc
import random
import tracemalloc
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


def record(line, column, children=()):
    r = Location(children)
    r.file, r.line, r.column = "testbed.yaml", line, column
    return r


def wide_tree(count=100_000):
    """One record with many leaf records under it."""
    return {"devices": record(0, 0, {f"r{i}": record(i + 1, 2) for i in range(count)})}


def deep_tree(chains=200, depth=450):
    """Long chains of records, each a key holding the next."""
    tree = {}
    for c in range(chains):
        link = record(depth, 0)
        for line in reversed(range(depth)):
            link = record(line, 2, {f"level{line}": link})
        tree[f"chain{c}"] = link
    return tree


def leafy_tree(count=20_000):
    """Records whose values are mostly plain values, one nested record each."""
    return {
        f"r{i}": record(i, 0, {"os": "nxos", "port": i, "mtu": 1500, "enabled": True, "timeout": 1.5,
                               "tags": ["core"], "note": None, "alias": f"r{i}", "mgmt": record(i, 4)})
        for i in range(count)
    }


def nested_tree(fanout=4, depth=8):
    """Records whose values are nested records, all the way down."""
    def build(level, line):
        if level == depth:
            return record(line, level)
        return record(line, level, {f"n{i}": build(level + 1, line * fanout + i) for i in range(fanout)})
    return {"root": build(0, 0)}


def copy_cases(name, tree, target):
    yield (f"locations: location_deepcopy, {name}", lambda: location_deepcopy(tree),
           lambda: python_location_deepcopy(tree), target)
    # Freeing the copy costs both sides the same, so the ratio of copy and
    # release together stays below that of the copy alone.
    yield (f"locations: location_deepcopy, {name}, released",
           lambda: location_deepcopy(tree) and None, lambda: python_location_deepcopy(tree) and None)


class PlainParsingLoader(LocSafeLoader):
    """The located loader as it reads without libyaml: a subclass that
    overrides a scanner method gets the plain parser."""

    def get_token(self):
        return super().get_token()


class NativeLoader(LocSafeLoader):
    """The located loader with its native road on."""

    _native_road = True


class LibyamlRoadLoader(LocSafeLoader):
    """The located loader with its native road off: libyaml's parser with
    PyYAML's constructor."""

    _native_road = False


def anchored_datafile(target_bytes):
    """The datafile with shared defaults: every device merges them and
    names its tags by an alias."""
    head = ("defaults: &defaults\n  type: router\n  connections: &cli\n    cli: {protocol: ssh, port: 22}\n"
            "common_tags: &tags [core, edge, lab]\n")
    text = make_datafile(target_bytes, seed=13)
    return head + text.replace("    type: router\n", "    <<: *defaults\n").replace(
        "    tags: [core, edge, lab]\n", "    tags: *tags\n    cli: *cli\n")


def anchored_cases():
    """Anchors, aliases and merge keys: the native road against the libyaml
    road, which builds them through PyYAML's constructor."""
    for size, label in [(250_000, "0.25"), (1_000_000, "1")]:
        text = anchored_datafile(size)
        yield (f"locations: native road vs libyaml road, anchors and merge keys, {label} MB",
               loading(NativeLoader, text, True), loading(LibyamlRoadLoader, text, True))


def flow_datafile(target_bytes):
    """The same kind of data written in flow style, one device per line."""
    data = yaml.safe_load(make_datafile(target_bytes * 2 // 3, seed=11))
    return yaml.safe_dump(data, default_flow_style=True, width=200)


class LibyamlRoadLoader(LocSafeLoader):
    """The located loader with its native road off: libyaml's parser with
    PyYAML's constructor."""

    _native_road = False


def tagged_datafile(target_bytes, seed=5):
    """Devices whose entries use the other standard tags: a set of roles, an
    ordered map of steps and a binary key."""
    rnd = random.Random(seed)
    parts = ["devices:\n"]
    size = len(parts[0])
    n = 0
    while size < target_bytes:
        roles = ", ".join(rnd.sample(["core", "edge", "lab", "spine", "leaf", "border"], 3))
        steps = "".join(f"      - step{i}: {rnd.choice(['ping', 'reload', 'copy'])}\n" for i in range(rnd.randrange(2, 5)))
        chunk = (f"  r{n}:\n    roles: !!set {{{roles}}}\n    steps: !!omap\n{steps}"
                 f"    order: !!pairs [a: {rnd.randrange(100)}, b: {rnd.randrange(100)}]\n"
                 f"    key: !!binary {base64.b64encode(rnd.randbytes(12)).decode()}\n"
                 f"    mtu: {rnd.choice([1500, 9000])}\n")
        parts.append(chunk)
        size += len(chunk)
        n += 1
    return "".join(parts)


def reading_all(loader_cls, text):
    """Every document of a stream, as yaml.load_all reads them."""
    def load():
        container = {}
        loader = loader_cls(text, locations=container, file_name="testbed.yaml")
        try:
            documents = []
            while loader.check_data():
                documents.append(loader.get_data())
            return documents, container
        finally:
            loader.dispose()
    return load


def loading(loader_cls, text, located):
    def load():
        # The caller keeps its container with the data: both are released
        # after the clock stops, as the plain loader's data are.
        if located:
            container = {}
            loader = loader_cls(text, locations=container, file_name="testbed.yaml")
        else:
            loader = loader_cls(text)
        try:
            return loader.get_single_data(), container if located else None
        finally:
            loader.dispose()
    return load


def peak_memory(fn):
    gc.collect()
    tracemalloc.start()
    try:
        result = fn()
        return tracemalloc.get_traced_memory()[1], result
    finally:
        tracemalloc.stop()


def print_native_memory_ratio():
    text = make_datafile(2_000_000)
    ours, _ = peak_memory(loading(NativeLoader, text, True))
    csafe, _ = peak_memory(loading(yaml.CSafeLoader, text, False))
    print(f"locations: peak memory of a native located load of 2 MB: {ours / 2**20:.1f} MiB, "
          f"CSafeLoader {csafe / 2**20:.1f} MiB, ratio {ours / csafe:.2f} (at most 1.00)")


def print_memory_ratio():
    text = make_datafile(2_000_000)
    ours, _ = peak_memory(loading(LocSafeLoader, text, True))
    plain, _ = peak_memory(loading(PlainParsingLoader, text, True))
    print(f"locations: peak memory of a located load of 2 MB: {ours / 2**20:.1f} MiB, "
          f"plain parsing {plain / 2**20:.1f} MiB, ratio {ours / plain:.2f} (at most 1.00)")


def cases():
    text = make_datafile()
    plain_load = loading(yaml.SafeLoader, text, False)

    # at most 0.30 times the plain loader's time, with or without a container
    yield ("locations: LocSafeLoader with container vs SafeLoader, 1 MB", loading(LocSafeLoader, text, True),
           plain_load, 1 / 0.30)
    yield ("locations: LocSafeLoader without container vs SafeLoader, 1 MB", loading(LocSafeLoader, text, False),
           plain_load, 1 / 0.30)
    yield "locations: (for comparison) CSafeLoader vs SafeLoader, 1 MB", loading(yaml.CSafeLoader, text, False), plain_load
    small = make_datafile(250_000)
    yield ("locations: LocSafeLoader with container vs SafeLoader, 0.25 MB", loading(LocSafeLoader, small, True),
           loading(yaml.SafeLoader, small, False), 1 / 0.30)
    flow = flow_datafile(500_000)
    yield ("locations: LocSafeLoader with container, flow style, 0.5 MB", loading(LocSafeLoader, flow, True),
           loading(yaml.SafeLoader, flow, False), 1 / 0.30)
    yield ("locations: (for comparison) CSafeLoader, flow style, 0.5 MB", loading(yaml.CSafeLoader, flow, False),
           loading(yaml.SafeLoader, flow, False))
    print_memory_ratio()

    # The native road against libyaml-backed PyYAML: at most 0.25 of its
    # time at every size, the ratio not growing with size.
    for size, label in [(250_000, "0.25"), (1_000_000, "1"), (4_000_000, "4"), (16_000_000, "16")]:
        text_n = make_datafile(size)
        yield (f"locations: native road with container vs CSafeLoader, {label} MB", loading(NativeLoader, text_n, True),
               loading(yaml.CSafeLoader, text_n, False), 1 / 0.25)
    print_native_memory_ratio()
    yield from anchored_cases()

    # Documents the native road builds beyond plain data: standard tags,
    # and streams of several documents, against the libyaml road.
    tagged = tagged_datafile(500_000)
    yield ("locations: native vs libyaml road, set/omap/pairs/binary, 0.5 MB", loading(NativeLoader, tagged, True),
           loading(LibyamlRoadLoader, tagged, True))
    stream = "".join(f"--- # part {i}\n" + make_datafile(5_000, seed=i) for i in range(100))
    yield ("locations: native vs libyaml road, stream of 100 documents", reading_all(NativeLoader, stream),
           reading_all(LibyamlRoadLoader, stream))
    # Anchors in a stream send every document through the node-graph build.
    anchored_stream = "".join("---\n" + anchored_datafile(5_000) + tagged_datafile(2_000, seed=i).replace("devices:", "tagged:", 1)
                              for i in range(100))
    yield ("locations: native vs libyaml road, stream of 100 anchored, tagged documents",
           reading_all(NativeLoader, anchored_stream), reading_all(LibyamlRoadLoader, anchored_stream))
    yield ("locations: native vs libyaml road, stream of 100 tagged documents",
           reading_all(NativeLoader, "".join("---\n" + tagged_datafile(5_000, seed=i) for i in range(100))),
           reading_all(LibyamlRoadLoader, "".join("---\n" + tagged_datafile(5_000, seed=i) for i in range(100))))

    tree = {}
    loader = LocSafeLoader(text, locations=tree, file_name="testbed.yaml")
    loader.get_single_data()
    loader.dispose()
    # Most of a copy's time is the interpreter's own: allocating a record,
    # its table and the fresh pages under them, and the insertion.  A C loop
    # that makes only those (the same records, keys and nesting, nothing
    # read from the source, no positions) measured 5.1 to 5.5 times the
    # Python algorithm's speed on this tree (CPython 3.11 and 3.13), and 4.4
    # to 5.7 on the wide and deep ones on 3.13: the copy, which reads every
    # record and copies its position besides, lands somewhat below that.
    yield ("locations: location_deepcopy of its tree vs Python",
           lambda: location_deepcopy(tree), lambda: python_location_deepcopy(tree), 5.0)
    # The same, with each copy released inside the timed call: freeing the
    # 89,000 records costs both sides the same.
    yield ("locations: location_deepcopy, copy then released",
           lambda: location_deepcopy(tree) and None, lambda: python_location_deepcopy(tree) and None)
    # Other shapes, 40,000 to 100,000 records each: one record with 100,000
    # leaf records; 200 chains of 450 records; 20,000 records of 8 plain
    # values and one record; records of 4 records, 8 levels down.
    yield from copy_cases("wide tree", wide_tree(), 5.0)
    yield from copy_cases("deep tree", deep_tree(), 5.0)
    yield from copy_cases("mostly leaves", leafy_tree(), 5.0)
    yield from copy_cases("mostly nested", nested_tree(), 5.0)
