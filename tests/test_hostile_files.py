"""Hostile LAS/LAZ files and odd outputs, as the command line and the API
meet them: damaged chunk tables, headers whose counts, versions, scales,
offsets or bounds are wrong, outputs that are devices, FIFOs, links or
directories, a report that cannot be written, signals and a closed stdout.
Each file is a small cloud of tests/las_files.py with a few bytes changed."""

import json
import logging
import os
import stat
import struct
import subprocess
import sys
import textwrap
from pathlib import Path

import laspy
import numpy as np
import pytest
from las_files import las_data, with_a_point_beyond_its_bounds, write

import korval
import korval.cli
from korval.outputs import atomic_output
from korval.survey import classify_tile, plan_survey

POINTS = 2000
# Where the public header block keeps what the cases change.
VERSION_MINOR, LEGACY_COUNT, SCALES, OFFSETS, POINT_COUNT_14 = 25, 107, 131, 155, 247


def cloud_file(directory: Path, suffix: str, version: str = "1.2", n_points: int = POINTS) -> Path:
    las = las_data(6 if version == "1.4" else 1, version, n_points)
    return write(las, directory / f"in{suffix}")


def patch(path: Path, offset: int, fmt: str, *values) -> Path:
    data = bytearray(path.read_bytes())
    struct.pack_into(fmt, data, offset, *values)
    path.write_bytes(bytes(data))
    return path


def chunk_table_at(path: Path) -> int:
    data = path.read_bytes()
    (point_data,) = struct.unpack_from("<I", data, 96)
    return struct.unpack_from("<q", data, point_data)[0]


def flip(path: Path, start: int, stop: int, mask: int = 0xFF) -> Path:
    data = bytearray(path.read_bytes())
    for i in range(start, stop):
        data[i] ^= mask
    path.write_bytes(bytes(data))
    return path


def chunk_count_top_byte(d):
    path = cloud_file(d, ".laz")
    return flip(path, chunk_table_at(path) + 7, chunk_table_at(path) + 8)


def chunk_entries_garbled(d):
    # The first byte of the entries (arithmetic-coded chunk lengths): lazrs
    # decodes a length past the file and panics on it.
    path = cloud_file(d, ".laz")
    return flip(path, chunk_table_at(path) + 8, chunk_table_at(path) + 9)


# (id, the file, what the message says)
BAD_FILES = [
    ("chunk count's top byte", chunk_count_top_byte, "its LAZ chunk table announces 4,278,190,081 chunks in"),
    ("chunk table garbled", chunk_entries_garbled, "its LAZ chunk table"),
    ("2^32-1 points, LAZ", lambda d: patch(cloud_file(d, ".laz"), LEGACY_COUNT, "<I", 2**32 - 1),
     "its header announces 4,294,967,295 points, its chunk table holds 1 to 50,000 (1 chunk(s) of 50,000 points)"),
    ("2^40 points, LAZ 1.4", lambda d: patch(cloud_file(d, ".laz", "1.4"), POINT_COUNT_14, "<Q", 2**40),
     "its header announces 1,099,511,627,776 points, its chunk table holds 1 to 50,000"),
    ("250 million points in a small LAZ", lambda d: patch(cloud_file(d, ".laz"), LEGACY_COUNT, "<I", 250_000_000),
     "its header announces 250,000,000 points, its chunk table holds 1 to 50,000 (1 chunk(s) of 50,000 points)"),
    ("fewer points than a LAZ's full chunks", lambda d: patch(cloud_file(d, ".laz", n_points=60_000), LEGACY_COUNT,
     "<I", 40_000),
     "its header announces 40,000 points, its chunk table holds 50,001 to 100,000 (2 chunk(s) of 50,000 points)"),
    ("minor version 9", lambda d: patch(cloud_file(d, ".las"), VERSION_MINOR, "<B", 9),
     "LAS version 1.9 is not one korval reads (1.0 to 1.4)"),
    ("x scale 0", lambda d: patch(cloud_file(d, ".las"), SCALES, "<d", 0.0),
     "its header gives a x scale of 0: a scale must be finite and > 0"),
    ("z scale 0, LAZ", lambda d: patch(cloud_file(d, ".laz"), SCALES + 16, "<d", 0.0), "a z scale of 0"),
    ("negative y scale", lambda d: patch(cloud_file(d, ".las"), SCALES + 8, "<d", -0.001), "a y scale of -0.001"),
    ("NaN x scale", lambda d: patch(cloud_file(d, ".las"), SCALES, "<d", float("nan")), "a x scale of nan"),
    ("infinite z scale", lambda d: patch(cloud_file(d, ".las"), SCALES + 16, "<d", float("inf")), "a z scale of inf"),
    ("x offset overflows", lambda d: patch(cloud_file(d, ".las"), OFFSETS, "<d", 1e300),
     "its header gives a x offset of 1e+300 with a scale of 0.001: its coordinates overflow a double"),
    ("NaN y offset", lambda d: patch(cloud_file(d, ".laz"), OFFSETS + 8, "<d", float("nan")), "a y offset of nan"),
    ("a point far below the bounds, LAS", lambda d: with_a_point_beyond_its_bounds(d / "in.las", "z", -2e6),
     "points lie outside the bounds in its header (z from"),
    ("a point far below the bounds, LAZ", lambda d: with_a_point_beyond_its_bounds(d / "in.laz", "z", -2e6),
     "points lie outside the bounds in its header (z from"),
    # A COPC file is read by bounds in a survey: these points lie outside every window the header's bounds give.
    ("a point far below the bounds, COPC", lambda d: with_a_point_beyond_its_bounds(d / "in.copc.laz", "z", -2e6),
     "points lie outside the bounds in its header (z from"),
    ("a point east of the bounds, COPC", lambda d: with_a_point_beyond_its_bounds(d / "in.copc.laz", "x", 5000.0),
     "points lie outside the bounds in its header (x from"),
]  # fmt: skip
BAD_IDS = [case[0] for case in BAD_FILES]


