"""The module against the programs: the same values as tolvane and
tolvane-report write, every error, the threads, and the README example.

Run by ctest (python_tests) with the built package on PYTHONPATH and the
programs in TOLVANE_BIN, TOLVANE_REPORT; TOLVANE_SRC is the source tree.
"""
import os
import re
import subprocess
import threading
import time
import warnings

import numpy as np
import pytest

import tolvane

SRC = os.environ["TOLVANE_SRC"]
EXAMPLE = (os.path.join(SRC, "examples", "stations.txt"), os.path.join(SRC, "examples", "targets.txt"))


def tool(stations, targets, out):
    """Runs the program; its exit status and the rows of its kriged file."""
    p = subprocess.run([os.environ["TOLVANE_BIN"], stations, targets, out], capture_output=True)
    with open(out, "rb") as f:
        rows = f.read().split(b"\r\n")[1:-1]
    return p, [r.split(b",") for r in rows]


def kriged(stations, targets):
    """The module's estimate for every target record that names no station."""
    sx, sy, z, _, _ = tolvane.read_stations(stations)
    tx, ty, istn, _, _ = tolvane.read_targets(targets, len(sx))
    keep = istn == 0
    return tolvane.krige(sx, sy, z, tx[keep], ty[keep]), keep


@pytest.fixture(scope="module")
def largest(tmp_path_factory):
    """750 stations and 5000 targets, as the benchmarks make them."""
    d = tmp_path_factory.mktemp("largest")
    subprocess.run(["sh", os.path.join(SRC, "bench", "make_data.sh"), str(d)], check=True)
    return str(d / "stations.txt"), str(d / "targets.txt")


@pytest.fixture(scope="module")
def stations(largest):
    sx, sy, z, _, _ = tolvane.read_stations(largest[0])
    return sx, sy, z


def grid_targets(m, seed=1):
    rng = np.random.default_rng(seed)
    return 595870.0 + rng.uniform(-66000, 66000, m), 1568450.0 + rng.uniform(-79000, 79000, m)


@pytest.mark.parametrize("case", ["example", "largest"])
def test_krige_writes_what_the_tool_writes(case, largest, tmp_path):
    stations, targets = EXAMPLE if case == "example" else largest
    p, rows = tool(stations, targets, str(tmp_path / "k.csv"))
    assert p.returncode == 0
    est, keep = kriged(stations, targets)
    written = [r[3].decode() for r, k in zip(rows, keep) if k]
    assert len(written) == len(est) == keep.sum()
    assert written == [f"{v:16.8f}" for v in est]


def test_factors_apply_each_column_bit_for_bit(stations):
    sx, sy, z = stations
    tx, ty = grid_targets(20000)  # beyond the tool's 5000 records
    est = tolvane.krige(sx, sy, z, tx, ty)
    f = tolvane.Factors(sx, sy, tx, ty)
    assert f.weights.shape == (20000, 750)
    assert not f.weights.flags.writeable
    with pytest.raises(ValueError):
        f.weights[0, 0] = 1.0
    assert np.array_equal(f.apply(z), est)
    zs = np.column_stack([z, -z, z * 1e-3, np.roll(z, 1)])
    cols = np.column_stack([tolvane.krige(sx, sy, zs[:, c], tx, ty) for c in range(zs.shape[1])])
    assert np.array_equal(f.apply(zs), cols)
    assert np.array_equal(f.apply(np.asfortranarray(zs)), cols)  # any layout
    # A block of the targets has the bits of the whole.
    assert np.array_equal(tolvane.krige(sx, sy, z, tx[7:19], ty[7:19]), est[7:19])
    with pytest.raises(ValueError, match="rows"):
        f.apply(z[:-1])


