"""--json: every event of every command checked against the event schema, the messages against
what the console prints, text from modules and servers arriving unchanged, and nothing of the
console's drawing on a terminal: each --json run here writes to a pty."""
import json
import os
import pty
import re
import select
import subprocess
import sys
import tty

import pytest

from conftest import ROOT, UPDATER
from test_update import bench, firmware_only, kept, transfer_lines  # noqa: F401 (bench: fixture)

sys.path.insert(0, str(ROOT / "sim"))
import birdfile  # noqa: E402

SERIAL = "0001A2B3"
VERSION_LINE = "Updater (Version: 2.11.4 Sep 23 2025)"
# Quotes, a backslash, control characters and non-ASCII text: the console shows each byte
# outside printable ASCII as "?", JSON carries the text itself.
AWKWARD = 'B"e\\n\x07c\x1bh\u00e9'

# The schema: per event (and per result command) each key and a check of its value.
is_str = lambda v: isinstance(v, str)  # noqa: E731
is_bool = lambda v: isinstance(v, bool)  # noqa: E731
is_int = lambda v: isinstance(v, int) and not isinstance(v, bool)  # noqa: E731
is_serial = lambda v: is_str(v) and re.fullmatch(r"[0-9A-F]{8}", v) is not None  # noqa: E731


def optional(check):
    return lambda v: v is None or check(v)


def list_of(fields):
    return lambda v: isinstance(v, list) and all(isinstance(i, dict) and not problems_of(i, fields) for i in v)


DEVICE = {"serial": is_serial, "model": is_int, "modelName": is_str, "module": is_int, "router": is_int,
          "version": is_str, "build": is_int, "name": is_str, "address": optional(is_str),
          "networkAddress": optional(is_int), "error": is_int}
BUILDS = {"serial": is_serial, "builds": list_of({"build": is_str, "version": is_str})}
OUTCOME = {"serial": is_serial, "ok": is_bool, "build": optional(is_int),
           "seconds": lambda v: isinstance(v, (int, float)) and not is_bool(v) and v >= 0}
RESULTS = {
    "discover": {"devices": list_of(DEVICE)},
    "builds": BUILDS,
    "localBuilds": BUILDS,
    "token": {"serial": is_serial, "token": is_str},
    "download": OUTCOME,
    "update": OUTCOME,
    "fingerprint": {"ok": is_bool, "words": lambda v: isinstance(v, list) and all(map(is_serial, v))},
}
STEPS = ("download", "connect", "loader", "load", "firmware", "reboot", "verify")
EVENTS = {
    "message": {"level": lambda v: v in ("info", "error"), "text": is_str},
    "progress": {"step": lambda v: v in STEPS, "block": lambda v: is_int(v) and v >= 0,
                 "blocks": lambda v: is_int(v) and v >= 0,
                 "fraction": lambda v: isinstance(v, (int, float)) and not is_bool(v) and 0 <= v <= 1},
}


def problems_of(obj, fields):
    """What is wrong with `obj` against `fields`: missing or extra keys, values that fail."""
    found = [f"missing {k}" for k in fields if k not in obj] + [f"extra {k}" for k in obj if k not in fields]
    return found + [f"{k}={obj[k]!r}" for k, check in fields.items() if k in obj and not check(obj[k])]


def schema_problems(event):
    kind = event.get("event") if isinstance(event, dict) else None
    if kind == "result":
        fields = RESULTS.get(event.get("command"))
        if fields is None:
            return [f"unknown command {event.get('command')!r}"]
        fields = {"event": is_str, "command": is_str, **fields}
    elif kind in EVENTS:
        fields = {"event": is_str, **EVENTS[kind]}
    else:
        return [f"unknown event {kind!r}"]
    return problems_of(event, fields)


def events(raw):
    """The events of a --json run's standard output (bytes), each checked against the schema."""
    assert b"\r" not in raw and b"\x1b" not in raw, raw
    text = raw.decode()
    assert text.endswith("\n"), text
    out = []
    for line in text[:-1].split("\n"):
        event = json.loads(line)
        assert not schema_problems(event), (schema_problems(event), line)
        out.append(event)
    return out


