"""Import machinery of vandra.utils."""

from vandra._lazy import provide

__getattr__, __dir__ = provide(globals(), {
    "import_from_name": "misc",
    "on_import": "misc",
    "FlexImporter": "flex",
    "LegacyImporter": "legacy",
    "LegacyLoader": "legacy",
})
