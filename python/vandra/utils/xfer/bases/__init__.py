"""Base classes of the file-transfer utilities."""
