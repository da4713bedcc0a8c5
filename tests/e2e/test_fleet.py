"""cvfleet against a fleet of simulated modules: Ethernet modules in the peer namespaces of a
NetLab and USB modules on one emulated bus, one update server; what each module kept is
checked byte for byte."""
import json
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import time

import pytest

from conftest import ROOT, UPDATER, sanitizer_env
from test_update import kept

sys.path.insert(0, str(ROOT / "sim"))
import birdfile  # noqa: E402

pytestmark = [pytest.mark.netns, pytest.mark.slow]

CVFLEET = os.environ.get("CVFLEET_BIN", os.path.join(os.path.dirname(UPDATER), "cvfleet"))
FROM, TO = 100, 150
TCP_SERIALS = ["0001A201", "0001A202", "0001A203", "0001A204", "0001A205", "0001A206"]
USB_SERIALS = ["0001A2B1", "0001A2B2"]


class Fleet:
    """Simulated modules, the server that offers each of them build TO, and cvfleet's runs."""

    def __init__(self, netlab, tmp_path, server, modules, usb_bus):
        self.netlab, self.tmp_path, self.server = netlab, tmp_path, server
        self.modules = modules  # serial -> (SimModule, control prefix: "" or "@SERIAL ")
        self.usb_bus = usb_bus
        self.store = tmp_path / "store"

    def image(self, serial):
        return birdfile.module_image(int(serial, 16), build=TO, fw_size=1024 + 64 * (int(serial, 16) % 16))

    def kept(self, serial):
        module, who = self.modules[serial]
        return kept(module, who)

    def command(self, serial, text):
        module, who = self.modules[serial]
        return module.command(who + text)

    def argv(self, *args):
        prefix = [*self.netlab.host_prefix()]
        if self.usb_bus is not None:
            prefix.append("umockdev-wrapper")
        return [*prefix, CVFLEET, "--updater", UPDATER, "-U", "-u", self.server.url, "-i", str(self.store), *args]

    def env(self):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(self.tmp_path), **sanitizer_env()}
        if self.usb_bus is not None:
            env["UMOCKDEV_DIR"] = self.usb_bus.ready["umockdev_dir"]
        return env

    def run(self, *args, timeout=120):
        done = subprocess.run(self.argv(*args), capture_output=True, text=True, env=self.env(), timeout=timeout,
                              stdin=subprocess.DEVNULL, cwd=self.tmp_path)
        return done.returncode, done.stdout, done.stderr

    def start(self, *args, **kwargs):
        """cvfleet running in the background, its output read line by line."""
        return subprocess.Popen(self.argv(*args), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                env=self.env(), stdin=subprocess.DEVNULL, cwd=self.tmp_path, **kwargs)


def wait_for_line(proc, pattern, timeout=60):
    """Reads cvfleet's output until a line matches; returns the lines read."""
    lines, deadline = [], time.monotonic() + timeout
    while time.monotonic() < deadline:
        ready, _, _ = select.select([proc.stdout], [], [], deadline - time.monotonic())
        line = proc.stdout.readline() if ready else ""
        if not line:
            break
        lines.append(line.rstrip("\n"))
        if re.search(pattern, line):
            return lines
    pytest.fail(f"no line matching {pattern!r} in {lines}")


@pytest.fixture
def fleet(netlab, ethernet_module, make_module, update_server, tmp_path):
    """fleet(tcp=SERIALS, usb=SERIALS) -> Fleet: the modules run build FROM and report TO after
    an update."""
    def make(tcp=TCP_SERIALS, usb=()):
        common = ["--model", "0x11", "--build", str(FROM), "--build-after-update", str(TO)]
        modules, builds = {}, {}
        for i, serial in enumerate(tcp, 1):
            modules[serial] = (ethernet_module(i, serial, *common), "")
        bus = None
        if usb:
            if shutil.which("umockdev-wrapper") is None:
                pytest.fail("umockdev-wrapper is not installed")
            serials = [word for serial in usb for word in ("--serial", serial)]
            bus = make_module("--usb", *serials, "--product-id", "0x11", "--after-load", "same", *common,
                              prefix=["umockdev-wrapper"])
            for serial in usb:
                modules[serial] = (bus, f"@{serial} ")
        f = Fleet(netlab, tmp_path, None, modules, bus)
        for serial in modules:
            path = tmp_path / f"{serial}-{TO}.bird"
            path.write_bytes(f.image(serial))
            builds[serial] = {"current": str(TO), "firmware": "F",
                              "builds": {str(TO): {"version": "2.11.0", "bird": str(path)}}}
        f.server = update_server({"modules": builds}, prefix=netlab.host_prefix())
        return f
    return make


def final_lines(out):
    """serial -> the last plain line cvfleet printed for it before the summary."""
    body = out.split("\nserial ")[0]
    return {line.split()[0]: line for line in body.splitlines() if re.match(r"[0-9A-F]{8}  ", line)}


