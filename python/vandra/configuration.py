"""The framework's configuration object.

A nested mapping read with dotted keys.  It is filled from a YAML file named
by the environment variable ``VANDRA_CONFIG`` (when set) and may be changed
at run time, as tests do.
"""

import os

__all__ = ["Configuration", "ConfigurationError", "configuration", "cfg"]

_MISSING = object()


class ConfigurationError(Exception):
    """A configuration file cannot be read: one line naming it and why."""


class Configuration(dict):
    """Nested configuration mapping with dotted-key access."""

    def get(self, key, default=None):
        if type(key) is str and "." not in key:
            return dict.get(self, key, default)
        node = self
        for part in str(key).split("."):
            if not isinstance(node, dict):
                return default
            node = dict.get(node, part, _MISSING)
            if node is _MISSING:
                return default
        return node

    def set(self, key, value):
        parts = str(key).split(".")
        node = self
        for part in parts[:-1]:
            child = dict.get(node, part)
            if not isinstance(child, dict):
                child = {}
                dict.__setitem__(node, part, child)
            node = child
        dict.__setitem__(node, parts[-1], value)

    def load(self, path):
        import yaml

        try:
            with open(path) as stream:
                data = yaml.safe_load(stream) or {}
        except OSError as error:
            raise ConfigurationError("cannot read the configuration file %s: %s"
                                     % (path, error.strerror or error)) from None
        except (yaml.YAMLError, ValueError) as error:
            reason = " ".join(str(error).split())
            raise ConfigurationError("cannot read the configuration file %s: %s" % (path, reason)) from None
        if not isinstance(data, dict):
            raise ConfigurationError("configuration file %s does not hold a mapping" % path)
        self.update(data)

    def reset(self):
        """Empty, then filled from the file named by VANDRA_CONFIG, if any."""
        self.clear()
        path = os.environ.get("VANDRA_CONFIG")
        if path:
            self.load(path)


configuration = Configuration()
configuration.reset()

# The name older code of this package imports.
cfg = configuration


def get(key, default=None):
    return configuration.get(key, default)
