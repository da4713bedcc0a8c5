#!/usr/bin/python3
"""What a wire really does, seen from its two ends: an echo server, and a client that
measures the round trip of small messages and the rate of a bulk stream through it.

    /usr/bin/python3 bench/wire_probe.py echo 127.0.0.1:0       prints "wire_probe ready port=N"
    /usr/bin/python3 bench/wire_probe.py measure HOST:PORT [--pings N] [--bulk BYTES]

measure prints one JSON line: {"rtt_ms": median round trip of 8-byte messages, "rate": bytes
per second of an echoed bulk stream, from its first to its last byte back, the median of three
streams (one late wake-up at either end of a stream skews that stream alone)}."""
import argparse
import socket
import statistics
import sys
import threading
import time


def _address(text):
    host, _, port = text.rpartition(":")
    return host, int(port)


def echo(address):
    server = socket.create_server(address)
    print("wire_probe ready port=%d" % server.getsockname()[1], flush=True)
    while True:
        conn, _ = server.accept()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        threading.Thread(target=_echo_one, args=(conn,), daemon=True).start()


def _echo_one(conn):
    with conn:
        while data := conn.recv(65536):
            conn.sendall(data)


def _read_exactly(sock, count):
    got = 0
    while got < count:
        data = sock.recv(count - got)
        if not data:
            raise SystemExit("the wire closed early")
        got += len(data)


def _round_trips(sock, pings):
    times = []
    for _ in range(pings):
        start = time.monotonic()
        sock.sendall(b"12345678")
        _read_exactly(sock, 8)
        times.append(time.monotonic() - start)
    return statistics.median(times) * 1000


def _bulk_rate(sock, count):
    writer = threading.Thread(target=sock.sendall, args=(bytes(count),))
    writer.start()
    got, first, first_size = 0, None, 0
    while got < count:
        data = sock.recv(65536)
        if not data:
            raise SystemExit("the wire closed early")
        if first is None:
            first, first_size = time.monotonic(), len(data)
        got += len(data)
    last = time.monotonic()
    writer.join()
    return (count - first_size) / (last - first)


def measure(address, pings, bulk):
    with socket.create_connection(address, timeout=30) as sock:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        rtt = _round_trips(sock, pings)
        rate = statistics.median(_bulk_rate(sock, bulk) for _ in range(3))
    print('{"rtt_ms": %.4f, "rate": %.0f}' % (rtt, rate), flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("mode", choices=("echo", "measure"))
    ap.add_argument("address", type=_address)
    ap.add_argument("--pings", type=int, default=200)
    ap.add_argument("--bulk", type=int, default=256 * 1024)
    a = ap.parse_args()
    if a.mode == "echo":
        echo(a.address)
    else:
        measure(a.address, a.pings, a.bulk)
    return 0


if __name__ == "__main__":
    sys.exit(main())
