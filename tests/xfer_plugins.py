"""Helpers shared by the transfer tests: installed plug-in distributions made
on the fly and visible to pkg_resources."""

import importlib
import sys
import textwrap


class Distributions:
    """Makes distributions under `root`, each a directory on sys.path with
    its packages and a dist-info holding its entry points; `undo` puts
    pkg_resources, sys.path and sys.modules back as they were."""

    def __init__(self, root):
        import pkg_resources

        self.root = root
        self.working_set = pkg_resources.working_set
        self.saved_state = self.working_set.__getstate__()
        self.saved_path = list(sys.path)
        self.roots = []

    def install(self, name, files, entry_points):
        """files: relative path -> source text; entry_points: group -> list
        of (entry-point name, target) pairs, target "module" or
        "module:attr"."""
        location = self.root / name
        for relative, text in files.items():
            path = location / relative
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(textwrap.dedent(text))
        info = location / "{}-1.0.dist-info".format(name)
        info.mkdir(parents=True)
        (info / "METADATA").write_text("Metadata-Version: 2.1\nName: {}\nVersion: 1.0\n".format(name))
        lines = []
        for group, points in entry_points.items():
            lines.append("[{}]".format(group))
            lines.extend("{} = {}".format(point, target) for point, target in points)
        (info / "entry_points.txt").write_text("\n".join(lines) + "\n")
        sys.path.insert(0, str(location))
        self.working_set.add_entry(str(location))
        self.roots.append(str(location))
        importlib.invalidate_caches()
        return location

    def undo(self):
        self.working_set.__setstate__(self.saved_state)
        sys.path[:] = self.saved_path
        for name, module in list(sys.modules.items()):
            origin = getattr(module, "__file__", None) or ""
            paths = list(getattr(module, "__path__", None) or [])
            if any(str(p).startswith(root) for root in self.roots for p in [origin] + paths):
                del sys.modules[name]
        importlib.invalidate_caches()


# What the plug-in modules made by `package` record when they run.
EXECUTED = []


def package(*lines):
    """Source text of a plug-in module that records in EXECUTED that it ran,
    followed by `lines`."""
    return "\n".join(["import xfer_plugins", "xfer_plugins.EXECUTED.append(__name__)", *lines]) + "\n"
