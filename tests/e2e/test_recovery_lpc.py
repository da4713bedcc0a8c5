"""LPC recovery end to end: the updater and lpc21isp against the simulated LPC17xx ROM."""
import json
import shutil
import struct
import subprocess
import sys

import pytest

from conftest import ROOT, sanitizer_env
from lpcchip import BLANK_FLASH, FLASH_SIZE, LpcChip

sys.path.insert(0, str(ROOT / "sim"))
import birdfile  # noqa: E402

SERIAL = 0x0001A2B3
KEY = (0x11223344, 0x55667788, 0x99AABBCC, 0xDDEEFF00)
KEY_OPTION = ",".join(f"{w:08X}" for w in KEY)
FINGERPRINT_TEXT = " ".join(f"{w:08X}" for w in KEY)
# Image sizes that are not multiples of 256 (nor of 4) end with a padded piece; the
# 10000-byte image crosses from the 4 KiB sectors into the 32 KiB ones.
IMAGES = ((0x0000, 2048), (0x1000, 1001), (0x8000, 10000), (0x10000, 4096))


@pytest.fixture
def lpc_chip(tmp_path):
    """lpc_chip(*options) -> LpcChip on a pty; every chip started is stopped at teardown."""
    started = []

    def start(*options):
        chip = LpcChip(tmp_path / "lpc", "--serial", KEY_OPTION, *options)
        started.append(chip)
        return chip

    yield start
    for chip in started:
        chip.stop()


def plain_images(images=IMAGES):
    return [(address, birdfile.pattern(size, 21 + n)) for n, (address, size) in enumerate(images)]


def recovery_bird(path, images=IMAGES, end_marker=True, key=KEY):
    blocks = [birdfile.info(12345, "2.10.3", SERIAL, "Gorlin")]
    blocks += [birdfile.firmware(address, birdfile.scramble(image, key)) for address, image in plain_images(images)]
    if end_marker:
        blocks.append(birdfile.end_marker())
    path.write_bytes(birdfile.wrap(birdfile.payload(blocks)))
    return path


def assert_flash_holds(flash, images=IMAGES):
    expected = bytearray(b"\xff" * FLASH_SIZE)
    for address, image in plain_images(images):
        expected[address:address + len(image)] = image
    assert flash == bytes(expected)


def recover(run_updater, tmp_path, chip, *args):
    return run_updater("-U", "-t", "RECOVER", "-s", chip.pty, "-i", tmp_path / "store", *args, timeout=60)


# ---- the simulated chip checked by an independent ISP client ----

def test_lpc21isp_programs_the_simulated_chip(lpc_chip, tmp_path):
    if not shutil.which("lpc21isp"):
        pytest.fail("lpc21isp is not installed (scripts/install-deps.sh)")
    chip = lpc_chip("--erase-ms", 100)
    image = bytearray(birdfile.pattern(12 * 1024 + 100, 3))
    source = tmp_path / "image.bin"
    source.write_bytes(image)
    done = subprocess.run(["lpc21isp", "-bin", str(source), chip.pty, "115200", "14746"], capture_output=True,
                          timeout=60, stdin=subprocess.DEVNULL)
    assert done.returncode == 0, done.stdout.decode(errors="replace")[-2000:]
    assert chip.wait_for("go") is not None
    # lpc21isp makes word 7 the vector table's checksum before it sends sector 0.
    words = struct.unpack("<7I", bytes(image[:28]))
    image[0x1C:0x20] = struct.pack("<I", -sum(words) & 0xFFFFFFFF)
    flash = chip.flash()
    assert flash[:len(image)] == bytes(image)
    assert flash[0x4000:] == BLANK_FLASH[0x4000:]  # only the sectors the image needs were written


# ---- fingerprint ----

@pytest.mark.parametrize("words", [KEY, (0, 1, 0x7FFFFFFF, 0xFFFFFFFF)], ids=["typical", "extremes"])
def test_fingerprint_prints_the_chip_serial_number(lpc_chip, run_updater, words):
    chip = lpc_chip("--serial", ",".join(f"{w:X}" for w in words))
    result = run_updater("-N", "-s", chip.pty)
    assert result.code == 0, result.err
    assert "[ %08X %08X %08X %08X ]" % words in result.out
    assert chip.commands() == ["N"]


