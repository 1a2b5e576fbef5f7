import base64
import binascii
import gc
import importlib
import importlib.abc
import logging
import re
import subprocess
import sys
import textwrap
import weakref

import pytest

import vandra.configuration
import vandra.utils.import_utils
from vandra.utils import cloaked_values as cv
from vandra.utils.cloaked_values import (
    BaseSecretStringContainer,
    BaseSecretStringRepresenter,
    FernetSecretStringRepresenter,
    ObscuringSecretStringRepresenter,
    PlainTextSecretStringRepresenter,
    SecretString,
    to_plaintext,
)

cryptography_fernet = pytest.importorskip("cryptography.fernet")

LOGGER = "vandra.utils.cloaked_values"
BUILTIN_KEY = "zebra_hollow_pine"
DEFAULT_KEY_DEBUG = "Using a default key as Vandra configuration under [secrets] {}.key was not specified."
MISSING_CIPHER = ("FernetSecretStringRepresenter can only be used when the following commands are executed : \n"
                  "pip install cryptography")


# The obscured form written out in plain Python, straight from its
# definition: shift by the key modulo 256, UTF-8, URL-safe base64.
def obscure(plaintext, key):
    shifted = "".join(chr((ord(c) + ord(key[i % len(key)])) % 256) for i, c in enumerate(plaintext))
    return base64.urlsafe_b64encode(shifted.encode("utf-8")).decode("ascii")


def unobscure(stored, key):
    text = base64.urlsafe_b64decode(stored).decode("utf-8")
    return "".join(chr((ord(c) - ord(key[i % len(key)]) + 256) % 256) for i, c in enumerate(text))


def messages(caplog, level):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno == level]


