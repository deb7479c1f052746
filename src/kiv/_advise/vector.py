"""Vector advice: the vector writers present, measured on a sample of the features.

Candidates
    The writers of ``kiv.advise.VECTOR_DRIVERS`` that the installed GDAL has and
    that create vector datasets (or those asked for), each with its defaults and,
    where its layer creation option table has ``SPATIAL_INDEX``, with the spatial
    index on and off. CSV writes its geometry as WKT with a ``.csvt`` of field
    types where its table offers that (``GEOMETRY=AS_WKT``, ``CREATE_CSVT=YES``).

Sample
    Every layer; of a layer with more features than the sample holds, every k-th
    feature in the layer's order (the same input gives the same sample), copied
    into a dataset in memory with the layer's fields, geometry type and spatial
    reference.

Measurements
    Each candidate is a real round trip: the sample written with GDAL's vector
    translation (ogr2ogr's library form) into a folder of its own in GDAL's
    memory file system, then read back whole into memory (a full scan) and
    through a bounding-box filter. Sizes are predicted from the sample and an
    empty copy of its layers (what a format holds besides features). Speeds are
    megabytes of the sample's features (geometry as WKB plus field values) per
    CPU second.

Fidelity
    What was read back is compared with the sample: fields renamed or truncated,
    dropped or retyped (datetime to string, 64-bit integer to real, booleans to
    integers), widths cut, values changed (non-ASCII text apart), features lost,
    geometry types changed or dropped, Z or M dropped; GDAL's warnings while
    writing are kept as notes. For ESRI Shapefile, the limits of its files: 2 GB
    for ``.shp`` and ``.dbf`` (for the predicted whole file) and 255 fields.
"""

from __future__ import annotations

import statistics
import time
from collections import Counter
from collections.abc import Mapping
from typing import Any

from kiv._advise import common
from kiv._advise.advice import Advice
from kiv._advise.rows import Candidate, rank

SAMPLE_FEATURES = 2000
READ_REPEATS = 3
REPEAT_BELOW = 0.02  # seconds of CPU: a write this quick is repeated
SHAPEFILE_LIMIT = 2**31  # bytes of a .shp or .dbf file
DBF_FIELDS = 255
BBOX_FRACTION = 0.25  # of the extent's width and height


def _raw():
    from osgeo import _gdal

    return _gdal


def _ogr():
    from osgeo import ogr

    return ogr


class Target:
    """A vector writer and its layer creation option table."""

    def __init__(self, name: Any) -> None:
        from kiv import facts
        from kiv._algos.geo import driver as module

        short, handle, items = common.driver_items(name)
        if not common.yes(items, "DCAP_VECTOR"):
            raise ValueError(f"{short} does not write vector data")
        if not common.yes(items, "DCAP_CREATE"):
            raise ValueError(f"{short} cannot create vector datasets")
        if items.get("DMD_CONNECTION_PREFIX"):
            raise ValueError(
                f"{short} writes to a service ({items['DMD_CONNECTION_PREFIX']}...), "
                "not to files: advice measures files"
            )
        self.name, self.handle, self.items = short, handle, items
        self.layer_table = facts.option_tables(module.Driver(short)).get("layer") or {}
        self.extension = common.extension(items)
        self.virtual = common.yes(items, "DCAP_VIRTUALIO")
        self.multiple = common.yes(items, "DCAP_MULTIPLE_VECTOR_LAYERS")

    def variants(self) -> list[dict[str, Any]]:
        """Return the layer creation options tried: spatial index on and off."""
        base: dict[str, Any] = {}
        table = self.layer_table
        geometry = table.get("GEOMETRY") or {}
        if "AS_WKT" in [str(v) for v in geometry.get("value") or ()]:
            base["GEOMETRY"] = "AS_WKT"
        if "CREATE_CSVT" in table:
            base["CREATE_CSVT"] = "YES"
        if "SPATIAL_INDEX" in table:
            return [{**base, "SPATIAL_INDEX": "YES"}, {**base, "SPATIAL_INDEX": "NO"}]
        return [base]


