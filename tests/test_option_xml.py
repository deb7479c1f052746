"""Option-list XML read natively gives exactly what reading it through xet gives."""

import contextlib
import gc
import random
import sys
import tracemalloc
import types

import pytest
from osgeo import gdal

from kiv._algos.geo import xet

LIST_KEYS = (
    "DMD_CREATIONOPTIONLIST",
    "DS_LAYER_CREATIONOPTIONLIST",
    "DMD_OPENOPTIONLIST",
)
FROMSTRING = xet.fromstring
DEPTH = xet.MAX_DEPTH
LENGTH = xet.MAX_INPUT_LENGTH


def shape(x):
    """``x`` as nested (type, content) pairs: comparing it compares types and order."""
    if isinstance(x, dict):
        return type(x), [(shape(k), shape(v)) for k, v in x.items()]
    if isinstance(x, list):
        return type(x), [shape(v) for v in x]
    return type(x), x


def outcome(read, text):
    try:
        return "table", shape(read(text))
    except Exception as exc:
        details = getattr(exc, "position", None), getattr(exc, "code", None)
        return "error", type(exc), exc.args, str(exc), details


@pytest.fixture
def both_ways(driver):
    """``both_ways(text)``: the outcome natively, and through a stand-in ``xet``."""
    pass_through = types.SimpleNamespace(fromstring=FROMSTRING)

    def run(text):
        native = outcome(driver.read_xml_to_dict, text)
        saved = driver.xet
        driver.xet = pass_through
        try:
            return native, outcome(driver.read_xml_to_dict, text)
        finally:
            driver.xet = saved

    return run


@contextlib.contextmanager
def xet_parses():
    """Counts the calls of ``xet.fromstring`` without replacing it."""
    calls = []

    def profile(frame, event, arg):
        if event == "call" and frame.f_code is FROMSTRING.__code__:
            calls.append(1)

    previous = sys.getprofile()
    sys.setprofile(profile)
    try:
        yield calls
    finally:
        sys.setprofile(previous)


def option_lists():
    """(driver, key, text) for every non-empty option list of the registered drivers."""
    found = []
    for i in range(gdal.GetDriverCount()):
        handle = gdal.GetDriver(i)
        for key in LIST_KEYS:
            text = handle.GetMetadataItem(key)
            if text:
                found.append((handle.ShortName, key, text))
    return found


def nested(depth):
    """An option whose value holds elements down to ``depth`` (the root is 1)."""
    inner = "<x>" * (depth - 3) + "deep" + "</x>" * (depth - 3)
    return f"<L><O name='A'><V>t{inner}</V></O></L>"


@pytest.mark.slow
def test_every_registered_option_list_reads_the_same(both_ways):
    lists = option_lists()
    assert lists
    for name, key, text in lists:
        native, through = both_ways(text)
        assert native[0] == "table", (name, key, through)
        assert native == through, (name, key)


