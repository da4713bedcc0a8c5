"""cvshare serves an emulated USB module (umockdev); programs using the library find it by
the LANVEX search and read it through the server, two at once: on this host (loopback multicast), and
from another network namespace (beacon). When cvshare stops, the program's requests fail
with a connection error instead of hanging."""
import os
import pathlib
import queue
import shutil
import signal
import subprocess
import threading
import time

import pytest

from conftest import ROOT, sanitizer_env

pytestmark = [pytest.mark.usb, pytest.mark.netns, pytest.mark.slow]

BUILD = pathlib.Path(os.environ.get("UPDATER_BIN", ROOT / "build" / "updater")).parent
CVSHARE = BUILD / "cvshare"
PROBE = BUILD / "share_probe"
SERIAL = "0001A2B3"
NAME = "Shared sim"


class Program:
    """A started program whose output lines are read with a deadline."""

    def __init__(self, argv, env, stdin=subprocess.DEVNULL):
        self.proc = subprocess.Popen([str(a) for a in argv], stdin=stdin, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True, env=env)
        self.lines = []
        self._queue = queue.Queue()
        # A reader thread: select on the pipe misses lines already in the file's buffer.
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self._queue.put(line.rstrip("\n"))
        self._queue.put(None)

    def read_until(self, text, timeout):
        """Lines read until one contains `text`; fails the test after `timeout` seconds."""
        deadline = time.monotonic() + timeout
        while not self.lines or text not in self.lines[-1]:
            try:
                line = self._queue.get(timeout=max(deadline - time.monotonic(), 0))
            except queue.Empty:
                line = None
            if line is None:
                pytest.fail(f"no {text!r} within {timeout} s; output so far: {self.lines}")
            self.lines.append(line)
        return self.lines

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


@pytest.fixture
def start():
    """start(argv, env, stdin=DEVNULL) -> Program; every program is killed at teardown."""
    started = []

    def run(argv, env, stdin=subprocess.DEVNULL):
        program = Program(argv, env, stdin)
        started.append(program)
        return program

    yield run
    for program in started:
        program.stop()


@pytest.fixture
def usb_bus(make_module):
    if shutil.which("umockdev-wrapper") is None:
        pytest.fail("umockdev-wrapper is not installed")
    return make_module("--usb", "--serial", SERIAL, "--model", "0x11", "--name", NAME, prefix=["umockdev-wrapper"])


def _env(**extra):
    return {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), **sanitizer_env(), **extra}


def test_cvshare_help_reads_like_a_manual_page():
    r = subprocess.run([str(CVSHARE), "--help"], capture_output=True, text=True, timeout=10, env=_env())
    assert r.returncode == 0
    for heading in ("NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS"):
        assert f"\n{heading}\n" in f"\n{r.stdout}"
    assert "-i ADDRESS, --interface ADDRESS" in r.stdout


@pytest.mark.parametrize("args, reason", [
    (["-x"], "unknown option -x"),
    (["-i"], "-i needs an IPv4 address"),
    (["-i", "10.1.2"], "-i needs an IPv4 address"),
    (["-i", "0.0.0.0"], "-i needs the address of one interface, not 0.0.0.0"),
], ids=["unknown", "no-address", "bad-address", "any-address"])
def test_cvshare_refuses_a_wrong_option(args, reason):
    r = subprocess.run([str(CVSHARE), *args], capture_output=True, text=True, timeout=10, env=_env())
    assert (r.returncode, r.stdout) == (1, "")
    assert reason in r.stderr


# "-i 127.0.0.1" keeps the module on this host although the host also has a network interface.
@pytest.mark.parametrize("mode", ["local", "local-named", "beacon"])
def test_program_reads_a_module_that_cvshare_serves(mode, usb_bus, netlab, start):
    usb = _env(UMOCKDEV_DIR=usb_bus.ready["umockdev_dir"])
    if mode.startswith("local"):
        netlab.add_peer(1)
        options = ["-i", "127.0.0.1"] if mode == "local-named" else []
        share_at, served_on, search_on = netlab.host_prefix(), "127.0.0.1", "127.0.0.1"
    else:
        address = netlab.add_peer(1)
        share_at, options, served_on, search_on = netlab.peer_prefix(1), ["-i", address], address, "10.78.1.1"
    share = start([*share_at, "umockdev-wrapper", CVSHARE, *options], usb)
    assert f"serving {SERIAL} on tcp://{served_on}:" in " ".join(share.read_until("ready:", 30))

    # Two processes use the module at once, each through its own client link. They search one
    # after the other: two searches at the same moment share the reply port, and one may miss.
    probes = []
    for _ in range(2):
        probes.append(start([*netlab.host_prefix(), PROBE, search_on, SERIAL], _env(), stdin=subprocess.PIPE))
        lines = probes[-1].read_until("serial=", 30)
        assert lines[-2:] == ["connect: qErrNone", f"serial={SERIAL} name={NAME} result=qErrNone"]

    share.proc.send_signal(signal.SIGTERM)
    assert share.proc.wait(timeout=20) == 0
    assert share.read_until(f"stopped {SERIAL}", 5)[-1] == f"stopped {SERIAL}"

    for probe in probes:
        probe.proc.stdin.write("\n")
        probe.proc.stdin.flush()
        assert probe.read_until("again:", 10)[-1] == "again: qErrConnection"
        assert probe.proc.wait(timeout=10) == 0


def test_share_load_short_run_routes_every_reply_to_its_client():
    # The full run is a minute (bench/share_load without arguments); this is its smoke test.
    r = subprocess.run([str(BUILD / "bench" / "share_load"), "4"], capture_output=True, text=True,
                       timeout=60, env=_env(), cwd=ROOT)
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout.splitlines()[-1].startswith("share load: 0 misrouted, server RSS ")