def test_factor_files_are_tolvane_factors_both_ways(tmp_path):
    """A file of tolvane-factors loads to the tool's estimates and saves back
    to the same bytes; the module's own factors come back from their file."""
    made = tmp_path / "f.bin"
    subprocess.run([os.environ["TOLVANE_FACTORS"], *EXAMPLE, str(made)], check=True,
                   capture_output=True)
    f = tolvane.Factors.load(str(made))
    sx, sy, z, _, _ = tolvane.read_stations(EXAMPLE[0])
    tx, ty, istn, _, _ = tolvane.read_targets(EXAMPLE[1], len(sx))
    est = f.apply(z)
    keep = istn == 0
    assert not keep.all()  # copied records too
    assert np.array_equal(est[keep], tolvane.krige(sx, sy, z, tx[keep], ty[keep]))
    assert np.array_equal(est[~keep], z[istn[~keep] - 1])
    f.save(str(tmp_path / "again.bin"))
    assert (tmp_path / "again.bin").read_bytes() == made.read_bytes()

    tx2, ty2 = grid_targets(300)
    g = tolvane.Factors(sx, sy, tx2, ty2)
    g.save(tmp_path / "g.bin")  # any path-like
    h = tolvane.Factors.load(tmp_path / "g.bin")
    assert np.array_equal(h.weights, g.weights)
    assert np.array_equal(h.apply(z), tolvane.krige(sx, sy, z, tx2, ty2))

    data = made.read_bytes()
    altered = bytearray(data)
    altered[len(data) // 2] ^= 1
    for name, body, says in [("cut", data[:-9], "cut"), ("altered", bytes(altered), "altered")]:
        (tmp_path / name).write_bytes(body)
        with pytest.raises(ValueError, match=says):
            tolvane.Factors.load(str(tmp_path / name))
    with pytest.raises(OSError):
        tolvane.Factors.load(str(tmp_path / "none.bin"))
    with pytest.raises(OSError):
        g.save(str(tmp_path / "no-folder" / "g.bin"))


def test_threads_change_no_bit(stations):
    sx, sy, z = stations
    tx, ty = grid_targets(3000, seed=2)
    f = tolvane.Factors(sx, sy, tx, ty)
    zs = np.random.default_rng(3).normal(size=(750, 33))
    results = []
    for n in (1, 0):
        tolvane.set_threads(n)
        results.append((tolvane.krige(sx, sy, z, tx, ty), f.apply(zs), tolvane.variance(sx, sy, tx[:500], ty[:500])))
    tolvane.set_threads(0)
    for a, b in zip(*results):
        assert np.array_equal(a, b)
    with pytest.raises(ValueError):
        tolvane.set_threads(-1)
    assert tolvane.kernel_path() in ("reference", "portable", "avx2", "avx512")


def test_calls_release_the_gil_and_run_one_at_a_time(stations):
    sx, sy, z = stations
    tx, ty = grid_targets(5000, seed=4)
    want = tolvane.variance(sx, sy, tx, ty)
    got, stamps = [None] * 3, []

    def work(k):
        got[k] = tolvane.variance(sx, sy, tx, ty)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(3)]
    start = time.perf_counter()
    for t in threads:
        t.start()
    while any(t.is_alive() for t in threads):
        stamps.append(time.perf_counter())
        time.sleep(0.001)
    took = time.perf_counter() - start
    for g in got:
        assert np.array_equal(g, want)
    # This thread ran all along: no gap near the length of the calls.
    gaps = np.diff([start] + stamps)
    assert gaps.max() < 0.25 * took, (gaps.max(), took)


def test_crossval_is_tolvane_reports(tmp_path):
    out = tmp_path / "report"
    p = subprocess.run([os.environ["TOLVANE_REPORT"], *EXAMPLE, str(out)], capture_output=True)
    assert p.returncode == 0, p.stderr
    lines = (out / "crossval.csv").read_text().splitlines()
    head = [h.strip() for h in lines[0].split(",")]
    rows = [[c.strip() for c in line.split(",")] for line in lines[1:]]
    sx, sy, z, _, _ = tolvane.read_stations(EXAMPLE[0])
    est, err, var = tolvane.crossval(sx, sy, z)
    assert len(rows) == len(sx)

    def field(v):
        return "" if np.isnan(v) else f"{v:.8f}"

    col = head.index
    assert [r[col("loo_estimate")] for r in rows] == [field(v) for v in est]
    assert [r[col("error")] for r in rows] == [field(v) for v in err]
    assert [r[col("std_error")] for r in rows] == [field(v) for v in np.sqrt(var)]