@pytest.fixture
def debug_log(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    return caplog


@pytest.fixture
def fernet_key(config):
    key = FernetSecretStringRepresenter.keygen()
    config.set("secrets.string.key", key)
    return key


# Representers a user would write, named by dotted path in the configuration.
class ReversingRepresenter(BaseSecretStringRepresenter):
    def encode(self):
        return self.obj.data[::-1]

    def decode(self):
        return self.obj.data[::-1]


class OwnDefaultKeyRepresenter(ObscuringSecretStringRepresenter):
    DEFAULT_KEY = "own"


class NotARepresenter:
    pass


def test_module_binds_its_names_in_order():
    names = [n for n in vars(cv) if not n.startswith("__")]
    assert names == [
        "uuid", "base64", "logging", "import_from_name", "UserString", "isclass", "Fernet", "logger",
        "CNF_SEC", "CNF_STR", "CNF_SS_REP", "CNF_SS_KEY", "cfg",
        "BaseSecretStringContainer", "BaseSecretStringRepresenter", "PlainTextSecretStringRepresenter",
        "ObscuringSecretStringRepresenter", "FernetSecretStringRepresenter", "to_plaintext", "SecretString",
    ]
    assert cv.__all__ == ["SecretString", "to_plaintext", "FernetSecretStringRepresenter"]
    assert (cv.CNF_SEC, cv.CNF_STR, cv.CNF_SS_REP, cv.CNF_SS_KEY) == ("secrets", "string", "representer", "key")
    assert cv.cfg is vandra.configuration.configuration
    assert cv.import_from_name is vandra.utils.import_utils.import_from_name
    assert cv.Fernet is cryptography_fernet.Fernet
    assert cv.logger is logging.getLogger(LOGGER)
    assert SecretString.__mro__[1].__name__ == "UserString"
    assert ObscuringSecretStringRepresenter.__mro__[1:3] == (BaseSecretStringRepresenter, BaseSecretStringContainer)
    assert BaseSecretStringRepresenter.DEFAULT_KEY == BUILTIN_KEY
    assert SecretString.__repr__ is SecretString.__str__
    assert SecretString.__module__ == LOGGER and SecretString.from_plaintext.__qualname__ == "SecretString.from_plaintext"


# ---------------------------------------------------------------------------
# SecretString
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("plaintext", ["", "x", "pa55word", "an ordinary passphrase" * 3, "é" * 7])
def test_a_secret_prints_one_star_per_encoded_character(config, plaintext):
    secret = SecretString.from_plaintext(plaintext)
    assert secret.data == obscure(plaintext, BUILTIN_KEY)
    assert str(secret) == repr(secret) == "*" * len(secret.data)
    assert plaintext == "" or plaintext not in str(secret) + repr(secret) + "{}".format(secret)


@pytest.mark.parametrize(
    "value, expected",
    [(42, "42"), (None, "None"), (3.5, "3.5"), (b"ab", "b'ab'")],
)
def test_to_plaintext_of_what_is_no_secret(value, expected):
    assert to_plaintext(value) == expected


def test_to_plaintext_returns_text_itself_and_decodes_secrets(config):
    class Text(str):
        pass

    text, sub = "abc", Text("abc")
    assert to_plaintext(text) is text and to_plaintext(sub) is sub
    assert to_plaintext(SecretString.from_plaintext("hunter2")) == "hunter2"


@pytest.mark.parametrize(
    "stored, cause",
    [
        ("abc", binascii.Error),            # padding
        ("abcde===", binascii.Error),       # one data character too many
        ("w6k\u00e9", ValueError),          # not ASCII
        ("_w==", UnicodeDecodeError),       # the byte 0xFF
        ("wg==", UnicodeDecodeError),       # a lone lead byte
    ],
)
def test_text_that_does_not_decode_is_refused_without_showing_it(config, stored, cause):
    with pytest.raises(Exception) as info:
        SecretString(stored)
    assert type(info.value) is Exception
    assert str(info.value) == ("The secret string '{}' has the wrong format.\n"
                               "It cannot be decoded with representer ObscuringSecretStringRepresenter."
                               .format("*" * len(stored)))
    assert stored not in str(info.value)
    assert isinstance(info.value.__cause__, cause)
    assert info.value.__suppress_context__


class RaisingRepresenter(BaseSecretStringRepresenter):
    error = None

    def decode(self):
        raise type(self).error


@pytest.mark.parametrize("error", [ImportError("no lib"), ModuleNotFoundError("no mod"), KeyboardInterrupt()])
def test_the_decode_check_lets_import_errors_and_interrupts_pass(config, monkeypatch, error):
    monkeypatch.setattr(RaisingRepresenter, "error", error)
    with pytest.raises(type(error)) as info:
        SecretString("abc", representer_cls=RaisingRepresenter)
    assert info.value is error


def test_construction_keeps_the_text_or_its_text_form(config):
    plain = PlainTextSecretStringRepresenter
    assert SecretString(42, representer_cls=plain).data == "42"
    original = SecretString.from_plaintext("secret")
    copy = SecretString(original)
    assert copy.data == original.data and copy.plaintext == "secret"
    assert copy.representer_cls is ObscuringSecretStringRepresenter
    assert copy.representer.obj is copy and copy.representer.prefix == "string"
    by_keyword = SecretString(secret_string=original.data, representer_cls=None, prefix="string")
    assert by_keyword.plaintext == "secret"


@pytest.mark.parametrize("plaintext", ["", "p", "pässwörd ÿ", "x" * 1000, "".join(map(chr, range(256)))])
def test_from_plaintext_on_a_subclass_round_trips(config, plaintext):
    class Secret(SecretString):
        pass

    secret = Secret.from_plaintext(plaintext=plaintext)
    assert type(secret) is Secret
    assert secret.data == obscure(plaintext, BUILTIN_KEY)
    assert secret.plaintext == to_plaintext(secret) == plaintext


def test_from_plaintext_with_the_plain_text_representer_stores_the_plaintext(config):
    secret = SecretString.from_plaintext("open", representer_cls=PlainTextSecretStringRepresenter)
    assert secret.data == "open" and secret.representer_cls is PlainTextSecretStringRepresenter


def test_an_explicit_representer_must_be_a_class_object(config):
    with pytest.raises(TypeError):
        SecretString("abc", representer_cls="vandra.utils.cloaked_values.PlainTextSecretStringRepresenter")


@pytest.mark.parametrize("obj, type_text", [("abc", "<class 'str'>"), (None, "<class 'NoneType'>")])
def test_a_container_serves_only_secret_strings(config, obj, type_text):
    with pytest.raises(Exception) as info:
        BaseSecretStringContainer(obj)
    assert str(info.value) == "Object of type SecretString expected, but type {} given.".format(type_text)
    with pytest.raises(Exception, match="expected, but type"):
        ObscuringSecretStringRepresenter(obj, prefix="string")


def test_dir_lists_the_secret_and_its_text(config):
    secret = SecretString.from_plaintext("abc")
    names = dir(secret)
    for name in ["data", "plaintext", "representer", "representer_cls", "from_plaintext", "keygen", "upper"]:
        assert name in names
    assert names.count("__len__") == 2
    assert secret.__dir__() == object.__dir__(secret) + dir(secret.data)


def test_plaintext_is_decoded_at_every_read(config):
    secret = SecretString.from_plaintext("abc")
    config.set("secrets.string.key", "another")
    assert secret.plaintext == unobscure(secret.data, "another") != "abc"
    config.set("secrets.string.key", "")
    assert secret.plaintext == "abc"


def test_call_errors_are_the_interpreters(config):
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'secret_string'"):
        SecretString()
    with pytest.raises(TypeError, match="unexpected keyword argument 'plain'"):
        SecretString.from_plaintext(plain="x")
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'prefix'"):
        SecretString._get_rep(None)


# ---------------------------------------------------------------------------
# Representer choice
# ---------------------------------------------------------------------------

FERNET_PATH = "vandra.utils.cloaked_values.FernetSecretStringRepresenter"


def test_without_configuration_the_obscuring_representer_is_chosen(config, caplog):
    caplog.set_level(logging.WARNING, logger=LOGGER)
    assert SecretString._get_rep(representer_cls=None, prefix="string") is ObscuringSecretStringRepresenter
    config.set("secrets.other.key", "k")
    assert SecretString._get_rep(None, "string") is ObscuringSecretStringRepresenter
    assert messages(caplog, logging.WARNING) == []


def test_the_configured_representer_serves_its_prefix_only(config, fernet_key):
    config.set("secrets.string.representer", FERNET_PATH)
    secret = SecretString.from_plaintext("abc")
    assert secret.representer_cls is FernetSecretStringRepresenter
    assert cryptography_fernet.Fernet(fernet_key.encode()).decrypt(secret.data.encode()) == b"abc"
    other = SecretString.from_plaintext("abc", prefix="other")
    assert other.representer_cls is ObscuringSecretStringRepresenter
    assert other.representer.prefix == "other"


@pytest.mark.parametrize(
    "configured, warnings",
    [
        ("FernetSecretStringRepresenter", 1),
        (42, 1),
        ("", 0),
        (None, 0),
        ([], 0),
    ],
)
def test_configured_values_that_are_no_class_are_ignored(config, caplog, configured, warnings):
    caplog.set_level(logging.WARNING, logger=LOGGER)
    config.set("secrets.string.representer", configured)
    secret = SecretString(obscure("abc", BUILTIN_KEY))
    assert secret.representer_cls is ObscuringSecretStringRepresenter
    expected = ["Could not convert {} to a class.".format(configured)] * warnings
    assert messages(caplog, logging.WARNING) == expected
    caplog.clear()
    SecretString.from_plaintext("abc")
    assert messages(caplog, logging.WARNING) == expected * 3


def test_the_configured_class_is_imported_and_checked_even_when_one_is_given(config, monkeypatch):
    imported = []
    real = cv.import_from_name

    def recording(name):
        imported.append(name)
        return real(name)

    monkeypatch.setattr(cv, "import_from_name", recording)
    config.set("secrets.string.representer", "test_cloaked_values.ReversingRepresenter")
    secret = SecretString("abc", representer_cls=PlainTextSecretStringRepresenter)
    assert secret.representer_cls is PlainTextSecretStringRepresenter
    assert imported == ["test_cloaked_values.ReversingRepresenter"]

    config.set("secrets.string.representer", "test_cloaked_values.NotARepresenter")
    with pytest.raises(Exception) as info:
        SecretString("abc", representer_cls=PlainTextSecretStringRepresenter)
    assert str(info.value) == ("Representer class <class 'test_cloaked_values.NotARepresenter'> must inherit from "
                               "vandra.utils.cloaked_values.BaseSecretStringRepresenter.")


@pytest.mark.parametrize(
    "configured, error",
    [
        ("vandra.utils", TypeError),                   # a module
        ("vandra.utils.cloaked_values.to_plaintext", TypeError),  # a function
        ("vandra.no_such_module.Thing", ImportError),
    ],
)
def test_configured_names_that_are_no_representer_class_fail(config, configured, error):
    config.set("secrets.string.representer", configured)
    with pytest.raises(error):
        SecretString("abc")


def test_a_user_representer_named_in_the_configuration_is_used(config):
    config.set("secrets.string.representer", "test_cloaked_values.ReversingRepresenter")
    secret = SecretString.from_plaintext("abc")
    assert secret.data == "cba" and secret.plaintext == "abc"
    assert type(secret.representer) is ReversingRepresenter
    config.set("secrets.string.representer", OwnDefaultKeyRepresenter)  # a class object works as well
    secret = SecretString.from_plaintext("abc")
    assert secret.data == obscure("abc", "own") and secret.plaintext == "abc"
    # The choice follows the configuration's current content.
    config.set("secrets.string.representer", None)
    assert SecretString.from_plaintext("abc").data == obscure("abc", BUILTIN_KEY)


def test_the_choice_goes_through_the_class_so_subclasses_can_change_it(config):
    calls = []

    class Secret(SecretString):
        @classmethod
        def _get_rep(cls, prefix, representer_cls):  # keywords, not positions
            calls.append((representer_cls, prefix))
            return ReversingRepresenter

        @classmethod
        def _validate_rep(cls, rep_cls):
            raise AssertionError("not called by the override above")

    secret = Secret.from_plaintext("abc", prefix="p")
    assert secret.data == "cba"
    assert calls == [(PlainTextSecretStringRepresenter, "p"), (None, "p"), (ReversingRepresenter, "p")]
    assert Secret.keygen(prefix="q") and calls[-1] == (None, "q")


# ---------------------------------------------------------------------------
# Representers and keys
# ---------------------------------------------------------------------------


def secret_with(representer_cls, text="abc", prefix="string"):
    holder = SecretString(text, representer_cls=PlainTextSecretStringRepresenter)
    return representer_cls(holder, prefix=prefix)


@pytest.mark.parametrize(
    "settings, prefix, key, logged",
    [
        ({}, "string", BUILTIN_KEY, True),
        ({"secrets.string.key": ""}, "string", BUILTIN_KEY, True),
        ({"secrets.string.key": None}, "string", BUILTIN_KEY, True),
        ({"secrets.string.key": BUILTIN_KEY}, "string", BUILTIN_KEY, False),
        ({"secrets.string.key": "one", "secrets.other.key": "two"}, "other", "two", False),
        ({"secrets.string.key": "one"}, "other", BUILTIN_KEY, True),
    ],
)
def test_the_key_is_the_configured_one_else_the_default(config, debug_log, settings, prefix, key, logged):
    for name, value in settings.items():
        config.set(name, value)
    representer = secret_with(ObscuringSecretStringRepresenter, prefix=prefix)
    debug_log.clear()
    assert representer.key == key
    assert representer.key == key
    assert messages(debug_log, logging.DEBUG) == [DEFAULT_KEY_DEBUG.format(prefix)] * 2 * logged


def test_a_subclass_default_key_is_its_own(config):
    assert secret_with(OwnDefaultKeyRepresenter).key == "own"


@pytest.mark.parametrize("section", ["secrets", "secrets.string"])
def test_configuration_levels_without_get_fail(config, section):
    config.set(section, "not a mapping")
    with pytest.raises(AttributeError):
        secret_with(ObscuringSecretStringRepresenter).key


def test_the_configuration_object_is_looked_up_at_each_use(config, monkeypatch):
    other = vandra.configuration.Configuration()
    other.set("secrets.string.key", "elsewhere")
    monkeypatch.setattr(cv, "cfg", other)
    assert secret_with(ObscuringSecretStringRepresenter).key == "elsewhere"
    monkeypatch.setattr(cv, "CNF_SS_KEY", "other_key")
    other.set("secrets.string.other_key", "renamed")
    assert secret_with(ObscuringSecretStringRepresenter).key == "renamed"


def test_the_logger_is_looked_up_at_each_use(config, monkeypatch):
    class Recorder:
        def __init__(self):
            self.lines = []

        def debug(self, message):
            self.lines.append(("debug", message))

        def warning(self, message):
            self.lines.append(("warning", message))

    recorder = Recorder()
    monkeypatch.setattr(cv, "logger", recorder)
    config.set("secrets.string.representer", "Unqualified")
    SecretString(obscure("abc", BUILTIN_KEY))
    assert recorder.lines == [("warning", "Could not convert Unqualified to a class."),
                              ("debug", DEFAULT_KEY_DEBUG.format("string"))]


@pytest.mark.parametrize("cls", [BaseSecretStringRepresenter, PlainTextSecretStringRepresenter,
                                 ObscuringSecretStringRepresenter, OwnDefaultKeyRepresenter])
def test_keygen_makes_random_uuid_texts(cls):
    first, second = cls.keygen(), cls.keygen()
    for key in (first, second):
        assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}", key)
    assert first != second
    assert re.fullmatch(r"[0-9a-f-]{36}", SecretString.keygen())


