"""-G, -B, -L and -J against the simulated update server: the exact lines and exit codes,
the store's files and attributes afterwards, the requests the server saw, and the
failures a user can meet."""
import errno
import fcntl
import json
import os
import pty
import re
import shutil
import subprocess
import sys
import time

import pytest

from conftest import ROOT, UPDATER, run_held_at_lock

sys.path.insert(0, str(ROOT / "sim"))
import birdfile  # noqa: E402

SERIAL = "0001A2B3"
UNKNOWN = "0001A2B4"
CTIME = re.compile(r"^[A-Z][a-z]{2} [A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d \d{4}$")
GET_LATEST = ["Retrieving firmware for device with serial number " + SERIAL, "No build specified",
              "Using Latest build"]
VALIDATED = ["Retrieving build 12345", "Validating build 12345 with server", "Build 12345 is valid"]


def body(out):
    """Standard output without the version line every run starts with."""
    first, _, rest = out.partition("\n")
    assert first.startswith("Updater (Version: ")
    return rest


def row(build, version):
    return "%-15.15s\t%-15.15s\n" % (build, version)


def build_table(serial, rows):
    return "Build List for device [%s]:\n\n" % serial + row("Build", "Version") + "".join(row(*r) for r in rows)


class Bench:
    """A catalogue of bird files, the server that offers them, and a store to download into."""

    def __init__(self, tmp_path, run_updater, update_server):
        self.tmp_path, self.run_updater, self.update_server = tmp_path, run_updater, update_server
        self.store = tmp_path / "store"
        self.birds = {}
        self.catalogue = {"modules": {SERIAL: {
            "current": "12345", "firmware": "F", "jwt": "aaa.bbb.ccc",
            "builds": {b: self.bird(b, v) for b, v in (("12345", "2.10.3"), ("12300", "2.10.2"))}}}}
        self.server = None

    def bird(self, build, version, data=None):
        """A catalogue entry whose bird file holds `data` (a generic image by default)."""
        data = birdfile.generic_image(build=int(build), version=version) if data is None else data
        path = self.tmp_path / f"served-{build}.bird"
        path.write_bytes(data)
        self.birds[build] = data
        return {"version": version, "bird": str(path)}

    def module(self):
        return self.catalogue["modules"][SERIAL]

    def serve(self, *options):
        self.server = self.update_server(self.catalogue, *options)
        return self.server

    def run(self, *args, serial=SERIAL, **kwargs):
        if self.server is None:
            self.serve()
        return self.run_updater(*args, "-d", serial, "-u", self.server.url, "-i", self.store, **kwargs)

    def get(self, *args, **kwargs):
        return self.run("-G", *args, **kwargs)

    def directory(self):
        return self.store / "updater" / SERIAL

    def settings(self):
        text = (self.directory() / ".settings").read_text()
        return dict(line.split("=", 1) for line in text.splitlines())

    def stored(self):
        """Names of the module directory's entries."""
        return sorted(os.listdir(self.directory())) if self.directory().is_dir() else []

    def ops(self):
        """The op= of every request the server received, in order."""
        return [dict(json.loads(line)["query"])["op"] for line in self.server.record.read_text().splitlines()]

    def connections(self):
        """How many connections the server's requests came over."""
        return len({json.loads(line)["peer"] for line in self.server.record.read_text().splitlines()})

    def request(self, op):
        return [dict(json.loads(line)["query"]) for line in self.server.record.read_text().splitlines()
                if dict(json.loads(line)["query"])["op"] == op][-1]


@pytest.fixture
def bench(tmp_path, run_updater, update_server):
    return Bench(tmp_path, run_updater, update_server)


def test_latest_build_is_downloaded_and_recorded(bench):
    got = bench.get()
    assert (got.code, body(got.out), got.err) == (0, "\n".join(GET_LATEST + VALIDATED) + "\n", "")
    assert "\r" not in got.out, "no spinner when standard output is not a terminal"
    assert (bench.directory() / "12345.bird").read_bytes() == bench.birds["12345"]
    settings = bench.settings()
    assert settings["LATEST_DOWNLOAD"] == "12345.bird"
    assert CTIME.match(settings["LAST_DOWNLOAD_DATE"])
    assert "CREATED_TIME" in settings
    assert bench.ops() == ["hi", "qu", "builds", "bird"]
    assert bench.connections() == 1, "the requests of one command keep one connection"
    assert bench.request("bird") == {"bld": "12345", "fw": "F", "no_cal": "false", "op": "bird", "sn": SERIAL}


