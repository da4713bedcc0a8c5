"""-U against simulated modules over TCP/IP: the exact lines, what the module kept byte for
byte, the transfer record, and the failures a user can meet."""
import fcntl
import json
import os
import re
import sys

import pytest

from conftest import ROOT, run_held_at_lock

sys.path.insert(0, str(ROOT / "sim"))
import birdfile  # noqa: E402

pytestmark = [pytest.mark.netns, pytest.mark.slow]

SERIAL = "0001A2B3"
GORLIN = "0x11"


def kept(module, who=""):
    """What the simulated module kept: (kind, address, flags, image) per block."""
    report = json.loads(module.command(who + "upgrade"))
    return birdfile.blocks_of_report(report), report


class Bench:
    """One module on the network, a server and a store, and the updater run between them."""

    def __init__(self, run_updater, netlab, update_server, store, module, catalogue):
        self.run_updater, self.netlab, self.store, self.module = run_updater, netlab, store, module
        self.server = update_server(catalogue, prefix=netlab.host_prefix())

    def stored(self, serial, build, data, key="LATEST_DOWNLOAD"):
        directory = self.store / "updater" / serial
        directory.mkdir(parents=True, exist_ok=True)
        (directory / f"{build}.bird").write_bytes(data)
        (directory / ".settings").write_text(f"{key}={build}.bird\n")
        return directory

    def settings(self, serial=SERIAL):
        path = self.store / "updater" / serial / ".settings"
        text = path.read_text() if path.exists() else ""
        return dict(line.split("=", 1) for line in text.splitlines() if "=" in line)

    def update(self, *args, timeout=90, within=(), env=None):
        return self.run_updater("-U", *args, "-u", self.server.url, "-i", self.store,
                                prefix=[*self.netlab.host_prefix(), *within], env=env, timeout=timeout)


@pytest.fixture
def bench(run_updater, netlab, update_server, ethernet_module, tmp_path):
    def make(*module_args, catalogue=None, serial=SERIAL):
        module = ethernet_module(1, serial, "--model", GORLIN, *module_args)
        return Bench(run_updater, netlab, update_server, tmp_path / "store", module, catalogue)
    return make


def firmware_only(serial=SERIAL, size=512):
    """An image without a loader: the first checksum and write the module sees are the firmware's."""
    return birdfile.wrap(birdfile.payload([birdfile.info(12345, "2.10.3", int(serial, 16), "Gorlin"),
                                           birdfile.firmware(0x8000, birdfile.pattern(size, 11))]))


def transfer_lines(loader=516, firmware=(4100,)):
    lines = ["Transferring loader to device", f"Transferring loader block 1 of 1, {loader} bytes",
             f"Transferred 1 blocks, {loader} total bytes", "Starting Load on Device"]
    for n, length in enumerate(firmware, 1):
        lines.append(f"Transferring firmware block {n} of {len(firmware)}, {length} bytes")
    lines.append(f"Transferred {len(firmware)} blocks, {sum(firmware)} total bytes")
    return lines


def body(out):
    """Standard output without the version line, the update time replaced by T."""
    return [re.sub(r"^Update time: \d+\.\d{4} sec$", "Update time: T", line) for line in out.splitlines()[1:]]


@pytest.mark.parametrize("mode", ["1", "0"], ids=["uei-arrays", "data-packets"])
def test_update_sends_every_byte_and_records_the_transfer(bench, mode):
    image = birdfile.module_image(int(SERIAL, 16), build=150, fw_size=4096)
    b = bench(catalogue={"modules": {SERIAL: {"current": "200", "firmware": "F", "builds": {}}}})
    b.stored(SERIAL, 150, image)
    r = b.update("-d", SERIAL, "-m", mode)
    assert (r.code, r.err) == (0, "")
    assert body(r.out) == [
        "New firmware is available.  Updater will proceed if valid firmware is found locally.",
        "Updating with the Latest Download", "Updating firmware with build: 150",
        *transfer_lines(), "Update time: T"]
    sent, report = kept(b.module)
    assert sent == birdfile.blocks_of(image)
    assert (report["loads"], report["reboots"]) == (1, 1)
    assert report["writes"] == [256] * 16
    assert (report["uei_units"] > 0) == (mode == "1")
    record = b.settings()
    assert record["LATEST_TRANSFER"] == "150.bird"
    assert len(record["LAST_TRANSFER_DATE"]) == 24