def test_the_plain_text_representer_reads_no_configuration(config, monkeypatch, debug_log):
    class Exploding:
        def get(self, *args):
            raise AssertionError("configuration read")

    representer = secret_with(PlainTextSecretStringRepresenter, "text")
    monkeypatch.setattr(cv, "cfg", Exploding())
    assert representer.encode() == representer.decode() == "text"
    assert debug_log.records == []


@pytest.mark.parametrize("cls, operation, message", [
    (BaseSecretStringRepresenter, "encode", "BaseSecretStringRepresenter does not implement encode."),
    (BaseSecretStringRepresenter, "decode", "BaseSecretStringRepresenter does not implement decode."),
    (type("OnlyEncodes", (BaseSecretStringRepresenter,), {"encode": lambda self: ""}), "decode",
     "OnlyEncodes does not implement decode."),
])
def test_missing_operations_say_which_class_lacks_them(config, cls, operation, message):
    with pytest.raises(NotImplementedError) as info:
        getattr(secret_with(cls), operation)()
    assert str(info.value) == message


def test_the_key_warning_flag_is_per_class(monkeypatch):
    for cls in (BaseSecretStringRepresenter, ObscuringSecretStringRepresenter, FernetSecretStringRepresenter):
        assert cls.LOGGED_KEY_WARNING is False
    monkeypatch.setattr(ObscuringSecretStringRepresenter, "LOGGED_KEY_WARNING", True)
    assert OwnDefaultKeyRepresenter.LOGGED_KEY_WARNING is True
    assert BaseSecretStringRepresenter.LOGGED_KEY_WARNING is False
    assert FernetSecretStringRepresenter.LOGGED_KEY_WARNING is False