# --- the sample ----------------------------------------------------------------------


class Layer:
    def __init__(
        self,
        name: str,
        total: int,
        picked: int,
        fields: list[Any],
        geometry: int,
        z: bool,
        m: bool,
    ) -> None:
        self.name, self.total, self.picked = name, total, picked
        self.fields, self.geometry, self.z, self.m = fields, geometry, z, m


class Sample:
    def __init__(
        self,
        mem: Any,
        empty: Any,
        layers: list[Layer],
        logical: int,
        notes: list[str],
        extent: tuple | None,
    ) -> None:
        self.mem, self.empty, self.layers = mem, empty, layers
        self.logical, self.notes, self.extent = logical, notes, extent

    @property
    def total(self) -> int:
        return sum(layer.total for layer in self.layers)

    @property
    def picked(self) -> int:
        return sum(layer.picked for layer in self.layers)


def _memory_driver():
    module = common.gdal()
    # MEM where it takes vector data (GDAL 3.11 on, which deprecates Memory).
    mem = module.GetDriverByName("MEM")
    if mem is not None and mem.GetMetadataItem("DCAP_VECTOR") == "YES":
        return mem
    return module.GetDriverByName("Memory") or mem


def _count(layer: Any) -> int:
    count = layer.GetFeatureCount(1)
    if count < 0:  # the driver could not count: read them
        count = 0
        layer.ResetReading()
        while layer.GetNextFeature() is not None:
            count += 1
    layer.ResetReading()
    return count


def _feature_bytes(feature: Any) -> int:
    """Count what a feature holds, for speeds: its WKB and its field values."""
    size = 0
    geometry = feature.GetGeometryRef()
    if geometry is not None:
        size += geometry.WkbSize()
    for i in range(feature.GetFieldCount()):
        if feature.IsFieldSetAndNotNull(i):
            value = feature.GetFieldAsString(i)
            size += len(value.encode("utf-8", "surrogateescape"))
    return size


