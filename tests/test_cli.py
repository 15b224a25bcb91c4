"""The `korval` command line: a run that writes the classified file, the
report and the figure; exit codes and one-line messages for bad input; no
output left behind by a failed run."""

import json
import shutil
import subprocess
import sys
from pathlib import Path

import laspy
import numpy as np
import pytest
from las_files import las_data, real_file, wkt, write, write_copc

from korval.cli import main

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


@pytest.fixture
def labelled(tmp_path):
    """A LAS 1.4 file of the synthetic scene with its ground labelled."""
    return write(las_data(6, "1.4", 20000), tmp_path / "scene.las")


def run(argv, capsys):
    code = main([str(a) for a in argv])
    out, err = capsys.readouterr()
    return code, out, err


def test_ground_writes_the_cloud_the_report_and_the_figure(tmp_path, labelled, capsys):
    output, report, figure = tmp_path / "out.laz", tmp_path / "report.json", tmp_path / "f.png"
    code, out, err = run(["ground", labelled, "-o", output, "--report", report, "--figure", figure], capsys)

    assert (code, err) == (0, "")
    written = laspy.read(output)
    assert written.header.are_points_compressed
    assert set(np.unique(written.classification)) == {1, 2, 7}  # noise keeps its class
    facts = json.loads(report.read_text())
    assert facts["points"] == 20000
    assert facts["ground_points"] == int(np.sum(written.classification == 2))
    noise = int(np.sum(written.classification == 7))
    assert facts["classes_written"] == {"1": 20000 - facts["ground_points"] - noise, "2": facts["ground_points"],
                                        "7": noise}  # fmt: skip
    assert facts["accuracy"]["kappa_percent"] > 95
    assert {"read", "write", "figure", "objects: progressive opening"} <= set(facts["timings_s"])
    assert facts["parameters"]["max_window_m"] == 18.0
    assert figure.read_bytes().startswith(PNG_SIGNATURE)
    assert "Cohen's kappa" in out and "classified as ground" in out


def test_options_reach_the_library(tmp_path, labelled, capsys):
    output, report = tmp_path / "out.las", tmp_path / "report.json"
    args = ["ground", labelled, "-o", output, "--report", report, "--keep-classes", "--grow-rounds", "0",
            "--max-slope", "0.3", "--unit-m", "0.5", "-q"]  # fmt: skip
    code, out, err = run(args, capsys)

    assert (code, out, err) == (0, "", "")
    facts = json.loads(report.read_text())
    assert facts["parameters"]["grow_rounds"] == 0 and facts["parameters"]["max_slope"] == 0.3
    assert not any(name.startswith("densification") for name in facts["timings_s"])
    assert facts["units"] == {"horizontal_m": 0.5, "vertical_m": 0.5, "source": "given"}
    source, written = laspy.read(labelled), laspy.read(output)
    kept = (written.classification != 2) & (source.classification > 2)
    assert kept.any() and np.array_equal(written.classification[kept], source.classification[kept])


def test_unlabelled_input_reports_no_accuracy(tmp_path, capsys):
    las = las_data(3, "1.2")
    las.classification = np.ones(len(las.points), dtype=np.uint8)
    report = tmp_path / "report.json"
    code, out, _ = run(["ground", write(las, tmp_path / "u.las"), "--report", report], capsys)
    assert code == 0
    assert json.loads(report.read_text())["accuracy"] is None
    assert "no accuracy to report" in out


def not_las(d):
    (d / "notes.las").write_text("not a cloud")
    return d / "notes.las"


def symlink_to_input(d):
    (d / "link.las").symlink_to(d / "scene.las")
    return d / "link.las"


def all_noise(d):
    las = las_data(6, "1.4")
    las.classification = np.full(len(las.points), 7, dtype=np.uint8)
    return write(las, d / "noise.las")


def unparsable_crs(d):
    las = las_data(3, "1.2")
    las.header.vlrs.append(wkt("PROJCS[unclosed"))
    return write(las, d / "crs.las")


