"""Encoding and decoding of 100,000 secrets with the obscuring representer,
against the same logic written in plain Python: the representer's encode()
and a secret's plaintext for short and long secrets, ASCII and Latin-1, and
the whole of from_plaintext for short ones, with a configured key and with
the default key (which logs a debug line at every key lookup)."""

import base64
import logging
import random
import uuid
from collections import UserString
from inspect import isclass

from vandra.configuration import configuration as cfg
from vandra.utils.cloaked_values import (
    ObscuringSecretStringRepresenter,
    PlainTextSecretStringRepresenter,
    SecretString,
)
from vandra.utils.import_utils import import_from_name

logger = logging.getLogger("bench.cloaked_values")

CNF_SEC = "secrets"
CNF_STR = "string"
CNF_SS_REP = "representer"
CNF_SS_KEY = "key"


class PyContainer(object):
    def __init__(self, obj):
        if not isinstance(obj, PySecretString):
            raise Exception("Object of type SecretString expected, but type {} given.".format(type(obj)))
        self.obj = obj


class PyBaseRepresenter(PyContainer):
    DEFAULT_KEY = "zebra_hollow_pine"
    LOGGED_KEY_WARNING = False

    @classmethod
    def keygen(cls):
        return str(uuid.uuid4())

    def __init__(self, obj, prefix=CNF_STR):
        super().__init__(obj)
        self.prefix = prefix

    @property
    def key(self):
        key = cfg.get(CNF_SEC, {}).get(self.prefix, {}).get(CNF_SS_KEY)
        if key:
            return key
        logger.debug("Using a default key as Vandra configuration under [{sec}] {sstr}.{key} was not specified."
                      .format(sec=CNF_SEC, sstr=self.prefix, key=CNF_SS_KEY))
        return self.DEFAULT_KEY

    def encode(self):
        raise NotImplementedError("{} does not implement encode.".format(self.__class__.__name__))

    def decode(self):
        raise NotImplementedError("{} does not implement decode.".format(self.__class__.__name__))


class PyPlainText(PyBaseRepresenter):
    def encode(self):
        return self.obj.data

    def decode(self):
        return self.obj.data


class PyObscuring(PyBaseRepresenter):
    def encode(self):
        key = self.key
        text = self.obj.data
        for position, char in enumerate(text):
            if ord(char) > 0xFF:
                raise ValueError("character above U+00FF at position {}".format(position))
        shifted = []
        for i in range(len(text)):
            key_c = key[i % len(key)]
            shifted.append(chr((ord(text[i]) + ord(key_c)) % 256))
        return base64.urlsafe_b64encode("".join(shifted).encode()).decode()

    def decode(self):
        stored = self.obj.data
        key = self.key
        text = base64.urlsafe_b64decode(stored).decode()
        plain = []
        for i in range(len(text)):
            key_c = key[i % len(key)]
            plain.append(chr((ord(text[i]) - ord(key_c) + 256) % 256))
        return "".join(plain)


class PySecretString(UserString):
    @staticmethod
    def _get_cls(cls_or_cls_name):
        if not cls_or_cls_name:
            return None
        if isinstance(cls_or_cls_name, str) and "." in cls_or_cls_name:
            return import_from_name(cls_or_cls_name)
        if isclass(cls_or_cls_name):
            return cls_or_cls_name
        logger.warning("Could not convert {} to a class.".format(cls_or_cls_name))
        return None

    @classmethod
    def _validate_rep(cls, rep_cls):
        if rep_cls and not issubclass(rep_cls, PyBaseRepresenter):
            raise Exception("Representer class {} must inherit from PyBaseRepresenter.".format(rep_cls))

    @classmethod
    def _get_rep(cls, representer_cls, prefix):
        cls._validate_rep(representer_cls)
        cnf_ss_rep_cls = cls._get_cls(cfg.get(CNF_SEC, {}).get(prefix, {}).get(CNF_SS_REP))
        cls._validate_rep(cnf_ss_rep_cls)
        return representer_cls or cnf_ss_rep_cls or PyObscuring

    @classmethod
    def from_plaintext(cls, plaintext, representer_cls=None, prefix=CNF_STR):
        plaintext_obj = cls(plaintext, representer_cls=PyPlainText, prefix=prefix)
        representer_cls = cls._get_rep(representer_cls=representer_cls, prefix=prefix)
        encoded = representer_cls(plaintext_obj, prefix=prefix).encode()
        return cls(encoded, representer_cls=representer_cls, prefix=prefix)

    def __init__(self, secret_string, representer_cls=None, prefix=CNF_STR):
        super().__init__(secret_string)
        self.representer_cls = self._get_rep(representer_cls=representer_cls, prefix=prefix)
        self.representer = self.representer_cls(self, prefix=prefix)
        try:
            self.plaintext
        except ImportError:
            raise
        except Exception as e:
            raise Exception("The secret string '{}' has the wrong format.\nIt cannot be decoded with "
                            "representer {}.".format("*" * len(self.data), self.representer_cls.__name__)) from e

    def __str__(self):
        return "*" * len(self.data)

    __repr__ = __str__

    @property
    def plaintext(self):
        return self.representer.decode()


