"""The modules keep to the binding layer's owning helpers.

Bare reference counting, MRO lookups that return borrowed objects, borrowed
items of lists, tuples and dicts, type pointers kept in variables and
range-for loops over Python containers are how a module frees what it still
reads once caller code runs.  They belong in src/core, behind owning
helpers; a module may use one only where the line (or the comment lines
right above it) says ``audited:`` and why, and where AUDITED below lists it.
"""

import pathlib
import re

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
MODULE_SOURCES = ROOT / "src" / "utils"

RULES = {
    "refcount": re.compile(r"\b(Py_X?INCREF|Py_X?DECREF|Py_CLEAR|Py_X?SETREF|Py_X?NewRef)\b"),
    "type-lookup": re.compile(r"\b_PyType_Lookup\b"),
    "borrowed-item": re.compile(
        r"\b(PyList_GET_ITEM|PyList_GetItem|PyTuple_GET_ITEM|PyTuple_GetItem|PySequence_Fast_ITEMS"
        r"|PySequence_Fast_GET_ITEM|PyDict_GetItem|PyDict_GetItemWithError|PyDict_GetItemString"
        r"|_PyDict_GetItem\w*|PyDict_SetDefault)\b"
    ),
    "dict-next": re.compile(r"\bPyDict_Next\b"),
    "kept-type": re.compile(
        r"((?<![=!<>])=|\{)\s*(\(\w+\s*\*\)\s*|reinterpret_cast\s*<[^>]*>\s*\(\s*|static_cast\s*<[^>]*>\s*\(\s*)?Py_TYPE\s*\("
    ),
}

# (source, rule): how many audited uses it holds.  Every entry is a place a
# reviewer read and marked in the source; keep the two in step.
AUDITED: dict[tuple[str, str], int] = {
    ("src/utils/locations.cpp", "dict-next"): 2,
    ("src/utils/objects/find.cpp", "borrowed-item"): 2,
    ("src/utils/shapecheck/compiled.cpp", "dict-next"): 1,
    ("src/utils/shapecheck/keypaths.cpp", "borrowed-item"): 1,
    ("src/utils/shapecheck/keypaths.cpp", "dict-next"): 1,
    ("src/utils/shapecheck/validate.cpp", "borrowed-item"): 1,
}

# pybind11 walks these in place, with borrowed items and no size check;
# a py::object or py::iterator goes through the iterator protocol and owns
# each item, so it is not listed.
PY_CONTAINER_TYPES = r"py::(list|dict|tuple|set|frozenset|sequence|args|kwargs)"


def strip_code(text):
    """The source with comments and literals blanked, line numbers kept."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("".join(ch if ch == "\n" else " " for ch in text[i:j]))
            i = j
        elif text.startswith('R"', i) and re.match(r'R"([^(\s]*)\(', text[i:]):
            delim = re.match(r'R"([^(\s]*)\(', text[i:]).group(1)
            end = text.find(")" + delim + '"', i)
            j = n if end < 0 else end + len(delim) + 2
            out.append("".join(ch if ch == "\n" else " " for ch in text[i:j]))
            i = j
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(c + " " * max(0, j - i - 2) + c)
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def audited_lines(raw_lines):
    """Numbers (1-based) of the lines an ``audited:`` comment covers."""
    covered = set()
    for number, line in enumerate(raw_lines, 1):
        if "audited:" not in line:
            continue
        covered.add(number)
        if line.strip().startswith("//"):
            # A comment of its own covers the first code line below it.
            k = number
            while k < len(raw_lines) and raw_lines[k].strip().startswith("//"):
                k += 1
            covered.add(k + 1)
    return covered


def range_fors(code):
    """(line, declaration, range expression) of each range-for loop."""
    for match in re.finditer(r"\bfor\s*\(", code):
        depth, j = 1, match.end()
        while j < len(code) and depth:
            depth += {"(": 1, ")": -1}.get(code[j], 0)
            j += 1
        header = code[match.end() : j - 1]
        if ";" in header:
            continue
        # The range-for colon: a single ':' at bracket depth zero.
        depth = 0
        for k, ch in enumerate(header):
            if ch in "([{<":
                depth += 1
            elif ch in ")]}>":
                depth -= 1
            elif ch == ":" and depth == 0 and header[k - 1 : k] != ":" and header[k + 1 : k + 2] != ":":
                line = code.count("\n", 0, match.start()) + 1
                yield line, header[:k].strip(), header[k + 1 :].strip()
                break


def python_range(code, expression):
    """True when a range-for's range is a Python container walked in place."""
    if expression.startswith("{"):
        return False
    if re.search(rf"{PY_CONTAINER_TYPES}\s*\(|(reinterpret_borrow|reinterpret_steal|cast)\s*<\s*{PY_CONTAINER_TYPES}\b", expression):
        return True
    name = re.fullmatch(r"[\w.]+", expression)
    if name:
        leaf = re.escape(expression.split(".")[-1])
        # Also the later names of one declaration: `py::list a, b, c;`.
        return re.search(rf"\b{PY_CONTAINER_TYPES}\s*[&*]?\s*([\w&*]+\s*,\s*)*{leaf}\b", code) is not None
    return False


