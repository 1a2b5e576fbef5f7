import logging
import math

import pytest

from vandra.utils import strings
from vandra.utils.strings import (
    TypeGuesser,
    decode_cli_string,
    force_lower_str,
    force_upper_str,
    typecast_str,
    wrap_split,
)


def test_module_contents_in_load_order():
    public = [k for k in vars(strings) if not k.startswith("__")]
    assert public == [
        "re", "base64", "parse", "logging", "logger",
        "force_lower_str", "force_upper_str", "wrap_split",
        "TypeGuesser", "typecast_str", "decode_cli_string",
    ]
    assert strings.logger.name == "vandra.utils.strings"
    assert isinstance(typecast_str, TypeGuesser)
    assert not hasattr(strings, "__all__")
    assert TypeGuesser.__bases__ == (object,)
    assert list(k for k in vars(TypeGuesser) if not k.startswith("__") or k == "__call__") == [
        "__call__", "is_type", "is_bool", "to_bool", "is_none", "is_float", "is_int",
    ]


# --- typecast_str -----------------------------------------------------------

@pytest.mark.parametrize(
    "text, expected",
    [
        ("12", 12), (" 12 ", 12), ("1_000", 1000), ("+5", 5), ("-3", -3), ("١٢", 12),
        ("1.5", 1.5), ("1e3", 1000.0), ("1.", 1.0), ("-Infinity", -math.inf),
        ("True", True), ("YES", True), ("on", True),
        ("false", False), ("No", False), ("OFF", False),
    ],
)
def test_typecast_converts(text, expected):
    result = typecast_str(text)
    assert result == expected and type(result) is type(expected)


def test_typecast_nan():
    assert math.isnan(typecast_str("nan"))


@pytest.mark.parametrize("text", ["None", "none", "NONE"])
def test_typecast_none_word(text):
    assert typecast_str(text) is None


@pytest.mark.parametrize(
    "value", ["null", "maybe", "0x1A", "1,5", " true ", "", 12, b"12", None, 1.5, ["1"]]
)
def test_typecast_leaves_other_values_as_the_same_object(value):
    assert typecast_str(value) is value


def test_typecast_str_subclass_counts_as_text():
    class Text(str):
        pass

    assert typecast_str(Text("TRUE")) is True


def test_guesser_tests_called_directly():
    g = TypeGuesser()
    assert g.to_bool("maybe") is False
    assert g.is_type("x", int) is False and g.is_type("3", int) is True
    assert g.is_float("3") is True and g.is_int("3.5") is False
    with pytest.raises(AttributeError):
        g.is_bool(5)


def test_subclass_overrides_change_the_call():
    class NoInts(TypeGuesser):
        def is_int(self, value):
            return False

    class Strict(TypeGuesser):
        def is_type(self, value, type_):
            return False

    class Loud(TypeGuesser):
        def to_bool(self, value):
            return "bool:" + value

    assert NoInts()("12") == 12.0 and type(NoInts()("12")) is float
    assert Strict()("12") == "12"
    assert Loud()("yes") == "bool:yes"


def test_exceptions_inside_the_tests_give_the_value_back_but_base_exceptions_pass():
    class Broken(TypeGuesser):
        def is_int(self, value):
            raise RuntimeError("boom")

    class Interrupting(TypeGuesser):
        def is_int(self, value):
            raise KeyboardInterrupt

    text = "12"
    assert Broken()(text) is text
    with pytest.raises(KeyboardInterrupt):
        Interrupting()(text)


# --- decode_cli_string -------------------------------------------------------

@pytest.mark.parametrize(
    "text, expected",
    [
        ("YWJj", b"abc"),
        ("eyJhIjoxfQ==", b'{"a":1}'),
        ("", b""),
        ("test", b"\xb5\xeb\x2d"),
        ("YWJj%3D", b"abc"),
        ("==YWJj", b"abc"),
        ("-_-_", b"\xfb\xff\xbf"),
        ("abc", "abc"),
        ("hello", "hello"),
        ("YWJjZA", "YWJjZA"),
        ("key=value", "key=value"),
        ("a=b", "a=b"),
        ("a b", "a b"),
        ("%7B%22a%22%3A1%7D", '{"a":1}'),
        ("YW%2Bj", "YW+j"),
        ("%E2%82%AC", "€"),
        ("%E2%82", "\ufffd"),
        ("a%2", "a%2"),
        ("%zz%41", "%zzA"),
        ("ü%41", "üA"),
        ("%C3ü%BC", "\ufffdü\ufffd"),
        ("a+b", "a+b"),
    ],
)
def test_decode_cli_string(text, expected):
    result = decode_cli_string(text)
    assert result == expected and type(result) is type(expected)


@pytest.mark.parametrize("value", [12, None, 1.5])
def test_decode_cli_string_gives_undecodable_arguments_back(value):
    assert decode_cli_string(value) is value


def test_decode_cli_string_unquotes_bytes_like_urllib():
    assert decode_cli_string(b"a%20b") == "a b"
    assert decode_cli_string(value="YWJj") == b"abc"


def test_decode_cli_string_logs_the_decoded_value(caplog):
    with caplog.at_level(logging.DEBUG, logger="vandra.utils.strings"):
        decode_cli_string("YWJj")
        decode_cli_string("abc")
    assert [r.getMessage() for r in caplog.records] == ["base64 decoded value for YWJj is b'abc'"]
    assert caplog.records[0].levelno == logging.DEBUG