N = 100_000
ASCII = "".join(chr(c) for c in range(0x21, 0x7F))
LATIN1 = "".join(chr(c) for c in range(0xA1, 0x100))


def texts(alphabet, low, high, seed):
    rng = random.Random(seed)
    return ["".join(rng.choice(alphabet) for _ in range(rng.randint(low, high))) for _ in range(N)]


SHAPES = [
    ("short ASCII", ASCII, 8, 16),
    ("short Latin-1", LATIN1, 8, 16),
    ("long ASCII", ASCII, 60, 100),
    ("long Latin-1", LATIN1, 60, 100),
]

CONFIGURED_KEY = "a configured key"


class ConfiguredKey:
    """The secrets section for the duration of one side's run."""

    def __init__(self, key):
        self.key = key

    def __enter__(self):
        self.saved = cfg.get(CNF_SEC)
        cfg.set(CNF_SEC, {CNF_STR: {CNF_SS_KEY: self.key}} if self.key else {})

    def __exit__(self, *exc):
        cfg.set(CNF_SEC, self.saved)
        if self.saved is None:
            dict.pop(cfg, CNF_SEC)


def timed_with(key, work):
    def run():
        with ConfiguredKey(key):
            return work()
    return run


def sides(plaintexts, key):
    """The same secrets on both sides: representers holding the plaintexts
    and the secret strings made from them."""
    with ConfiguredKey(key):
        ours = [SecretString.from_plaintext(p) for p in plaintexts]
        theirs = [PySecretString.from_plaintext(p) for p in plaintexts]
        assert [s.data for s in ours] == [s.data for s in theirs]
        assert [s.plaintext for s in ours[:1000]] == plaintexts[:1000]
        ours_reps = [ObscuringSecretStringRepresenter(SecretString(p, representer_cls=PlainTextSecretStringRepresenter))
                     for p in plaintexts]
        theirs_reps = [PyObscuring(PySecretString(p, representer_cls=PyPlainText)) for p in plaintexts]
    return ours, theirs, ours_reps, theirs_reps


def cases():
    for index, (shape, alphabet, low, high) in enumerate(SHAPES):
        plaintexts = texts(alphabet, low, high, index)
        keys = [("configured key", CONFIGURED_KEY)]
        if shape == "short ASCII":
            keys.append(("default key", None))
        for key_name, key in keys:
            ours, theirs, ours_reps, theirs_reps = sides(plaintexts, key)
            label = "{}, {}".format(shape, key_name)
            # Without a configured key every lookup also calls the logger's
            # debug (Python code on both sides), which bounds the ratio.
            target = 5.0 if key else 3.5
            yield ("cloaked: encode() 100k {}".format(label),
                   timed_with(key, lambda reps=ours_reps: [r.encode() for r in reps]),
                   timed_with(key, lambda reps=theirs_reps: [r.encode() for r in reps]), target)
            yield ("cloaked: plaintext 100k {}".format(label),
                   timed_with(key, lambda secrets=ours: [s.plaintext for s in secrets]),
                   timed_with(key, lambda secrets=theirs: [s.plaintext for s in secrets]), target)
            if shape.startswith("short"):
                # Three secret strings and three representers made through
                # the class protocol and five configuration reads per call,
                # on both sides alike, bound this ratio.
                yield ("cloaked: from_plaintext 100k {}".format(label),
                       timed_with(key, lambda: [SecretString.from_plaintext(p) for p in plaintexts]),
                       timed_with(key, lambda: [PySecretString.from_plaintext(p) for p in plaintexts]), 3.0)