@pytest.mark.parametrize("fault", ["silent", "error:N:19", "drop:N"], ids=["silent", "refused", "no-reply"])
def test_fingerprint_fails_without_an_answer(lpc_chip, run_updater, fault):
    chip = lpc_chip("--fault", fault)
    result = run_updater("-N", "-s", chip.pty)
    assert result.code == 1
    assert "Got no response from chip" in result.err
    assert "[ " not in result.out


# ---- recovery ----

@pytest.fixture
def recovery_server(update_server, tmp_path):
    bird = recovery_bird(tmp_path / "12345.bird")
    return update_server({
        "modules": {f"{SERIAL:08X}": {"current": "12345", "firmware": "F",
                                      "builds": {"12345": {"version": "2.10.3", "bird": str(bird)}}}},
        "fingerprints": {FINGERPRINT_TEXT: {"serial": f"{SERIAL:08X}", "build": "12345"}}})


@pytest.mark.parametrize("rate", [115200, 57600, 9600])
def test_recovery_from_the_server_programs_and_starts_the_chip(lpc_chip, run_updater, tmp_path, recovery_server,
                                                               rate):
    chip = lpc_chip()
    result = recover(run_updater, tmp_path, chip, "-u", recovery_server.url, "-o", rate)
    assert result.code == 0, result.err
    assert "Transferring firmware block 1 of 4, 2048 bytes" in result.out
    assert "Transferred 4 blocks, 17145 total bytes" in result.out
    assert "Rebooting Device" in result.out
    assert chip.wait_for("go")["address"] == 0
    assert_flash_holds(chip.flash())
    # The chip measured 115200 during the probe; another rate is agreed before the port changes.
    assert [e["rate"] for e in chip.events() if e["event"] == "rate"] == [115200] + ([rate] if rate != 115200 else [])


# A real flash takes about 100 ms a sector to erase: 3 s for the whole chip.
@pytest.mark.parametrize("options", [(), ("--erase-ms", 100)], ids=["instant", "flash-timing"])
def test_recovery_from_a_file_asks_no_server(lpc_chip, run_updater, tmp_path, options):
    chip = lpc_chip(*options)
    bird = recovery_bird(tmp_path / "recovery.bird")
    result = recover(run_updater, tmp_path, chip, "-f", bird, "-u", "http://127.0.0.1:9/cgi/u")
    assert result.code == 0, result.err
    assert chip.wait_for("go") is not None
    assert_flash_holds(chip.flash())
    assert "Update time:" in result.out


def test_recovery_resends_a_corrupted_block(lpc_chip, run_updater, tmp_path):
    chip = lpc_chip("--fault", "corrupt-line:25")
    result = recover(run_updater, tmp_path, chip, "-f", recovery_bird(tmp_path / "recovery.bird"))
    assert result.code == 0, result.err
    assert chip.wait_for("go") is not None
    assert len([e for e in chip.events() if e["event"] == "resend"]) == 1
    assert_flash_holds(chip.flash())


# ---- failures ----

def generic_bird(path):
    path.write_bytes(birdfile.generic_image(fw_address=0x0))
    return path


def malformed_bird(path):
    path.write_bytes(b"bird\x01\x01junk")
    return path


def short_block_bird(path):
    blocks = [birdfile.info(1, "1.0.0", SERIAL, "Gorlin"), birdfile.firmware(0, b"\x01\x02"), birdfile.end_marker()]
    path.write_bytes(birdfile.wrap(birdfile.payload(blocks)))
    return path


NOT_PROGRAMMED = [
    # name, bird file maker, chip fault, error text (None: the debug log says why)
    ("generic-image", generic_bird, None, "Updater does not support offline recovery"),
    ("unreadable-image", lambda p: p.with_name("missing.bird"), None, "Failed to load bird file"),
    ("malformed-image", malformed_bird, None, "Failed to load bird file"),
    ("only-end-marker", lambda p: recovery_bird(p, images=()), None, None),
    ("block-shorter-than-a-word", short_block_bird, None, None),
    ("block-not-on-a-copy-boundary", lambda p: recovery_bird(p, images=((0x80, 512),)), None, None),
    ("block-past-the-flash", lambda p: recovery_bird(p, images=((0x7F000, 8192),)), None, None),
    # the last piece is copied with its padded length: 1500 bytes reach 0x807FF
    ("padding-past-the-flash", lambda p: recovery_bird(p, images=((0x7F800, 1500),)), None, None),
    ("block-wrapping-to-address-0", lambda p: recovery_bird(p, images=((0xFFFFFF00, 512),)), None, None),
    ("unlock-refused", recovery_bird, "error:U:16", None),
    ("erase-refused", recovery_bird, "error:E:9", None),
]


