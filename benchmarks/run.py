"""Runs every benchmark (benchmarks/bench_*.py) and prints, for each, our
module against its baseline measured in the same run, as a ratio.

Each bench module defines ``cases()``, yielding
``(name, ours, baseline)`` where both are zero-argument callables doing the
same work; ``target`` (optional, in the tuple as a fourth item) is the least
speed-up the case must show.

    python benchmarks/run.py [substring]   # only cases whose name contains it
"""

import gc
import importlib.util
import pathlib
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent


def timed(fn):
    """Wall time of one call.  The clock stops when the call returns: the
    result is released after that, since dropping what a call returned is
    the caller's work (and costs both sides the same when they return the
    same kind of objects)."""
    gc.collect()
    t0 = time.perf_counter()
    result = fn()
    elapsed = time.perf_counter() - t0
    del result
    return elapsed


def compare(ours, baseline, rounds=7, min_time=0.5):
    """Best wall time of each, over rounds that alternate the two so that
    machine noise hits both alike (fewer rounds for calls of seconds).
    Which of the two goes first changes every round: a call that follows
    one which left a large heap behind runs slower, so a fixed order
    would handicap whichever side always comes second."""
    first = timed(baseline) + timed(ours)  # warm caches and imports
    if first > 5.0:
        rounds = 3  # the baseline of one call alone takes many seconds
    elif first > 2.0:
        rounds = 6
    best = {baseline: float("inf"), ours: float("inf")}
    start = time.perf_counter()
    done = 0
    while done < rounds or (time.perf_counter() - start < min_time and done < 50):
        pair = (baseline, ours) if done % 2 == 0 else (ours, baseline)
        for fn in pair:
            best[fn] = min(best[fn], timed(fn))
        done += 1
    return best[baseline], best[ours]


def load(path):
    spec = importlib.util.spec_from_file_location(path.stem, path)
    module = importlib.util.module_from_spec(spec)
    sys.path.insert(0, str(HERE))
    try:
        spec.loader.exec_module(module)
    finally:
        sys.path.remove(str(HERE))
    return module


def main(argv):
    wanted = argv[1] if len(argv) > 1 else ""
    failed = []
    print("{:<58} {:>10} {:>10} {:>8} {:>8}".format("case", "ours ms", "base ms", "speedup", "target"))
    for path in sorted(HERE.glob("bench_*.py")):
        for case in load(path).cases():
            name, ours, baseline = case[:3]
            target = case[3] if len(case) > 3 else 1.0
            if wanted not in name:
                continue
            t_base, t_ours = compare(ours, baseline)
            ratio = t_base / t_ours
            mark = "" if ratio >= target else "  BELOW TARGET"
            if mark:
                failed.append(name)
            print("{:<58} {:>10.2f} {:>10.2f} {:>7.2f}x {:>7.2f}x{}".format(
                name, t_ours * 1e3, t_base * 1e3, ratio, target, mark))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
