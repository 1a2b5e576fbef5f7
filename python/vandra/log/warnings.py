"""Warnings of the vandra framework.

Modules import it to have the framework's warnings set up; nothing in it is
called by vandra.utils.
"""