def run_korval(*args, cwd=None, timeout=300):
    return subprocess.run([sys.executable, "-m", "korval", *map(str, args)], capture_output=True, text=True,
                          cwd=cwd, timeout=timeout)  # fmt: skip


def assert_one_error_line(result, *fragments, code=1):
    assert result.returncode == code, result.stderr
    lines = result.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("korval: "), result.stderr
    for fragment in fragments:
        assert fragment in lines[0]


def refused_by_read_cloud(directory, case):
    """The case's file, and the one-line `InputError` read_cloud gives it."""
    _, make, message = case
    path = make(directory)
    with pytest.raises(korval.InputError) as caught:
        korval.read_cloud(path)
    assert isinstance(caught.value, Exception) and message in str(caught.value) and str(path) in str(caught.value)
    assert "\n" not in str(caught.value)
    return path, str(caught.value)


@pytest.mark.parametrize("case", BAD_FILES, ids=BAD_IDS)
def test_a_hostile_file_is_one_error_line_and_leaves_nothing(tmp_path, case):
    path, message = refused_by_read_cloud(tmp_path, case)
    result = run_korval("ground", path, "-o", tmp_path / "out.las", "--report", tmp_path / "r.json", "-q")
    assert_one_error_line(result, "korval: error: ", str(path), message)
    assert "Traceback" not in result.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == [path.name]


@pytest.mark.parametrize("case", BAD_FILES, ids=BAD_IDS)
def test_a_survey_refuses_a_hostile_file_with_the_same_message(tmp_path, case):
    # The header's own faults stop the plan; the others fail each tile that
    # reads the file, with the message a single file gets.
    path, message = refused_by_read_cloud(tmp_path, case)
    try:
        plan = plan_survey([path], tile_size_m=1000.0)
    except korval.InputError as error:
        assert str(error) == message
        return
    output = tmp_path / "tiles"
    output.mkdir()
    results = [classify_tile(plan, tile, str(output), False) for tile in plan.tiles]
    assert results and all(r.status == "failed" and r.error == message for r in results)
    assert list(output.iterdir()) == []