def test_variance_and_rcond():
    sx, sy, z, _, _ = tolvane.read_stations(EXAMPLE[0])
    v = tolvane.variance(sx, sy, sx, sy)
    assert np.all(np.abs(v) < 1e-6)  # at the stations
    tx, ty = sx[:-1] + 0.5 * np.diff(sx), sy[:-1] + 0.5 * np.diff(sy)
    assert np.all(tolvane.variance(sx, sy, tx, ty) > 0)
    assert 1e-8 < tolvane.rcond(sx, sy) < 1
    # Stations on a line: the warning of the programs, as a ConditioningWarning.
    line = np.arange(5.0) * 1000.0
    assert tolvane.rcond(595870.0 + line, 1568450.0 + 2 * line) < 1e-8
    with pytest.warns(tolvane.ConditioningWarning, match="singular or nearly so"):
        tolvane.krige(595870.0 + line, 1568450.0 + 2 * line, line, [0.0], [0.0])
    with pytest.warns(tolvane.ConditioningWarning, match="no more than the drift terms"):
        tolvane.krige([1.0, 2.0, 5.0], [1.0, 7.0, 3.0], [1.0, 2.0, 3.0], [0.0], [0.0])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        tolvane.krige(sx, sy, z, [0.0], [0.0])  # a sound system warns of nothing


def test_repeated_point_names_both_stations():
    x = np.array([1.0, 2.0, 3.0, 4.0, 2.0, 6.0, 7.0, 8.0, 2.0])
    y = np.array([9.0, 5.0, 1.0, 3.0, 5.0, 2.0, 8.0, 4.0, 5.0])
    with pytest.raises(tolvane.RepeatedPointError, match="stations 1 and 4") as e:
        tolvane.krige(x, y, x, [0.0], [0.0])
    assert e.value.stations == (1, 4)
    assert isinstance(e.value, ValueError)


a750 = np.arange(751.0)


@pytest.mark.parametrize(
    "args, match",
    [
        (([1.0, 2.0], [1.0], [1.0, 2.0], [0.0], [0.0]), "differ in length"),
        (([1.0, 2.0], [1.0, 3.0], [1.0], [0.0], [0.0]), "differ in length"),
        (([1.0, 2.0], [1.0, 3.0], [1.0, 2.0], [0.0, 1.0], [0.0]), "differ in length"),
        (([[1.0, 2.0]], [1.0, 3.0], [1.0, 2.0], [0.0], [0.0]), "1-D"),
        ((1.0, [1.0], [1.0], [0.0], [0.0]), "1-D"),
        ((a750, a750 * 2, a750, [0.0], [0.0]), "more than the 750"),
        (([], [], [], [0.0], [0.0]), "no stations"),
        (([595870.0] * 3, [1.0, 2.0, 3.0], [1.0] * 3, [0.0], [0.0]), "Cannot invert"),
        (([np.nan] * 3, [1.0, 2.0, 3.0], [1.0] * 3, [0.0], [0.0]), "Cannot invert"),
    ],
)
def test_inputs_that_do_not_fit_are_value_errors(args, match):
    with pytest.raises(ValueError, match=match):
        tolvane.krige(*args)


@pytest.mark.parametrize(
    "sx, sy, z, tx",
    [
        ([1.0, 5.0, 2.0, 9.0], [4.0, 1.0, 7.0, 3.0], [np.nan, 1.0, np.inf, 2.0], [3.0]),
        ([np.nan, 5.0, 2.0, 9.0], [4.0, np.inf, 7.0, 3.0], [1.0, 1.0, 1.0, 2.0], [3.0]),
        ([1.0, 5.0, 2.0, 9.0], [4.0, 1.0, 7.0, 3.0], [1.0, 1.0, 1.0, 2.0], [np.nan, np.inf]),
        ([1.0, 5.0, 2.0, 9.0], [4.0, 1.0, 7.0, 3.0], [1.0, 1.0, 1.0, 2.0], []),
        ([7.0], [3.0], [1.5], [1.0, 2.0]),
        ([1e300, -1e300, 5.0], [1e300, 3.0, -1e300], [1.0, 2.0, 3.0], [0.0]),
    ],
)
def test_no_input_crashes(sx, sy, z, tx):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", tolvane.ConditioningWarning)
        est = tolvane.krige(sx, sy, z, tx, tx)
        assert est.shape == (len(tx),)
        f = tolvane.Factors(sx, sy, tx, tx)
        assert f.weights.shape == (len(tx), len(sx))
        assert np.array_equal(f.apply(z), est, equal_nan=True)
        assert tolvane.variance(sx, sy, tx, tx).shape == (len(tx),)
        assert [a.shape for a in tolvane.crossval(sx, sy, z)] == [(len(sx),)] * 3
        tolvane.rcond(sx, sy)


