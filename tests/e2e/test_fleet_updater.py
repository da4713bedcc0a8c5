"""cvfleet with a stand-in updater: a script that prints the events a case needs, or dies or
stalls where a real one could, so that what cvfleet makes of it is seen without modules."""
import json
import os
import signal
import subprocess

import pytest

from conftest import sanitizer_env
from test_fleet import CVFLEET, final_lines, wait_for_line

SERIALS = ["0000000A", "0000000B"]

# Discovery finds SERIALS on build 1; an update runs the lines each test adds.
FAKE = f"""#!/usr/bin/python3
import json, os, signal, sys, time
SERIALS = {SERIALS!r}
def say(*events):
    # One write: cvfleet reads these events together.
    os.write(1, "".join(json.dumps(e) + "\\n" for e in events).encode())
def result(command, ok=True, **fields):
    return {{"event": "result", "command": command, "ok": ok, **fields}}
def step(name, fraction=0.0):
    return {{"event": "progress", "step": name, "fraction": fraction}}
if "-D" in sys.argv:
    say(result("discover", devices=[{{"serial": s, "modelName": "Gorlin", "build": 1}} for s in SERIALS]))
    sys.exit(0)
"""


def fake_updater(tmp_path, update):
    path = tmp_path / "updater"
    path.write_text(FAKE + update)
    path.chmod(0o755)
    return path


def argv(updater, *args):
    return [CVFLEET, "--updater", str(updater), "-U", "-t", "TCPIP", *args]


def env():
    return {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), **sanitizer_env()}


def run(tmp_path, update, *args):
    done = subprocess.run(argv(fake_updater(tmp_path, update), *args), capture_output=True, text=True, env=env(),
                          timeout=60, stdin=subprocess.DEVNULL, cwd=tmp_path)
    return done.returncode, done.stdout, done.stderr


# With -b the update downloads first (-G) and prints the download's result before its own.
@pytest.mark.parametrize("update,why", [
    ("say(result('download', build=5), step('connect'))\nos.kill(os.getpid(), signal.SIGKILL)\n",
     "killed by signal 9"),
    ("say(result('download', build=5), step('connect'))\n", "no result"),
    ("say(result('download', build=5), step('firmware', 1), result('update', build=5))\nsys.exit(3)\n",
     "exit status 3"),
], ids=["killed", "no-update-result", "exit-status"])
def test_update_counts_only_its_own_result_and_a_clean_exit(tmp_path, update, why):
    code, out, err = run(tmp_path, update, "-b", "5", "-d", SERIALS[0])
    assert code == 1, out + err
    line = final_lines(out)[SERIALS[0]]
    assert line.startswith(f"{SERIALS[0]}  Gorlin     failed in ") and line.endswith(f": {why}"), out


def test_a_step_that_frees_the_network_starts_the_waiting_update_safely(tmp_path):
    # B waits while A connects. Leaving "connect" lets B start while the rest of A's events,
    # read at once, are still being handled.
    update = "say(step('connect'), step('loader'), step('firmware', 1), result('update', build=5))\n"
    code, out, err = run(tmp_path, update, "--offline", "-b", "5", "-d", *SERIALS)
    assert code == 0, out + err
    last = final_lines(out)
    assert sorted(last) == SERIALS, out
    for serial in SERIALS:
        assert last[serial].startswith(f"{serial}  Gorlin     updated to build 5 in "), out


def alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False


def started(pids):
    """The updaters that wrote their process ids into the file `pids`."""
    return [int(pid) for pid in pids.read_text().split()] if pids.exists() else []


@pytest.mark.parametrize("number", [signal.SIGHUP, signal.SIGQUIT], ids=["SIGHUP", "SIGQUIT"])
def test_hangup_or_quit_stops_the_updaters_and_reports(tmp_path, number):
    pids = tmp_path / "pids"
    update = f"open({str(pids)!r}, 'a').write(f'{{os.getpid()}}\\n')\nsay(step('firmware', 0.5))\ntime.sleep(60)\n"
    report = tmp_path / "report.json"
    proc = subprocess.Popen(argv(fake_updater(tmp_path, update), "-b", "5", "--offline", "-j", "1", "--report",
                                 str(report), "-d", *SERIALS),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env(),
                            stdin=subprocess.DEVNULL, cwd=tmp_path)
    try:
        seen = wait_for_line(proc, rf"^{SERIALS[0]} .* firmware$")
        proc.send_signal(number)
        out, err = proc.communicate(timeout=30)
        out = "\n".join(seen + [out])
        left = [pid for pid in started(pids) if alive(pid)]
    finally:
        proc.kill()
        for pid in started(pids):
            if alive(pid):
                os.kill(pid, signal.SIGKILL)
    assert proc.returncode == 1, out + err
    # cvfleet stopped its updater and waited for it.
    assert len(started(pids)) == 1 and left == [], out
    last = final_lines(out)
    assert last[SERIALS[0]].startswith(f"{SERIALS[0]}  Gorlin     failed in ")
    assert last[SERIALS[1]] == f"{SERIALS[1]}  Gorlin     not updated"
    assert {m["serial"]: m["outcome"] for m in json.loads(report.read_text())["modules"]} == \
        {SERIALS[0]: "failed", SERIALS[1]: "not updated"}