# Whether the text is read natively (True) or handed to xet (False).
CASES = [
    ("plain", "<L><O name='A' type='int' default='1'><V>1</V><V>2</V></O></L>", True),
    ("no-options", "<OptionList/>", True),
    ("tags-ignored", "<r><a name='A'/><b name='B'><c>x</c></b></r>", True),
    ("root-and-option-text-ignored", "<L>r<O name='A'>o<V>v</V>t</O>u</L>", True),
    ("empty-name", "<L><O name=''/></L>", True),
    (
        "duplicate-names",
        "<L><O name='B' k='1'><V>b</V></O><O name='A'/><O name='B' j='2'/></L>",
        True,
    ),
    (
        "value-attribute-replaced-in-place",
        "<L><O value='x' name='A' t='y'><V>1</V></O></L>",
        True,
    ),
    ("value-attribute-kept", "<L><O value='x' name='A'/></L>", True),
    ("empty-values", "<L><O name='A'><V/><V></V><V><![CDATA[]]></V></O></L>", True),
    (
        "whitespace-values",
        "<L><O name='A'><V> </V><V>\n\t </V><V>a\r\nb\rc</V></O></L>",
        True,
    ),
    (
        "nested-values",
        "<L><O name='A'><V>a<b>x</b>c</V><V><b/>t</V><V>p<b>q<c>r</c></b>s</V></O></L>",
        True,
    ),
    (
        "cdata",
        "<L><O name='A'><V><![CDATA[<a>&amp;]]></V><V>x<![CDATA[y]]>z</V></O></L>",
        True,
    ),
    (
        "comments-and-pis-in-text",
        "<L><O name='A'><V>x<!--c-->y<?p q?>z<b/>w</V></O></L>",
        True,
    ),
    (
        "comments-and-pis-outside",
        "<?p?><!--c--><L><!--c--><O name='A'/></L><!--c--><?p?>",
        True,
    ),
    (
        "predefined-entities",
        "<L><O name='&lt;&amp;&gt;' d='&apos;&quot;'>"
        "<V>&lt;&gt;&amp;&apos;&quot;</V></O></L>",
        True,
    ),
    (
        "character-references",
        "<L><O name='&#65;' d='&#x1F600;&#233;'><V>&#x41;&#10;&#13;</V></O></L>",
        True,
    ),
    (
        "attribute-normalisation",
        "<L><O name=' A\n\tB\r\n' d='x&#10;&#9;&#13; y'/></L>",
        True,
    ),
    ("non-ascii", "<L><O name='é中😀' d='ü'><V>ß\u2028\ufeff</V></O></L>", True),
    (
        "non-ascii-names",
        "<Liste><Öption name='A' größe='1'><Wért>x</Wért></Öption></Liste>",
        True,
    ),
    ("byte-order-mark", "\ufeff<L><O name='A'/></L>", True),
    ("declaration", "<?xml version='1.0' standalone='yes'?><L><O name='A'/></L>", True),
    (
        "declaration-latin-1",
        "<?xml version='1.0' encoding='ISO-8859-1'?><L><O name='é'/></L>",
        True,
    ),
    (
        "declaration-utf-16",
        "<?xml version='1.0' encoding='UTF-16'?><L><O name='é'/></L>",
        True,
    ),
    (
        "declaration-unknown",
        "<?xml version='1.0' encoding='x-none'?><L><O name='A'/></L>",
        True,
    ),
    (
        "many-attributes",
        "<L><O " + " ".join(f"a{i}='{i}'" for i in range(60)) + " name='A'/></L>",
        True,
    ),
    ("depth-at-limit", nested(DEPTH), True),
    ("length-at-limit", "<L>" + " " * (LENGTH - 7) + "</L>", True),
    ("missing-name", "<L><O name='A'/><O type='x'><V>1</V></O><O name='B'/></L>", True),
    # Handed to xet.
    ("doctype", "<!DOCTYPE L><L><O name='A'/></L>", False),
    ("doctype-in-comment", "<L><!-- <!DOCTYPE --><O name='A'/></L>", False),
    ("doctype-in-cdata", "<L><O name='A'><V><![CDATA[<!DOCTYPE]]></V></O></L>", False),
    ("doctype-lowercase", "<!doctype L><L/>", False),
    ("internal-entity", '<!DOCTYPE L [<!ENTITY e "x">]><L><O name="&e;"/></L>', False),
    (
        "external-entity",
        '<!DOCTYPE L [<!ENTITY e SYSTEM "file:///etc/passwd">]>'
        '<L><O name="A"><V>&e;</V></O></L>',
        False,
    ),
    (
        "billion-laughs",
        '<!DOCTYPE L [<!ENTITY a "aaaaaaaaaa">'
        + "".join(
            f'<!ENTITY {c} "{("&" + p + ";") * 10}">'
            for p, c in zip("abcdefgh", "bcdefghi", strict=True)
        )
        + ']><L><O name="&i;"/></L>',
        False,
    ),
    ("undefined-entity-attribute", "<L><O name='&e;'/></L>", False),
    ("undefined-entity-text", "<L><O name='A'><V>&e;</V></O></L>", False),
    ("bad-character-reference", "<L><O name='&#0;'/></L>", False),
    ("default-namespace", "<L xmlns='urn:x'><O name='A'/></L>", False),
    ("prefixed-element", "<p:L xmlns:p='urn:x'><O name='A'/></p:L>", False),
    ("prefixed-attribute", "<L xmlns:p='urn:x'><O name='A' p:d='1'/></L>", False),
    ("xml-prefixed-attribute", "<L><O name='A' xml:lang='en'/></L>", False),
    ("unused-namespace", "<L><O name='A'><V xmlns:p='urn:x'>1</V></O></L>", False),
    ("unbound-prefix", "<L><O name='A' p:d='1'/></L>", False),
    ("duplicate-attribute", "<L><O name='A' name='B'/></L>", False),
    ("unclosed", "<L><O name='A'>", False),
    ("mismatched-tag", "<L><O name='A'></L>", False),
    ("trailing-text", "<L/>x", False),
    ("two-roots", "<L/><L/>", False),
    ("whitespace-only", " \n", False),
    ("nul", "<L><O name='\x00'/></L>", False),
    ("lone-surrogate", "<L><O name='\ud800'/></L>", False),
    ("depth-over-limit", nested(DEPTH + 1), False),
    ("length-over-limit", "<L>" + " " * (LENGTH - 6) + "</L>", False),
    ("missing-name-then-syntax-error", "<L><O type='x'/><O name='B'></L>", False),
    (
        "missing-name-then-namespace",
        "<L><O/><p:O xmlns:p='urn:x' name='B'/></L>",
        False,
    ),
    ("missing-name-then-too-deep", f"<L><O/>{nested(DEPTH + 1)[3:-4]}</L>", False),
    ("bytes", b"<L><O name='A'><V>1</V></O></L>", False),
    ("bytearray", bytearray(b"<L><O name='A'/></L>"), False),
    ("str-subclass", type("Text", (str,), {})("<L><O name='A'/></L>"), False),
    ("not-text", 5, False),
]


