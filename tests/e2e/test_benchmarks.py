"""The benchmarks in short (--quick): each still runs to its end, states its figures in its
last line, and leaves no process and no temporary file behind."""
import os
import pathlib
import re
import shutil
import subprocess
import tempfile

import pytest

import netlab
from conftest import ROOT, UPDATER, sanitizer_env

pytestmark = [pytest.mark.netns, pytest.mark.slow]

NUMBER = r"\d+\.\d+"
CASES = {
    "transfer": rf"transfer: {NUMBER} x floor \(DATA\), {NUMBER} x floor \(pooled\); "
                rf"updater CPU \d+\.\d{{3}} core-s per MiB",
    "download": rf"download: {NUMBER} x curl",
    "discover_usb": rf"discover: {NUMBER} s for 1 module, {NUMBER} s for 10",
    "update_rss": r"update peak RSS: \d+ MiB",
}
NEEDS = {"download": "curl", "discover_usb": "umockdev-wrapper"}


def left_behind(tmp):
    """Processes still running with this TMPDIR in their environment."""
    mark = f"TMPDIR={tmp}".encode() + b"\0"
    found = []
    for proc in pathlib.Path("/proc").iterdir():
        try:
            if proc.name.isdigit() and mark in (proc / "environ").read_bytes():
                found.append((proc / "cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace"))
        except OSError:
            pass
    return found


@pytest.mark.parametrize("name", sorted(CASES))
def test_benchmark_ends_with_its_figure_line_and_cleans_up(name):
    reason = netlab.available()
    if reason:
        if os.environ.get("CI"):
            pytest.fail(reason)
        pytest.skip(reason)
    if name in NEEDS and shutil.which(NEEDS[name]) is None:
        pytest.fail(f"{NEEDS[name]} is not installed")
    # Short: umockdev's sockets live in it, and a socket path has at most 107 bytes.
    with tempfile.TemporaryDirectory(prefix="bench") as tmp:
        run_and_check(name, pathlib.Path(tmp))


def run_and_check(name, tmp):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "UPDATER_BIN": UPDATER, "TMPDIR": str(tmp),
           **sanitizer_env()}
    done = subprocess.run(["/usr/bin/python3", str(ROOT / "bench" / name), "--quick"], capture_output=True,
                          text=True, env=env, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    assert re.fullmatch(CASES[name], done.stdout.splitlines()[-1]), done.stdout + done.stderr
    assert left_behind(tmp) == []
    assert list(tmp.iterdir()) == []
