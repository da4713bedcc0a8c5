#!/usr/bin/python3
"""A TCP relay that behaves like a slow wire: each direction carries RATE bytes per second
and delays them by half the round trip.

    /usr/bin/python3 bench/wire_relay.py --listen 10.78.1.2:8238 --target 127.0.0.1:8239 \\
        --rtt-ms 1 --rate 1000000

Prints "wire_relay ready port=N", then takes line commands on stdin:

    events PATH   write what went through so far as JSON to PATH, then forget it
    quit

Each direction is a link of its own: a chunk read at time t (the kernel's receive time, so
the relay's own wake-up does not count) starts on the link when the link is free, occupies
it len / RATE seconds, and is written out RTT / 2 after that. The events file holds, per
direction ("up" = towards the target), one [received, due, sent, hex] per chunk, times in
ns on CLOCK_REALTIME; sent - due is how late the relay was."""
import argparse
import collections
import ctypes
import json
import os
import select
import socket
import struct
import sys
import time

SO_TIMESTAMPNS = 35  # not exported by the socket module
PR_SET_TIMERSLACK = 29


class Direction:
    """One way of one connection: bytes read from src wait here until their due time."""

    def __init__(self, name, src, dst, wire):
        self.name, self.src, self.dst, self.wire = name, src, dst, wire
        self.pending = collections.deque()  # (received, due, data)
        self.link_free = 0

    def take(self, received, data):
        start = max(received, self.link_free)
        self.link_free = start + len(data) * 1_000_000_000 // self.wire.rate
        self.pending.append((received, self.link_free + self.wire.one_way_ns, data))

    def next_due(self):
        return self.pending[0][1] if self.pending else None

    def send_due(self, now, events):
        while self.pending and self.pending[0][1] <= now:
            received, due, data = self.pending.popleft()
            self.dst.sendall(data)
            events[self.name].append([received, due, time.time_ns(), data.hex()])


class Wire:
    def __init__(self, rtt_ms, rate):
        self.one_way_ns = int(rtt_ms * 1_000_000 / 2)
        self.rate = rate


def _received_at(ancillary):
    for level, kind, data in ancillary:
        if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS and len(data) >= 16:
            seconds, nanoseconds = struct.unpack("qq", data[:16])
            return seconds * 1_000_000_000 + nanoseconds
    return time.time_ns()


def _prepare(sock):
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)


def _address(text):
    host, _, port = text.rpartition(":")
    return host, int(port)


class Relay:
    """One host at a time, and only while the target accepts, as the module itself does: a
    host that comes while the module is away (rebooting) is refused, not accepted and then
    dropped, so it sees the same link drop as without the relay."""

    def __init__(self, listen, target, wire):
        self.listen_at, self.target, self.wire = listen, target, wire
        self.listener = None
        self.module = None  # connected to the target, waiting for a host
        self.directions = {}  # source socket -> Direction
        self.events = {"up": [], "down": []}

    def reach_target(self):
        if self.listener is not None or self.directions:
            return
        try:
            self.module = socket.create_connection(self.target, timeout=1)
        except OSError:
            return
        self.module.settimeout(None)
        self.listener = socket.create_server(self.listen_at)
        self.listen_at = (self.listen_at[0], self.listener.getsockname()[1])

    def accept(self):
        host, _ = self.listener.accept()
        self.listener.close()
        self.listener = None
        module, self.module = self.module, None
        for sock in (host, module):
            _prepare(sock)
        self.directions[host] = Direction("up", host, module, self.wire)
        self.directions[module] = Direction("down", module, host, self.wire)

    def read(self, sock):
        direction = self.directions.get(sock)
        if direction is None:
            return
        try:
            data, ancillary, _, _ = sock.recvmsg(4096, socket.CMSG_SPACE(16))
        except OSError:
            data, ancillary = b"", []
        if data:
            direction.take(_received_at(ancillary), data)
        else:
            self.close(direction)

    def close(self, direction):
        """One side left: what is still on the wire is delivered late rather than lost."""
        other = self.directions[direction.dst]
        for d in (direction, other):
            try:
                d.send_due(float("inf"), self.events)
            except OSError:
                pass
            d.src.close()
            self.directions.pop(d.src, None)

    def send_due(self):
        now = time.time_ns()
        for direction in list(self.directions.values()):
            try:
                direction.send_due(now, self.events)
            except OSError:
                if direction.src in self.directions:
                    self.close(direction)

    def timeout(self):
        if self.listener is None and not self.directions:
            return 0.01  # the target is away: try it again soon
        dues = [d.next_due() for d in self.directions.values() if d.next_due() is not None]
        return max(0, min(dues) - time.time_ns()) / 1e9 if dues else None

    def command(self, line):
        words = line.split()
        if not words:
            return True
        if words[0] == "quit":
            print("ok", flush=True)
            return False
        if words[0] == "events" and len(words) == 2:
            with open(words[1], "w") as f:
                json.dump(self.events, f)
            self.events = {"up": [], "down": []}
            print("ok", flush=True)
        else:
            print("error unknown command", flush=True)
        return True

    def run(self):
        while True:
            self.reach_target()
            waiting = [self.listener] if self.listener is not None else []
            readable, _, _ = select.select([*waiting, sys.stdin, *self.directions], [], [], self.timeout())
            self.send_due()
            for sock in readable:
                if sock is self.listener:
                    self.accept()
                elif sock is sys.stdin:
                    line = sys.stdin.readline()
                    if not line or not self.command(line):
                        return
                else:
                    self.read(sock)
            self.send_due()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--listen", type=_address, required=True, help="HOST:PORT (port 0 = any)")
    ap.add_argument("--target", type=_address, required=True, help="HOST:PORT to relay to")
    ap.add_argument("--rtt-ms", type=float, default=1.0)
    ap.add_argument("--rate", type=int, default=1_000_000, help="bytes per second each way")
    a = ap.parse_args()
    # The delay is half a millisecond: sleeps must end when asked (no timer slack), and a
    # busy machine must not make the wire slower (real-time priority; it sleeps between chunks).
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_TIMERSLACK, 1, 0, 0, 0)
    try:
        os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(10))
    except OSError:
        print("wire_relay: no real-time priority, the wire may run late", file=sys.stderr, flush=True)
    relay = Relay(a.listen, a.target, Wire(a.rtt_ms, a.rate))
    deadline = time.monotonic() + 10
    while relay.listener is None and time.monotonic() < deadline:
        relay.reach_target()
        time.sleep(0.01)
    if relay.listener is None:
        print("wire_relay: the target does not accept", file=sys.stderr, flush=True)
        return 1
    print("wire_relay ready port=%d" % relay.listen_at[1], flush=True)
    relay.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
