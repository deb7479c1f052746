"""Text rules follow the host's own str methods for any text, not only ASCII."""

import random

import pytest

# Characters whose case mapping or white-space status trips simple implementations.
TRICKY = (
    "yesYES sS\u017f\u0130\u0131iI\u00df\u1e9e\ufb00\u01c5\u03c2\u03a3\u0345"
    "\t\n\x0b\x0c\r\x1c\x1d\x1e\x1f\x85\xa0\u1680\u2000\u2028\u2029\u202f\u3000"
    "\u200b\ufeff\x00\ud7ff\U0001d400\u0307"
)


def texts(count, seed):
    """Short texts drawn from the tricky characters and a little ASCII."""
    rng = random.Random(seed)
    alphabet = TRICKY + "abcdefxyzABC ._-/"
    out = ["", "YES", "yes", "Ye\u017f", "YES\u200b", "\u0130ES"]
    for _ in range(count):
        out.append("".join(rng.choice(alphabet) for _ in range(rng.randint(0, 5))))
    return out


@pytest.mark.parametrize("seed", range(3))
def test_text_flag_and_split_rules_match_str_methods(driver, fake_gdal, seed):
    """Flags are text.upper() == 'YES' and lists are text.split(), for any text."""
    samples = texts(300, seed)
    fake_gdal(
        [
            (f"D{i}", {"DCAP_RASTER": t, "DMD_EXTENSIONS": t})
            for i, t in enumerate(samples)
        ]
    )
    for i, t in enumerate(samples):
        d = driver.Driver(f"D{i}")
        assert d.is_raster is (t.upper() == "YES"), ascii(t)
        assert d.extensions == t.split(), ascii(t)


@pytest.mark.parametrize("seed", range(3))
def test_text_name_lookup_matches_lower(driver, fake_gdal, seed):
    """A name is found exactly when the lower-cased texts are equal."""
    names = list(dict.fromkeys(t for t in texts(120, seed) if t))
    fake_gdal([(name, {}) for name in names])
    stats = driver.DriveStatistics()
    rng = random.Random(seed)
    for key in rng.sample(names, 60) + [n.upper() for n in names[:30]]:
        expected = next(
            (i for i, n in enumerate(names) if n.lower() == key.lower()), None
        )
        if expected is None:
            with pytest.raises(Exception, match="is not a driver!"):
                stats[key]
        else:
            assert stats[key] is stats[expected], ascii(key)