def test_generic_image_gets_the_module_serial(bench, tmp_path):
    path = tmp_path / "generic.bird"
    path.write_bytes(birdfile.generic_image(fw_address=0x8000, fw_size=1024, serial_offset=0x8100,
                                            descriptor_offset=0x8200))
    b = bench()
    r = b.update("-d", SERIAL, "-f", str(path))
    assert r.code == 0, r.out + r.err
    assert body(r.out)[0] == f"Updating from Birdfile: {path}"
    sent, _ = kept(b.module)
    firmware = [image for kind, _, _, image in sent if kind == birdfile.FIRMWARE][0]
    assert firmware[0x100:0x104] == int(SERIAL, 16).to_bytes(4, "little")
    assert firmware[0x200:0x210:2] == SERIAL.encode()
    # A path given with -f is recorded as typed, in the module's own directory.
    assert b.settings()["LATEST_TRANSFER"] == str(path)


# The update reads the module's attributes before it takes the lock: the test saves what
# another updater would have saved and let go of in between.
def test_update_keeps_what_another_updater_saved_before_it_got_the_lock(bench):
    b = bench(catalogue={"modules": {SERIAL: {"current": "200", "firmware": "F", "builds": {}}}})
    directory = b.stored(SERIAL, 150, birdfile.module_image(int(SERIAL, 16), build=150, fw_size=1024))
    saved = "LATEST_DOWNLOAD=150.bird\nLAST_DOWNLOAD_DATE=Mon Dec 14 05:00:00 2026\n"
    r = run_held_at_lock(lambda within, env: b.update("-d", SERIAL, within=within, env=env), b.store,
                         lambda: (directory / ".settings").write_text(saved))
    assert (r.code, r.err) == (0, "")
    assert b.settings()["LAST_DOWNLOAD_DATE"] == "Mon Dec 14 05:00:00 2026"
    assert b.settings()["LATEST_TRANSFER"] == "150.bird"


def problems(err):
    """Error lines meant for the user: the always-written protocol log lines left out."""
    return [line for line in err.splitlines() if line and not line.startswith("NETWORK")]


# Lost DATA replies need DATA packets: -m 0 turns UEI byte arrays off.
@pytest.mark.parametrize("fault,retries,mode", [("badsum 2", 2, "1"), ("writefail 1", 1, "1"),
                                                ("losedata 1", 1, "0")],
                         ids=["checksum", "write", "lost-reply"])
def test_firmware_block_retries_then_succeeds(bench, fault, retries, mode, tmp_path):
    path = tmp_path / "m.bird"
    image = firmware_only()
    path.write_bytes(image)
    b = bench()
    b.module.command("upgradefault " + fault)
    r = b.update("-d", SERIAL, "-f", str(path), "-m", mode)
    assert (r.code, problems(r.err)) == (0, [])
    attempt = ["Transferring firmware block 1 of 1, 516 bytes"]
    for t in range(1, retries + 1):
        attempt += ["Transferring firmware block 1 of 1, 516 bytes", f"  Retry {t}"]
    assert body(r.out) == [f"Updating from Birdfile: {path}", "Transferring loader to device",
                           "Transferred 0 blocks, 0 total bytes", "Starting Load on Device", *attempt,
                           "Transferred 1 blocks, 516 total bytes", "Update time: T"]
    sent, _ = kept(b.module)
    assert sent == birdfile.blocks_of(image)


def test_failed_update_names_the_step_and_records_nothing(bench, tmp_path):
    path = tmp_path / "m.bird"
    path.write_bytes(firmware_only())
    b = bench()
    b.module.command("upgradefault writefail 5")
    r = b.update("-d", SERIAL, "-f", str(path))
    assert r.code == 1
    assert r.out.splitlines()[-1] == "Transferred 0 blocks, 0 total bytes"
    assert problems(r.err) == [f"Update of {SERIAL} failed: firmware block 1 (qErrInvalidOption)"]
    assert "LATEST_TRANSFER" not in b.settings()
    _, report = kept(b.module)
    assert report["reboots"] == 0


LOADER_PREPARE = "NETWORK: TransferPrepare {cmdUPGRADE, val_UPGRADE_PREPARE, 05, [10 00 00 00]}"
LOAD = "NETWORK: Loader Start {cmdUPGRADE, val_UPGRADE_LOAD}"


