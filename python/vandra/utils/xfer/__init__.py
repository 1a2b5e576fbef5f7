"""File-transfer utilities of vandra.utils."""