def messages(evs, level=None):
    return [e["text"] for e in evs if e["event"] == "message" and level in (None, e["level"])]


def progress(evs):
    return [(e["step"], e["block"], e["blocks"], e["fraction"]) for e in evs if e["event"] == "progress"]


def the_result(evs):
    """The one result event, without its time; it comes after every other event."""
    results = [e for e in evs if e["event"] == "result"]
    assert len(results) == 1 and evs[-1] is results[0], evs
    return {k: v for k, v in results[0].items() if k not in ("event", "seconds")}


@pytest.mark.parametrize("event", [
    {"event": "message", "level": "info"},
    {"event": "message", "level": "warning", "text": "x"},
    {"event": "message", "level": "info", "text": "x", "extra": 1},
    {"event": "progress", "step": "load", "block": True, "blocks": 0, "fraction": 0.0},
    {"event": "progress", "step": "load", "block": 0, "blocks": 0, "fraction": 1.5},
    {"event": "result", "command": "update", "serial": SERIAL, "ok": 1, "build": None, "seconds": 0.1},
    {"event": "result", "command": "discover", "devices": [{"serial": SERIAL}]},
    {"event": "result", "command": "flash"},
], ids=["no-text", "level", "extra-key", "bool-block", "fraction", "int-ok", "device-keys", "command"])
def test_validator_refuses_what_the_schema_does_not_allow(event):
    assert schema_problems(event)


def on_pty(argv, env, timeout=90):
    """Runs `argv` with its standard output a raw pty: (code, stdout bytes, stderr text)."""
    master, slave = pty.openpty()
    tty.setraw(slave)  # no "\n" -> "\r\n" of the terminal's own
    proc = subprocess.Popen([*map(str, argv)], stdout=slave, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                            env=env)
    os.close(slave)
    chunks = []
    try:
        while True:
            ready, _, _ = select.select([master], [], [], timeout)
            assert ready, "no output within %d s" % timeout
            try:
                chunk = os.read(master, 65536)
            except OSError:  # EIO: every writer has closed the terminal
                break
            if not chunk:
                break
            chunks.append(chunk)
        err = proc.stderr.read().decode()
        proc.wait(timeout=timeout)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        proc.stderr.close()
        os.close(master)
    return proc.returncode, b"".join(chunks), err


@pytest.fixture
def pty_env(home):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(home)}
    env.update({k: v for k, v in os.environ.items() if k in ("ASAN_OPTIONS", "UBSAN_OPTIONS")})
    return env


@pytest.fixture
def run_json(pty_env):
    """run_json(*args, prefix=()) -> (code, stdout bytes, stderr text): the updater with --json
    on a pty, where the console would draw its bar and spinner."""
    def run(*args, prefix=()):
        return on_pty([*prefix, UPDATER, "--json", *args], pty_env)
    return run


class Server:
    """The simulated update server with one module's builds and token, and a store that
    already holds build 150."""

    def __init__(self, tmp_path, update_server, token):
        builds = {}
        for build, version in (("12345", "2.10.3"), ("12300", "2.10.2")):
            path = tmp_path / f"served-{build}.bird"
            path.write_bytes(birdfile.generic_image(build=int(build), version=version))
            builds[build] = {"version": version, "bird": str(path)}
        self.server = update_server({"modules": {SERIAL: {"current": "12345", "firmware": "F", "jwt": token,
                                                          "builds": builds}}})
        self.store = tmp_path / "store"
        directory = self.store / "updater" / SERIAL
        directory.mkdir(parents=True)
        (directory / "150.bird").write_bytes(birdfile.module_image(int(SERIAL, 16), build=150, version="2.9.1"))

    def args(self, *args):
        return [*args, "-d", SERIAL, "-u", self.server.url, "-i", self.store]