def test_the_key_cannot_be_assigned(config):
    with pytest.raises(AttributeError):
        secret_with(ObscuringSecretStringRepresenter).key = "x"


# ---------------------------------------------------------------------------
# The obscured form
# ---------------------------------------------------------------------------

# Worked out by hand: 'a'+'a' = 0xC2 -> C3 82, 'b'+'b' = 0xC4 -> C3 84,
# 'c'+'a' (the key restarts) = 0xC4 -> C3 84; base64 of C3 82 C3 84 C3 84.
KNOWN_FORMS = [
    ("A", "\x01", "Qg=="),                    # 0x42, one byte
    ("\x7f", "\x01", "woA="),                 # 0x80: two UTF-8 bytes C2 80
    ("\xff", "\x01", "AA=="),                 # wraps to 0x00
    ("abc", "ab", "w4LDhMOE"),                # key indexes 0, 1, 0
    ("hi", "\u0101\u0102", "aWs="),           # key characters act modulo 256
    ("~~~", "\x02", "woDCgMKA"),
    ("abc", BUILTIN_KEY, "w5vDh8OF"),         # longer key: only its start is used
    ("pa55word", BUILTIN_KEY, "w6rDhsKXwqfDmMOOw5rDkw=="),
    ("", "k", ""),
]


