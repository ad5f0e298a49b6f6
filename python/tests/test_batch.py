"""korvanta.batch on real dask.distributed clusters."""

import json
import os
import pathlib
import subprocess

import pytest

from conftest import batch_command, batch_killing_a_busy_worker, make_tree, run_batch, run_cli


@pytest.fixture(scope="module")
def scheduler():
    """A running cluster the batch tool joins with --scheduler."""
    from distributed import LocalCluster

    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                      dashboard_address=None) as cluster:
        yield cluster.scheduler_address


def outputs(dst):
    return {p.relative_to(dst).as_posix(): p for p in sorted(pathlib.Path(dst).rglob("*")) if p.is_file()}


def command_output(tmp_path, src, *setting):
    out = tmp_path / "cli.cmp"
    r = run_cli("compress", src, out, *setting)
    assert r.returncode == 0, r.stderr
    return out.read_bytes()


def test_mixed_tree_with_damaged_files(tmp_path, cli):
    src, dst, report = tmp_path / "src", tmp_path / "dst", tmp_path / "report.json"
    files = make_tree(src, 30, damaged={7, 22})
    (src / "set0" / "notes.txt").write_text("not an image")

    r = run_batch(src, dst, "--ratio", "6", "--workers", "2", "--report", report)
    assert r.returncode == 1, r.stderr
    got = outputs(dst)
    assert len(got) == 28
    for n, f in enumerate(files):
        rel = f.relative_to(src).with_suffix(".cmp").as_posix()
        if n in (7, 22):
            assert rel not in got
            continue
        assert got[rel].read_bytes() == command_output(tmp_path, f, "--ratio", "6"), rel

    rep = json.loads(report.read_text())
    s = rep["summary"]
    assert (s["files"], s["done"], s["skipped"], s["failed"]) == (30, 28, 0, 2)
    assert s["bytes_out"] == sum(p.stat().st_size for p in got.values())
    assert sorted(f["file"] for f in s["failures"]) == sorted(str(files[n].relative_to(src)) for n in (7, 22))
    assert all("compression failed" in f["reason"] for f in s["failures"])
    assert "failed:    " in r.stdout and "28 compressed" in r.stdout

    # A rerun finds every good output complete and touches none of them.
    stamps = {k: p.stat().st_mtime_ns for k, p in got.items()}
    r = run_batch(src, dst, "--ratio", "6", "--workers", "2", "--report", report)
    assert r.returncode == 1
    s = json.loads(report.read_text())["summary"]
    assert (s["done"], s["skipped"], s["failed"]) == (0, 28, 2)
    assert {k: p.stat().st_mtime_ns for k, p in outputs(dst).items()} == stamps


def test_incomplete_or_other_setting_outputs_are_redone(tmp_path, cli, scheduler):
    src, dst, report = tmp_path / "src", tmp_path / "dst", tmp_path / "r.json"
    files = make_tree(src, 4)
    assert run_batch(src, dst, "--scheduler", scheduler).returncode == 0
    cmp = sorted(outputs(dst).values())
    cmp[0].write_bytes(cmp[0].read_bytes()[:-10])  # cut short
    cmp[1].write_bytes(b"CM" + bytes(200))  # garbage
    r = run_batch(src, dst, "--scheduler", scheduler, "--report", report)
    assert r.returncode == 0, r.stderr
    s = json.loads(report.read_text())["summary"]
    assert (s["done"], s["skipped"]) == (2, 2)
    for f in files:
        out = dst / f.relative_to(src).with_suffix(".cmp")
        assert out.read_bytes() == command_output(tmp_path, f)
    # Another setting makes every output stale.
    r = run_batch(src, dst, "--quality", "5", "--scheduler", scheduler, "--report", report)
    assert json.loads(report.read_text())["summary"]["done"] == 4


def test_decompress_tree(tmp_path, cli, scheduler):
    src, cmp, back = tmp_path / "src", tmp_path / "cmp", tmp_path / "back"
    files = make_tree(src, 6, size=(64, 80))
    assert run_batch(src, cmp, "--scheduler", scheduler).returncode == 0
    r = run_batch(cmp, back, "--decompress", "--scheduler", scheduler)
    assert r.returncode == 0, r.stderr
    got = outputs(back)
    assert len(got) == 6
    for f in files:
        rel = f.relative_to(src)
        out = got[rel.with_suffix(".bmp" if f.suffix == ".bmp" else ".tif").as_posix()]
        mine = tmp_path / ("cli" + out.suffix)
        assert run_cli("decompress", cmp / rel.with_suffix(".cmp"), mine).returncode == 0
        assert out.read_bytes() == mine.read_bytes()


@pytest.mark.parametrize("args, message", [
    (["--ratio", "2", "--quality", "3"], "not allowed with"),
    (["--ratio", "0.5"], "ratio"),
    (["--decompress", "--ratio", "4"], "--decompress takes no"),
    (["--workers", "0"], "--workers"),
])
def test_usage_errors(tmp_path, args, message):
    r = run_batch(tmp_path, tmp_path / "out", *args)
    assert r.returncode == 2 and message in r.stderr


def test_a_killed_worker_does_not_lose_files(tmp_path, cli):
    src, dst, report = tmp_path / "src", tmp_path / "dst", tmp_path / "r.json"
    files = make_tree(src, 24, size=(900, 900))
    run = batch_killing_a_busy_worker(src, dst, report, workers=2, ready=lambda pid: len(outputs(dst)) >= 2)
    assert run.killed_pid and run.files_at_kill < len(files), "the run ended before a worker could be killed"
    assert run.returncode == 0, run.stderr
    s = json.loads(report.read_text())["summary"]
    # A task whose worker died after its output was in place runs again and finds it complete.
    assert s["failed"] == 0 and s["done"] + s["skipped"] == 24, s
    assert len(outputs(dst)) == 24
    for f in files[::5]:
        assert (dst / f.relative_to(src).with_suffix(".cmp")).read_bytes() == command_output(tmp_path, f)


def test_progress_bar_on_a_terminal_only(tmp_path, scheduler):
    import pty

    src = tmp_path / "src"
    make_tree(src, 3, size=(40, 40))
    master, slave = pty.openpty()
    proc = subprocess.Popen(batch_command(src, tmp_path / "a", "--scheduler", scheduler), stdout=subprocess.DEVNULL,
                            stderr=slave)
    os.close(slave)
    shown = b""
    while True:
        try:
            chunk = os.read(master, 4096)
        except OSError:
            break
        if not chunk:
            break
        shown += chunk
    proc.wait(timeout=120)
    os.close(master)
    assert b"] 3/3 files" in shown and b"[" + b"#" * 30 + b"]" in shown
    piped = run_batch(src, tmp_path / "b", "--scheduler", scheduler)
    assert "files" not in piped.stderr and "3 compressed" in piped.stdout


def test_unreachable_scheduler(tmp_path):
    import socket

    make_tree(tmp_path / "src", 1, size=(20, 20))
    with socket.socket() as s:  # a port nobody listens on
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    env = dict(os.environ, DASK_DISTRIBUTED__COMM__TIMEOUTS__CONNECT="2s")
    r = subprocess.run(batch_command(tmp_path / "src", tmp_path / "dst", "--scheduler", f"tcp://127.0.0.1:{port}"),
                       capture_output=True, text=True, timeout=120, env=env)
    assert r.returncode == 1 and "cannot use the cluster" in r.stderr
    assert not (tmp_path / "dst").exists()