def test_readers_give_the_tools_warnings(tmp_path):
    st, tg = tmp_path / "s.txt", tmp_path / "t.txt"
    st.write_text("h\n601234.0, 1571000.0, 12.5, LABEL001\n600000 1570000 3 'a b'\n7 8 x C\n")
    tg.write_text("head\n600500 1570500 0 p\n600600 1570600 3 q\n")
    x, y, z, labels, warns = tolvane.read_stations(st)
    assert list(x) == [601234.0, 600000.0] and list(z) == [12.5, 3.0]
    assert labels == ["LABEL001", "a b"]
    tx, ty, istn, tl, twarns = tolvane.read_targets(tg, len(x))
    assert list(istn) == [0] and tl == ["p"]
    # The same lines as the program writes on standard error about its
    # files, around its warning of the system of two stations.
    p = subprocess.run([os.environ["TOLVANE_BIN"], str(st), str(tg), str(tmp_path / "k.csv")], capture_output=True)
    assert p.returncode == 3
    said = p.stderr.decode().splitlines()
    assert len(warns) == 1 and len(twarns) == 1
    assert said == warns + [l for l in said if "kriging system" in l] + twarns
    with pytest.raises(OSError, match="cannot open"):
        tolvane.read_stations(tmp_path / "missing.txt")
    (tmp_path / "empty.txt").write_text("")
    with pytest.raises(ValueError, match="At line 63 of file tolvane"):
        tolvane.read_stations(tmp_path / "empty.txt")


def test_run_is_the_tool_in_process(tmp_path, capsysbinary):
    out = tmp_path / "k.csv"
    p = subprocess.run([os.environ["TOLVANE_BIN"], *EXAMPLE, str(out)], capture_output=True)
    want = out.read_bytes()
    out.unlink()
    status, lines = tolvane.run(*EXAMPLE, out)
    assert (status, lines) == (0, [])
    assert out.read_bytes() == want
    assert capsysbinary.readouterr().out == p.stdout
    # An error stop ends the run and not the interpreter.
    status, lines = tolvane.run(tmp_path / "missing.txt", EXAMPLE[1], out)
    assert status == 1 and "cannot open" in lines[0]
    assert b"Error opening file" in capsysbinary.readouterr().out


def test_engine_calls_write_nothing_on_the_console(capfd):
    with pytest.raises(tolvane.RepeatedPointError):
        tolvane.krige([1.0, 1.0], [2.0, 2.0], [1.0, 2.0], [0.0], [0.0])
    with pytest.raises(ValueError):
        tolvane.krige([], [], [], [0.0], [0.0])
    with pytest.raises(ValueError):
        tolvane.read_stations(os.devnull)
    assert capfd.readouterr() == ("", "")


def test_readme_example(tmp_path, monkeypatch):
    with open(os.path.join(SRC, "README.md")) as f:
        readme = f.read()
    section = readme[readme.index("## From Python"):]
    code = re.search(r"```python\n(.*?)```", section, re.S).group(1)
    monkeypatch.chdir(os.path.join(SRC, "examples"))
    exec(compile(code, "README.md", "exec"), {})


def test_help_and_docstrings():
    for name in tolvane.__all__:
        assert getattr(tolvane, name).__doc__, name
    import pydoc

    text = pydoc.render_doc(tolvane)
    assert "krige(" in text and "Factors" in text
