"""A hardened ``xml.etree.ElementTree.fromstring`` for XML that GDAL returns.

GDAL's option lists are plain element trees, so anything beyond that is refused
rather than processed:

* any DOCTYPE (and with it every entity declaration, internal or external) is
  rejected before an entity could be expanded; this stops "billion laughs" and
  external-entity attacks;
* input longer than ``MAX_INPUT_LENGTH`` (characters for str, bytes for bytes) is
  rejected before parsing, which bounds the memory a document can take (the
  largest option list GDAL publishes is about 10 kB);
* elements nested deeper than ``MAX_DEPTH`` are rejected.

Text (``str``) is checked before parsing and then parsed by ElementTree's C
parser: expat reads a ``str`` as UTF-8 whatever its declaration says, so a
DOCTYPE cannot hide behind another encoding, and a document without ``<!DOCTYPE``
can declare no entity. Bytes may be in any encoding expat knows, so they are
parsed with handlers that refuse a DOCTYPE the moment expat reports one.

Comments and processing instructions are dropped, as ``ElementTree.fromstring``
does. Namespaced names become ``{uri}local`` as in ElementTree. Every refusal
raises ``ParseError``, a subclass of ``xml.etree.ElementTree.ParseError``.

ElementTree is imported at the first parse (or the first use of ``Element`` or
``ParseError``), not with this module: the driver module reads GDAL's option lists
without it, and importing it would cost every process that imports the package.
"""

from __future__ import annotations

__all__ = ["Element", "ParseError", "fromstring", "MAX_DEPTH", "MAX_INPUT_LENGTH"]

TYPE_CHECKING = False
if TYPE_CHECKING:
    from xml.etree.ElementTree import Element

MAX_INPUT_LENGTH = 1024 * 1024
MAX_DEPTH = 256

_parse_error = None


def _error_class():
    """The ``ParseError`` class, made at first use on ElementTree's own."""
    global _parse_error
    if _parse_error is None:
        from xml.etree import ElementTree

        class ParseError(ElementTree.ParseError):
            """The XML text is malformed or uses a refused construct.

            Attributes
            ----------
            position : tuple of int
                (line, column) where parsing stopped; (0, 0) if it did not start.
            code : int or None
                expat's error code, for malformed XML.
            """

            def __init__(self, message: str, position=(0, 0), code=None) -> None:
                super().__init__(message)
                self.position = position
                self.code = code

        ParseError.__module__ = __name__
        ParseError.__qualname__ = "ParseError"
        _parse_error = ParseError
    return _parse_error


def __getattr__(name: str):
    if name == "ParseError":
        return _error_class()
    if name == "Element":
        from xml.etree import ElementTree

        return ElementTree.Element
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


class _RefusedError(Exception):
    """Raised inside expat callbacks; turned into ParseError by ``fromstring``."""


def _fixname(name: str) -> str:
    # expat gives "uri}local" for namespaced names (separator "}").
    return "{" + name if "}" in name else name


def fromstring(text: str | bytes | bytearray) -> Element:
    """Parse XML text and return the root element.

    Parameters
    ----------
    text : str, bytes or bytearray
        The XML document.

    Returns
    -------
    xml.etree.ElementTree.Element
        The root element; children iterate in document order and ``attrib`` keeps
        the document's attribute order.

    Raises
    ------
    ParseError
        Malformed XML, a DOCTYPE or entity declaration, too long input or too
        deep nesting.
    TypeError
        ``text`` is not str, bytes or bytearray.
    """
    if not isinstance(text, (str, bytes, bytearray)):
        raise TypeError(f"XML text must be str or bytes, not {type(text).__name__}")
    if len(text) > MAX_INPUT_LENGTH:
        raise _error_class()(f"XML input too long: {len(text)} > {MAX_INPUT_LENGTH}")

    if isinstance(text, str):
        return _fromstring_text(text)
    return _fromstring_checked(text)


def _fromstring_text(text: str) -> Element:
    from xml.etree import ElementTree

    ParseError = _error_class()
    if "<!DOCTYPE" in text:
        raise ParseError("DOCTYPE is not allowed in XML input")
    parser = ElementTree.XMLParser()
    try:
        parser.feed(text)
        root = parser.close()
    except ElementTree.ParseError as exc:
        raise ParseError(str(exc), exc.position, exc.code) from None
    # Each level of nesting needs a tag of its own, so short documents need no walk.
    if text.count("<") > MAX_DEPTH:
        _check_depth(root)
    return root


def _check_depth(root: Element) -> None:
    level = [root]
    for _ in range(MAX_DEPTH):
        level = [child for element in level for child in element]
        if not level:
            return
    raise _error_class()(f"XML nesting deeper than {MAX_DEPTH} levels")


def _fromstring_checked(text: bytes | bytearray) -> Element:
    from xml.etree import ElementTree
    from xml.parsers import expat

    ParseError = _error_class()
    builder = ElementTree.TreeBuilder()
    parser = expat.ParserCreate(None, "}")
    depth = 0

    def start(tag, attrib):
        nonlocal depth
        depth += 1
        if depth > MAX_DEPTH:
            raise _RefusedError(f"XML nesting deeper than {MAX_DEPTH} levels")
        builder.start(_fixname(tag), {_fixname(k): v for k, v in attrib.items()})

    def end(tag):
        nonlocal depth
        depth -= 1
        builder.end(_fixname(tag))

    def refuse(message):
        def handler(*args):
            raise _RefusedError(message)

        return handler

    parser.buffer_text = True
    parser.StartElementHandler = start
    parser.EndElementHandler = end
    parser.CharacterDataHandler = builder.data
    parser.StartDoctypeDeclHandler = refuse("DOCTYPE is not allowed in XML input")
    # Entity declarations need a DOCTYPE, so these are a second line of defence.
    parser.EntityDeclHandler = refuse("entity declarations are not allowed")
    parser.UnparsedEntityDeclHandler = refuse("entity declarations are not allowed")
    parser.ExternalEntityRefHandler = refuse("external entities are not allowed")
    parser.SetParamEntityParsing(expat.XML_PARAM_ENTITY_PARSING_NEVER)

    try:
        parser.Parse(text, True)
    except _RefusedError as exc:
        position = (parser.CurrentLineNumber, parser.CurrentColumnNumber)
        raise ParseError(str(exc), position) from None
    except expat.ExpatError as exc:
        raise ParseError(str(exc), (exc.lineno, exc.offset), exc.code) from None
    return builder.close()
