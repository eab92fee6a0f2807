"""The version of the zel_field package, in this one place: the package
metadata (pyproject.toml) and zel_field.__version__ both read it."""

__version__ = "0.1.0"
