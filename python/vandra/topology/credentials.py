"""Credentials of topology objects."""

__all__ = ["Credentials", "DEFAULT_CRED"]

DEFAULT_CRED = "default"


class Credentials(dict):
    """Named credentials (name -> mapping of username, password, ...)."""