# The server sends latin-1: its byte E9 is no UTF-8 and arrives as U+FFFD.
TOKEN = 'ab"\x01.c\\d.\x7f\xe9'
DOWNLOAD = [("download", 0, 0, 0.0), ("download", 0, 0, 1.0)]
SERVER_CASES = [
    ("get-latest", ["-G"], 0, {"command": "download", "serial": SERIAL, "ok": True, "build": 12345}, DOWNLOAD),
    ("get-unlisted", ["-G", "-b", "123"], 1, {"command": "download", "serial": SERIAL, "ok": False, "build": None},
     []),
    ("builds", ["-B"], 0, {"command": "builds", "serial": SERIAL, "builds": [
        {"build": "12345", "version": "2.10.3"}, {"build": "12300", "version": "2.10.2"}]}, []),
    ("local-builds", ["-L"], 0, {"command": "localBuilds", "serial": SERIAL, "builds": [
        {"build": "150", "version": "2.9.1"}]}, []),
    ("token", ["-J"], 0, {"command": "token", "serial": SERIAL, "token": 'ab"\x01.c\\d.\x7f\ufffd'}, []),
]


@pytest.mark.parametrize("args, code, result, steps", [c[1:] for c in SERVER_CASES],
                         ids=[c[0] for c in SERVER_CASES])
def test_server_commands(tmp_path, update_server, run_updater, run_json, args, code, result, steps):
    server = Server(tmp_path, update_server, TOKEN)
    console = run_updater(*server.args(*args))
    got, raw, err = run_json(*server.args(*args))
    evs = events(raw)
    assert (got, err) == (code, "")
    assert the_result(evs) == result
    assert progress(evs) == steps
    # Every line the console prints, in order, as a message of its level.
    assert "".join(t + "\n" for t in messages(evs, "info")) == console.out
    assert "".join(t + "\n" for t in messages(evs, "error")) == console.err
    assert console.code == code


def test_debug_log_stays_text_on_standard_error(tmp_path, update_server, run_json):
    server = Server(tmp_path, update_server, TOKEN)
    code, raw, err = run_json(*server.args("-L", "-X", "0x10000"))
    assert code == 0
    assert "\nApplication parameters:[updater]\n" in err
    assert the_result(events(raw))["command"] == "localBuilds"


def test_console_draws_on_the_pty_that_json_leaves_clean(tmp_path, update_server, pty_env):
    """Without --json the same -G on the same kind of pty draws its spinner."""
    server = Server(tmp_path, update_server, TOKEN)
    code, raw, _ = on_pty([UPDATER, *server.args("-G")], pty_env)
    assert code == 0
    assert b"\r (Downloading) ." in raw


def test_update_ends_with_its_result_also_after_an_exception(run_json, tmp_path):
    store = tmp_path / "store"
    (store / "updater").mkdir(parents=True)
    (store / "updater" / SERIAL).write_text("")  # where the module's directory belongs
    code, raw, err = run_json("-U", "-d", SERIAL, "-f", tmp_path / "none.bird", "-i", store,
                              "-u", "http://127.0.0.1:9/cgi/u")
    evs = events(raw)
    assert (code, err) == (1, "")
    assert [t.split(":")[0] for t in messages(evs, "error")] == ["Update failed"]
    assert the_result(evs) == {"command": "update", "serial": SERIAL, "ok": False, "build": None}