# A loader that acts on PREPARE or LOAD without answering is still driven on, as before. A
# request lost on the way is asked again instead: a lost PREPARE would leave the block's bytes
# in no block, a lost LOAD would leave the firmware taken for more loader blocks.
@pytest.mark.parametrize("fault,logged,sent", [
    ("preparetimeout 3", LOADER_PREPARE, 3), ("preparelost 1", LOADER_PREPARE, 2),
    ("preparelost 2", LOADER_PREPARE, 3), ("loadnoreply 3", LOAD, 3), ("loadlost 1", LOAD, 2),
    ("loadlost 2", LOAD, 3), ("loadclose 1", LOAD, 2)],
    ids=["prepare-never-answered", "prepare-lost-once", "prepare-lost-twice", "load-never-answered",
         "load-lost-once", "load-lost-twice", "load-lost-as-the-connection-broke"])
def test_loader_survives_a_silent_request(bench, tmp_path, fault, logged, sent):
    path = tmp_path / "m.bird"
    image = birdfile.module_image(int(SERIAL, 16), fw_size=512)
    path.write_bytes(image)
    b = bench()
    b.module.command("upgradefault " + fault)
    r = b.update("-d", SERIAL, "-f", str(path), "-X", "0x400", timeout=120)
    assert r.code == 0, r.err
    kept_blocks, _ = kept(b.module)
    assert kept_blocks == birdfile.blocks_of(image)
    assert sum(line.strip() == logged for line in r.err.splitlines()) == sent


# A DATA reply lost, or the link dropped under the PREPARE (and the host refused for 1.2 s).
@pytest.mark.parametrize("fault,error", [("losedata 1", "qErrPacket"), ("prepareclose 1", "qErrConnection")],
                         ids=["lost-reply", "link-dropped"])
def test_failed_loader_block_never_starts_the_loader(bench, tmp_path, fault, error):
    path = tmp_path / "m.bird"
    path.write_bytes(birdfile.module_image(int(SERIAL, 16), fw_size=512))
    b = bench()
    b.module.command("upgradefault " + fault)
    r = b.update("-d", SERIAL, "-f", str(path))
    assert r.code == 1
    assert "Transferred 0 blocks, 0 total bytes" in r.out.splitlines()
    assert r.err.splitlines()[-1] == f"Update of {SERIAL} failed: loader block 1 ({error})"
    assert "Starting Load on Device" not in r.out
    assert "LATEST_TRANSFER" not in b.settings()
    _, report = kept(b.module)
    assert report["loads"] == 0


@pytest.mark.parametrize("image,extra,message", [
    (lambda: birdfile.module_image(int(SERIAL, 16), model="Fenkar"), [],
     ["Connected device model and Bird file model do not match [Gorlin] (0)", "Birdfile failed validation"]),
    (lambda: birdfile.module_image(0x0BADF00D), [], ["Birdfile failed validation"]),
    (lambda: birdfile.wrap(birdfile.payload([birdfile.info(1, "1.0.0", int(SERIAL, 16), "Gorlin")])),
     ["-OVERRIDE"], ["Birdfile failed validation"]),
], ids=["model", "other-module", "no-images"])
def test_file_that_does_not_fit_is_refused(bench, tmp_path, image, extra, message):
    path = tmp_path / "x.bird"
    path.write_bytes(image())
    b = bench()
    r = b.update("-d", SERIAL, "-f", str(path), *extra)
    assert r.code == 1
    assert r.err.splitlines() == message
    _, report = kept(b.module)
    assert report["inits"] == 0


def test_image_for_another_module_passes_with_override(bench, tmp_path):
    path = tmp_path / "x.bird"
    path.write_bytes(birdfile.module_image(0x0BADF00D, fw_size=256))
    b = bench()
    r = b.update("-d", SERIAL, "-f", str(path), "-OVERRIDE")
    assert r.code == 0, r.out + r.err


# With -f the image's own build is the one sent and verified, whatever -b says.
@pytest.mark.parametrize("source", [["-b", "150"], ["-f", "{file}", "-b", "149"]], ids=["stored", "file"])
def test_update_verifies_the_running_build(bench, tmp_path, source):
    image = birdfile.module_image(int(SERIAL, 16), build=150, fw_size=256)
    b = bench("--build-after-update", "150")
    b.stored(SERIAL, 150, image)
    (tmp_path / "150.bird").write_bytes(image)
    r = b.update("-d", SERIAL, *[a.format(file=tmp_path / "150.bird") for a in source], "--verify")
    assert r.code == 0, r.out + r.err
    assert r.out.splitlines()[-1] == f"Module {SERIAL} now runs build 150"


