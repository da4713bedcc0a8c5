"""i.MX recovery against the simulated boot ROM (sim/imxrom): imx_uart loads a file into it
over a pty, the updater starts the recovery loader through it over HID (umockdev hidraw)
or the UART, reads the identifier from the loader once it enumerates, and recovers the
module's firmware through the loader."""
import json
import os
import shutil
import struct
import subprocess
import sys
import time

import pytest

from conftest import ROOT, UPDATER, sanitizer_env
from simmodule import SimModule

sys.path.insert(0, str(ROOT / "sim"))
import birdfile  # noqa: E402

SERIAL = "0001A2B3"
UNIQUE_ID = "0A0B0C0D,11223344,55667788,99AABBCC"  # subindex 0 to 3
FINGERPRINT = "[ 99AABBCC 55667788 11223344 0A0B0C0D ]"
LOADER_ADDRESS = 0x20000000
NO_SERVER = "http://127.0.0.1:9/cgi/u"


def _placeholder(args, text):
    """True while the updater still answers `args` with the stand-in `text` (the
    orchestration of the other chip family is merged separately)."""
    if not os.access(UPDATER, os.X_OK):
        return False  # the tests say that it is not built
    done = subprocess.run([UPDATER, *args], capture_output=True, text=True, timeout=30,
                          env={"PATH": "/usr/bin:/bin", "HOME": "/nonexistent", **sanitizer_env()})
    return text in done.stdout + done.stderr


needs_fingerprint = pytest.mark.skipif(
    _placeholder(["-N", "-s", "/nonexistent/tty", "-i", "/nonexistent"], "Fingerprinting is not available"),
    reason="Get_Fingerprint is not in this build yet")
needs_recovery = pytest.mark.skipif(
    _placeholder(["-U", "-t", "RECOVER", "-s", "/nonexistent/tty", "-d", SERIAL, "-i", "/nonexistent"],
                 "Recovery is not available"),
    reason="Recover_Firmware is not in this build yet")


def loader_image(serial=0xDEADDEAD, build=321, start=0x20000800, loader_size=2500):
    return birdfile.module_image(serial, build=build, loader_size=loader_size, loader_address=LOADER_ADDRESS,
                                 start=start, fw_size=3000)


def loader_bytes(image):
    blocks = birdfile.blocks_of(image)
    return [data for kind, _, _, data in blocks if kind == birdfile.LOADER][0]


@pytest.fixture
def imx_rom(tmp_path):
    """imx_rom(*args, usb=True) -> SimModule running sim/imxrom; `usb` puts it on a umockdev
    bus, where its recovery loader enumerates after the jump."""
    started = []

    def start(*args, usb=True):
        if usb and shutil.which("umockdev-wrapper") is None:
            pytest.fail("umockdev-wrapper is not installed")
        rom = SimModule(args, prefix=["umockdev-wrapper"] if usb else [], script="imxrom")
        started.append(rom)
        return rom
    yield start
    for rom in started:
        rom.stop()


def store_with_loader(tmp_path, serial_text, image, build=321):
    """A store whose module directory holds the loader's file as its latest download."""
    directory = tmp_path / "store" / "updater" / serial_text
    directory.mkdir(parents=True)
    (directory / f"{build}.bird").write_bytes(image)
    (directory / ".settings").write_text(f"LATEST_DOWNLOAD={build}.bird\n")
    return tmp_path / "store"


def run_on_bus(run_updater, rom, *args, timeout=90):
    return run_updater(*args, env={"UMOCKDEV_DIR": rom.ready["umockdev_dir"]},
                       prefix=["unshare", "-n", "umockdev-wrapper"], timeout=timeout)


def report(rom):
    return json.loads(rom.command("rom report"))


def await_module_command(rom, text, deadline_s=10.0):
    """The reply to `text` once the loader's module is on the bus (it leaves to reboot)."""
    end = time.monotonic() + deadline_s
    while True:
        try:
            return rom.command(text)
        except RuntimeError:
            if time.monotonic() > end:
                raise
            time.sleep(0.05)


def await_stat(rom, name, deadline_s=5.0):
    end = time.monotonic() + deadline_s
    while time.monotonic() < end:
        value = rom.stats().get(name, 0)
        if value:
            return value
        time.sleep(0.05)
    return 0


# --- imx_uart, an independent client, agrees with the simulated ROM ---------------------

def ivt_image(load, size):
    """An image with a boot header at its start: imx_uart reads where it goes from it."""
    body = bytearray(birdfile.pattern(size, 5))
    body[0:32] = struct.pack(">BHB", 0xD1, 0x20, 0x41) + struct.pack("<7I", load + 0x400, 0, 0, load + 0x20,
                                                                      load, 0, 0)
    body[0x20:0x2C] = struct.pack("<3I", load, size, 0)
    return bytes(body)