@pytest.mark.parametrize("plaintext, key, stored", KNOWN_FORMS)
def test_the_obscured_form_is_exact(config, plaintext, key, stored):
    assert obscure(plaintext, key) == stored
    config.set("secrets.string.key", key)
    secret = SecretString.from_plaintext(plaintext)
    assert secret.data == stored
    assert SecretString(stored).plaintext == plaintext


@pytest.mark.parametrize("plaintext", ["a", "~", "\x7f\x80", "ÿ" * 50, "mixed ASCII and ä ö ü ß ÿ " * 20,
                                       "".join(map(chr, range(256))) * 3])
@pytest.mark.parametrize("key", ["k", BUILTIN_KEY, "\u0100", "\U0001F511key", "ä" * 300, "\x00"])
def test_every_latin1_text_round_trips_under_every_key(config, plaintext, key):
    config.set("secrets.string.key", key)
    secret = SecretString.from_plaintext(plaintext)
    assert secret.data == obscure(plaintext, key)
    assert secret.plaintext == unobscure(secret.data, key) == plaintext


def test_the_ascii_plaintexts_form_grows_with_shifted_characters_above_0x7f(config):
    config.set("secrets.string.key", "\x01")
    assert len(SecretString.from_plaintext("aaa").data) < len(SecretString.from_plaintext("\x7f\x7f\x7f").data)


def test_keys_that_agree_modulo_256_give_the_same_form(config):
    config.set("secrets.string.key", "ab")
    first = SecretString.from_plaintext("secret").data
    config.set("secrets.string.key", "\u0161\u0162")
    assert SecretString.from_plaintext("secret").data == first


