"""The object finder's algorithm in plain Python: the baseline that
bench_objects.py measures vandra.utils.objects against (same steps, same
results, same state left on the finder)."""

import copy
import logging
import re
from collections.abc import Iterable

from vandra.datastructures.logic import BaseLogic
from vandra.topology.bases import TopologyObject

logger = logging.getLogger("vandra.utils.objects")


class R(object):
    def __init__(self, *args, **kwargs):
        self.args = args
        self.kwargs = kwargs


class Operator(object):
    def __init__(self, value=None):
        self.value = value
        self.regex = None
        self.parent = None
        if isinstance(value, str) and value.startswith("("):
            try:
                self.regex = re.compile(self.value)
            except Exception:
                pass

    def __hash__(self):
        return self.value.__hash__()

    def match(self, other):
        return self == other

    def __eq__(self, other):
        if self.regex is not None and other:
            return self.regex.match(str(other))
        return self.value == other

    def __deepcopy__(self, memo):
        known = memo.get(id(self))
        if known is not None:
            return known
        made = type(self)(copy.deepcopy(self.value, memo))
        memo[id(self)] = made
        return made


class Not(Operator):
    def __hash__(self):
        return self.value.__hash__()

    def __eq__(self, other):
        return not Operator.__eq__(self, other)

    def __repr__(self):
        return "Not('{v}')".format(v=self.value)


class Contains(Operator):
    def __hash__(self):
        return self.value.__hash__()

    def __eq__(self, other):
        if self.value is None or other is None:
            return False
        if isinstance(other, dict) and self.value in other.values():
            return True
        if isinstance(other, Iterable):
            try:
                if self.value in other:
                    return True
            except TypeError:
                pass
        return Operator.__eq__(self, other)


class NotExists(Operator):
    def __hash__(self):
        return self.value.__hash__()

    def __eq__(self, other):
        if isinstance(self.parent, dict):
            return self.value not in self.parent
        return not getattr(self.parent, str(self.value), None)

    def __repr__(self):
        return "NotExists('{v}')".format(v=self.value)


def _compile(text):
    try:
        return re.compile(text)
    except Exception as e:
        raise ValueError("'{key}' is not a valid regex expression".format(key=text)) from e


class GroupKeys:
    @classmethod
    def group_keys(cls, source, reqs, ret_num=None, all_keys=False):
        if not all_keys:
            source = [source]
        full = [[pair[1] + [pair[0]] for pair in result] for result in source]
        full.sort()
        rows = []
        for paths, req in zip(full, reqs):
            for path in paths:
                row = {}
                for found, item in zip(path, req):
                    flag = item.regex if isinstance(item, Operator) else False
                    if not flag and found == item:
                        continue
                    if isinstance(item, str) and item.startswith("(?P<"):
                        try:
                            expression = re.compile(item)
                        except Exception as e:
                            raise ValueError("'{v}' is not a valid regex expression".format(v=item)) from e
                    elif flag and item.value.startswith("(?P<"):
                        expression = item.regex
                    else:
                        continue
                    row[list(expression.groupindex)[0]] = found
                rows.append(row)
        return rows


