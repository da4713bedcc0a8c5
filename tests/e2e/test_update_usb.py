"""-U over emulated USB (umockdev): the module leaves the bus when its loader starts and
comes back, under its own serial number or under the default one, and again after the
reboot, whether or not the host hears of it. The simulated module checks every byte it was sent."""
import json
import shutil
import sys

import pytest

from conftest import ROOT
from test_update import kept

sys.path.insert(0, str(ROOT / "sim"))
import birdfile  # noqa: E402

pytestmark = [pytest.mark.usb, pytest.mark.slow]

SERIAL = "0001A2B3"


@pytest.fixture
def usb_module(make_module):
    if shutil.which("umockdev-wrapper") is None:
        pytest.fail("umockdev-wrapper is not installed")

    def start(*args):
        return make_module("--usb", "--serial", SERIAL, "--model", "0x11", *args, prefix=["umockdev-wrapper"])
    return start


# hotplug off: the host hears of no plug or unplug, so it finds the module again only by
# looking at the bus anew (a missed hot-plug event on a real host). A loader that stays on
# the bus and never heard LOAD must get it again: silence there is no restarted connection.
@pytest.mark.parametrize("after_load, hotplug, fault", [
    ("same", "on", None), ("default", "on", None), ("stay", "on", None), ("same", "off", None),
    ("stay", "on", "loadlost 1"), ("stay", "on", "loadlost 2")])
def test_update_over_usb_follows_the_module(usb_module, run_updater, tmp_path, after_load, hotplug, fault):
    module = usb_module("--after-load", after_load, "--build-after-update", "150")
    module.command("hotplug " + hotplug)
    if fault:
        module.command("upgradefault " + fault)
    image = birdfile.module_image(int(SERIAL, 16), build=150, fw_size=2048)
    path = tmp_path / "150.bird"
    path.write_bytes(image)
    # A private network: a module not found on USB must not be looked for on a real one.
    r = run_updater("-U", "-d", SERIAL, "-f", path, "--verify", "-u", "http://127.0.0.1:9/cgi/u",
                    "-i", tmp_path / "store", env={"UMOCKDEV_DIR": module.ready["umockdev_dir"]},
                    prefix=["unshare", "-n", "umockdev-wrapper"], timeout=120)
    assert r.code == 0, r.out + r.err
    assert r.out.splitlines()[-1] == f"Module {SERIAL} now runs build 150"
    sent, report = kept(module)
    assert (report["loads"], report["reboots"]) == (1, 1)
    assert sent == birdfile.blocks_of(image)


# Behind a routing module on USB the link lives through LOAD, so a LOAD lost on the way is
# sent again rather than taken for a loader that restarted the connection.
def test_routed_update_over_usb_sends_a_lost_load_again(usb_module, run_updater, tmp_path):
    behind = "0001A2C4"
    module = usb_module("--behind", f"0x10:{behind}:0x11")
    module.command(f"@{behind} upgradefault loadlost 1")
    image = birdfile.module_image(int(behind, 16), fw_size=600)
    path = tmp_path / "m.bird"
    path.write_bytes(image)
    r = run_updater("-U", "-d", behind, "-r", SERIAL, "-f", path, "-X", "0x400", "-u", "http://127.0.0.1:9/cgi/u",
                    "-i", tmp_path / "store", env={"UMOCKDEV_DIR": module.ready["umockdev_dir"]},
                    prefix=["unshare", "-n", "umockdev-wrapper"], timeout=120)
    assert r.code == 0, r.out + r.err
    assert sum(line.strip() == "NETWORK: Loader Start {cmdUPGRADE, val_UPGRADE_LOAD}" for line in r.err.splitlines()) == 2
    assert kept(module, f"@{behind} ")[0] == birdfile.blocks_of(image)


def test_usb_listing(make_module, run_updater, tmp_path):
    if shutil.which("umockdev-wrapper") is None:
        pytest.fail("umockdev-wrapper is not installed")
    bus = make_module("--usb", "--serial", SERIAL, "--serial", "0001A2B4", "--model", "0x11", "--product-id", "0x11", "--build", "4242",
                      prefix=["umockdev-wrapper"])
    r = run_updater("-D", "-t", "USB", "-i", tmp_path / "store", env={"UMOCKDEV_DIR": bus.ready["umockdev_dir"]},
                    prefix=["unshare", "-n", "umockdev-wrapper"], timeout=60)
    assert (r.code, r.err) == (0, "")
    lines = r.out.splitlines()
    assert lines[1:4] == ["Searching for Cindervex devices", "Discovered Devices: (USB)",
                          "    Device    Module   Router  Model          Firmware Version (Build)    Device Name"]
    assert sorted(lines[4:]) == [
        f"    {serial}  04       00      Gorlin         2.15.3 (      4242)         Sim module"
        for serial in (SERIAL, "0001A2B4")]


def test_load_waits_while_another_usb_loader_is_on_its_way_back(usb_module, tmp_path):
    import fcntl
    import subprocess
    import time

    from conftest import UPDATER, sanitizer_env

    module = usb_module("--after-load", "same")
    path = tmp_path / "m.bird"
    path.write_bytes(birdfile.module_image(int(SERIAL, 16), fw_size=256))
    store = tmp_path / "store"
    (store / "updater").mkdir(parents=True)
    window = open(store / "updater" / ".usb-loader.lock", "w")
    fcntl.flock(window, fcntl.LOCK_EX)
    env = {"PATH": "/usr/bin:/bin", "HOME": str(tmp_path), "UMOCKDEV_DIR": module.ready["umockdev_dir"],
           **sanitizer_env()}
    proc = subprocess.Popen(["unshare", "-n", "umockdev-wrapper", UPDATER, "-U", "-d", SERIAL, "-f", str(path),
                             "-u", "http://127.0.0.1:9/cgi/u", "-i", str(store)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    try:
        def report():
            return json.loads(module.command("upgrade"))
        deadline = time.monotonic() + 30
        while report()["sums"] < 1 and time.monotonic() < deadline:
            time.sleep(0.05)
        assert report()["sums"] == 1, "the loader never arrived"
        # The loader is in; LOAD must wait for the window while another holds it.
        held_until = time.monotonic() + 1.0
        while time.monotonic() < held_until:
            assert report()["loads"] == 0
            time.sleep(0.05)
    finally:
        window.close()
    out, err = proc.communicate(timeout=60)
    assert proc.returncode == 0, out + err
    # The module is away for a moment after its reboot.
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            assert report()["loads"] == 1
            return
        except RuntimeError:
            time.sleep(0.1)
    pytest.fail("the module did not come back after its reboot")
