"""Core of the file-transfer utilities."""

from vandra._lazy import provide

__getattr__, __dir__ = provide(globals(), {"AddonRegistry": "addon_registry"})
