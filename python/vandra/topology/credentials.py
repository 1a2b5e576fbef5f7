"""Credentials of testbed servers and devices."""

# The credential used when nothing names another one.
DEFAULT_CRED = "default"