@pytest.mark.parametrize("make_bird,fault,error", [c[1:] for c in NOT_PROGRAMMED], ids=[c[0] for c in NOT_PROGRAMMED])
def test_recovery_fails_before_anything_is_written(lpc_chip, run_updater, tmp_path, make_bird, fault, error):
    chip = lpc_chip(*(["--fault", fault] if fault else []))
    result = recover(run_updater, tmp_path, chip, "-f", make_bird(tmp_path / "recovery.bird"))
    assert result.code == 1
    if error:
        assert error in result.err
    if not fault:  # a file that cannot be programmed never reaches the chip past the probe
        assert chip.commands() == ["N"]
    assert not any(c.startswith(("W ", "C ", "G ")) for c in chip.commands())
    chip.stop()
    assert chip.flash() == BLANK_FLASH


PROGRAMMING_FAULTS = [
    ("copy-refused", "error:C:9:2"),
    ("write-refused", "error:W:14:3"),
    ("prepare-refused", "error:P:7:2"),
    ("every-block-corrupt", "corrupt-every"),
    ("chip-stops-answering", "hang-after:W"),
]


@pytest.mark.parametrize("fault", [c[1] for c in PROGRAMMING_FAULTS], ids=[c[0] for c in PROGRAMMING_FAULTS])
def test_recovery_stops_at_a_failed_piece(lpc_chip, run_updater, tmp_path, fault):
    chip = lpc_chip("--fault", fault)
    result = recover(run_updater, tmp_path, chip, "-f", recovery_bird(tmp_path / "recovery.bird"))
    assert result.code == 1
    assert "Update time:" in result.out
    assert "Rebooting Device" not in result.out
    assert not any(c.startswith("G ") for c in chip.commands())


def test_no_chip_answers(lpc_chip, run_updater, tmp_path, recovery_server):
    chip = lpc_chip("--fault", "silent")
    result = recover(run_updater, tmp_path, chip, "-u", recovery_server.url)
    assert result.code == 1
    assert "Could not get Device Identifier" in result.err
    assert "Update time:" not in result.out


# With --json a recovery ends with its outcome, as an update does.
@pytest.mark.parametrize("fault, ok, build", [((), True, 12345), (("--fault", "silent"), False, None)],
                         ids=["programmed", "no-answer"])
def test_recovery_gives_its_outcome_as_json(lpc_chip, run_updater, tmp_path, recovery_server, fault, ok, build):
    chip = lpc_chip(*fault)
    result = recover(run_updater, tmp_path, chip, "-u", recovery_server.url, "--json")
    assert result.code == (0 if ok else 1), result.err
    events = [json.loads(line) for line in result.out.splitlines()]
    outcomes = [e for e in events if e["event"] == "result"]
    assert events[-1] == outcomes[0] and len(outcomes) == 1
    assert {k: outcomes[0][k] for k in ("command", "ok", "build")} == {"command": "update", "ok": ok, "build": build}
    assert outcomes[0]["serial"] == (f"{SERIAL:08X}" if ok else None)


def test_server_does_not_know_the_fingerprint(lpc_chip, run_updater, tmp_path, update_server):
    chip = lpc_chip()
    server = update_server({"fingerprints": {}})
    result = recover(run_updater, tmp_path, chip, "-u", server.url)
    assert result.code == 1
    assert "Failed to retrieve recovery information from Quorvel server" in result.err
    assert chip.commands() == ["N"]


def test_echo_not_restored_is_reported_and_the_chip_not_started(lpc_chip, run_updater, tmp_path):
    chip = lpc_chip("--fault", "error:A:12:2")
    result = recover(run_updater, tmp_path, chip, "-f", recovery_bird(tmp_path / "recovery.bird"))
    assert result.code == 0, result.err
    assert "Recovery Error transfering data to device ==> [2, qErrParam]" in result.err
    assert not any(c.startswith("G ") for c in chip.commands())
    chip.stop()
    assert_flash_holds(chip.flash())
