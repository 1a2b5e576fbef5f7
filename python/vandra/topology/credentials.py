"""Credentials of topology objects: testbed servers and devices."""

__all__ = ["Credentials", "DEFAULT_CRED"]

# The credential used when nothing names another one.
DEFAULT_CRED = "default"


class Credentials(dict):
    """Named credentials (name -> mapping of username, password, ...)."""
