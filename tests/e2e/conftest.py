"""Shared fixtures: run the real updater binary with a private HOME."""
import collections
import concurrent.futures
import os
import pathlib
import platform
import subprocess
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
UPDATER = os.environ.get("UPDATER_BIN", str(ROOT / "build" / "updater"))

Run = collections.namedtuple("Run", "code out err")


def sanitizer_env():
    """The sanitizer options this run was started with: a sanitizer build of the programs
    keeps them in every environment a test makes."""
    return {key: os.environ[key] for key in ("ASAN_OPTIONS", "UBSAN_OPTIONS") if key in os.environ}


def run_updater_at(args, home, env=None, timeout=30, prefix=(), **kwargs):
    """Runs the updater with `args` (behind the command words `prefix`, e.g. a network
    namespace); env entries set to None are removed."""
    if not os.access(UPDATER, os.X_OK):
        pytest.fail(f"{UPDATER} is not built (set UPDATER_BIN to use another binary)")
    full_env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(home), **sanitizer_env()}
    for key, value in (env or {}).items():
        if value is None:
            full_env.pop(key, None)
        else:
            full_env[key] = value
    kwargs.setdefault("stdin", subprocess.DEVNULL)
    done = subprocess.run([*prefix, UPDATER, *args], capture_output=True, env=full_env, timeout=timeout, **kwargs)
    return Run(done.returncode, done.stdout.decode(), done.stderr.decode())


FLOCK = {"x86_64": 73, "aarch64": 32}[platform.machine()]


def _await_stopped_at_flock(store, timeout=20):
    """Waits until an updater working in `store` is stopped by strace as it enters flock."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    cmdline = f.read().split(b"\0")
                with open(f"/proc/{pid}/syscall") as f:
                    syscall = f.read().split()
            except OSError:
                continue
            if cmdline[0] == UPDATER.encode() and str(store).encode() in cmdline and syscall[:1] == [str(FLOCK)]:
                return
        time.sleep(0.01)
    pytest.fail("the updater never reached its lock")


def run_held_at_lock(run, store, meanwhile):
    """Calls `run(within=PREFIX, env=ENV)`, which must run the updater behind PREFIX, with
    the updater held for 2 s as it enters its first flock (its lock on a module in `store`);
    calls `meanwhile()` while it is held there. Returns what `run` returns."""
    within = ["strace", "-qq", "-o", "/dev/null", "-e", "trace=flock",
              "-e", "inject=flock:delay_enter=2000000:when=1"]
    # LeakSanitizer cannot stop the threads of a process that strace already traces.
    env = {"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0"}
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        running = pool.submit(run, within=within, env=env)
        _await_stopped_at_flock(store)
        meanwhile()
        return running.result()


@pytest.fixture
def home(tmp_path):
    """An empty directory used as HOME."""
    path = tmp_path / "home"
    path.mkdir()
    return path


@pytest.fixture
def run_updater(home):
    """run_updater(*args, env=None, timeout=30) -> Run(code, out, err), HOME set to `home`."""
    def run(*args, env=None, timeout=30, prefix=(), **kwargs):
        return run_updater_at([str(a) for a in args], home, env, timeout, prefix, **kwargs)
    return run


UpdateServer = collections.namedtuple("UpdateServer", "url record log")


@pytest.fixture
def update_server(tmp_path):
    """update_server(catalogue=None, *options) -> UpdateServer(url, record, log).

    Starts sim/update_server.py on 127.0.0.1 with a free port; `catalogue` is the dict
    its --catalogue file holds, `options` further command-line options (e.g. "--fault",
    "status500"). `record` is the file of received requests (JSON lines). Every server
    started is stopped at teardown."""
    import json
    import select

    started = []

    def start(catalogue=None, *options, prefix=()):
        n = len(started)
        cat = tmp_path / f"catalogue{n}.json"
        cat.write_text(json.dumps(catalogue or {}))
        record, log = tmp_path / f"requests{n}.jsonl", tmp_path / f"server{n}.log"
        proc = subprocess.Popen(
            [*prefix, "/usr/bin/python3", str(ROOT / "sim" / "update_server.py"), "--catalogue", str(cat),
             "--record", str(record), "--log", str(log), *options],
            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        started.append(proc)
        ready, _, _ = select.select([proc.stdout], [], [], 10)
        line = proc.stdout.readline().decode() if ready else ""
        if "port=" not in line:
            pytest.fail(f"update_server did not start: {line!r}")
        port = int(line.split("port=")[1])
        return UpdateServer(f"http://127.0.0.1:{port}/cgi/u", record, log)

    yield start
    for proc in started:
        proc.terminate()
        try:
            proc.wait(timeout=3)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


@pytest.fixture
def make_module(tmp_path):
    """make_module(*args) -> SimModule: starts sim/module.py with `args` (e.g. "--tcp",
    "127.0.0.1:0", "--heartbeat-ms", 1000); it records every packet to a file in tmp_path.
    Every module started is stopped at teardown."""
    from simmodule import SimModule

    started = []

    def start(*args, prefix=()):
        module = SimModule(args, prefix=prefix, record=tmp_path / f"module{len(started)}.log")
        started.append(module)
        return module

    yield start
    for module in started:
        module.stop()


@pytest.fixture
def netlab():
    """A NetLab (netlab.py): private namespaces, deleted at teardown. Skips where they cannot
    be made, and fails instead when CI is set."""
    import netlab as lab_module

    reason = lab_module.available()
    if reason:
        if os.environ.get("CI"):
            pytest.fail(reason)
        pytest.skip(reason)
    lab = lab_module.NetLab()
    yield lab
    lab.close()


@pytest.fixture
def ethernet_module(netlab, make_module, tmp_path):
    """ethernet_module(i, serial, *args) -> SimModule: a simulated module on TCP port 8238 in
    peer namespace i of the NetLab, answering the TCP/IP discovery search there too."""
    responders = []

    def start(i, serial, *args):
        address = netlab.add_peer(i)
        module = make_module("--tcp", f"{address}:8238", "--serial", serial, *args, prefix=netlab.peer_prefix(i))
        model = "0x10"
        for flag, value in zip(args, args[1:]):
            if flag == "--model":
                model = str(value)
        proc = subprocess.Popen(
            [*netlab.peer_prefix(i), "/usr/bin/python3", str(ROOT / "sim" / "tcpip_discovery.py"),
             "--listen", address, "--serial", serial, "--port", "8238", "--model", model,
             "--module", "4"],
            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
        responders.append(proc)
        if "ready" not in proc.stdout.readline():
            pytest.fail("tcpip_discovery did not start")
        return module

    yield start
    for proc in responders:
        proc.terminate()
        proc.wait(timeout=5)