@pytest.mark.parametrize(
    "text, native", [c[1:] for c in CASES], ids=[c[0] for c in CASES]
)
def test_same_table_or_error_both_ways(both_ways, text, native):
    with xet_parses() as calls:
        first, through = both_ways(text)
    assert first == through
    assert len(calls) == (1 if native else 2)


def test_missing_name_is_keyerror_name(driver):
    with pytest.raises(KeyError) as info, xet_parses() as calls:
        driver.read_xml_to_dict("<L><O/><O name='A'/></L>")
    assert info.value.args == ("name",) and not calls


LIMITED = "<L><O name='A'><V>t<x/></V></O></L>"  # 4 levels


@pytest.mark.parametrize(
    "name, value, native",
    [
        ("MAX_DEPTH", 4, True),
        ("MAX_DEPTH", 3, False),
        ("MAX_DEPTH", 0, False),
        ("MAX_DEPTH", 2**80, True),
        ("MAX_DEPTH", True, False),
        ("MAX_DEPTH", 4.0, False),
        ("MAX_INPUT_LENGTH", len(LIMITED), True),
        ("MAX_INPUT_LENGTH", len(LIMITED) - 1, False),
        ("MAX_INPUT_LENGTH", -(2**80), False),
        ("MAX_INPUT_LENGTH", type("Big", (int,), {})(99), False),
        ("MAX_INPUT_LENGTH", None, False),
    ],
)
def test_limits_read_from_xet_at_each_call(both_ways, monkeypatch, name, value, native):
    monkeypatch.setattr(xet, name, value)
    with xet_parses() as calls:
        first, through = both_ways(LIMITED)
    assert first == through
    assert len(calls) == (1 if native else 2)


def test_missing_limit_goes_through_xet(both_ways, monkeypatch):
    monkeypatch.delattr(xet, "MAX_DEPTH")
    first, through = both_ways("<L/>")
    assert first == through and first[1] is NameError