@pytest.mark.parametrize(
    "arguments, code, message",
    [
        (lambda d: [d / "absent.las", "-o", d / "o.las"], 1, "absent.las: no such file"),
        (lambda d: [not_las(d), "-o", d / "o.las"], 1, "not a LAS/LAZ file"),
        (lambda d: [write(las_data(1, "1.2", 0), d / "e.las"), "-o", d / "o.las"], 1, "the file holds no points"),
        (lambda d: [d / "scene.las", "-o", d / "scene.las"], 1, "the output would overwrite the input"),
        (lambda d: [d / "scene.las", "-o", d / "x" / ".." / "scene.las"], 1, "the output would overwrite the input"),
        (lambda d: [d / "scene.las", "-o", symlink_to_input(d)], 1, "the output would overwrite the input"),
        (lambda d: [d / "scene.las", "--report", d / "scene.las"], 1, "the output would overwrite the input"),
        (lambda d: [d / "scene.las", "-o", d / "no" / "o.las"], 1, "o.las: the directory"),
        (lambda d: [d / "scene.las", "-o", d / "o.las", "--report", d / "o.las"], 1, "must name different files"),
        (lambda d: [d / "scene.las", "--cell-m", "-1"], 2, "cell_m must be finite and > 0"),
        (lambda d: [d / "scene.las", "--unit-m", "0"], 2, "the unit must be a positive number of metres"),
        (lambda d: [unparsable_crs(d), "-o", d / "o.las"], 1, "its CRS cannot be parsed (Invalid projection: PROJCS"),
        (lambda d: [all_noise(d), "-o", d / "o.las", "-q"], 1, "noise.las: none of its 5,000 points may be ground"),
    ],
    ids=["missing", "not LAS", "empty", "output is input", "other spelling", "symlink", "report is input",
         "no directory", "same outputs", "bad parameter", "bad unit", "unparsable CRS",
         "only noise"],
)  # fmt: skip
def test_bad_input_is_one_line_and_a_non_zero_exit(tmp_path, labelled, arguments, code, message, capsys):
    (tmp_path / "x").mkdir()
    args = arguments(tmp_path)
    before = sorted(p.name for p in tmp_path.iterdir())
    got, out, err = run(["ground", *args], capsys)
    assert got == code
    assert err.startswith("korval: error: ") and err.count("\n") == 1, err
    assert message in err
    assert out == ""
    assert sorted(p.name for p in tmp_path.iterdir()) == before  # nothing written, not even in part


def test_a_failed_run_leaves_an_earlier_output_untouched(tmp_path, capsys):
    output = tmp_path / "out.las"
    output.write_bytes(b"an earlier result")
    cut = tmp_path / "cut.las"
    cut.write_bytes(write(las_data(1, "1.2"), tmp_path / "whole.las").read_bytes()[:50_000])
    code, _, err = run(["ground", cut, "-o", output], capsys)
    assert code == 1 and "truncated" in err
    assert output.read_bytes() == b"an earlier result"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["cut.las", "out.las", "whole.las"]