@pytest.mark.netns
@pytest.mark.slow
def test_discover_over_tcpip(ethernet_module, netlab, run_updater, run_json, tmp_path):
    ethernet_module(1, SERIAL, "--version", "2F020F03", "--build", "4242", "--name", AWKWARD)
    ethernet_module(2, "0001A2B4", "--version", "2F020A03", "--build", "77", "--name", "unseen")
    args = ["-D", "-t", "TCPIP", "-i", tmp_path / "store"]
    code, raw, err = run_json(*args, prefix=netlab.host_prefix())
    evs = events(raw)
    assert (code, err) == (0, "")
    device = {"model": 16, "modelName": "Fenkar", "module": 4, "router": 0, "networkAddress": None, "error": 0}
    assert sorted(the_result(evs)["devices"], key=lambda d: d["serial"]) == [
        {**device, "serial": SERIAL, "version": "2.15.3", "build": 4242, "name": AWKWARD, "address": "10.78.1.2"},
        {**device, "serial": "0001A2B4", "version": "2.10.3", "build": 77, "name": "", "address": "10.78.2.2"},
    ]
    console = run_updater(*args, prefix=netlab.host_prefix(), timeout=60)
    assert sorted(messages(evs)) == sorted(console.out.splitlines())


def steps_of(evs):
    """(step, block, blocks) in the order they begin, and the fractions each one showed."""
    order, fractions = [], {}
    for step, block, blocks, fraction in progress(evs):
        if not order or order[-1] != (step, block, blocks):
            order.append((step, block, blocks))
        fractions.setdefault((step, block, blocks), []).append(fraction)
    return order, fractions


@pytest.mark.netns
@pytest.mark.slow
def test_update_reports_each_step_and_its_outcome(bench, run_json):
    b = bench("--build-after-update", "150",
              catalogue={"modules": {SERIAL: {"current": "200", "firmware": "F", "builds": {}}}})
    b.stored(SERIAL, 150, birdfile.module_image(int(SERIAL, 16), build=150, fw_size=4096))
    code, raw, err = run_json("-U", "-d", SERIAL, "--verify", "-u", b.server.url, "-i", b.store,
                              prefix=b.netlab.host_prefix())
    evs = events(raw)
    assert (code, err) == (0, "")
    assert the_result(evs) == {"command": "update", "serial": SERIAL, "ok": True, "build": 150}
    assert [re.sub(r"\d+\.\d{4} sec$", "T", t) for t in messages(evs)] == [
        VERSION_LINE, "New firmware is available.  Updater will proceed if valid firmware is found locally.",
        "Updating with the Latest Download", "Updating firmware with build: 150", *transfer_lines(),
        "Update time: T", f"Module {SERIAL} now runs build 150"]
    order, fractions = steps_of(evs)
    assert order == [("connect", 0, 0), ("loader", 0, 1), ("loader", 1, 1), ("load", 0, 0), ("firmware", 0, 1),
                     ("firmware", 1, 1), ("reboot", 0, 0), ("verify", 0, 0)]
    for key in [("connect", 0, 0), ("loader", 1, 1), ("load", 0, 0), ("reboot", 0, 0), ("verify", 0, 0)]:
        assert fractions[key] == [0.0, 1.0], key
    # The bar: from 0, once per unit the module wrote, up to 1.
    bar = fractions[("firmware", 1, 1)]
    _, report = kept(b.module)
    assert len(bar) == 1 + len(report["writes"])
    assert bar == sorted(set(bar)) and (bar[0], bar[-1]) == (0.0, 1.0)


@pytest.mark.netns
@pytest.mark.slow
def test_failed_update_reports_the_build_of_the_file(bench, run_json, tmp_path):
    path = tmp_path / "m.bird"
    path.write_bytes(firmware_only())
    b = bench()
    b.module.command("upgradefault writefail 5")
    code, raw, err = run_json("-U", "-d", SERIAL, "-f", path, "-u", b.server.url, "-i", b.store,
                              prefix=b.netlab.host_prefix())
    evs = events(raw)
    assert code == 1
    # The always-written protocol log lines stay on standard error; errors do not.
    assert all(line.startswith("NETWORK") for line in err.splitlines() if line)
    assert the_result(evs) == {"command": "update", "serial": SERIAL, "ok": False, "build": 12345}
    assert messages(evs, "error") == [f"Update of {SERIAL} failed: firmware block 1 (qErrInvalidOption)"]
    order, _ = steps_of(evs)
    assert order[-1] == ("firmware", 1, 1) and "reboot" not in {step for step, _, _ in order}