REQUESTED = [
    ("listed", ["-b", "12300"], 0,
     ["Retrieving build 12300", "Validating build 12300 with server", "Build 12300 is valid"], "",
     ["hi", "qu", "builds", "bird"]),
    ("not-listed", ["-b", "123"], 1,
     ["Retrieving build 123", "Validating build 123 with server"], "No valid build 123\n",
     ["hi", "qu", "builds"]),
    ("cut-to-32-bits", ["-b", "99999999999"], 1,
     ["Retrieving build 1215752191", "Validating build 1215752191 with server"], "No valid build 1215752191\n",
     ["hi", "qu", "builds"]),
    ("override-listed", ["-b", "12300", "-OVERRIDE"], 0,
     ["Retrieving build 12300", "Override specified, skipping validation of build 12300"], "",
     ["hi", "qu", "bird"]),
    ("override-unknown", ["-b", "123", "-OVERRIDE"], 1,
     ["Retrieving build 123", "Override specified, skipping validation of build 123"],
     "Download failed\nFailed to retrieve a valid BIRD file\n", ["hi", "qu", "bird"]),
]


@pytest.mark.parametrize("args, code, lines, err, ops", [c[1:] for c in REQUESTED], ids=[c[0] for c in REQUESTED])
def test_requested_build(bench, args, code, lines, err, ops):
    got = bench.get(*args)
    asked = "Retrieving firmware build " + lines[0].split()[-1]
    head = ["Retrieving firmware for device with serial number " + SERIAL, asked]
    assert (got.code, body(got.out), got.err) == (code, "\n".join(head + lines) + "\n", err)
    assert bench.ops() == ops
    if "bird" in ops:
        assert bench.request("bird")["fw"] == "F", "the firmware text comes from the build query"
    if code == 0:
        assert (bench.directory() / "12300.bird").read_bytes() == bench.birds["12300"]
        assert bench.settings()["LATEST_DOWNLOAD"] == "12300.bird"
    else:
        assert bench.stored() == [".settings"]
        assert "LATEST_DOWNLOAD" not in bench.settings()


SERVER_FAULTS = [
    ("ping-fails", ["--fault", "status500", "--fault-op", "hi"], [], "Server request failed for {url}\n"),
    ("ping-garbage", ["--fault", "garbage"], [], "Server request failed for {url}\n"),
    ("query-not-ok", ["--fault", "not-ok", "--fault-op", "qu"], [], "No build information for device\n"),
    ("query-upper-ok", ["--fault", "upper-ok", "--fault-op", "qu"], [], "No build information for device\n"),
    ("query-without-build", ["--fault", "missing-lines", "--fault-op", "qu"], [],
     "No build information for device\n"),
    ("query-fails-with-build", ["--fault", "status500", "--fault-op", "qu"], ["-b", "12345"],
     "No build information for device\n"),
    ("list-fails", ["--fault", "not-ok", "--fault-op", "builds"], [], "No valid build 12345\n"),
    ("list-fails-override", ["--fault", "not-ok", "--fault-op", "builds"], ["-OVERRIDE"], ""),
    ("download-fails", ["--fault", "status500", "--fault-op", "bird"], [],
     "Download failed\nFailed to retrieve a valid BIRD file\n"),
    ("download-garbage", ["--fault", "garbage", "--fault-op", "bird"], [],
     "Download failed\nFailed to retrieve a valid BIRD file\n"),
    ("download-without-file", ["--fault", "missing-lines", "--fault-op", "bird"], [],
     "Failed to retrieve a valid BIRD file\n"),
    ("download-cut", ["--fault", "cut", "--fault-op", "bird"], [],
     "Download failed\nFailed to retrieve a valid BIRD file\n"),
    ("download-not-base64", ["--fault", "truncated-base64", "--fault-op", "bird"], [],
     "Build 12345 from the server is not valid base64\n"),
    ("crlf-line-ends", ["--fault", "crlf"], [], ""),
]


@pytest.mark.parametrize("options, args, err", [c[1:] for c in SERVER_FAULTS], ids=[c[0] for c in SERVER_FAULTS])
def test_server_fault(bench, options, args, err):
    server = bench.serve(*options)
    got = bench.get(*args)
    assert (got.code, got.err) == (0 if err == "" else 1, err.replace("{url}", server.url))
    assert "\r" not in got.out
    if err:
        assert "12345.bird" not in bench.stored()
        assert not bench.stored() or "LATEST_DOWNLOAD" not in bench.settings()
    else:
        assert (bench.directory() / "12345.bird").read_bytes() == bench.birds["12345"]
        assert bench.settings()["LATEST_DOWNLOAD"] == "12345.bird"


def test_current_build_that_is_not_a_number_is_no_build_information(bench):
    bench.module()["current"] = "12a45"
    got = bench.get()
    assert (got.code, body(got.out), got.err) == (1, "\n".join(GET_LATEST) + "\n", "No build information for device\n")
    assert bench.ops() == ["hi", "qu"]