def test_imx_uart_loads_a_file_into_the_simulated_rom(imx_rom, tmp_path):
    if shutil.which("imx_uart") is None:
        pytest.fail("imx_uart (imx-usb-loader) is not installed")
    rom = imx_rom("--uart", usb=False)
    (tmp_path / "rt.conf").write_text("rt1050\nhid,1024,0x910000,0x20000000,512K\n")
    image = ivt_image(0x20000000, 5000)
    (tmp_path / "image.bin").write_bytes(image)
    done = subprocess.run(["imx_uart", "-N", "-n", rom.ready["path"], str(tmp_path / "rt.conf"),
                           str(tmp_path / "image.bin")], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stdout + done.stderr
    got = report(rom)
    assert [(w["address"], bytes.fromhex(w["hex"])) for w in got["writes"]] == [(0x20000000, image)]
    assert [j["address"] for j in got["jumps"]] == [0x20000000]


# --- -N: the recovery loader goes in, enumerates, and gives the identifier ---------------

@needs_fingerprint
@pytest.mark.usb
@pytest.mark.parametrize("start", [0x20000800, None], ids=["start-block", "default-start"])
def test_fingerprint_over_hid(imx_rom, run_updater, tmp_path, start):
    rom = imx_rom("--hid", "--", "--unique-id", UNIQUE_ID)
    image = loader_image(start=start)
    store = store_with_loader(tmp_path, "DEADDEAD", image)
    r = run_on_bus(run_updater, rom, "-N", "-s", "USB", "-i", store, "-u", NO_SERVER)
    assert r.code == 0, r.out + r.err
    assert FINGERPRINT in r.out.splitlines()
    got = report(rom)
    assert [(w["address"], bytes.fromhex(w["hex"])) for w in got["writes"]] == \
        [(LOADER_ADDRESS, loader_bytes(image))]
    assert [j["address"] for j in got["jumps"]] == [start or 0x20000400]
    assert await_stat(rom, "call_11") == 1  # the loader was reset after the identifier


@needs_fingerprint
@pytest.mark.usb
def test_fingerprint_over_the_uart_of_a_cooked_port(imx_rom, run_updater, tmp_path):
    # The ROM's pty stays in the kernel's cooked mode: only a raw port carries the exchange.
    rom = imx_rom("--uart", "--usb", "--", "--unique-id", UNIQUE_ID)
    image = loader_image()
    store = store_with_loader(tmp_path, "DEADDEAD", image)
    r = run_on_bus(run_updater, rom, "-N", "-s", rom.ready["path"], "-i", store, "-u", NO_SERVER)
    assert r.code == 0, r.out + r.err
    assert FINGERPRINT in r.out.splitlines()
    assert [bytes.fromhex(w["hex"]) for w in report(rom)["writes"]] == [loader_bytes(image)]


@needs_fingerprint
@pytest.mark.usb
def test_status_reply_dropped_twice_is_asked_again(imx_rom, run_updater, tmp_path):
    rom = imx_rom("--hid", "--", "--unique-id", UNIQUE_ID)
    rom.command("rom fault drop 2")
    store = store_with_loader(tmp_path, "DEADDEAD", loader_image())
    r = run_on_bus(run_updater, rom, "-N", "-s", "USB", "-i", store, "-u", NO_SERVER)
    assert r.code == 0, r.out + r.err
    assert [c[0] for c in report(rom)["commands"][:4]] == [0x0505, 0x0505, 0x0505, 0x0404]


@needs_fingerprint
@pytest.mark.usb
@pytest.mark.parametrize("fault", ["status", "unsolicited", "drop 5"])
def test_serial_download_error_starts_nothing(imx_rom, run_updater, tmp_path, fault):
    rom = imx_rom("--hid")
    rom.command("rom fault " + fault)
    store = store_with_loader(tmp_path, "DEADDEAD", loader_image())
    r = run_on_bus(run_updater, rom, "-N", "-s", "USB", "-i", store, "-u", NO_SERVER)
    assert r.code == 1
    assert r.err.splitlines()[-1] == "Got no response from chip"
    got = report(rom)
    assert got["jumps"] == [] and got["writes"] == []


@needs_fingerprint
@pytest.mark.parametrize("transport", [pytest.param("hid", marks=pytest.mark.usb),
                                       pytest.param("uart", marks=pytest.mark.slow)])
def test_chattering_rom_ends_the_exchange(imx_rom, run_updater, tmp_path, transport):
    # After the first reply more status words follow, 10 ms apart, for good: each read must
    # still end. (Over the UART the words may fall between exchanges and the loader go in.)
    rom = imx_rom("--" + transport, usb=transport == "hid")
    rom.command("rom fault chatter")
    store = store_with_loader(tmp_path, "DEADDEAD", loader_image())
    if transport == "hid":
        r = run_on_bus(run_updater, rom, "-N", "-s", "USB", "-i", store, "-u", NO_SERVER, timeout=60)
    else:
        r = run_updater("-N", "-s", rom.ready["path"], "-i", store, "-u", NO_SERVER, timeout=60)
    assert r.code == 1
    assert r.err.splitlines()[-1] == "Got no response from chip"


@needs_fingerprint
@pytest.mark.usb
def test_default_serial_with_a_bird_file_is_refused(imx_rom, run_updater, tmp_path):
    rom = imx_rom("--hid")
    path = tmp_path / "loader.bird"
    path.write_bytes(loader_image())
    r = run_on_bus(run_updater, rom, "-N", "-s", "USB", "-f", path, "-i", tmp_path / "store", "-u", NO_SERVER)
    assert r.code == 1
    assert "Add serial number or remove the bird filename to use a default recovery image." in r.err.splitlines()
    assert report(rom)["commands"] == []


@needs_fingerprint
@pytest.mark.usb
@pytest.mark.slow
def test_loader_that_never_enumerates_fails(imx_rom, run_updater, tmp_path):
    rom = imx_rom("--hid", "--no-loader")
    store = store_with_loader(tmp_path, "DEADDEAD", loader_image())
    r = run_on_bus(run_updater, rom, "-N", "-s", "USB", "-i", store, "-u", NO_SERVER, timeout=120)
    assert r.code == 1
    assert r.err.splitlines()[-1] == "Got no response from chip"
    assert len(report(rom)["jumps"]) == 1


# --- -U -t RECOVER: the loader takes the firmware ------------------------------------------

@needs_recovery
@pytest.mark.usb
def test_recovery_image_without_firmware_is_refused(imx_rom, run_updater, tmp_path):
    image = birdfile.wrap(birdfile.payload([
        birdfile.info(777, "2.10.3", int(SERIAL, 16), "Gorlin"),
        birdfile.loader(LOADER_ADDRESS, birdfile.pattern(2500, 7)),
        birdfile.loader_start(0x20000800)]))
    path = tmp_path / "777.bird"
    path.write_bytes(image)
    rom = imx_rom("--hid", "--loader-serial", SERIAL, "--", "--unique-id", UNIQUE_ID)
    r = run_on_bus(run_updater, rom, "-U", "-t", "RECOVER", "-s", "USB", "-d", SERIAL, "-f", path, "-X", "1",
                   "-i", tmp_path / "store", "-u", NO_SERVER)
    assert r.code == 1
    assert "Recovery image holds no firmware to program" in r.err
    assert "Failed to transfer firmware" in r.err.splitlines()
    assert [j["address"] for j in report(rom)["jumps"]] == [0x20000800]
    upgrade = json.loads(await_module_command(rom, "upgrade"))
    assert upgrade["inits"] == 0 and upgrade["reboots"] == 0


@needs_recovery
@pytest.mark.usb
@pytest.mark.netns
@pytest.mark.slow
def test_recover_imx_module_over_hid(imx_rom, netlab, update_server, run_updater, tmp_path):
    image = loader_image(serial=int(SERIAL, 16), build=777)
    (tmp_path / "777.bird").write_bytes(image)
    words = " ".join(UNIQUE_ID.split(",")[::-1])
    server = update_server({"modules": {SERIAL: {"current": "777", "builds": {
        "777": {"version": "2.10.3", "bird": str(tmp_path / "777.bird")}}}},
        "fingerprints": {words: {"serial": SERIAL, "build": "777"}}}, prefix=netlab.host_prefix())
    rom = imx_rom("--hid", "--loader-serial", SERIAL, "--", "--unique-id", UNIQUE_ID)
    r = run_updater("-U", "-t", "RECOVER", "-s", "USB", "-d", SERIAL, "-u", server.url, "-i", tmp_path / "store",
                    env={"UMOCKDEV_DIR": rom.ready["umockdev_dir"]},
                    prefix=[*netlab.host_prefix(), "umockdev-wrapper"], timeout=180)
    assert r.code == 0, r.out + r.err
    assert r.out.splitlines()[-1].startswith("Update time: ")
    assert [j["address"] for j in report(rom)["jumps"]] == [0x20000800]
    upgrade = json.loads(await_module_command(rom, "upgrade"))
    firmware = [data for kind, _, _, data in birdfile.blocks_of(image) if kind == birdfile.FIRMWARE]
    # the module takes these as a running loader: without a LOAD first, its report files them as loader blocks
    assert [bytes.fromhex(b["hex"]) for b in upgrade["loader"] + upgrade["firmware"]] == firmware
    assert upgrade["reboots"] == 1
