"""Markup resolution over loaded datafiles: vandra.utils.yaml.markup against
the same processor written in plain Python (same action table, same walk,
same string loop, same reference markup).

Shapes:
- a testbed of 10,000 devices with a few hundred references;
- the same testbed where every device holds references;
- a deep shape: chains of nested mappings 150 levels deep.

References whose result is text are written back into the input tree; each
call first puts the original markup text back, so every round does the same
work on both sides.
"""

import re
import typing
from collections.abc import Iterable, MutableMapping

from vandra.utils import utils
from vandra.utils.cloaked_values import SecretString
from vandra.utils.yaml.exceptions import MarkupError
from vandra.utils.yaml.markup import Processor

BASE_PATTERN = re.compile(r"%\w*{.*}")
REFERENCE_PATTERN = re.compile(r"(%{ *(.+?) *})")
ENV_PATTERN = re.compile(r"(%ENV{ *([0-9a-zA-Z\_]+) *})")
INCLUDE_FILE_PATTERN = re.compile(r"(%INCLUDE{ *(.+?) *})")
ASK_PATTERN = re.compile(r"(%ASK{ *(.*?) *})")
ENC_PATTERN = re.compile(r"(%ENC{ *(.*?) *(, *prefix *= *([0-9a-zA-Z\_]+))? *})")
CLI_PATTERN = re.compile(r"(%CLI{ *(?P<cli_key>.*?) *(, *default *= *(?P<default>.*?))?})")
CALLABLE_PATTERN = re.compile(r"(%CALLABLE{ *(?P<method_name>.+?)(\((?P<arguments>.*)\))* *})")
EXTEND_LIST_PATTERN = re.compile(r"%EXTEND_LIST{ *(.+?) *}")


class PyProcessor:
    """The processor's walk, string loop and reference markup in Python."""

    def __init__(self):
        self._inhibit_recurse_exception = False
        self._actions = [
            (self.match_reference_markup, self.p_reference_markup),
            (self.match_env_markup, self.unused),
            (self.match_include_file_markup, self.unused),
            (self.match_ask_markup, self.unused),
            (self.match_enc_markup, self.unused),
            (self.match_cli_markup, self.unused),
            (self.match_callable_markup, self.unused),
            (self.match_extend_list_markup, self.unused),
        ]

    def __call__(self, data, locations=None):
        self._inhibit_recurse_exception = False
        self.original = data
        self.markup_already_seen = {}
        return self._recurse(data, [], locations=locations)

    def _recurse(self, data, index, locations=None):
        from vandra.topology.credentials import Credentials

        try:
            if isinstance(data, (Credentials, SecretString)):
                return data
            if isinstance(data, str):
                return self._process_str(data, index, locations=locations)
            if isinstance(data, MutableMapping):
                return self._process_mutable_mapping(data, index, locations=locations)
            if isinstance(data, (bytes, bytearray)):
                return data
            if isinstance(data, Iterable):
                return self._process_iterable(data, index, locations=locations)
            return data
        except Exception as e:
            if self._inhibit_recurse_exception:
                raise
            self._inhibit_recurse_exception = True
            raise MarkupError(
                "Caught error while processing markups: \nIndex:  {}\nMarkup: {}\n".format(index, data)) from e

    def _iter_mutable_mapping(self, data, index, locations=None):
        for k, v in data.items():
            orig_k = k
            if isinstance(k, str) and not self.match_extend_list_markup(k):
                k = self._process_str(k, index, locations=locations)
                if not isinstance(k, typing.Hashable):
                    raise ValueError("Value {!r} for {} is not hashable".format(k, orig_k))
            yield k, self._recurse(v, index + [k], locations=locations)

    def _process_mutable_mapping(self, data, index, locations=None):
        return type(data)(self._iter_mutable_mapping(data, index, locations=locations))

    def _process_iterable(self, data, index, locations=None):
        return [self._recurse(k, index + [i], locations=locations) for i, k in enumerate(data)]

    def match_reference_markup(self, data):
        return REFERENCE_PATTERN.search(data)

    def match_env_markup(self, data):
        return ENV_PATTERN.search(data)

    def match_include_file_markup(self, data):
        return INCLUDE_FILE_PATTERN.search(data)

    def match_ask_markup(self, data):
        return ASK_PATTERN.search(data)

    def match_enc_markup(self, data):
        return ENC_PATTERN.search(data)

    def match_cli_markup(self, data):
        return CLI_PATTERN.search(data)

    def match_callable_markup(self, data):
        return CALLABLE_PATTERN.search(data)

    def match_extend_list_markup(self, data):
        return EXTEND_LIST_PATTERN.search(data)

    def unused(self, match, data, index, locations=None):
        raise NotImplementedError

    def _process_str(self, data, index, locations=None):
        given = data
        while BASE_PATTERN.search(data):
            for seeker, actioner in self._actions:
                match = seeker(data)
                if not match:
                    continue
                result = actioner(match, data, index, locations=locations)
                if seeker == self.match_reference_markup and isinstance(result, (MutableMapping, Iterable)):
                    self._write_back(index, given, result)
                    return self._recurse(result, index, locations=locations)
                if isinstance(result, str):
                    if result == data:
                        continue
                    data = result
                    break
                return self._recurse(result, index, locations=locations)
            else:
                return data
        return data

    def _write_back(self, index, given, result):
        container = self.original
        try:
            for key in index[:-1]:
                container = container[key]
            node = container[index[-1]]
        except (KeyError, IndexError, TypeError):
            return
        if node is given or (isinstance(node, str) and node == given):
            container[index[-1]] = result

    def p_reference_markup(self, match, data, index, locations=None):
        get_keys = ".keys()" in data
        if get_keys:
            data = data.replace(".keys()", "")
            match = REFERENCE_PATTERN.search(data)
        if not match:
            return None
        dotted = ".".join(str(i) for i in index)
        try:
            value = utils.chainget(self.original, match.group(2))
        except KeyError as e:
            raise MarkupError("Caught error while processing markups: \nIndex:  " + dotted + "\nMarkup: "
                              + match.group(0) + "\n") from e
        try:
            node = utils.chainget(self.original, index)
        except (KeyError, IndexError, TypeError):
            node = None
        path = match.group(2).split(".")
        if (node is not None and value == node) or path == index[: len(path)]:
            raise MarkupError("Detected recursion markup: \nIndex:  " + dotted + "\nMarkup: " + match.group(0) + "\n")
        match_replace = match.group(0).replace("%{", "${")
        if data[match.start():match.end()] == data:
            if get_keys:
                value = value.keys()
            self.markup_already_seen.setdefault(match_replace, value)
            return value
        if type(value) in (list, dict):
            self.markup_already_seen.setdefault(match_replace, value)
            return data.replace(match.group(0), match_replace)
        return data.replace(match.group(0), str(value))


