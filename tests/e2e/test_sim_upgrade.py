"""The simulated module's upgrade entity (command 95), driven over TCP with raw packets."""
import json
import socket
import time

import pytest

ADDRESS = 0x04


class Client:
    """A tiny host: packets in wire form (address, length, data) after the sync handshake."""

    def __init__(self, module, timeout=2.0):
        self.port = int(module.ready["port"])
        self.s = socket.create_connection(("127.0.0.1", self.port), timeout=timeout)
        self.s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.s.sendall(bytes([0xAD, 0x00]))
        assert self._read(2) == bytes([ADDRESS, 0x00])

    def _read(self, n):
        data = b""
        while len(data) < n:
            chunk = self.s.recv(n - len(data))
            if not chunk:
                break
            data += chunk
        return data

    def send(self, data, address=ADDRESS):
        self.s.sendall(bytes([address, len(data)]) + bytes(data))

    def packet(self):
        """(address, data) of the next packet from the module."""
        head = self._read(2)
        assert len(head) == 2, "no reply"
        return head[0], self._read(head[1])

    def ask(self, data, address=ADDRESS):
        self.send(data, address)
        got_address, reply = self.packet()
        assert got_address == address
        return reply

    def no_reply(self, wait=0.3):
        self.s.settimeout(wait)
        try:
            with pytest.raises(socket.timeout):
                self.s.recv(1)
        finally:
            self.s.settimeout(2.0)


def be32(value):
    return list(value.to_bytes(4, "big"))


def send_unit(client, data, address=ADDRESS):
    """DATA packets of at most 26 bytes, each answered with its byte count."""
    for i in range(0, len(data), 26):
        part = data[i:i + 26]
        assert client.ask([95, 1, *part], address) == bytes([95, 1, len(part)])


def checksum(data):
    return bytes([95, 7, 0]) + (sum(data) & 0xFFFFFFFF).to_bytes(4, "big")


def report(module, who=""):
    return json.loads(module.command(who + "upgrade"))


def test_late_reboot_stays_away_as_long_as_asked(make_module):
    module = make_module("--tcp", "127.0.0.1:0", "--reboot-away-ms", "2500")
    host = Client(module)
    host.send([95, 6])
    assert host.s.recv(1) == b""
    gone = time.monotonic()
    deadline = gone + 8
    while True:
        try:
            Client(module)
            break
        except ConnectionRefusedError:
            assert time.monotonic() < deadline, "the module did not come back after its reboot"
            time.sleep(0.05)
    assert time.monotonic() - gone >= 2.4


def test_loader_then_firmware_then_reboot(make_module):
    module = make_module("--tcp", "127.0.0.1:0", "--block-size", "64", "--load-base", "0x20000",
                         "--build-after-update", "200001")
    host = Client(module)
    loader = bytes((7 * i + 3) & 0xFF for i in range(30))
    firmware = bytes((251 * i + 1) & 0xFF for i in range(100))

    assert host.ask([95, 0]) == bytes([95, 0, 0x00, 0x02, 0x00, 0x00])
    assert host.ask([95, 3, 0x01, *be32(0x1000)]) == bytes([95, 7, 0, 0, 64])
    send_unit(host, loader)
    assert host.ask([95, 4]) == checksum(loader)
    assert host.ask([95, 2]) == bytes([95, 2])  # TCP: the link stays up at LOAD

    assert host.ask([95, 3, 0x02, *be32(0x8000)]) == bytes([95, 7, 0, 0, 64])
    for unit in (firmware[:64], firmware[64:]):
        send_unit(host, unit)
        assert host.ask([95, 4]) == checksum(unit)
        assert host.ask([95, 5, 0, len(unit)]) == bytes([95, 7, 0])
    assert host.ask([73, 255]) == bytes([73, 255]) + (100000).to_bytes(4, "big")

    host.send([95, 6])  # REBOOT: no reply, the connection closes, refused for a while
    assert host.s.recv(1) == b""
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", host.port), timeout=1)
    host = None
    deadline = time.monotonic() + 5  # back after about a second
    while host is None:
        try:
            host = Client(module)
        except ConnectionRefusedError:
            assert time.monotonic() < deadline, "the module did not come back after its reboot"
            time.sleep(0.05)
    assert host.ask([73, 255]) == bytes([73, 255]) + (200001).to_bytes(4, "big")
    assert host.ask([3, 0x40 | 43, 0x20]) == bytes([3, 43, 0]) + (200001).to_bytes(4, "big")

    assert report(module) == {
        "inits": 1, "loads": 1, "reboots": 1, "sums": 3, "data_packets": 2 + 3 + 2, "uei_units": 0,
        "writes": [64, 36],
        "loader": [{"address": 0x1000, "flags": 1, "hex": loader.hex()}],
        "firmware": [{"address": 0x8000, "flags": 2, "hex": firmware.hex()}],
    }
    module.command("upgrade clear")
    assert report(module)["loader"] == []


DATA = list(range(1, 27))