NOT_A_BIRD = "Build 12345 from the server is not a BIRD file\n"
SERVED_BYTES = [
    ("bad-signature", birdfile.MALFORMED["bad-signature"](), NOT_A_BIRD),
    ("zero-version", birdfile.MALFORMED["zero-version"](), NOT_A_BIRD),
    ("shorter-than-a-header", b"bird\x01", NOT_A_BIRD),
    ("header-only", birdfile.MALFORMED["header-only"](), NOT_A_BIRD),
    ("not-zlib", birdfile.MALFORMED["not-zlib"](), NOT_A_BIRD),
    ("truncated-stream", birdfile.MALFORMED["truncated-stream"](), NOT_A_BIRD),
    ("no-image", birdfile.MALFORMED["length-past-end"](), NOT_A_BIRD),
    ("empty", b"", "Failed to retrieve a valid BIRD file\n"),
]


# The store already holds a good 12345.bird: a bad download must leave it as it was.
@pytest.mark.parametrize("data, err", [c[1:] for c in SERVED_BYTES], ids=[c[0] for c in SERVED_BYTES])
def test_served_file_that_is_no_bird_file_is_not_stored(bench, data, err):
    good = birdfile.generic_image(build=12345)
    bench.module()["builds"]["12345"] = bench.bird("12345", "2.10.3", data)
    bench.directory().mkdir(parents=True)
    (bench.directory() / "12345.bird").write_bytes(good)
    (bench.directory() / ".settings").write_text("LATEST_DOWNLOAD=12300.bird\n")
    got = bench.get()
    assert (got.code, body(got.out), got.err) == (1, "\n".join(GET_LATEST + VALIDATED) + "\n", err)
    assert bench.stored() == [".settings", "12345.bird"]
    assert (bench.directory() / "12345.bird").read_bytes() == good
    assert (bench.directory() / ".settings").read_text() == "LATEST_DOWNLOAD=12300.bird\n"


# The download reads the module's attributes before it takes the lock: the test saves what
# another updater would have saved and let go of in between.
def test_download_keeps_what_another_updater_saved_before_it_got_the_lock(bench):
    bench.directory().mkdir(parents=True)
    settings = bench.directory() / ".settings"
    settings.write_text("LATEST_DOWNLOAD=12300.bird\n")
    got = run_held_at_lock(
        lambda within, env: bench.get(prefix=within, env=env), bench.store,
        lambda: settings.write_text("LATEST_DOWNLOAD=12300.bird\nLATEST_TRANSFER=12300.bird\n"))
    assert (got.code, got.err) == (0, "")
    assert bench.settings()["LATEST_TRANSFER"] == "12300.bird"
    assert bench.settings()["LATEST_DOWNLOAD"] == "12345.bird"


def test_file_that_cannot_be_written_records_nothing(bench):
    (bench.directory() / "12345.bird").mkdir(parents=True)
    got = bench.get()
    assert got.code == 1
    assert re.fullmatch(r"Failed to write file with \d+\n", got.err)
    assert "LATEST_DOWNLOAD" not in bench.settings()


def test_download_that_cannot_be_recorded_fails(bench):
    (bench.directory() / ".settings").mkdir(parents=True)
    got = bench.get()
    assert got.code == 1
    assert re.fullmatch(r"Failed to record the download in %s/\.settings with \d+\n" % bench.directory(), got.err)


def test_module_directory_that_cannot_be_made(bench):
    bench.directory().parent.mkdir(parents=True)
    bench.directory().write_text("a file where the module's directory belongs")
    got = bench.get()
    assert (got.code, got.err) == (1, "Could not create directory for storing BIRD file\n")
    assert bench.ops() == ["hi"]


def test_download_refused_while_another_updater_holds_the_module(bench):
    bench.directory().mkdir(parents=True)
    fd = os.open(bench.directory(), os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        got = bench.get()
        assert (got.code, got.err) == (1, "Module %s is in use by another updater\n" % SERIAL)
        assert bench.ops() == ["hi"]
        assert "12345.bird" not in bench.stored()
    finally:
        os.close(fd)
    got = bench.get()
    assert (got.code, got.err) == (0, "")
    assert "12345.bird" in bench.stored()


def read_terminal(master, proc, deadline):
    """Everything written to the terminal until the program ended and closed it."""
    data = b""
    while time.monotonic() < deadline:
        try:
            chunk = os.read(master, 4096)
        except OSError as e:
            if e.errno != errno.EIO:
                raise
            break
        if not chunk:
            break
        data += chunk
    proc.wait(timeout=max(0.1, deadline - time.monotonic()))
    return data.decode()


def test_spinner_turns_on_a_terminal_until_the_download_arrives(bench, home):
    bench.serve("--fault", "slow", "--fault-op", "bird", "--delay", "0.4")
    master, slave = pty.openpty()
    proc = subprocess.Popen([UPDATER, "-G", "-d", SERIAL, "-u", bench.server.url, "-i", str(bench.store)],
                            stdin=subprocess.DEVNULL, stdout=slave, stderr=subprocess.PIPE,
                            env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(home)})
    os.close(slave)
    try:
        text = read_terminal(master, proc, time.monotonic() + 30)
    finally:
        os.close(master)
        proc.stderr.close()
    assert proc.returncode == 0
    before, _, spin = text.partition("Build 12345 is valid\r\n")
    frames = re.findall(r"\r \(Downloading\) (\.+)      \r", spin)
    assert len(frames) >= 2, "one frame at once, then one per 100 ms"
    cycle = [".", "..", "...", "....", ".....", "....", "...", ".."]
    assert frames == [cycle[i % 8] for i in range(len(frames))]
    assert spin.endswith("\r" + " " * 88 + "\r"), "the spinner is erased and nothing follows"
    assert "Downloading" not in before


