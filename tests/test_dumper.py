import subprocess
import sys
from collections import OrderedDict

import pytest
import yaml

from vandra.utils.yaml.dumper import OrderedSafeDumper


class SubOrdered(OrderedDict):
    pass


def test_class_and_registration():
    assert issubclass(OrderedSafeDumper, yaml.SafeDumper)
    assert OrderedSafeDumper.__doc__ == "Order safe dumper"
    assert OrderedSafeDumper.__module__ == "vandra.utils.yaml.dumper"
    table = OrderedSafeDumper.yaml_representers
    assert table[OrderedDict] is OrderedSafeDumper.ordereddict_representer
    assert {k: v for k, v in table.items() if k is not OrderedDict} == yaml.SafeDumper.yaml_representers
    assert OrderedDict not in yaml.SafeDumper.yaml_representers


def test_ordered_mapping_is_written_in_insertion_order_without_tag():
    data = OrderedDict([("b", 1), ("a", OrderedDict([("z", 2), ("y", 3)]))])
    text = yaml.dump(data, Dumper=OrderedSafeDumper, default_flow_style=False)
    assert text == "b: 1\na:\n  z: 2\n  y: 3\n"
    loaded = yaml.safe_load(text)
    assert type(loaded) is dict and list(loaded) == ["b", "a"] and list(loaded["a"]) == ["z", "y"]
    assert yaml.dump({"b": 1, "a": 2}, Dumper=OrderedSafeDumper) == "a: 2\nb: 1\n"


def test_nested_ordered_mapping_keeps_its_order_inside_sorted_plain_dicts():
    data = {"z": [OrderedDict([("b", 1), ("a", 2)])], "c": {"y": 1, "x": 2}}
    text = yaml.dump(data, Dumper=OrderedSafeDumper)
    assert text == "c:\n  x: 2\n  y: 1\nz:\n- b: 1\n  a: 2\n"
    assert yaml.dump(data, Dumper=OrderedSafeDumper, sort_keys=False).startswith("z:\n- b: 1\n  a: 2\n")


@pytest.mark.parametrize(
    "dumper, value",
    [(yaml.SafeDumper, OrderedDict(a=1)), (OrderedSafeDumper, SubOrdered(a=1))],
)
def test_other_values_are_refused_as_before(dumper, value):
    with pytest.raises(yaml.representer.RepresenterError):
        yaml.dump(value, Dumper=dumper)


def test_representer_called_directly():
    dumper = OrderedSafeDumper(None)
    node = OrderedSafeDumper.ordereddict_representer(dumper, OrderedDict([("b", 1), ("a", 2)]))
    assert isinstance(node, yaml.MappingNode) and node.tag == "tag:yaml.org,2002:map"
    assert [key.value for key, _ in node.value] == ["b", "a"]
    node = OrderedSafeDumper.ordereddict_representer(data={"k": "v"}, dumper=dumper)
    assert [(k.value, v.value) for k, v in node.value] == [("k", "v")]
    with pytest.raises(AttributeError):
        OrderedSafeDumper.ordereddict_representer(dumper, [("a", 1)])


def test_importing_the_dumper_loads_nothing_else_of_the_package():
    code = (
        "import sys, vandra.utils.yaml.dumper\n"
        "print(sorted(m for m in sys.modules if m.startswith('vandra')))\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.strip() == "['vandra', 'vandra.utils', 'vandra.utils.yaml', 'vandra.utils.yaml.dumper']"


def test_reimport_registers_on_the_new_class(reimport):
    module = reimport("vandra.utils.yaml.dumper")
    assert module.OrderedSafeDumper is not OrderedSafeDumper
    assert module.OrderedSafeDumper.yaml_representers[OrderedDict] is module.OrderedSafeDumper.ordereddict_representer
    assert yaml.dump(OrderedDict([("b", 1), ("a", 2)]), Dumper=module.OrderedSafeDumper) == "b: 1\na: 2\n"


def nested_ordered(depth):
    node = OrderedDict(leaf=1)
    for _ in range(depth):
        node = OrderedDict(k=node)
    return node


@pytest.mark.parametrize("thread", [False, True], ids=["main-thread", "small-stack-thread"])
def test_deep_ordered_mapping_raises_recursion_error(thread, small_stack):
    data = nested_ordered(20_000)

    def dump():
        return yaml.dump(data, Dumper=OrderedSafeDumper)

    with pytest.raises(RecursionError):
        small_stack(dump) if thread else dump()