@pytest.mark.usb
def test_fleet_updates_every_module_and_reports_the_faulty_one(fleet, tmp_path):
    f = fleet(usb=USB_SERIALS)
    faulty = TCP_SERIALS[2]
    f.command(faulty, "upgradefault writefail 5")
    report = tmp_path / "out" / "day1" / "report.json"  # its directory is made for it
    code, out, err = f.run("--all", "--report", report, "-X", "0x1")
    assert code == 1, out + err
    everyone = TCP_SERIALS + USB_SERIALS
    # Not a terminal: plain lines, each module's last one its outcome.
    last = final_lines(out)
    assert sorted(last) == sorted(everyone), out + err
    for serial in everyone:
        if serial == faulty:
            assert re.fullmatch(rf"{serial}  Gorlin +failed in \d+\.\d\d s: .*firmware block 1.*", last[serial])
        else:
            # The module's own log says why, should it not be updated.
            assert re.fullmatch(rf"{serial}  Gorlin +updated to build {TO} in \d+\.\d\d s", last[serial]), \
                (report.parent / f"cvfleet-{serial}.log").read_text(errors="replace")[-4000:]
            sent, record = f.kept(serial)
            assert sent == birdfile.blocks_of(f.image(serial)), serial
            assert (record["loads"], record["reboots"]) == (1, 1)
    assert f.kept(faulty)[1]["reboots"] == 0
    summary = out.split("\nserial ")[1].splitlines()
    assert summary[-1].startswith("1 failed, 7 updated; ")
    written = json.loads(report.read_text())
    rows = {m["serial"]: m for m in written["modules"]}
    assert sorted(rows) == sorted(everyone)
    for serial, row in rows.items():
        outcome = "failed" if serial == faulty else "updated"
        assert (row["outcome"], row["fromBuild"], row["build"]) == (outcome, FROM, TO)
        assert row["transport"] == ("USB" if serial in USB_SERIALS else "TCPIP")
        assert row["log"] == str(report.parent / f"cvfleet-{serial}.log")
        assert os.path.exists(row["log"])
    assert "firmware block 1" in rows[faulty]["error"]
    assert os.path.getsize(rows[faulty]["log"]) > 0

    # Once its fault is cleared, a second run updates the faulty module and nothing else.
    for serial in everyone:
        f.command(serial, "upgrade clear")
    code, out, err = f.run("--all")
    assert code == 0, out + err
    last = final_lines(out)
    for serial in everyone:
        _, record = f.kept(serial)
        if serial == faulty:
            assert re.fullmatch(rf"{serial}  Gorlin +updated to build {TO} in \d+\.\d\d s", last[serial])
            assert f.kept(serial)[0] == birdfile.blocks_of(f.image(serial))
        else:
            assert last[serial] == f"{serial}  Gorlin     up to date (build {TO})"
            assert record["inits"] == 0, serial


def test_vanished_module_is_reported_and_the_others_finish(fleet):
    f = fleet(tcp=TCP_SERIALS[:3])
    gone = TCP_SERIALS[1]
    # Slow replies keep its update going while it is taken away.
    f.command(gone, "delay 200")
    proc = f.start("--all", "-t", "TCPIP")
    try:
        seen = wait_for_line(proc, rf"^{gone} .* connect$")
        f.modules[gone][0].stop()
        out, err = proc.communicate(timeout=120)
        out = "\n".join(seen + [out])
    finally:
        proc.kill()
    assert proc.returncode == 1, out + err
    last = final_lines(out)
    assert last[gone].startswith(f"{gone}  Gorlin     failed in ")
    for serial in (TCP_SERIALS[0], TCP_SERIALS[2]):
        assert last[serial].startswith(f"{serial}  Gorlin     updated to build {TO}")
        assert f.kept(serial)[0] == birdfile.blocks_of(f.image(serial))


def test_dry_run_lists_without_touching_a_module(fleet):
    f = fleet(tcp=TCP_SERIALS[:2])
    code, out, err = f.run("--dry-run", "-t", "TCPIP", "-d", TCP_SERIALS[1], "-d", "0BADF00D")
    assert code == 1, out + err
    last = final_lines(out)
    assert last == {TCP_SERIALS[1]: f"{TCP_SERIALS[1]}  Gorlin     would update to build {TO}",
                    "0BADF00D": "0BADF00D             failed in 0.00 s: not found"}
    for serial in TCP_SERIALS[:2]:
        assert f.kept(serial)[1]["inits"] == 0
    code, out, err = f.run("--dry-run", "--all", "-b", str(FROM), "-t", "TCPIP")
    assert code == 0, out + err
    assert sorted(final_lines(out).values()) == [f"{s}  Gorlin     up to date (build {FROM})" for s in TCP_SERIALS[:2]]


# The first Ctrl-C lets the running update finish; a second one stops it, also after the
# download that -b makes part of the update's run.
@pytest.mark.parametrize("presses,build,outcome", [(1, (), "updated to build 150"), (2, (), "failed"),
                                                   (2, ("-b", str(TO)), "failed")],
                         ids=["once", "twice", "twice-with-build"])
def test_ctrl_c_starts_no_further_module(fleet, presses, build, outcome):
    f = fleet(tcp=TCP_SERIALS[:3])
    first = TCP_SERIALS[0]
    f.command(first, "delay 20")
    # As from a terminal: the signal goes to cvfleet's whole process group.
    proc = f.start("-j", "1", "-t", "TCPIP", *build, *[w for s in TCP_SERIALS[:3] for w in ("-d", s)],
                   start_new_session=True)
    try:
        # With -b, cvfleet shows "connect" as it starts the run; the updater's own comes after its download.
        seen = wait_for_line(proc, rf"^{first} .* download$") if build else []
        seen += wait_for_line(proc, rf"^{first} .* connect$")
        os.killpg(proc.pid, signal.SIGINT)
        if presses == 2:
            # A second signal sent before the first is taken would merge with it.
            seen += wait_for_line(proc, "^cvfleet: no further module is started")
            os.killpg(proc.pid, signal.SIGINT)
        out, err = proc.communicate(timeout=120)
        out = "\n".join(seen + [out])
    finally:
        proc.kill()
    assert proc.returncode == 1, out + err
    last = final_lines(out)
    assert last[first].startswith(f"{first}  Gorlin     {outcome}"), out
    if presses == 1:
        assert f.kept(first)[0] == birdfile.blocks_of(f.image(first))
    for serial in TCP_SERIALS[1:3]:
        assert last[serial] == f"{serial}  Gorlin     not updated"
        assert f.kept(serial)[1]["inits"] == 0