def test_replaced_fromstring_turns_native_reading_off(driver, monkeypatch):
    calls = []

    def counting(text):
        calls.append(text)
        return FROMSTRING(text)

    text = "<L><O name='A'><V>1</V></O></L>"
    monkeypatch.setattr(xet, "fromstring", counting)
    assert driver.read_xml_to_dict(text) == {"A": {"value": ["1"]}}
    assert calls == [text]
    monkeypatch.undo()
    assert driver.read_xml_to_dict(text) == {"A": {"value": ["1"]}}
    assert calls == [text]


MUTATIONS = (
    "<",
    ">",
    "&",
    ";",
    "'",
    '"',
    "=",
    "/",
    "!",
    "?",
    "[",
    "]",
    "-",
    ":",
    "}",
    "{",
    "#",
    " ",
    "\n",
    "\r",
    "\t",
    "x",
    "é",
    "\ud800",
    "\x00",
    "<!DOCTYPE L>",
    "xmlns='u'",
    "xmlns:p='u' ",
    "p:",
    "xml:",
    "&amp;",
    "&lt;",
    "&e;",
    "&#65;",
    "&#0;",
    "<![CDATA[",
    "]]>",
    "<!--",
    "-->",
    "<?p?>",
    "<a>",
    "</a>",
    "<a/>",
    " name='n'",
    "<Value>",
    "</Value>",
    "<Option>",
    "</Option>",
    "<?xml version='1.0' encoding='latin-1'?>",
)


def mutate(rng, text):
    for _ in range(rng.randint(1, 3)):
        i = rng.randrange(len(text) + 1)
        kind = rng.randrange(5)
        if kind == 0:
            text = text[:i] + text[i + 1 :]
        elif kind == 1:
            text = text[:i] + rng.choice(MUTATIONS) + text[i:]
        elif kind == 2:
            text = text[:i] + rng.choice(MUTATIONS) + text[i + 1 :]
        elif kind == 3:
            j = rng.randrange(len(text) + 1)
            text = text[:i] + text[min(i, j) : max(i, j)] + text[i:]
        else:  # a byte of the UTF-8 text flipped, read back as Latin-1
            data = bytearray(text.encode("utf-8", "surrogatepass"))
            if data:
                data[i % len(data)] ^= 1 << rng.randrange(8)
            text = data.decode("latin-1")
    return text


@pytest.mark.slow
def test_mutated_option_lists_read_the_same(both_ways):
    rng = random.Random(20240611)
    sources = sorted({text for _, _, text in option_lists()}, key=len)
    sources = sources[:: max(1, len(sources) // 40)]  # small to large, 40 or so
    seen = set()
    for n in range(3000):
        text = mutate(rng, rng.choice(sources))
        first, through = both_ways(text)
        assert first == through, (n, text)
        seen.add(first[0] if first[0] == "table" else first[1])
    assert {"table", xet.ParseError, KeyError} <= seen


@pytest.mark.parametrize(
    "text",
    [
        "<L><O name='A' t='x'><V>1</V><V/></O><O name='B'/></L>",
        "<L><O/><O name='B'/></L>",
        "<L><O name='A'><V>1</V>",
        "<L><O name='A' t='x'><V>1</V></O><O name='B' xml:lang='en'/></L>",
    ],
    ids=["table", "keyerror", "syntax-error", "namespace"],
)
def test_no_memory_kept_across_reads(driver, text):
    def read():
        try:
            driver.read_xml_to_dict(text)
        except (KeyError, xet.ParseError):
            pass

    grown = []
    tracemalloc.start()
    try:
        for _ in range(4):
            gc.collect()
            before = tracemalloc.get_traced_memory()[0]
            for _ in range(500):
                read()
            gc.collect()
            grown.append(tracemalloc.get_traced_memory()[0] - before)
    finally:
        tracemalloc.stop()
    # Anything kept per read would grow every round by 500 objects at least.
    assert min(grown) < 8_000, grown
