"""What the fault and kill campaigns share: a private network with one simulated module and
the update server, a store per run, and the checks of what the module kept."""
import json
import os
import pathlib
import select
import signal
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "sim"))
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
import birdfile  # noqa: E402
import netlab  # noqa: E402

UPDATER = os.environ.get("UPDATER_BIN", str(ROOT / "build" / "updater"))
SERIAL = "0001A2B3"
GORLIN = "0x11"
PYTHON = "/usr/bin/python3"
RUN_LIMIT_S = 120


def sanitizer_env():
    return {key: os.environ[key] for key in ("ASAN_OPTIONS", "UBSAN_OPTIONS") if key in os.environ}


def image(build, seed=0):
    """A module image of about 8 KiB: a small loader and an 8 KiB firmware block."""
    return birdfile.wrap(birdfile.payload([
        birdfile.info(build, "2.%d.0" % (build % 100), int(SERIAL, 16), "Gorlin"),
        birdfile.loader(0x00010000, birdfile.pattern(256, seed + 3)),
        birdfile.firmware(0x8000, birdfile.pattern(8192, seed + 7))]))


def error_lines(err):
    """Lines meant for the user: the protocol log lines left out."""
    return [line for line in err.splitlines() if line and not line.startswith("NETWORK")]


class Module:
    """sim/module.py in the peer namespace, steered through its stdin."""

    def __init__(self, prefix, address, *args):
        self.proc = subprocess.Popen(
            [*prefix, PYTHON, str(ROOT / "sim" / "module.py"), "--tcp", f"{address}:8238", "--serial", SERIAL,
             "--model", GORLIN, *map(str, args)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        if not self._line(10).startswith("ready "):
            self.stop()
            raise RuntimeError("simulated module did not start")

    def _line(self, timeout):
        readable, _, _ = select.select([self.proc.stdout], [], [], timeout)
        return self.proc.stdout.readline().strip() if readable else ""

    def command(self, text):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()
        reply = self._line(10)
        if reply == "ok" or reply.startswith("ok "):
            return reply[3:]
        raise RuntimeError("%s: %r" % (text, reply))

    def kept(self):
        """What the module holds: (kind, address, flags, image) per block."""
        return birdfile.blocks_of_report(json.loads(self.command("upgrade")))

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write("quit\n")
                self.proc.stdin.flush()
                self.proc.wait(timeout=3)
            except (OSError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()


class Server:
    """sim/update_server.py on loopback in the host namespace."""

    def __init__(self, prefix, directory, catalogue, *options):
        cat = directory / "catalogue.json"
        cat.write_text(json.dumps(catalogue))
        self.proc = subprocess.Popen(
            [*prefix, PYTHON, str(ROOT / "sim" / "update_server.py"), "--catalogue", str(cat), *options],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        ready, _, _ = select.select([self.proc.stdout], [], [], 10)
        line = self.proc.stdout.readline().decode() if ready else ""
        if "port=" not in line:
            self.stop()
            raise RuntimeError("update_server did not start: %r" % line)
        self.url = "http://127.0.0.1:%d/cgi/u" % int(line.split("port=")[1])

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=3)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class Lab:
    """A host namespace (updater, server) and one peer namespace (module, discovery responder)."""

    def __init__(self):
        reason = netlab.available()
        if reason:
            raise SystemExit(reason)
        # A campaign stopped with SIGTERM still removes its processes and namespaces.
        signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
        self.net = netlab.NetLab()
        self.address = self.net.add_peer(1)
        self.host = self.net.host_prefix()
        self.responder = subprocess.Popen(
            [*self.net.peer_prefix(1), PYTHON, str(ROOT / "sim" / "tcpip_discovery.py"), "--listen", self.address,
             "--serial", SERIAL, "--port", "8238", "--model", GORLIN, "--module", "4"],
            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
        if "ready" not in self.responder.stdout.readline():
            self.close()
            raise SystemExit("tcpip_discovery did not start")
        self.scratch = tempfile.TemporaryDirectory(prefix="campaign")
        self.home = pathlib.Path(self.scratch.name) / "home"
        self.home.mkdir()

    def module(self, *args):
        return Module(self.net.peer_prefix(1), self.address, *args)

    def server(self, directory, catalogue, *options):
        return Server(self.host, directory, catalogue, *options)

    def updater(self, args):
        """Starts the updater in the host namespace."""
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(self.home), **sanitizer_env()}
        return subprocess.Popen([*self.host, UPDATER, *map(str, args)], env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def close(self):
        if self.responder.poll() is None:
            self.responder.terminate()
            self.responder.wait(timeout=5)
        self.net.close()


def catalogue(serial, build, path):
    return {"modules": {serial: {"current": str(build), "firmware": "F", "builds": {
        str(build): {"version": "2.%d.0" % (build % 100), "bird": str(path)}}}}}


def settings(store):
    path = store / "updater" / SERIAL / ".settings"
    text = path.read_text() if path.exists() else ""
    return dict(line.split("=", 1) for line in text.splitlines() if "=" in line)


def stored(store, build, data):
    """A store whose latest download is `data` as build `build`."""
    directory = store / "updater" / SERIAL
    directory.mkdir(parents=True, exist_ok=True)
    (directory / f"{build}.bird").write_bytes(data)
    (directory / ".settings").write_text(f"LATEST_DOWNLOAD={build}.bird\n")
    return directory