def test_server_build_list_newest_version_first(bench):
    bench.module()["builds"] = {"9": {"version": "2.9.0"}, "12345": {"version": "2.10.3"},
                                "12400": {"version": "2.11.0"}, "12500": {"version": "b\u00eata"}}
    got = bench.run("-B")
    rows = [("12400", "2.11.0"), ("12345", "2.10.3"), ("9", "2.9.0"), ("12500", "b?ta")]
    assert (got.code, body(got.out), got.err) == (0, build_table(SERIAL, rows), "")
    assert bench.ops() == ["hi", "builds"]


def test_token_is_printed_as_printable_text(bench):
    bench.module()["jwt"] = "a\u00e9.bbb.ccc"
    got = bench.run("-J")
    assert (got.code, body(got.out), got.err) == (0, "a?.bbb.ccc\n", "")
    assert bench.ops() == ["hi", "ent_jwt"]


QUERY_FAILURES = [
    ("list-unknown-module", "-B", UNKNOWN, [], "No builds found for device [%s]\n" % UNKNOWN,
     "Failed to retrieve builds for %s\n" % UNKNOWN),
    ("list-ping-fails", "-B", SERIAL, ["--fault", "status500", "--fault-op", "hi"],
     "No builds found for device [%s]\n" % SERIAL, "Server request failed for {url}\n"),
    ("jwt-unknown-module", "-J", UNKNOWN, [], "\n", "Failed to retrieve jwt for %s\n" % UNKNOWN),
    ("jwt-ping-fails", "-J", SERIAL, ["--fault", "status500", "--fault-op", "hi"], "\n",
     "Server request failed for {url}\n"),
    ("jwt-missing-token", "-J", SERIAL, ["--fault", "missing-lines", "--fault-op", "ent_jwt"], "\n",
     "Failed to retrieve jwt for %s\n" % SERIAL),
]


@pytest.mark.parametrize("command, serial, options, out, err", [c[1:] for c in QUERY_FAILURES],
                         ids=[c[0] for c in QUERY_FAILURES])
def test_failed_query_prints_an_empty_result_and_succeeds(bench, command, serial, options, out, err):
    server = bench.serve(*options)
    got = bench.run(command, serial=serial)
    assert (got.code, body(got.out), got.err) == (0, out, err.replace("{url}", server.url))


def test_local_build_list(bench):
    directory = bench.directory()
    directory.mkdir(parents=True)
    (directory / "150.bird").write_bytes(birdfile.generic_image(build=150, version="2.10.3"))
    shutil.copy(directory / "150.bird", directory / "150.bird.old")
    (directory / "151.bird").write_bytes(birdfile.generic_image(build=151, version="2.11.0"))
    (directory / "152.bird").write_bytes(birdfile.generic_image(build=152, version="x\x7fy"))
    (directory / "153.bird").write_bytes(birdfile.MALFORMED["not-zlib"]())
    (directory / "junk.bird").write_text("not a bird file")
    (directory / "notes.txt").write_text("release notes")
    (directory / ".hidden").write_text("")
    got = bench.run_updater("-L", "-d", SERIAL, "-i", bench.store, "-X", "0x1")
    rows = [("151", "2.11.0"), ("150", "2.10.3"), ("152", "x?y"), ("153", ""), ("junk", ""), ("notes.txt", "")]
    assert (got.code, body(got.out)) == (0, build_table(SERIAL, rows))
    assert "Found VERSION in birdfile: %s/151.bird - Version: \n" % directory in got.err
    assert "Could NOT file VERSION in birdfile: %s/junk.bird\n" % directory in got.err
    assert "Could NOT file VERSION in birdfile: %s/153.bird\n" % directory not in got.err


def test_local_build_list_of_a_module_never_downloaded(bench):
    got = bench.run_updater("-L", "-d", SERIAL, "-i", bench.store)
    assert (got.code, body(got.out), got.err) == (0, "No builds found for device [%s]\n" % SERIAL, "")