@pytest.mark.parametrize("plaintext, position", [("\u0101", 0), ("pass\u20acword", 4), ("ab\U0001F600", 2)])
def test_characters_above_latin1_are_refused_when_encoding(config, plaintext, position):
    with pytest.raises(ValueError) as info:
        SecretString.from_plaintext(plaintext)
    assert "position {}".format(position) in str(info.value)
    assert plaintext[position] not in str(info.value)
    with pytest.raises(ValueError):
        secret_with(ObscuringSecretStringRepresenter, plaintext).encode()


@pytest.mark.parametrize(
    "stored",
    [
        "w4LDhMOE",
        "w6rDhsKXwqfDmMOOw5rDkw==",
        "w6rD hsKX\nwqfDmMOO w5rDkw==",          # characters outside the alphabet are dropped
        "Qg==Qg==",                             # nothing after the first padding is read
        base64.urlsafe_b64encode("z\u0101\u20ac".encode()).decode(),  # wide text encoded elsewhere
        base64.urlsafe_b64encode("\U0001F600".encode()).decode(),
        "Pz8_",                                 # both URL-safe characters
        "Pz8/",
    ],
)
def test_decoding_agrees_with_the_standard_decoder(config, stored):
    config.set("secrets.string.key", "ab")
    assert SecretString(stored).plaintext == unobscure(stored, "ab")


@pytest.mark.parametrize("stored, error", [
    ("w6rDhsKXwqfDmMOOw5rDkw", binascii.Error),   # padding removed
    ("w4LDhMOE\u00e9", ValueError),
    ("_w==", UnicodeDecodeError),
])
def test_the_representer_itself_raises_the_decoders_errors(config, stored, error):
    representer = secret_with(ObscuringSecretStringRepresenter, stored)
    with pytest.raises(error):
        representer.decode()


def test_the_key_is_read_also_for_the_empty_text(config, debug_log):
    for operation in ("encode", "decode"):
        debug_log.clear()
        assert getattr(secret_with(ObscuringSecretStringRepresenter, ""), operation)() == ""
        assert messages(debug_log, logging.DEBUG) == [DEFAULT_KEY_DEBUG.format("string")]


class EmptyKeyRepresenter(ObscuringSecretStringRepresenter):
    key = ""


@pytest.mark.parametrize("operation", ["encode", "decode"])
def test_an_empty_key_fails_for_every_text_but_the_empty_one(config, operation):
    assert getattr(secret_with(EmptyKeyRepresenter, ""), operation)() == ""
    with pytest.raises(ZeroDivisionError):
        getattr(secret_with(EmptyKeyRepresenter, "QUJD"), operation)()


class BytesKeyRepresenter(ObscuringSecretStringRepresenter):
    key = b"bytes"


@pytest.mark.parametrize("operation", ["encode", "decode"])
def test_a_key_that_is_no_text_is_a_type_error(config, operation):
    with pytest.raises(TypeError):
        getattr(secret_with(BytesKeyRepresenter, "QUJD"), operation)()


class RewritingKeyRepresenter(ObscuringSecretStringRepresenter):
    """Its key rewrites the text that the representer is about to read."""

    replacement = None

    @property
    def key(self):
        self.obj.data = type(self).replacement
        del self.obj.representer
        gc.collect()
        return "k"


@pytest.mark.parametrize("replacement, encoded", [("new text", obscure("new text", "k")), ("", ""), (17, TypeError)])
def test_a_key_that_rewrites_the_text_while_encoding(config, monkeypatch, replacement, encoded):
    monkeypatch.setattr(RewritingKeyRepresenter, "replacement", replacement)
    secret = SecretString("old", representer_cls=PlainTextSecretStringRepresenter)
    representer = RewritingKeyRepresenter(secret)
    if encoded is TypeError:
        with pytest.raises(TypeError):
            representer.encode()
    else:
        assert representer.encode() == encoded


class KeyCollidingWithItsSection:
    """A prefix whose comparison empties the section it is looked up in."""

    def __init__(self, section):
        self.section = section

    def __hash__(self):
        return hash("string")

    def __eq__(self, other):
        self.section.clear()
        gc.collect()
        return True


def test_a_prefix_that_empties_the_section_while_it_is_looked_up(config):
    config.set("secrets.string.key", "configured")
    prefix = KeyCollidingWithItsSection(config["secrets"])
    representer = secret_with(ObscuringSecretStringRepresenter, "", prefix=prefix)
    assert representer.key in ("configured", BUILTIN_KEY)
    assert config["secrets"] == {}


