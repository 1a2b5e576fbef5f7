"""typecast_str and decode_cli_string over 100,000 mixed command-line words,
against the same logic written in plain Python."""

import base64
import json
import logging
import random
import re
from urllib import parse

from vandra.utils.strings import decode_cli_string, typecast_str

logger = logging.getLogger("bench.strings")


class PyTypeGuesser:
    def __call__(self, value):
        if not isinstance(value, str):
            return value
        try:
            if self.is_int(value):
                return int(value)
            elif self.is_float(value):
                return float(value)
            elif self.is_bool(value):
                return self.to_bool(value)
            elif self.is_none(value):
                return None
        except Exception:
            pass
        return value

    def is_type(self, value, type_):
        try:
            type_(value)
            return True
        except Exception:
            return False

    def is_bool(self, value):
        return value.lower() in ("true", "false", "yes", "no", "on", "off")

    def to_bool(self, value):
        return value.lower() in ("true", "yes", "on")

    def is_none(self, value):
        return value.lower() == "none"

    def is_float(self, value):
        return self.is_type(value, float)

    def is_int(self, value):
        return self.is_type(value, int)


py_typecast = PyTypeGuesser()


def py_decode(value):
    try:
        value = parse.unquote(value)
        if re.search("[^-A-Za-z0-9_=]", value):
            return value
        if "=" in value.strip("="):
            return value
        decoded = base64.urlsafe_b64decode(value)
        logger.debug("base64 decoded value for {} is {}".format(value, decoded))
        return decoded
    except Exception:
        return value


def words(n=100_000):
    rng = random.Random(7)
    pool = [
        lambda: str(rng.randint(-10**6, 10**6)),
        lambda: "{:.3f}".format(rng.random() * 100),
        lambda: rng.choice(["true", "False", "yes", "NO", "on", "off", "None"]),
        lambda: rng.choice(["eth0", "GigabitEthernet0/0/1", "router-1", "n/a", "hello world"]),
        lambda: base64.urlsafe_b64encode(json.dumps({"k": rng.randint(0, 99)}).encode()).decode(),
        lambda: parse.quote(json.dumps({"a": rng.randint(0, 9), "b": "x y"})),
        lambda: "key{}=value".format(rng.randint(0, 9)),
    ]
    return [rng.choice(pool)() for _ in range(n)]


def cases():
    data = words()
    yield ("strings: typecast_str, 100k words",
           lambda: [typecast_str(w) for w in data],
           lambda: [py_typecast(w) for w in data])
    yield ("strings: decode_cli_string, 100k words",
           lambda: [decode_cli_string(w) for w in data],
           lambda: [py_decode(w) for w in data])