class Find:
    def _formalize_loopable(self, obj):
        if isinstance(obj, str):
            raise TypeError("object '{obj}' is a string which is not allowed.".format(obj=obj))
        if isinstance(obj, dict):
            return obj.values()
        if isinstance(obj, Iterable) and not isinstance(obj, TopologyObject):
            return obj
        raise TypeError("object '{obj}' of type {type_} is not allowed.".format(obj=obj, type_=type(obj)))

    def _match(self, obj, wanted, use__syntax=True, filter_=True):
        if obj == None:  # noqa: E711 (an object equal to None counts)
            return False
        keys = {}
        split_made = set()
        for key in wanted:
            if use__syntax:
                try:
                    name, rest = key.split("__", 1)
                except Exception:
                    name = None
                if name is not None:
                    if name not in keys:
                        keys[name] = {rest: wanted[key]}
                        split_made.add(name)
                        continue
                    if name in split_made:
                        keys[name][rest] = wanted[key]
                        continue
            keys[key] = wanted[key]
            split_made.discard(key)
        is_mapping = isinstance(obj, dict)
        rets = []
        ret = []
        ret_key = None
        for key, values in keys.items():
            if key in split_made:
                try:
                    new_var = obj[key] if is_mapping else getattr(obj, key)
                except (KeyError if is_mapping else Exception):
                    return False
                try:
                    if isinstance(new_var, dict):
                        ret = self._match(new_var, values, use__syntax, filter_=filter_)
                        if not ret:
                            return False
                    else:
                        for new_obj in self._formalize_loopable(new_var):
                            ret = self._match(new_obj, values, use__syntax, filter_=filter_)
                            if ret:
                                break
                        else:
                            return False
                except TypeError:
                    ret = self._match(new_var, values, use__syntax, filter_=filter_)
                    if not ret:
                        return False
                ret_key = key
                continue
            expected = values
            if isinstance(expected, BaseLogic):
                try:
                    if not expected(obj[key] if is_mapping else getattr(obj, key)):
                        return False
                except (KeyError, AttributeError, AssertionError):
                    return False
                continue
            if callable(expected):
                try:
                    if key == "callable_":
                        if not expected(obj):
                            return False
                    elif is_mapping:
                        if not expected(obj[key]):
                            return False
                        rets.append((obj[key], [key]))
                    elif not expected(getattr(obj, key)):
                        return False
                except Exception:
                    return False
                continue
            try:
                outcome = self._value_case(obj, is_mapping, key, expected, filter_, rets)
            except (KeyError, AttributeError, AssertionError):
                return False
            if outcome is not True:
                if outcome is None:
                    continue
                return outcome
            ret_key = key
            ret = self._last
        if filter_:
            return True
        pairs = []
        if ret:
            for pair in ret if isinstance(ret, list) else [ret]:
                value, path = pair
                if is_mapping:
                    path.insert(0, ret_key)
                pairs.append(pair if isinstance(ret, list) else (value, path))
        if not rets:
            if not ret:
                return None
            return ret if isinstance(ret, list) else pairs[0]
        return rets + pairs

    def _value_case(self, obj, is_mapping, key, expected, filter_, rets):
        """True with self._last set (a result stored), None (entries scanned,
        go on), or the value to return on failure."""
        failed = False if filter_ else []
        if not is_mapping:
            attr = getattr(obj, key)
            if isinstance(expected, NotExists):
                expected.parent = attr
            if isinstance(expected, Operator) and expected.regex:
                passed = expected == str(attr)
            elif isinstance(expected, str) and expected.startswith("("):
                passed = _compile(expected).match(str(attr))
            else:
                passed = expected == attr
            if not passed:
                return failed
            self._last = (attr, [key])
            return True
        if isinstance(key, Operator):
            key.parent = obj
            found = False
            for k, v in obj.items():
                if isinstance(expected, Operator) and expected.regex:
                    passed = (key == str(k)) and (expected == str(k))
                elif isinstance(expected, str) and expected.startswith("("):
                    pattern = _compile(expected)
                    if isinstance(key, NotExists):
                        passed = key == str(k)
                    else:
                        passed = (key == str(k)) and pattern.match(str(k))
                else:
                    passed = (key == k) and (v == expected)
                if passed:
                    found = True
                    rets.append((v, [k]))
            return None if found else False
        if str(key).startswith("("):
            key_pattern = _compile(key)
            found = False
            for k, v in obj.items():
                if isinstance(expected, str) and expected.startswith("("):
                    passed = key_pattern.match(str(k)) and _compile(expected).match(str(v))
                else:
                    if not key_pattern.match(str(k)):
                        continue
                    if isinstance(expected, NotExists):
                        expected.parent = v
                    passed = expected == v
                if passed:
                    found = True
                    rets.append((v, [k]))
            return None if found else False
        if (isinstance(expected, Operator) and expected.regex) or (
            isinstance(expected, str) and expected.startswith("(")
        ):
            pattern = None if isinstance(expected, Operator) else _compile(expected)
            result = None
            for k, v in obj.items():
                if k != key:
                    continue
                if pattern is None:
                    if isinstance(expected, NotExists):
                        expected.parent = obj[key]
                    if expected == str(v):
                        result = (v, [])
                elif pattern.match(str(v)):
                    result = (v, [])
            if result is None:
                return failed
            self._last = result
            return True
        if isinstance(expected, NotExists):
            expected.parent = obj[key]
        if not (expected == obj[key]):
            return False
        self._last = (True, []) if filter_ else (obj[key], [])
        return True

    def _unhashable_intersection(self, unhashables_lists):
        if not unhashables_lists:
            return []
        result = self._unhashable_remove(unhashables_lists[0][:])
        for u in result[:]:
            for other in unhashables_lists[1:]:
                if u not in other and u in result:
                    result.remove(u)
        return result

    def _unhashable_remove(self, unhashables):
        out = []
        seen = set()
        for u in unhashables:
            if id(u) not in seen:
                seen.add(id(u))
                out.append(u)
        return out

    def reset_keys(self):
        for name in ("found_objects", "initial_object", "initial_requirements", "initial_found_objects"):
            if hasattr(self, name):
                delattr(self, name)

    def find(self, from_, *requirements, type_=None, filter_=True, index=None, _first=True, all_keys=False,
             **kwargs):
        if _first:
            self.reset_keys()
        if not isinstance(from_, (list, tuple, str, set, frozenset, dict)) and isinstance(from_, Iterable) \
                and not hasattr(type(from_), "__getitem__"):
            from_ = list(from_)
        if not from_:
            return []
        if isinstance(from_, dict) or not isinstance(from_, Iterable):
            from_ = [from_]
        if type_ is None:
            type_ = []
        if not isinstance(type_, list):
            type_ = [type_]
        if not requirements:
            requirements = [R(**kwargs)]
        elif kwargs:
            logger.warning("Requirements were provided by using both *requirements and kwargs. Ignoring kwargs.")
        requirements = self._normalize_r(requirements)
        if not hasattr(self, "initial_object"):
            self.initial_object = copy.copy(from_)
            self.initial_requirements = requirements
            if not isinstance(from_, (set, frozenset)) and isinstance(from_[0], dict):
                self.to_find_dict = True
        r_return_objs = []
        for requirement in requirements:
            if not isinstance(requirement, R):
                raise TypeError("Requirements list can only contain R objects. Another type was found: {req} in "
                                "{requirements}".format(req=type(requirement), requirements=requirements))
            found = []
            for item in from_:
                if type_ and not any(isinstance(item, t) for t in type_):
                    continue
                if not requirement.args:
                    ret = self._match(item, requirement.kwargs, filter_=filter_)
                    if ret:
                        found.append(item if filter_ else ret)
                    continue
                for arg_list in requirement.args:
                    if not isinstance(arg_list, list):
                        raise TypeError("'args' has to be list. Instead " + str(arg_list) + " in "
                                        + str(requirement.args) + " was provided. Examples of acceptable "
                                        "requirement:\nfind(iterable, R(['a','b', 1]) ")
                    if len(arg_list) < 2:
                        raise ValueError("R object expected *args list with at least 2 values that the last one "
                                         "will be used as the expected value but instead received "
                                         + str(arg_list) + " within " + str(requirement.args))
                    if len(arg_list) == 2:
                        ret = self._match(item, {arg_list[0]: arg_list[1]}, use__syntax=False, filter_=filter_)
                        if filter_ and not ret:
                            break
                        if ret:
                            found.append(item if filter_ else ret)
                        continue
                    try:
                        children = self._children(item, arg_list[0])
                    except Exception:
                        break
                    for key, child in children:
                        rets = self.find([child], R(arg_list[1:]), filter_=filter_, _first=False,
                                         all_keys=all_keys)
                        if filter_:
                            if rets:
                                found.append(item)
                                break
                            continue
                        for element in rets:
                            if isinstance(element, list):
                                for entry in element:
                                    value, path = entry
                                    path.insert(0, key)
                                    found.append(entry)
                            elif isinstance(element, tuple):
                                value, path = element
                                path.insert(0, key)
                                found.append(element)
            r_return_objs.append(found)
        return_objs = []
        if r_return_objs:
            return_objs = r_return_objs[0]
            for other in r_return_objs:
                try:
                    return_objs = list(set(return_objs) & set(other))
                except TypeError as e:
                    if not str(e).startswith("unhashable type"):
                        raise
                    return_objs = self._unhashable_intersection(r_return_objs)
        self._bookkeeping(from_, return_objs, filter_, all_keys)
        if filter_ is False and index is not None and len(from_) == 1:
            indexed = []
            for value, struct in return_objs:
                if len(struct) < index:
                    raise ValueError("Cannot use index of size '{i}' on '{s}'".format(i=index, s=struct))
                indexed.append((self._build_dict(from_=from_[0], keys=struct, index=index), struct))
            return_objs = indexed
        return return_objs

    def _children(self, item, arg_list_item):
        if isinstance(item, dict):
            if str(arg_list_item).startswith("("):
                pattern = _compile(arg_list_item)
                return [(k, v) for k, v in item.items() if pattern.match(str(k))]
            if isinstance(arg_list_item, Operator):
                arg_list_item.parent = item
            return [(arg_list_item, item[arg_list_item])]
        return [(arg_list_item, getattr(item, arg_list_item))]

    def _bookkeeping(self, from_, return_objs, filter_, all_keys):
        n = len(self.initial_requirements)
        if n > 1 and return_objs:
            last_step = False
            first_req = self.initial_requirements[0]
            if first_req.args:
                key = first_req.args[0][0]
                out = {}
                if key and self.initial_object:
                    first = next(iter(self.initial_object)) if isinstance(self.initial_object, (set, frozenset)) \
                        else self.initial_object[0]
                    if isinstance(first, dict):
                        if getattr(self, "to_find_dict", False):
                            out = first.get(key, {})
                    elif isinstance(key, str) and "callable" not in key:
                        out = getattr(first, key, {})
                head = next(iter(from_)) if isinstance(from_, (set, frozenset)) else from_[0]
                last_step = isinstance(head, dict) and out == head
            if last_step:
                if not getattr(self, "initial_found_objects", None):
                    self.initial_found_objects = return_objs
                    self.found_objects = []
                self.found_objects.append(return_objs)
        if filter_:
            return
        if getattr(self, "found_objects", None) and not return_objs and len(self.found_objects) == n:
            self._regroup(return_objs, all_keys)

    def _regroup(self, return_objs, all_keys):
        gkeys = {}
        all_outputs = []
        for found, requirement in zip(self.found_objects, self.initial_requirements):
            outputs = list(GroupKeys.group_keys(found, requirement.args, ret_num={}))
            temp = {}
            for output in outputs:
                for key, value in output.items():
                    if isinstance(value, dict):
                        try:
                            value = str(value.keys())
                        except Exception:
                            pass
                    if key in gkeys and value not in gkeys[key]:
                        break
                    temp.setdefault(key, set()).add(value)
            for key, values in temp.items():
                gkeys[key] = values if key not in gkeys else values.intersection(gkeys[key])
            all_outputs.append(outputs)
        for requirement, outputs in zip(self.initial_requirements, all_outputs):
            pairs = []
            for output in outputs:
                req = requirement.args
                keys = {}
                for key, value in output.items():
                    if isinstance(value, dict):
                        value = str(value.keys())
                    keys[key] = value
                    if key in gkeys and value not in gkeys[key]:
                        break
                else:
                    for gkey, value in keys.items():
                        req = self._populate_path(req, [{gkey: value}])
                    pairs.append((req[0][-1], req[0][:-1]))
            if all_keys:
                return_objs.extend(pairs)
            else:
                return_objs.append(pairs)

    def _populate_path(self, path, keys, device=None, _cur_path=None, _first=True):
        if not path:
            return path
        collected = set()
        for mapping in keys:
            for req_path in path:
                concrete = []
                for item in req_path:
                    if isinstance(item, Operator):
                        if isinstance(item, NotExists):
                            continue
                        if not isinstance(item.value, str):
                            concrete.append(item.value)
                        elif item.value == "{uut}":
                            concrete.append(device)
                        elif item.regex and item.value.startswith("("):
                            name = list(item.regex.groupindex)[0]
                            if name in mapping:
                                if not (item == str(mapping[name])):
                                    break
                                concrete.append(mapping[name])
                            else:
                                concrete.append(item.value)
                        else:
                            concrete.append(item.value)
                    elif not isinstance(item, str):
                        concrete.append(item)
                    elif item == "{uut}":
                        concrete.append(device)
                    elif item.startswith("("):
                        try:
                            pattern = re.compile(item)
                        except Exception as e:
                            raise ValueError("'{item}' is not a valid regex expression".format(item=item)) from e
                        name = list(pattern.groupindex)[0]
                        if name in mapping:
                            if not pattern.match(str(mapping[name])):
                                break
                            concrete.append(mapping[name])
                        else:
                            concrete.append(item)
                    else:
                        concrete.append(item)
                else:
                    collected.add(tuple(concrete))
        return [list(t) for t in collected]

    def _normalize_r(self, requirements):
        if not requirements or not requirements[1:] or not requirements[0].args:
            return requirements
        min_len = len(requirements[0].args[0])
        paths = []
        for requirement in requirements:
            if not requirement.args:
                return requirements
            path = requirement.args[0]
            if isinstance(path, list):
                path = path[:]
            min_len = min(min_len, len(path))
            paths.append(path)
        for i in range(min_len):
            items = [path[i] for path in paths]
            try:
                distinct = list(set(items))
            except TypeError:
                distinct = []
                for item in items:
                    if item not in distinct:
                        distinct.append(item)
            if len(distinct) == 1:
                continue
            literal = None
            for item in distinct:
                if str(item).startswith("("):
                    continue
                if not literal:
                    literal = item
                else:
                    return [R(path) for path in paths]
            if literal:
                for path in paths:
                    path[i] = literal
        return [R(path) for path in paths]

    def _build_dict(self, from_, keys, index):
        if not keys or index == 0:
            return from_
        if isinstance(from_, dict):
            return self._build_dict(from_[keys[0]], keys[1:], index=index - 1)
        second = keys[1]
        return self._build_dict(getattr(from_, keys[0])[second], keys[2:], index=index - 1)


find = Find().find
