"""Starts sim/lpcrom.py (a simulated LPC17xx ROM on a pty) for tests and benchmarks."""
import json
import pathlib
import select
import subprocess
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
FLASH_SIZE = 0x80000
BLANK_FLASH = b"\xff" * FLASH_SIZE


class LpcChip:
    """One simulated chip; `pty` is the port to hand to a client."""

    def __init__(self, workdir, *options):
        workdir = pathlib.Path(workdir)
        workdir.mkdir(parents=True, exist_ok=True)
        n = len(list(workdir.glob("lpc*.jsonl")))
        self.dump = workdir / f"lpc{n}.flash"
        self.record = workdir / f"lpc{n}.jsonl"
        self.log = workdir / f"lpc{n}.log"
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", str(ROOT / "sim" / "lpcrom.py"), "--dump", str(self.dump), "--record",
             str(self.record), "--log", str(self.log), *map(str, options)],
            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        ready, _, _ = select.select([self.proc.stdout], [], [], 10)
        line = self.proc.stdout.readline().decode() if ready else ""
        if "pty=" not in line:
            self.stop()
            raise RuntimeError(f"lpcrom did not start: {line!r}")
        self.pty = line.split("pty=")[1].strip()

    def events(self):
        if not self.record.exists():
            return []
        return [json.loads(line) for line in self.record.read_text().splitlines() if line.strip()]

    def commands(self):
        return [e["line"] for e in self.events() if e["event"] == "command"]

    def wait_for(self, event, timeout=10.0):
        """The first event of that kind, waiting for it up to `timeout` seconds; None if none came."""
        deadline = time.monotonic() + timeout
        while True:
            found = [e for e in self.events() if e["event"] == event]
            if found or time.monotonic() >= deadline:
                return found[0] if found else None
            time.sleep(0.02)

    def flash(self):
        """The flash as the chip held it when it was started with "G" or stopped."""
        return self.dump.read_bytes()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=3)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