def build_sample(dataset: Any, limit: int | None, name: str) -> Sample:
    """Copy the features of every layer, or every k-th beyond ``limit``."""
    ogr = _ogr()
    mem_driver = _memory_driver()
    with common.quiet():
        mem = mem_driver.Create("sample", 0, 0, 0, 0)
        empty = mem_driver.Create("empty", 0, 0, 0, 0)
    counts = []
    for i in range(dataset.GetLayerCount()):
        layer = dataset.GetLayerByIndex(i)
        counts.append((layer, _count(layer)))
    total = sum(count for _, count in counts)
    if total == 0:
        raise ValueError(f"{name}: every layer is empty (no features to measure)")
    step = 1 if limit is None or total <= limit else -(-total // limit)
    layers: list[Layer] = []
    logical = 0
    extent = None
    notes: list[str] = []
    for layer, count in counts:
        if count == 0:
            notes.append(f"layer {layer.GetName()!r} is empty and was left out")
            continue
        definition = layer.GetLayerDefn()
        geometry = layer.GetGeomType()
        srs = layer.GetSpatialRef()
        made = []
        for target in (mem, empty):
            out = target.CreateLayer(layer.GetName(), srs, geometry)
            for k in range(definition.GetFieldCount()):
                out.CreateField(definition.GetFieldDefn(k))
            made.append(out)
        out = made[0]
        out_definition = out.GetLayerDefn()
        picked = 0
        z = m = False
        layer.ResetReading()
        for k, feature in enumerate(_features(layer)):
            if k % step:
                continue
            copy = ogr.Feature(out_definition)
            copy.SetFrom(feature)
            out.CreateFeature(copy)
            logical += _feature_bytes(feature)
            shape = feature.GetGeometryRef()
            if shape is not None:
                z = z or bool(shape.Is3D())
                m = m or bool(shape.IsMeasured())
                env = shape.GetEnvelope()
                extent = (
                    env
                    if extent is None
                    else (
                        min(extent[0], env[0]),
                        max(extent[1], env[1]),
                        min(extent[2], env[2]),
                        max(extent[3], env[3]),
                    )
                )
            picked += 1
        layer.ResetReading()
        fields = [definition.GetFieldDefn(k) for k in range(definition.GetFieldCount())]
        layers.append(Layer(layer.GetName(), count, picked, fields, geometry, z, m))
    if step > 1:
        notes.append(
            f"measured on every {step}th feature: {sum(x.picked for x in layers)} of "
            f"{total}"
        )
    return Sample(mem, empty, layers, logical, notes, extent)


def _features(layer: Any):
    while True:
        feature = layer.GetNextFeature()
        if feature is None:
            return
        yield feature


# --- writing and reading ------------------------------------------------------------


def _translate(
    path: str,
    source: Any,
    driver: str,
    options: list[str],
    guard,
    spatial: tuple | None = None,
    to_memory: bool = False,
):
    """GDAL's vector translation; ``(dataset or None, failures, warnings)``."""
    from kiv._algos.geo.vector_copy import features_one_by_one

    module = common.gdal()
    kwargs: dict[str, Any] = {
        "format": driver,
        "layerCreationOptions": options,
        "callback": guard.gdal_progress if guard is not None else None,
    }
    if spatial is not None:
        kwargs["spatFilter"] = list(spatial)
    with common.quiet() as log, features_one_by_one():
        try:
            made = module.VectorTranslate(path, source, **kwargs)
        except RuntimeError:
            made = None
        if made is not None and not to_memory:
            _close(made)
            made = True
    return made, common.messages(log, 3), common.messages(log, 2)


def _close(ds: Any) -> None:
    from kiv._algos.geo.base import release_dataset

    try:
        release_dataset(ds)
    except RuntimeError:
        pass


def _open(path: str, driver: str):
    with common.quiet():
        try:
            return _raw().OpenEx(path, common.OF_VECTOR, [driver])
        except RuntimeError:
            return None


def _read_all(path: str, driver: str, guard) -> tuple[float, Any]:
    """Read every feature into memory; return ``(CPU seconds, dataset)``."""
    t0 = time.process_time()
    ds = _open(path, driver)
    if ds is None:
        return time.process_time() - t0, None
    made, _, _ = _translate(
        "", ds, _memory_driver().ShortName, [], guard, to_memory=True
    )
    spent = time.process_time() - t0
    _close(ds)
    return spent, made if made not in (None, True) else None


def _bbox_ms(path: str, driver: str, box: tuple, guard) -> float | None:
    t0 = time.process_time()
    ds = _open(path, driver)
    if ds is None:
        return None
    made, _, _ = _translate(
        "", ds, _memory_driver().ShortName, [], guard, spatial=box, to_memory=True
    )
    spent = time.process_time() - t0
    if made not in (None, True):
        _close(made)
    _close(ds)
    return 1000.0 * spent


def _box(extent: tuple | None) -> tuple | None:
    if extent is None:
        return None
    minx, maxx, miny, maxy = extent
    cx, cy = (minx + maxx) / 2, (miny + maxy) / 2
    hw, hh = (maxx - minx) * BBOX_FRACTION / 2, (maxy - miny) * BBOX_FRACTION / 2
    return (cx - hw, cy - hh, cx + hw, cy + hh)


def _destination(t: Target, folder: str, sample: Sample) -> str:
    if t.name == "ESRI Shapefile" and len(sample.layers) > 1:
        return folder  # one file set per layer, in the folder
    return f"{folder}/sample.{t.extension}" if t.extension else f"{folder}/sample"


def measure(
    t: Target, sample: Sample, options: Mapping[str, Any], scratch, guard, role: str
) -> Candidate:
    from kiv._algos.geo.base import format_options

    row = Candidate(dict(options), t.name, role=role)
    texts = format_options(dict(options))
    folder = scratch.folder(t.virtual)
    try:
        times: list[float] = []
        warnings: list[str] = []
        path = _destination(t, folder, sample)
        for run in range(3):
            if run:
                scratch.remove(folder)
                folder = scratch.folder(t.virtual)
                path = _destination(t, folder, sample)
            t0 = time.process_time()
            made, failed, warned = _translate(path, sample.mem, t.name, texts, guard)
            spent = time.process_time() - t0
            guard.check()
            if failed or made is None:
                row.refused = (
                    "; ".join(failed) or "GDAL wrote nothing, without a message"
                )
                return row
            warnings = warned
            times.append(spent)
            if times[0] > REPEAT_BELOW:
                break
        files = common.files_of(folder)
        written = sum(files.values())
        # What the format holds besides features: the same layers, empty.
        empty_folder = scratch.folder(t.virtual)
        try:
            empty_path = _destination(t, empty_folder, sample)
            _translate(empty_path, sample.empty, t.name, texts, guard)
            overhead = common.size_of(empty_folder)
            empty_files = common.files_of(empty_folder)
        finally:
            scratch.remove(empty_folder)
        guard.check()
        ratio = sample.total / max(sample.picked, 1)
        row.predicted_bytes = int(round(overhead + max(written - overhead, 0) * ratio))
        mb = sample.logical / 1e6
        row.write_mb_s = mb / max(statistics.median(times), 1e-6)
        reads, back = [], None
        for _ in range(READ_REPEATS):
            if back is not None:
                _close(back)
            spent, back = _read_all(path, t.name, guard)
            if back is None:
                break
            reads.append(spent)
            if spent > REPEAT_BELOW:
                break
        if back is None:
            row.refused = "GDAL wrote the file but cannot read it back"
            return row
        try:
            row.read_mb_s = mb / max(statistics.median(reads), 1e-6)
            row.losses = losses(sample, back, t)
        finally:
            _close(back)
        box = _box(sample.extent)
        if box is not None:
            row.extra["bbox_query_ms"] = _bbox_ms(path, t.name, box, guard)
        row.extra["bytes_per_feature"] = (written - overhead) / max(sample.picked, 1)
        row.extra["features_per_s"] = sample.picked / max(
            statistics.median(reads), 1e-6
        )
        row.extra["sample_bytes"] = written
        row.losses += _limits(t, sample, files, empty_files, ratio)
        row.lossless = not row.losses
        row.notes += [f"GDAL: {w}" for w in warnings[:5]]
        return row
    finally:
        scratch.remove(folder)


# --- fidelity -------------------------------------------------------------------------


def _type_name(defn: Any) -> str:
    ogr = _ogr()
    name = ogr.GetFieldTypeName(defn.GetType())
    sub = defn.GetSubType()
    if sub:
        name += f"({ogr.GetFieldSubTypeName(sub)})"
    return name


# Changes of type that keep every value.
_WIDENING = {
    ("Integer", "Integer64"),
    ("Real(Float32)", "Real"),
    ("Integer(Int16)", "Integer"),
    ("Integer(Int16)", "Integer64"),
}


def _match_field(
    name: str, index: int, written: list[str], used: set[str]
) -> str | None:
    if name in written and name not in used:
        return name
    folded = {w.lower(): w for w in written if w not in used}
    if name.lower() in folded:
        return folded[name.lower()]
    for w in written:  # truncated: a prefix of the name, in its place or later
        if w not in used and name.lower().startswith(w.lower()[: max(len(w) - 2, 1)]):
            return w
    return None


def _values(layer: Any, field: str) -> Counter:
    out: Counter = Counter()
    index = layer.GetLayerDefn().GetFieldIndex(field)
    if index < 0:
        return out
    layer.ResetReading()
    for feature in _features(layer):
        if feature.IsFieldSetAndNotNull(index):
            out[feature.GetFieldAsString(index)] += 1
        else:
            out[None] += 1
    layer.ResetReading()
    return out


def _geometry_types(layer: Any) -> Counter:
    out: Counter = Counter()
    layer.ResetReading()
    for feature in _features(layer):
        shape = feature.GetGeometryRef()
        out[shape.GetGeometryName() if shape is not None else None] += 1
    layer.ResetReading()
    return out


def _z_m(layer: Any) -> tuple[bool, bool]:
    z = m = False
    layer.ResetReading()
    for feature in _features(layer):
        shape = feature.GetGeometryRef()
        if shape is not None:
            z = z or bool(shape.Is3D())
            m = m or bool(shape.IsMeasured())
    layer.ResetReading()
    return z, m


def _show(value: Any) -> str:
    text = repr(value)
    return text if len(text) <= 40 else text[:37] + "...'"


def losses(sample: Sample, back: Any, t: Target) -> list[str]:
    """Return what the written file lost, read back and compared with the sample."""
    out: list[str] = []
    count = back.GetLayerCount()
    if count < len(sample.layers):
        out.append(f"{len(sample.layers) - count} of {len(sample.layers)} layers lost")
    for k, layer in enumerate(sample.layers):
        source = sample.mem.GetLayerByName(layer.name)
        read = back.GetLayerByName(layer.name) if count > 1 else None
        if read is None and k < count:
            read = back.GetLayerByIndex(k)
        if read is None:
            continue
        prefix = f"{layer.name}: " if len(sample.layers) > 1 else ""
        out += [prefix + loss for loss in _layer_losses(layer, source, read)]
    return out


def _layer_losses(layer: Layer, source: Any, read: Any) -> list[str]:
    out: list[str] = []
    got = read.GetFeatureCount(1)
    if 0 <= got < layer.picked:
        out.append(f"{layer.picked - got} of {layer.picked} features lost")
    definition = read.GetLayerDefn()
    written = [
        definition.GetFieldDefn(i).GetName() for i in range(definition.GetFieldCount())
    ]
    used: set[str] = set()
    for index, field in enumerate(layer.fields):
        name = field.GetName()
        match = _match_field(name, index, written, used)
        if match is None:
            out.append(f"field {name!r} dropped")
            continue
        used.add(match)
        if match != name:
            how = "truncated" if name.lower().startswith(match.lower()) else "renamed"
            out.append(f"field {name!r} {how} to {match!r}")
        other = definition.GetFieldDefn(definition.GetFieldIndex(match))
        before, after = _type_name(field), _type_name(other)
        retyped = before != after and (before, after) not in _WIDENING
        if retyped:
            out.append(f"field {name!r}: {before} read back as {after}")
        width, new_width = field.GetWidth(), other.GetWidth()
        if width and new_width and new_width < width:
            out.append(f"field {name!r}: width {width} cut to {new_width}")
        precision, new_precision = field.GetPrecision(), other.GetPrecision()
        if precision and new_precision < precision and not retyped:
            out.append(f"field {name!r}: precision {precision} cut to {new_precision}")
        if retyped:
            continue
        before_values, after_values = _values(source, name), _values(read, match)
        if before_values != after_values:
            lost = before_values - after_values
            gained = after_values - before_values
            changed = sum(lost.values())
            example = next(iter(lost), None)
            text = ""
            if example is not None and any(ord(c) > 127 for c in str(example)):
                text = "non-ASCII text changed in "
            else:
                text = "values changed in "
            seen = next(iter(gained), None)
            shown = f" ({_show(example)} read back as {_show(seen)})" if example else ""
            out.append(f"field {name!r}: {text}{changed} features{shown}")
    if any(ord(c) > 127 for f in layer.fields for c in f.GetName()):
        non_ascii = [f.GetName() for f in layer.fields if f.GetName() not in written]
        if non_ascii:
            out.append(
                f"non-ASCII field names changed: {', '.join(map(repr, non_ascii))}"
            )
    before_types, after_types = _geometry_types(source), _geometry_types(read)
    if before_types != after_types:
        if not any(after_types.keys() - {None}) and any(before_types.keys() - {None}):
            out.append("geometries dropped")
        else:
            moved = []
            for kind, n in (before_types - after_types).items():
                moved.append(f"{kind} ({n})")
            into = ", ".join(f"{k}" for k in (after_types - before_types))
            out.append(
                "geometry types changed: "
                + ", ".join(moved)
                + (f" read back as {into}" if into else "")
            )
    z, m = _z_m(read)
    if layer.z and not z:
        out.append("Z coordinates dropped")
    if layer.m and not m:
        out.append("M values dropped")
    return out


def _limits(
    t: Target,
    sample: Sample,
    files: dict[str, int],
    empty: dict[str, int],
    ratio: float,
) -> list[str]:
    if t.name != "ESRI Shapefile":
        return []
    out = []
    for name, size in files.items():
        if name.lower().endswith((".shp", ".dbf")):
            predicted = empty.get(name, 0) + (size - empty.get(name, 0)) * ratio
            if predicted > SHAPEFILE_LIMIT:
                out.append(
                    f"{name.rsplit('/', 1)[-1]} would hold {predicted / 1e9:.1f} GB: "
                    "past the 2 GB a Shapefile's .shp and .dbf can hold"
                )
    for layer in sample.layers:
        if len(layer.fields) > DBF_FIELDS:
            out.append(
                f"{layer.name}: {len(layer.fields)} fields, past the {DBF_FIELDS} a "
                "dBase file holds for most readers"
            )
    return out


# --- the advice ----------------------------------------------------------------------


def advise(
    dataset: Any,
    name: str,
    drivers: list[Any],
    *,
    goal: str,
    lossless: bool,
    max_error: float | None,
    given,
    sample,
    guard,
    explicit: bool,
):
    targets: list[Target] = []
    skipped: list[str] = []
    module = common.gdal()
    for d in drivers:
        if not explicit and isinstance(d, str) and module.GetDriverByName(d) is None:
            skipped.append(d)
            continue
        targets.append(Target(d))
    jobs: list[tuple[Target, str, dict[str, Any]]] = []
    if given is not None:
        by_name = {t.name.upper(): t for t in targets}
        for driver, options in given:
            if driver is None:
                if len(targets) != 1:
                    raise ValueError(
                        "candidates without a driver need exactly one driver"
                    )
                t = targets[0]
            else:
                t = by_name.get(str(getattr(driver, "name", driver)).upper()) or Target(
                    driver
                )
                by_name[t.name.upper()] = t
            jobs.append((t, "given", common.validated(t.name, options, "layer")))
    else:
        for t in targets:
            for options in t.variants():
                jobs.append((t, "format", options))
    limit = (
        None
        if sample == "all"
        else (SAMPLE_FEATURES if sample is None else int(sample))
    )
    made = build_sample(dataset, limit, name)
    notes = list(made.notes)
    if skipped:
        notes.append("not in this GDAL: " + ", ".join(skipped))
    rows: list[Candidate] = []
    with guard, common.Scratch() as scratch:
        try:
            guard.total = len(jobs)
            guard.report(0.0)
            for t, role, options in jobs:
                row = measure(t, made, options, scratch, guard, role)
                row.eligible = row.refused is None and (row.lossless or not lossless)
                if row.refused is None and not row.lossless and lossless:
                    row.notes.append(
                        "loses data: lossless=True keeps it out of the pick"
                    )
                rows.append(row)
                guard.step()
            guard.report(1.0)
        except common.Stop:
            raise common.stop_error(guard) from None
    ranked = rank(rows, goal)
    if not any(r.eligible for r in rows):
        notes.append("no candidate is eligible: nothing to recommend")
    info = {
        "kind": "vector",
        "layers": [layer.name for layer in made.layers],
        "features": made.picked,
        "of": made.total,
        "fraction": round(made.picked / max(made.total, 1), 6),
    }
    return Advice(
        source=name,
        kind="vector",
        goal=goal,
        rows=ranked,
        drivers=[t.name for t in targets],
        lossless=lossless,
        max_error=max_error,
        sample=info,
        notes=notes,
    )
