"""Built-in file transfer plug-ins: a package per OS name, holding a package
per protocol it offers."""

# OS name -> names of its protocol sub-plug-ins
__available_plugins__ = {
    "localhost": (),
    "linux": ("file",),
}