def test_verify_fails_on_another_build(bench):
    b = bench("--build-after-update", "149")
    b.stored(SERIAL, 150, birdfile.module_image(int(SERIAL, 16), build=150, fw_size=256))
    r = b.update("-d", SERIAL, "-b", "150", "--verify")
    assert r.code == 1
    assert f"Module {SERIAL} now runs build 149" in r.out


def test_module_in_use_by_another_updater(bench):
    b = bench()
    directory = b.stored(SERIAL, 150, birdfile.module_image(int(SERIAL, 16), build=150, fw_size=256))
    fd = os.open(directory, os.O_RDONLY)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        r = b.update("-d", SERIAL, "-b", "150")
    finally:
        os.close(fd)
    assert (r.code, r.err) == (1, f"Module {SERIAL} is in use by another updater\n")
    _, report = kept(b.module)
    assert report["inits"] == 0


@pytest.mark.parametrize("args,out,err", [
    ([], [], ["Could not find valid build for this device."]),
    (["-b", "150"], ["Updating firmware with build: 150"], ["Failed to load bird file"]),
], ids=["no-build", "build-missing"])
def test_no_usable_build(bench, args, out, err):
    b = bench()
    r = b.update("-d", SERIAL, *args)
    assert (r.code, body(r.out), r.err.splitlines()) == (1, out, err)


def test_module_not_reachable(bench, tmp_path):
    path = tmp_path / "m.bird"
    path.write_bytes(birdfile.module_image(0x0BADF00D))
    b = bench()
    r = b.update("-d", "0BADF00D", "-f", str(path))
    assert (r.code, r.err) == (1, "Failed to connect to module [0BADF00D]\n")


ROUTER = "0001A2B3"
BEHIND = "0001C0DE"


def test_update_through_a_routing_module(bench, tmp_path):
    path = tmp_path / "m.bird"
    image = birdfile.module_image(int(BEHIND, 16), fw_size=600)
    path.write_bytes(image)
    b = bench("--behind", f"0x10:{BEHIND}:{GORLIN}", serial=ROUTER)
    r = b.update("-d", BEHIND, "-r", ROUTER, "-f", str(path))
    assert r.code == 0, r.out + r.err
    sent, report = kept(b.module, f"@{BEHIND} ")
    assert sent == birdfile.blocks_of(image)
    assert report["reboots"] == 1
    _, router_report = kept(b.module)
    assert router_report["inits"] == 0


def test_routed_update_needs_the_module_on_the_network(bench, tmp_path):
    path = tmp_path / "m.bird"
    path.write_bytes(birdfile.module_image(0x0BADF00D))
    b = bench("--behind", f"0x10:{BEHIND}:{GORLIN}", serial=ROUTER)
    r = b.update("-d", "0BADF00D", "-r", ROUTER, "-f", str(path))
    assert r.code == 1
    assert r.err == ("Module address required for indirect firmware update, could not find serial number "
                     "[0x0BADF00D] on network\n")


def test_routed_update_with_an_empty_network(bench, tmp_path):
    path = tmp_path / "m.bird"
    path.write_bytes(birdfile.module_image(int(BEHIND, 16)))
    b = bench(serial=ROUTER)
    r = b.update("-d", BEHIND, "-r", ROUTER, "-f", str(path))
    assert (r.code, r.err) == (1, "Unable to find modules on Network\n")


def test_get_then_update_flashes_the_download(bench, tmp_path):
    image = birdfile.module_image(int(SERIAL, 16), build=321, fw_size=1024)
    (tmp_path / "321.bird").write_bytes(image)
    b = bench(catalogue={"modules": {SERIAL: {"current": "321", "firmware": "F", "builds": {
        "321": {"version": "2.11.0", "bird": str(tmp_path / "321.bird")}}}}})
    r = b.run_updater("-G", "-U", "-d", SERIAL, "-u", b.server.url, "-i", b.store, prefix=b.netlab.host_prefix(),
                      timeout=90)
    assert (r.code, r.err) == (0, "")
    assert "Updating firmware with build: 321" in r.out.splitlines()
    sent, _ = kept(b.module)
    assert sent == birdfile.blocks_of(image)
    assert b.settings()["LATEST_DOWNLOAD"] == b.settings()["LATEST_TRANSFER"] == "321.bird"
