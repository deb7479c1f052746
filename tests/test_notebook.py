"""The driver objects displayed in a notebook executed by a real Jupyter kernel."""

import ast
import os
import re
from pathlib import Path

import pytest

import kiv
from kiv._algos.geo import base, env

pytestmark = pytest.mark.slow

nbformat = pytest.importorskip("nbformat", reason="nbformat is not installed")
nbclient = pytest.importorskip("nbclient", reason="nbclient is not installed")
pytest.importorskip("ipykernel", reason="ipykernel is not installed")

CELLS = [
    "from kiv._algos.geo.driver import Driver, RasterDriver, DriveStatistics",
    'Driver("GPKG")',
    "RasterDriver()",
    "DriveStatistics()",
    "import kiv._algos.geo.driver as kiv_driver\nkiv_driver.__file__",
    "from osgeo import gdal\n"
    "n = gdal.GetDriverCount()\n"
    "n, gdal.GetDriver(n - 1).ShortName",
]


@pytest.fixture(scope="module")
def outputs(tmp_path_factory):
    """Execute the notebook once in a python3 kernel; return each cell's outputs."""
    nb = nbformat.v4.new_notebook()
    nb.cells = [nbformat.v4.new_code_cell(source) for source in CELLS]
    # The kernel runs this interpreter and must import this very kiv package.
    package_root = str(Path(kiv.__file__).resolve().parents[1])
    kernel_env = dict(os.environ)
    kernel_env["PYTHONPATH"] = os.pathsep.join(
        [package_root, *filter(None, [os.environ.get("PYTHONPATH")])]
    )
    workdir = tmp_path_factory.mktemp("notebook")
    client = nbclient.NotebookClient(
        nb,
        kernel_name="python3",
        timeout=120,
        startup_timeout=120,
        resources={"metadata": {"path": str(workdir)}},
    )
    client.execute(env=kernel_env)
    return [cell.outputs for cell in nb.cells]


def _result(cell_outputs):
    [output] = cell_outputs
    assert output.output_type == "execute_result"
    return output.data


def test_notebook_runs_cells_quietly(outputs):
    """The import cell shows nothing and no cell writes to a stream."""
    assert outputs[0] == []
    assert all(out.output_type != "stream" for cell in outputs for out in cell)


def test_notebook_kernel_imports_this_package(driver, outputs):
    """The kernel loads the same driver module as the test process."""
    assert _result(outputs[4])["text/plain"] == repr(driver.__file__)


@pytest.mark.parametrize(
    ("cell", "plain", "name"),
    [(1, "GPKG - Raster/Vector", "GPKG"), (2, "GTiff - Raster", "GTiff")],
)
def test_notebook_driver_shows_details_view(outputs, cell, plain, name):
    """A driver displays its facts and both option sections as HTML."""
    data = _result(outputs[cell])
    assert data["text/plain"] == plain
    page = data["text/html"]
    assert f"<dd>{name}</dd>" in page
    assert "Creation Options" in page and "Open Options" in page
    assert page.index("Creation Options") < page.index("Open Options")
    assert "<script" not in page.lower()


def test_notebook_statistics_show_elided_table(outputs):
    """The statistics table has head and tail rows with true positions around '...'."""
    # The kernel's registry, which may lack drivers added later in this process.
    n, last = ast.literal_eval(_result(outputs[5])["text/plain"])
    (head, tail), _ = base.get_sel(n, env.JupyterShowMaxShape[0])
    assert tail != (0, 0), "the registry should exceed the default table height"
    page = _result(outputs[3])["text/html"]
    body = page[page.index("<tbody>") : page.index("</tbody>")]
    rows = re.findall(r"<tr[ >].*?</tr>", body)
    expected = list(range(*head)) + ["..."] + list(range(*tail))
    assert len(rows) == len(expected)
    shown = [
        "..."
        if 'class="kiv-ellipsis"' in row
        else int(re.search(r">(\d+)</th>", row)[1])
        for row in rows
    ]
    assert shown == expected
    assert f"Total</span>: {n}</span>" in page
    assert f"<td>{last}</td>" in rows[-1]