@pytest.mark.parametrize("fault, requests, replies", [
    ("badsum", [[95, 1, 1, 2, 3], [95, 4]], [[95, 1, 3], [95, 7, 0, 0, 0, 0, 7]]),
    ("shortcount", [[95, 1, *DATA], [95, 1, *DATA], [95, 4]],
     [[95, 1, 25], [95, 1, 26], checksum(DATA)]),
    ("losedata", [[95, 1, 1, 2, 3], [95, 4]], [None, [95, 7, 0, 0, 0, 0, 6]]),
    ("writefail", [[95, 1, 9], [95, 5, 0, 1], [95, 1, 9], [95, 5, 0, 1]],
     [[95, 1, 1], [95, 7, 3], [95, 1, 1], [95, 7, 0]]),
    ("blocksize0", [[95, 3, 0, 0, 0, 0x90, 0], [95, 3, 0, 0, 0, 0x90, 0]],
     [[95, 7, 0, 0, 0], [95, 7, 0, 1, 0]]),
    ("shortreply 2", [[95, 4], [95, 5, 0, 0], [95, 4]], [[95, 7], [95, 7], [95, 7, 0, 0, 0, 0, 0]]),
    ("preparetimeout", [[95, 3, 0, 0, 0, 0xA0, 0], [95, 1, 5], [95, 4]],
     [None, [95, 1, 1], [95, 7, 0, 0, 0, 0, 5]]),
    ("loadnoreply", [[95, 2], [95, 3, 0, 0, 0, 0xB0, 0]], [None, [95, 7, 0, 1, 0]]),
    ("noreboot", [[95, 6], [95, 6], [73, 255]], [None, None, [73, 255, 0, 1, 0x86, 0xA0]]),
])
def test_faults(make_module, fault, requests, replies):
    module = make_module("--tcp", "127.0.0.1:0")
    host = Client(module)
    assert host.ask([95, 0])[:2] == bytes([95, 0])
    assert host.ask([95, 3, 0, 0, 0, 0x80, 0]) == bytes([95, 7, 0, 1, 0])
    module.command("upgradefault " + fault)
    for request, reply in zip(requests, replies):
        if reply is None:
            host.send(request)
            host.no_reply()
        else:
            assert host.ask(request) == bytes(reply), request
    assert host.ask([95, 4])[:3] == bytes([95, 7, 0])  # the fault is used up
    if fault == "preparetimeout":
        assert report(module)["loader"][-1] == {"address": 0xA000, "flags": 0, "hex": "05"}
    if fault == "loadnoreply":
        assert report(module)["loads"] == 1 and report(module)["firmware"][0]["address"] == 0xB000


def uei_set_packets(data, option=10):
    """The packets of a UEI byte-array set of `option` on command 95, index 0."""
    packets, sequence = [], 0
    for i in range(0, max(len(data), 1), 24):
        more = i + 24 < len(data)
        packets.append([95, 0x80 | option, 0x20, *data[i:i + 24], (0x80 if more else 0) | sequence])
        sequence += 1
    return packets


def test_uei_data_pooled_and_capabilities(make_module):
    module = make_module("--tcp", "127.0.0.1:0", "--pooled", "--block-size", "100")
    host = Client(module)
    assert host.ask([73, 1, 95, 10, 0, 0x80]) == bytes([73, 1, 95, 10, 0, 0])
    features = host.ask([3, 0x40 | 45, 0x20])
    assert features[:3] == bytes([3, 45, 0]) and features[3] & 0x80
    host.ask([95, 0])
    host.ask([95, 2])
    host.ask([95, 3, 0, 0, 0, 0x40, 0])
    unit = bytes((3 * i) & 0xFF for i in range(100))
    # pooled: all packets of the array in one write
    host.s.sendall(b"".join(bytes([ADDRESS, len(p)]) + bytes(p) for p in uei_set_packets(unit)))
    assert host.packet() == (ADDRESS, bytes([95, 0xCA, 0]))
    assert host.ask([95, 4]) == checksum(unit)
    assert host.ask([95, 5, 0, 100]) == bytes([95, 7, 0])
    got = report(module)
    assert got["uei_units"] == 1 and got["data_packets"] == 0
    assert got["firmware"] == [{"address": 0x4000, "flags": 0, "hex": unit.hex()}]

    plain = make_module("--tcp", "127.0.0.1:0", "--no-uei-data")
    host = Client(plain)
    assert host.ask([73, 1, 95, 10, 0, 0x80])[5] != 0
    assert not host.ask([3, 0x40 | 45, 0x20])[3] & 0x80


def test_behind_a_router_nothing_drops(make_module):
    module = make_module("--tcp", "127.0.0.1:0", "--behind", "0x10:0001A2B3:0x11",
                         "--build-after-update", "5")
    host = Client(module)
    assert host.ask([95, 0], address=0x10)[:2] == bytes([95, 0])
    assert host.ask([95, 3, 0, 0, 0, 0, 0x40], address=0x10)[:3] == bytes([95, 7, 0])
    send_unit(host, b"\x01\x02", address=0x10)
    assert host.ask([95, 2], address=0x10) == bytes([95, 2])
    host.send([95, 6], address=0x10)
    host.no_reply()
    assert host.ask([73, 255], address=0x10) == bytes([73, 255, 0, 0, 0, 5])
    assert host.ask([73, 255]) == bytes([73, 255]) + (100000).to_bytes(4, "big")  # the router's own
    child = report(module, "@0001A2B3 ")
    assert child["reboots"] == 1 and child["loader"] == [{"address": 0x40, "flags": 0, "hex": "0102"}]
    assert report(module)["inits"] == 0
    module.command("@0001A2B3 upgradefault badsum")
    assert host.ask([95, 4], address=0x10) == bytes([95, 7, 0, 0, 0, 0, 1])