def testbed(devices, reference_every):
    """A testbed datafile as loaded: `devices` devices, one in
    `reference_every` of them with references to shared values.  Returns the
    tree and the (container, key, text) of every reference site."""
    sites = []
    tree = {
        "testbed": {
            "name": "lab",
            "credentials": {"default": {"username": "admin", "password": "secret"}},
            "servers": {"tftp": {"address": "10.0.0.2", "path": "/srv/tftp"}},
            "custom": {"domain": "lab.example.com", "ports": [22, 23, 830]},
        },
        "devices": {},
    }
    for i in range(devices):
        device = {
            "alias": "dev%d" % i,
            "os": "iosxe" if i % 3 else "nxos",
            "type": "router",
            "platform": "cat9k",
            "credentials": {"default": {"username": "admin", "password": "secret"}},
            "connections": {
                "defaults": {"class": "unicon.Unicon", "via": "cli"},
                "cli": {"protocol": "ssh", "ip": "10.%d.%d.1" % (i // 250, i % 250), "port": 22},
            },
            "custom": {"role": "leaf", "rack": i // 40, "tags": ["lab", "core", "r%d" % (i % 7)]},
        }
        if i % reference_every == 0:
            refs = [
                (device["credentials"]["default"], "password", "%{testbed.credentials.default.password}"),
                (device["connections"]["cli"], "port", "%{testbed.custom.ports.0}"),
                (device["custom"], "domain", "r%d.%%{testbed.custom.domain}" % i),
            ]
            for container, key, text in refs:
                container[key] = text
                sites.append((container, key, text))
        tree["devices"]["device%d" % i] = device
    return tree, sites


def deep(chains, depth):
    sites = []
    root = {"shared": {"value": "v", "port": 80}, "chains": []}
    for c in range(chains):
        node = chain = {}
        for d in range(depth):
            node["name"] = "level %d" % d
            node["flags"] = [d, "x", None]
            if d % 50 == 0:
                node["ref"] = "%{shared.value}"
                sites.append((node, "ref", node["ref"]))
            node["next"] = {}
            node = node["next"]
        root["chains"].append(chain)
    return root, sites


def runner(processor, tree, sites):
    def run():
        for container, key, text in sites:
            container[key] = text
        return processor(tree)

    return run


def cases():
    # Resolving a reference spends most of its time in what both sides share
    # (the utilities' chainget, the patterns' searches), hence the lower
    # target of the shape made of references.
    shapes = [
        ("testbed: 10,000 devices, 300 references", testbed(10_000, 100), 5.0),
        ("testbed: 10,000 devices, 30,000 references", testbed(10_000, 1), 2.0),
        ("deep: 100 chains of 150 levels", deep(100, 150), 5.0),
    ]
    for name, (tree, sites), target in shapes:
        ours = runner(Processor(), tree, sites)
        base = runner(PyProcessor(), tree, sites)
        assert ours() == base(), name
        yield "markup " + name, ours, base, target