# --- wrap_split ----------------------------------------------------------------

@pytest.mark.parametrize(
    "text, kwargs, lines",
    [
        ("one.two.three.4.5.six", {"width": 8}, ["one.two.", "three.4.", "5.six"]),
        ("one.two.three.4.5.six", {"width": 15}, ["one.two.three.", "4.5.six"]),
        ("one.two.three.4.5.six", {"width": 4}, ["one.", "two.", "thre", "e.4.", "5.", "six"]),
        ("", {}, []),
        (".", {}, ["."]),
        ("a.", {}, ["a."]),
        ("abcdefgh", {"width": 4}, ["abcd", "efgh"]),
        ("abc", {"width": 4}, ["abc"]),
        ("abc", {"width": 3}, ["abc"]),
        ("abcd.ef", {"width": 4}, ["abcd", ".ef"]),
        ("one.two", {"width": 3}, ["one", ".", "two"]),
        ("a.b.c", {"width": 1}, ["a", ".", "b", ".", "c"]),
        ("one.two", {"width": 7}, ["one.", "two"]),
        ("one.two", {"width": 8}, ["one.two"]),
        ("a..b", {}, ["a..b"]),
        ("a/b/c", {"sep": "/", "width": 2}, ["a/", "b/", "c"]),
        ("a::b::c", {"sep": "::", "width": 4}, ["a::", "b::", "c"]),
        ("x" * 200, {}, ["x" * 80, "x" * 80, "x" * 40]),
    ],
)
def test_wrap_split(text, kwargs, lines):
    assert list(wrap_split(text, **kwargs)) == lines
    assert "".join(lines) == text


def test_wrap_split_is_a_lazy_generator():
    gen = wrap_split("a.b", ".", 80)
    assert gen.__name__ == "wrap_split" and iter(gen) is gen
    assert list(wrap_split(str_to_wrap="a.b", sep=".", width=2)) == ["a.", "b"]


@pytest.mark.parametrize(
    "args, kwargs, error",
    [
        ((None,), {}, AttributeError),
        (("a",), {"sep": ""}, ValueError),
        (("a.b",), {"width": "8"}, TypeError),
        (("a.b",), {"width": 0}, ValueError),
    ],
)
def test_wrap_split_errors_surface_on_first_line(args, kwargs, error):
    gen = wrap_split(*args, **kwargs)
    with pytest.raises(error):
        next(gen)
    assert list(gen) == []


def test_wrap_split_non_int_width_behaves_as_in_python():
    assert list(wrap_split("ab.cd", width=3.0)) == ["ab.", "cd"]
    with pytest.raises(TypeError):
        list(wrap_split("abcdef", width=2.5))


def test_wrap_split_given_bytes_cuts_them_as_python_slices_them():
    gen = wrap_split(b"abcdefgh", b".", 3)
    assert [next(gen), next(gen)] == [b"abc", b"def"]
    # The remaining piece joins the line text, which a str cannot take.
    with pytest.raises(TypeError):
        next(gen)


def test_wrap_split_parts_changed_between_lines_by_a_subclass():
    class KeepsParts(str):
        def split(self, sep):
            self.kept = ["one", "two", "three"]
            return self.kept

    text = KeepsParts("one.two.three")
    gen = wrap_split(text, ".", 4)
    assert next(gen) == "one."
    text.kept.clear()
    # As a for loop over the list would: the parts end where the list does.
    assert list(gen) == ["two"]


# --- case-forcing strings ------------------------------------------------------

def test_forced_case_strings():
    low = force_lower_str("MiXeD")
    assert low == "mixed" and isinstance(low, force_lower_str) and isinstance(low, str)
    assert force_upper_str("straße") == "STRASSE"
    joined = force_lower_str("A") + "B"
    assert joined == "aB" and type(joined) is str
    assert force_lower_str(arg="Q") == "q"
    assert hash(force_upper_str("x")) == hash("X")
    assert force_lower_str.__bases__ == (str,)
    assert [k for k in vars(force_lower_str) if not k.startswith("__") or k == "__new__"] == ["__new__"]


@pytest.mark.parametrize("cls", [force_lower_str, force_upper_str])
def test_forced_case_needs_text(cls):
    with pytest.raises(AttributeError):
        cls(5)
    with pytest.raises(TypeError):
        cls()


def _reference_typecast(value):
    # The guessing rules in plain Python, to compare whole families of words.
    if not isinstance(value, str):
        return value
    for convert in (int, float):
        try:
            return convert(value)
        except Exception:
            pass
    if value.lower() in ("true", "false", "yes", "no", "on", "off"):
        return value.lower() in ("true", "yes", "on")
    if value.lower() == "none":
        return None
    return value


def test_typecast_agrees_with_the_conversions_on_number_like_words():
    import random

    rng = random.Random(3)
    alphabet = "0123456789+-_. eEinfatyINFoO\t\x1c\u0661\u2003x"
    words = ["".join(rng.choice(alphabet) for _ in range(rng.randint(0, 7))) for _ in range(20000)]
    words += ["inf", "-Infinity", "+nan", " 1_0 ", "1__0", "_1", "1e-3", ".5", "5.", "\u0661\u0662", "\u20031\u2003"]
    for word in words:
        got, want = typecast_str(word), _reference_typecast(word)
        assert type(got) is type(want), word
        assert got == want or (got != got and want != want), word