def violations(path, root=ROOT):
    raw = path.read_text()
    code = strip_code(raw)
    raw_lines = raw.splitlines()
    covered = audited_lines(raw_lines)
    found, marked = [], {}
    hits = []
    for number, line in enumerate(code.splitlines(), 1):
        for rule, pattern in RULES.items():
            for _ in pattern.finditer(line):
                hits.append((number, rule))
    for number, _decl, expression in range_fors(code):
        if python_range(code, expression):
            hits.append((number, "range-for"))
    for number, rule in hits:
        if number in covered:
            marked[rule] = marked.get(rule, 0) + 1
        else:
            found.append(f"{path.relative_to(root)}:{number}: {rule}: {raw_lines[number - 1].strip()}")
    return found, marked


SOURCES = sorted(p for p in MODULE_SOURCES.rglob("*") if p.suffix in {".cpp", ".hpp", ".h", ".cc"})


@pytest.mark.parametrize("path", SOURCES, ids=lambda p: str(p.relative_to(MODULE_SOURCES)))
def test_module_sources_use_owning_helpers(path):
    found, marked = violations(path)
    assert not found, "unsafe primitives outside src/core:\n" + "\n".join(found)
    rel = str(path.relative_to(ROOT))
    listed = {rule: count for (source, rule), count in AUDITED.items() if source == rel}
    assert marked == listed, f"{rel}: audited uses {marked} differ from the list {listed}"


def test_audited_list_names_existing_sources():
    existing = {str(p.relative_to(ROOT)) for p in SOURCES}
    assert {source for source, _ in AUDITED} <= existing


def probe(tmp_path, snippet):
    """What the check reports for a function whose body is `snippet`."""
    source = tmp_path / "probe.cpp"
    source.write_text(f"void f() {{\n    {snippet}\n}}\n")
    return violations(source, root=tmp_path)[0]


@pytest.mark.parametrize(
    "snippet, rule",
    [
        ("Py_DECREF(x);", "refcount"),
        ("PyObject* o = Py_NewRef(x);", "refcount"),
        ("if (_PyType_Lookup(t, n) == f) {}", "type-lookup"),
        ("py::handle h = PyList_GET_ITEM(l, 0);", "borrowed-item"),
        ("PyObject* v = PyDict_GetItemWithError(d, k);", "borrowed-item"),
        ("while (PyDict_Next(d, &pos, &k, &v)) {}", "dict-next"),
        ("PyTypeObject* t = Py_TYPE(obj);", "kept-type"),
        ("PyObject* t = reinterpret_cast<PyObject*>(Py_TYPE(obj));", "kept-type"),
        ("py::list items = get(); for (py::handle x : items) {}", "range-for"),
        ("for (py::handle x : py::list(calls)) {}", "range-for"),
        ("py::list paths, objects, chains; for (py::handle x : chains) {}", "range-for"),
        ("PyObject* v = PyDict_SetDefault(d, k, v);", "borrowed-item"),
    ],
)
def test_the_check_finds_each_primitive(tmp_path, snippet, rule):
    found = probe(tmp_path, snippet)
    assert any(f": {rule}: " in line for line in found), found


@pytest.mark.parametrize(
    "snippet",
    [
        "if (Py_TYPE(obj) == &PyDict_Type) {}",
        "// Py_DECREF(x) in a comment",
        'const char* s = "PyDict_Next";',
        "for (auto& [k, v] : children) {}",
        "for (py::handle name : {a, b}) {}",
        "// audited: the item is compared by identity only\n    bool same = PyList_GET_ITEM(l, 0) == x;",
    ],
)
def test_the_check_passes_safe_code(tmp_path, snippet):
    assert probe(tmp_path, snippet) == []