def test_no_ground_is_a_warning_line_and_success(tmp_path, capsys):
    las = las_data(6, "1.4")
    i = np.arange(len(las.points))  # points 5 m apart, farther than a fill of no levels reaches
    las.x, las.y = 5.0 * (i % 100) + 0.5, 5.0 * (i // 100) + 0.5
    output = tmp_path / "o.las"
    code, _, err = run(["ground", write(las, tmp_path / "sparse.las"), "-o", output, "--fill-levels", "0", "-q"],
                       capsys)  # fmt: skip
    assert code == 0
    assert err.startswith("korval: warning: no ground found") and err.count("\n") == 1
    assert set(np.unique(laspy.read(output).classification)) <= {1, 3, 4, 5, 6, 7}


def test_usage_errors_exit_2(capsys):
    assert main(["ground"]) == 2
    assert "the following arguments are required: INPUT" in capsys.readouterr().err


def test_console_script_and_python_m(tmp_path, labelled):
    script = Path(sys.executable).with_name("korval")
    assert script.is_file() or shutil.which("korval")
    for command in ([str(script)], [sys.executable, "-m", "korval"]):
        result = subprocess.run([*command, "ground", "--help"], capture_output=True, text=True, timeout=60)
        assert result.returncode == 0 and "--max-window-m" in result.stdout
    result = subprocess.run([sys.executable, "-m", "korval", "ground", str(tmp_path / "absent.las")],
                            capture_output=True, text=True, timeout=60)  # fmt: skip
    assert result.returncode == 1 and result.stderr.count("\n") == 1


def test_real_file_in_feet_through_the_command_line(tmp_path, capsys):
    source = real_file("autzen_trim.las")
    report = tmp_path / "report.json"
    code, out, _ = run(["ground", source, "-o", tmp_path / "a.las", "--report", report, "-q"], capsys)
    assert code == 0
    facts = json.loads(report.read_text())
    assert facts["units"]["horizontal_m"] == 0.3048
    # Labelled ground is found (type I); the labels leave much ground out (docs/package.md).
    assert facts["accuracy"]["type_i_percent"] < 2.0


def test_a_copc_input_is_classified_into_a_copc_file(tmp_path, capsys):
    source = write_copc(las_data(6, "1.4", 20000), tmp_path / "in.copc.laz", depth=1)
    output = tmp_path / "out.copc.laz"

    code, _, err = run(["ground", source, "-o", output, "-q"], capsys)

    assert (code, err) == (0, "")
    with laspy.CopcReader.open(output) as reader:
        points = reader.query()
    assert len(points) == 20000 and np.sum(points.classification == 2) > 10000


SCHEDULER = ["--scheduler", "tcp://127.0.0.1:9"]  # never reached: refused before any work


@pytest.mark.parametrize(
    "arguments, code, message",
    [
        (lambda d: ["ground", d / "scene.las", d / "scene.las", "-o", d / "o"], 2, "korval ground classifies one file"),
        (lambda d: ["ground", d, "-o", d / "result.laz"], 2, "korval survey INPUTS... -o OUTDIR"),
        (lambda d: ["ground", d / "*.las", "-o", d / "o.laz"], 2, "korval ground classifies one file"),
        (lambda d: ["ground", d / "scene.las", "-o", d / "o.laz", "--tile-size", "100"], 2,
         "--tile-size applies to surveys only: korval survey"),
        (lambda d: ["ground", d / "scene.las", "-o", d / "o.laz", *SCHEDULER, "--workers", "7", "--buffer", "1"], 2,
         "--scheduler applies to surveys only"),
        (lambda d: ["ground", d / "scene.las", "-o", d / "o.laz", "--workers=7"], 2, "--workers applies to surveys"),
        (lambda d: ["ground", d / "scene.las", "-o", d / "o.laz", "--task-memory", "1GiB"], 2, "--task-memory"),
        (lambda d: ["ground", d / "scene.las", "-o", d / "o.copc.laz"], 1, "a COPC output keeps the octree of a whole"),
        (lambda d: ["ground", d / "scene.las", "--ignore-classes", "7,300"], 2, "an ignored class must be 0 to 255"),
        (lambda d: ["ground", d / "scene.las", "--returns", "first"], 2, "argument --returns: invalid choice"),
        (lambda d: ["survey", d / "scene.las", "-o", d / "o", "--figure", d / "f.png"], 2,
         "--figure draws one file's classification: korval ground"),
        (lambda d: ["survey", d / "scene.las"], 2, "the following arguments are required: -o/--output"),
        (lambda d: ["survey", d, "-o", d / "result.laz"], 1, "name a directory, not a LAS/LAZ file"),
        (lambda d: ["survey", d / "scene.las", "-o", d / "scene.las"], 1, "name a directory, not a LAS/LAZ file"),
        (lambda d: ["survey", d / "scene.las", "-o", d / "no" / "o"], 1, "its parent directory does not exist"),
        (lambda d: ["survey", d / "scene.las", "-o", d / "o", "--report", d / "no" / "r.json"], 1,
         "r.json: the directory"),
        (lambda d: ["survey", d / "scene.las", "-o", d / "o", "--report", d / "scene.las"], 1,
         "the output would overwrite the input"),
        (lambda d: ["survey", d / "scene.las", "-o", d / "o", "--unit-m", "-1"], 2, "the unit must be a positive"),
        (lambda d: ["survey", d / "scene.las", "-o", d / "o", "--tile-size", "0", *SCHEDULER], 2,
         "the tile size must be finite and > 0"),
        (lambda d: ["survey", d / "scene.las", "-o", d / "o", "--buffer", "1", *SCHEDULER], 2,
         "below the classifier's reach"),
        (lambda d: ["survey", d / "scene.las", "-o", d / "o", "--workers", "0"], 2, "a whole number of at least 1"),
        (lambda d: ["survey", d / "scene.las", "-o", d / "o", "--memory-limit", "lots"], 2,
         "argument --memory-limit: invalid _memory_limit value"),
    ],
    ids=["two inputs", "a directory", "a pattern", "tile size", "cluster options", "workers", "task memory",
         "COPC output", "class out of range", "unknown returns", "survey figure", "survey without OUTDIR",
         "OUTDIR named as a file", "OUTDIR is the input", "OUTDIR without parent", "report without directory",
         "report is an input", "negative unit", "zero tile size", "buffer below reach", "no worker",
         "unknown memory"],
)  # fmt: skip
def test_a_command_line_that_does_not_apply_is_refused_before_any_work(tmp_path, labelled, arguments, code, message,
                                                                       capsys):  # fmt: skip
    before = sorted(tmp_path.rglob("*"))
    result, out, err = run(arguments(tmp_path), capsys)

    assert result == code
    assert message in err and err.startswith("korval: error:") and err.count("\n") == 1 and out == ""
    assert sorted(tmp_path.rglob("*")) == before  # nothing written, no directory made