class SelfReplacingRepresenter(ObscuringSecretStringRepresenter):
    """Drops the secret's last links to itself while it decodes."""

    def decode(self):
        secret = self.obj
        del secret.representer
        secret.data = "replaced"
        gc.collect()
        return super().decode()


def test_a_representer_that_unlinks_itself_while_decoding(config):
    stored = obscure("abc", BUILTIN_KEY)
    with pytest.raises(Exception, match="wrong format"):
        SecretString(stored, representer_cls=SelfReplacingRepresenter)


@pytest.mark.parametrize("prefix, error", [([], TypeError), ({}, TypeError)])
def test_an_unhashable_prefix_is_the_lookups_error(config, prefix, error):
    with pytest.raises(error):
        secret_with(ObscuringSecretStringRepresenter, prefix=prefix).key


# ---------------------------------------------------------------------------
# Fernet
# ---------------------------------------------------------------------------


def test_fernet_keys_let_secrets_round_trip(config, fernet_key):
    assert len(fernet_key) == 44
    first = SecretString.from_plaintext("pässword", representer_cls=FernetSecretStringRepresenter)
    second = SecretString.from_plaintext("pässword", representer_cls=FernetSecretStringRepresenter)
    assert first.data != second.data
    assert first.plaintext == second.plaintext == "pässword"
    empty = SecretString.from_plaintext("", representer_cls=FernetSecretStringRepresenter)
    assert empty.data and empty.plaintext == ""
    assert SecretString.keygen(representer_cls=FernetSecretStringRepresenter) != fernet_key
    # Tokens made by the library itself decode, and the other way round.
    token = cryptography_fernet.Fernet(fernet_key.encode()).encrypt("from elsewhere".encode()).decode()
    assert SecretString(token, representer_cls=FernetSecretStringRepresenter).plaintext == "from elsewhere"


KEY_REQUIRED = ("A key must be specified as Vandra configuration under [secrets] {}.key.\n"
                "This key may be generated with the 'vandra secret keygen' command")


@pytest.mark.parametrize("configured", [None, "", BUILTIN_KEY])
def test_fernet_refuses_the_default_key(config, debug_log, configured):
    config.set("secrets.string.key", configured)
    representer = secret_with(FernetSecretStringRepresenter)
    debug_log.clear()
    with pytest.raises(Exception) as info:
        representer.encode()
    assert str(info.value) == KEY_REQUIRED.format("string")
    assert messages(debug_log, logging.DEBUG) == [DEFAULT_KEY_DEBUG.format("string")] * (configured != BUILTIN_KEY)
    with pytest.raises(Exception) as info:
        SecretString("token", representer_cls=FernetSecretStringRepresenter, prefix="other")
    assert str(info.value).startswith("The secret string '*****' has the wrong format.")
    assert str(info.value.__cause__) == KEY_REQUIRED.format("other")


def test_a_token_of_another_key_does_not_decode(config, fernet_key):
    secret = SecretString.from_plaintext("abc", representer_cls=FernetSecretStringRepresenter)
    config.set("secrets.string.key", FernetSecretStringRepresenter.keygen())
    with pytest.raises(cryptography_fernet.InvalidToken):
        secret.plaintext
    with pytest.raises(Exception, match="wrong format") as info:
        SecretString(secret.data, representer_cls=FernetSecretStringRepresenter)
    assert isinstance(info.value.__cause__, cryptography_fernet.InvalidToken)


def test_a_key_that_is_no_fernet_key_is_the_librarys_error(config):
    config.set("secrets.string.key", "short")
    with pytest.raises(ValueError):
        secret_with(FernetSecretStringRepresenter).encode()


def test_without_the_cipher_only_fernet_fails(config, monkeypatch, fernet_key, debug_log):
    monkeypatch.setattr(cv, "Fernet", None)
    representer = secret_with(FernetSecretStringRepresenter)
    for operation in (representer.encode, representer.decode, FernetSecretStringRepresenter.keygen):
        with pytest.raises(ImportError) as info:
            operation()
        assert str(info.value) == MISSING_CIPHER
    assert representer.key == fernet_key
    with pytest.raises(ImportError, match="pip install cryptography"):
        SecretString("token", representer_cls=FernetSecretStringRepresenter)
    config.set("secrets.string.key", "")
    with pytest.raises(ImportError):
        representer.encode()  # the missing library is reported before the missing key
    assert SecretString.from_plaintext("abc").plaintext == "abc"


