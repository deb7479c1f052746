"""Exception and warning types raised by kiv: the one home of every error class.

Every exception kiv raises on purpose is a ``KivError``; each is also the built-in
exception a caller would expect (``OptionError`` and ``ConfigError`` are
``ValueError`` s, ``GDALError`` a ``RuntimeError``...), so either kind of ``except``
clause catches it. The public module ``kiv.errors`` re-exports them.

``FormatError`` reports bad user input about formats and options: either a plain
message, or the list of rejected option names together with the mapping of valid
options. The objects passed as ``errors`` and ``all_sels`` are kept as they are (no
copies), so callers can inspect exactly what was checked.

``GDALError`` carries GDAL's own message unchanged, so users can search for it in
GDAL's documentation; the CPLE error number and the error class are attributes.
``ReadOnlyError`` and ``MissingFolderError`` are ``GDALError`` s that are also the
matching ``OSError`` (``PermissionError``, ``FileNotFoundError``), so either kind of
``except`` clause catches them. GDAL warnings are passed on as ``GDALWarning``
through the ``warnings`` module and can be filtered like any other warning.

All exceptions here survive pickling with their attributes.
"""

from __future__ import annotations

from collections.abc import Iterable, Mapping
from typing import Any

__all__ = [
    "ConfigError",
    "CopyCancelled",
    "FormatError",
    "GDALError",
    "GDALWarning",
    "KivError",
    "MissingFolderError",
    "OptionError",
    "ReadOnlyError",
]


def _quoted(names: Iterable[Any]) -> str:
    return ", ".join(repr(str(name)) for name in names)


class KivError(Exception):
    """The root of every exception kiv raises on purpose."""


class FormatError(KivError):
    """Invalid format or option given by the user.

    Parameters
    ----------
    message : str, optional
        Message text. Required unless ``errors`` is given.
    errors : list of str, optional
        Rejected option names. When given without ``message``, the message names
        them and lists the valid names (the keys of ``all_sels``).
    all_sels : Mapping, optional
        The valid options, keyed by name.

    Attributes
    ----------
    errors : list of str or None
        The object given as ``errors``.
    all_sels : Mapping or None
        The object given as ``all_sels``.

    Examples
    --------
    >>> str(FormatError("Driver(x) is incorrect!"))
    'Driver(x) is incorrect!'
    >>> str(FormatError(errors=["foo"], all_sels={"TILED": {}}))
    "Unknown option(s): 'foo'. Valid options: 'TILED'"
    """

    def __init__(
        self,
        message: str | None = None,
        *,
        errors: list[str] | None = None,
        all_sels: Mapping[str, Any] | None = None,
    ) -> None:
        if message is None:
            if errors is None:
                raise TypeError("FormatError needs a message or errors")
            valid = _quoted(all_sels or ()) or "none"
            message = f"Unknown option(s): {_quoted(errors)}. Valid options: {valid}"
        super().__init__(message)
        self.errors = errors
        self.all_sels = all_sels

    def __reduce__(self):
        return (
            _rebuild_format_error,
            (type(self), self.args[0], self.errors, self.all_sels),
        )


def _rebuild_format_error(cls, message, errors, all_sels):
    return cls(message, errors=errors, all_sels=all_sels)


class GDALError(KivError, RuntimeError):
    """A GDAL call failed.

    Parameters
    ----------
    message : str
        GDAL's own message (or a fallback when GDAL gave none).
    err_no : int, optional
        GDAL's CPLE error number.
    err_class : int, optional
        GDAL's error class (3 failure, 4 fatal).
    """

    def __init__(
        self, message: str, err_no: int | None = None, err_class: int | None = None
    ) -> None:
        super().__init__(message)
        self.err_no = err_no
        self.err_class = err_class

    def __reduce__(self):
        return (type(self), (self.args[0], self.err_no, self.err_class))


class ReadOnlyError(GDALError, PermissionError):
    """A write to a dataset opened read-only, or into a folder this process may not
    write.

    The message names the file and says why it cannot be written.
    """


class MissingFolderError(GDALError, FileNotFoundError):
    """A dataset was to be created in a folder that does not exist."""


class CopyCancelled(GDALError):
    """A copy was cancelled by its progress callback; nothing of it was left behind."""


class OptionError(KivError, ValueError):
    """Options a driver would not take: every problem found, at once.

    Attributes
    ----------
    problems : list of Problem
        One per rejected option, in the order given.
    driver : str
        The driver's short name.
    kind : str
        The kind of option checked.
    valid : list of str
        The names the driver documents for that kind.
    """

    def __init__(self, problems, driver: str, kind: str, valid) -> None:
        self.problems = list(problems)
        self.driver = driver
        self.kind = kind
        self.valid = list(valid)
        super().__init__("\n".join(self.lines()))

    def lines(self) -> list[str]:
        """One line per problem; unknown names share one line with the valid ones."""
        from .kinds import kind_label

        label = kind_label(self.kind)
        lines = [
            f"{self.driver}: {label} {problem}"
            for problem in self.problems
            if problem.expected is not None
        ]
        unknown = [p for p in self.problems if p.expected is None]
        if unknown:
            names = ", ".join(
                repr(p.name) + (f" ({p.hint}?)" if p.hint else "") for p in unknown
            )
            valid = ", ".join(self.valid)
            line = f"{self.driver}: unknown {label}(s) {names}"
            line += f"; valid: {valid}" if valid else "; it takes none"
            lines.insert(0, line)
        return lines

    def __reduce__(self):
        return (type(self), (self.problems, self.driver, self.kind, self.valid))


class ConfigError(KivError, ValueError):
    """A config file that cannot be read, is not of the expected shape, or names
    drivers, options or values the installed GDAL does not take.

    Attributes
    ----------
    problems : list of str
        One line per problem found (the message joins them).
    """

    def __init__(self, message: str | list[str]) -> None:
        self.problems = [message] if isinstance(message, str) else list(message)
        super().__init__("\n".join(self.problems))

    def __reduce__(self):
        return (type(self), (self.problems,))


class GDALWarning(UserWarning):
    """A warning GDAL issued during a call, passed on unchanged."""