@pytest.mark.parametrize("suffix, version", [(".las", "1.2"), (".las", "1.4")])
def test_a_count_short_of_the_records_warns_and_keeps_every_point(tmp_path, suffix, version):
    path = cloud_file(tmp_path, suffix, version)
    full = korval.read_cloud(path)
    if version == "1.4":
        patch(path, POINT_COUNT_14, "<Q", POINTS - 1000)
    patch(path, LEGACY_COUNT, "<I", POINTS - 1000)
    with pytest.warns(korval.HeaderWarning, match="its header announces 1,000 points, the file holds 2,000"):
        cloud = korval.read_cloud(path)
    assert cloud.size == POINTS and np.array_equal(cloud.z, full.z)

    result = run_korval("ground", path, "-o", tmp_path / "out.las")
    assert result.returncode == 0, result.stderr
    assert result.stderr.splitlines() == [f"korval: warning: {path}: its header announces 1,000 points, the file "
                                          "holds 2,000: all 2,000 are read"]  # fmt: skip
    written = laspy.read(tmp_path / "out.las")
    assert written.header.point_count == POINTS and np.array_equal(written.z, full.las.z)


# Outputs that are not regular files. A device node is made in the test's
# directory (mknod, root only) rather than writing at /dev/null itself.
def char_device(minor):
    def make(d):
        if os.geteuid() != 0:
            pytest.skip("making a device node needs root")
        os.mknod(d / "device", stat.S_IFCHR | 0o666, os.makedev(1, minor))
        return d / "device"

    return make


def fifo(d):
    os.mkfifo(d / "fifo")
    return d / "fifo"


def stdout_link(d):
    (d / "stdout").symlink_to("/proc/self/fd/1")
    return d / "stdout"


@pytest.mark.parametrize(
    "make, message",
    [
        (char_device(3), "is a character device, not a regular file"),  # as /dev/null
        (char_device(7), "is a character device, not a regular file"),  # as /dev/full
        (fifo, "is a FIFO, not a regular file"),
        (stdout_link, "is a file descriptor of the process (such as /dev/stdout)"),
    ],
    ids=["null device", "full device", "FIFO", "stdout"],
)
@pytest.mark.parametrize("option", ["-o", "--report"])
def test_an_output_that_is_no_regular_file_is_refused_and_kept(tmp_path, make, message, option):
    source = cloud_file(tmp_path, ".las")
    target = make(tmp_path)
    kind = stat.S_IFMT(os.lstat(target).st_mode)
    result = run_korval("ground", source, option, target, timeout=120)
    assert_one_error_line(result, f"korval: error: {target}: {message}")
    assert stat.S_IFMT(os.lstat(target).st_mode) == kind
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted([source.name, target.name])


def test_a_path_ending_in_a_slash_is_a_directory(tmp_path):
    source = cloud_file(tmp_path, ".las")
    result = run_korval("ground", source, "-o", f"{tmp_path}/newdir/")
    assert_one_error_line(result, "newdir/: ends in /, a directory: name the output file")
    assert sorted(p.name for p in tmp_path.iterdir()) == [source.name]


@pytest.mark.parametrize("earlier", [None, b"an earlier result"], ids=["new target", "existing target"])
def test_a_symbolic_link_is_written_through(tmp_path, earlier):
    source = cloud_file(tmp_path, ".las")
    (tmp_path / "results").mkdir()
    target = tmp_path / "results" / "classified.las"
    if earlier is not None:
        target.write_bytes(earlier)
    link = tmp_path / "link.las"
    link.symlink_to(target)
    result = run_korval("ground", source, "-o", link, "-q")
    assert result.returncode == 0 and result.stderr == ""
    assert link.is_symlink() and os.readlink(link) == str(target)
    assert laspy.read(target).header.point_count == POINTS
    assert sorted(p.name for p in target.parent.iterdir()) == ["classified.las"]


def failing_write(path, report):
    """write_json on a full disk: half the report, then ENOSPC."""
    with atomic_output(path) as temporary:
        temporary.write_text(json.dumps(report)[:10])
        raise OSError(28, "No space left on device")


def failing_rename_of(name):
    real = os.replace

    def replace(source, target):
        if Path(target).name == name:
            raise OSError(28, "No space left on device")
        real(source, target)

    return replace