def test_the_cipher_class_is_looked_up_at_each_use(config, monkeypatch, fernet_key):
    made = []

    class Recorder:
        @staticmethod
        def generate_key():
            return b"generated"

        def __init__(self, key):
            made.append(key)

        def encrypt(self, data):
            return b"<" + data + b">"

        def decrypt(self, token):
            return token[1:-1]

    monkeypatch.setattr(cv, "Fernet", Recorder)
    secret = SecretString.from_plaintext("abc", representer_cls=FernetSecretStringRepresenter)
    assert secret.data == "<abc>" and secret.plaintext == "abc"
    assert made == [fernet_key.encode()] * 3
    assert FernetSecretStringRepresenter.keygen() == "generated"


class _CipherBlocker(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path=None, target=None):
        if name == "cryptography" or name.startswith("cryptography."):
            raise ModuleNotFoundError("No module named {!r}".format(name), name=name)
        return None


@pytest.fixture
def without_cryptography():
    saved = {name: module for name, module in sys.modules.items()
             if name == "cryptography" or name.startswith("cryptography.")}
    for name in saved:
        del sys.modules[name]
    blocker = _CipherBlocker()
    sys.meta_path.insert(0, blocker)
    try:
        yield
    finally:
        sys.meta_path.remove(blocker)
        sys.modules.update(saved)


def test_a_fresh_import_without_the_cipher_library(config, reimport, without_cryptography):
    module = reimport("vandra.utils.cloaked_values")
    assert module.Fernet is None
    assert module.SecretString.from_plaintext("abc").plaintext == "abc"
    for call in (lambda: module.SecretString("t", representer_cls=module.FernetSecretStringRepresenter),
                 module.FernetSecretStringRepresenter.keygen,
                 lambda: module.SecretString.keygen(representer_cls=module.FernetSecretStringRepresenter)):
        with pytest.raises(ImportError) as info:
            call()
        assert str(info.value) == MISSING_CIPHER
    config.set("secrets.string.representer", module.FernetSecretStringRepresenter)
    with pytest.raises(ImportError, match="pip install cryptography"):
        module.SecretString.from_plaintext("abc")


# ---------------------------------------------------------------------------
# The default key and the module's life
# ---------------------------------------------------------------------------


def test_the_default_key_comes_from_the_configuration_at_load(config, reimport):
    config.set("secrets.default_key", "site key")
    module = reimport("vandra.utils.cloaked_values")
    assert module.BaseSecretStringRepresenter.DEFAULT_KEY == "site key"
    secret = module.SecretString.from_plaintext("abc")
    assert secret.data == obscure("abc", "site key")
    # Read once: a later change of the setting leaves the loaded module as it is.
    config.set("secrets.default_key", "changed")
    assert module.SecretString(secret.data).plaintext == "abc"
    config.set("secrets.default_key", "")
    assert reimport("vandra.utils.cloaked_values").BaseSecretStringRepresenter.DEFAULT_KEY == BUILTIN_KEY


def test_text_obscured_under_the_builtin_key_still_decodes(config):
    assert SecretString("w6rDhsKXwqfDmMOOw5rDkw==").plaintext == "pa55word"


def test_a_fresh_import_builds_new_classes(config, reimport):
    module = reimport("vandra.utils.cloaked_values")
    assert module.SecretString is not SecretString
    secret = module.SecretString.from_plaintext("abc")
    assert module.to_plaintext(secret) == "abc"
    # The old module keeps working with its own classes.
    assert to_plaintext(SecretString.from_plaintext("abc")) == "abc"


def test_a_reimported_module_frees_the_old_one():
    probe = textwrap.dedent("""
        import gc, importlib, sys, weakref
        import vandra.utils
        name = "vandra.utils.cloaked_values"
        old = importlib.import_module(name)
        secret = old.SecretString.from_plaintext("abc")
        assert old.to_plaintext(secret) == "abc"
        ref = weakref.ref(old)
        del old, secret
        sys.modules.pop(name)
        delattr(vandra.utils, "cloaked_values")
        new = importlib.import_module(name)
        assert new.SecretString.from_plaintext("abc").plaintext == "abc"
        gc.collect()
        print(ref() is None)
    """)
    out = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, check=True).stdout
    assert out.split() == ["True"]


def test_the_secret_and_its_representer_are_collected(config):
    secret = SecretString.from_plaintext("abc")
    ref = weakref.ref(secret.representer)
    del secret
    gc.collect()
    assert ref() is None