@pytest.mark.parametrize("earlier", [False, True], ids=["no earlier outputs", "earlier outputs"])
@pytest.mark.parametrize("fault", ["the report's write", "the report's rename"])
def test_a_report_that_cannot_be_written_leaves_no_cloud(tmp_path, monkeypatch, capsys, fault, earlier):
    # The cloud and the report are one outcome: a failed report leaves the
    # cloud as it was before the run (absent, or the earlier file).
    source = cloud_file(tmp_path, ".las")
    output, report = tmp_path / "out.las", tmp_path / "r.json"
    if earlier:
        output.write_bytes(b"an earlier cloud")
        report.write_text("an earlier report")
    # In process: a handler another program's main() left on the logger (the demo's) would print here.
    monkeypatch.setattr(logging.getLogger("korval"), "handlers", [])
    if fault == "the report's write":
        monkeypatch.setattr("korval.cli.write_json", failing_write)
    else:
        monkeypatch.setattr("korval.outputs.os.replace", failing_rename_of("r.json"))
    code = korval.cli.main(["ground", str(source), "-o", str(output), "--report", str(report), "-q"])
    err = capsys.readouterr().err
    assert code == 1 and err == f"korval: error: {report}: cannot write it (No space left on device)\n"
    expected = {source.name} | ({output.name, report.name} if earlier else set())
    assert {p.name for p in tmp_path.iterdir()} == expected
    if earlier:
        assert output.read_bytes() == b"an earlier cloud" and report.read_text() == "an earlier report"


def test_a_closed_stdout_ends_quietly_with_the_output_whole(tmp_path):
    source = cloud_file(tmp_path, ".las")
    reference = run_korval("ground", source, "-o", tmp_path / "reference.las", "-q")
    assert reference.returncode == 0
    # The reader goes away before korval prints anything (`korval ... | head -0`).
    process = subprocess.Popen([sys.executable, "-m", "korval", "ground", str(source), "-o", str(tmp_path / "out.las"),
                                "-v"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)  # fmt: skip
    process.stdout.close()
    try:
        err = process.stderr.read().decode()
        code = process.wait(timeout=300)
    finally:
        process.kill()
        process.wait()
    assert code == 0 and "Traceback" not in err and "Error" not in err
    assert (tmp_path / "out.las").read_bytes() == (tmp_path / "reference.las").read_bytes()


INTERRUPT = """
    import os, signal, sys, time
    import korval.cli, korval.lasio

    moment, signum = sys.argv[1], getattr(signal, sys.argv[2])
    if moment == "while writing":
        write = korval.lasio._write_as_input

        def write_then_signal(*args):
            write(*args)
            os.kill(os.getpid(), signum)
            time.sleep(60)  # the signal's handler ends this

        korval.lasio._write_as_input = write_then_signal
    else:
        replace = os.replace

        def replace_then_signal(source, target):
            replace(source, target)
            if os.path.basename(target) == "out.las":
                os.kill(os.getpid(), signum)

        os.replace = replace_then_signal
    sys.exit(korval.cli.main(sys.argv[3:]))
"""


@pytest.mark.parametrize(
    "moment, signame, code, word",
    [
        ("while writing", "SIGTERM", 143, "terminated"),
        ("just after the rename", "SIGINT", 130, "interrupted"),
        ("just after the rename", "SIGTERM", 143, "terminated"),
    ],
)  # Ctrl-C while writing: tests/test_package_bad_input.py
def test_a_signal_leaves_no_temporary_and_tells_what_was_written(tmp_path, moment, signame, code, word):
    source = cloud_file(tmp_path, ".las")
    output, report = tmp_path / "out.las", tmp_path / "r.json"
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(INTERRUPT), moment, signame, "ground", str(source),
                             "-o", str(output), "--report", str(report), "-q"], capture_output=True, text=True,
                            timeout=300)  # fmt: skip
    if moment == "while writing":
        assert_one_error_line(result, f"korval: {word}; no output was written", code=code)
        assert sorted(p.name for p in tmp_path.iterdir()) == [source.name]
    else:
        assert_one_error_line(result, f"korval: {word} after the outputs were written in full: {output}, {report}",
                              code=code)  # fmt: skip
        assert sorted(p.name for p in tmp_path.iterdir()) == sorted([source.name, output.name, report.name])
        assert laspy.read(output).header.point_count == POINTS and json.loads(report.read_text())["points"] == POINTS
