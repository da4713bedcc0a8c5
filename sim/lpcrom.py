#!/usr/bin/python3
"""Simulated NXP LPC17xx ROM bootloader (serial ISP) on a pseudo-terminal.

Prints "lpcrom ready pty=PATH" once the terminal is open, then serves one chip: autobaud
("?", "Synchronized", crystal), echo on and off, the ISP commands U A B P E C W R M G J K N,
uuencoded data with checksums and RESEND, 512 KiB of flash (16 x 4 KiB, then 14 x 32 KiB
sectors) and RAM at 0x10000000 (32 KiB) and 0x2007C000 (32 KiB).

The chip runs at the rate the host's port had when "?" came, and at the rate a "B" command
sets; bytes that arrive while the host's port runs at another rate are garbled, as on a real
line. With --throttle every byte takes 10 bit times of the chip's rate in each direction.
With --erase-ms N an erase answers N ms per sector later, as a real flash takes about 100.

Test surface: --dump FILE writes the flash when the chip is started with "G" and at exit;
--record FILE appends one JSON object per event (command, resend, rate, go); --fault injects
faults (repeatable):
  corrupt-line:N     corrupt the N-th received data line (the block's checksum then fails)
  corrupt-every      corrupt every received data line
  error:L:CODE[:N]   answer the N-th (default 1st) command with letter L with return code CODE
  drop:L[:N]         ignore the N-th command with letter L: no reply, no action
  hang-after:L       answer nothing at all once a command with letter L was received
  silent             answer nothing at all
"""
import argparse
import collections
import json
import os
import pty
import select
import signal
import sys
import termios
import time
import tty

FLASH_SIZE = 0x80000
RAM_REGIONS = ((0x10000000, 0x8000), (0x2007C000, 0x8000))
SECTORS = [(n * 0x1000, 0x1000) for n in range(16)] + [(0x10000 + n * 0x8000, 0x8000) for n in range(14)]
UNLOCK_CODE = 23130
LINES_PER_BLOCK = 20
BYTES_PER_LINE = 45

SPEEDS = {getattr(termios, f"B{r}"): r for r in
          (50, 300, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800)}
IDLE_SPEED = termios.B50  # the port's rate while no host has it open

CMD_SUCCESS, INVALID_COMMAND, SRC_ADDR_ERROR, DST_ADDR_ERROR = 0, 1, 2, 3
SRC_ADDR_NOT_MAPPED, DST_ADDR_NOT_MAPPED, COUNT_ERROR, INVALID_SECTOR = 4, 5, 6, 7
SECTOR_NOT_PREPARED, COMPARE_ERROR, PARAM_ERROR, ADDR_ERROR = 9, 10, 12, 13
ADDR_NOT_MAPPED, CMD_LOCKED, INVALID_CODE, INVALID_BAUD_RATE, INVALID_STOP_BIT = 14, 15, 16, 17, 18


def uu_encode(data):
    def ch(v):
        v &= 63
        return 96 if v == 0 else v + 32
    out = bytearray([ch(len(data))])
    padded = bytes(data) + b"\0" * (-len(data) % 3)
    for i in range(0, len(padded), 3):
        a, b, c = padded[i:i + 3]
        out += bytes([ch(a >> 2), ch((a << 4) | (b >> 4)), ch((b << 2) | (c >> 6)), ch(c)])
    return bytes(out)


def uu_decode(line):
    """The data bytes of one line, or None when the line is too short for its length."""
    if not line:
        return None
    six = [(c - 32) & 63 for c in line]
    count = six[0]
    if len(six) - 1 < (count + 2) // 3 * 4:
        return None
    out = bytearray()
    for i in range(1, 1 + (count + 2) // 3 * 4, 4):
        bits = six[i] << 18 | six[i + 1] << 12 | six[i + 2] << 6 | six[i + 3]
        out += bytes([bits >> 16 & 255, bits >> 8 & 255, bits & 255])
    return bytes(out[:count])


def parse_number(text):
    text = text.strip()
    if text.lower().startswith("0x"):
        return int(text, 16)
    if len(text) > 1 and text.startswith("0"):
        return int(text, 8)
    return int(text, 10)


class Faults:
    def __init__(self, specs):
        self.corrupt_lines, self.corrupt_every = set(), False
        self.errors, self.drops, self.hang_after, self.silent = {}, {}, set(), False
        for spec in specs:
            kind, *args = spec.split(":")
            if kind == "corrupt-line":
                self.corrupt_lines.add(int(args[0]))
            elif kind == "corrupt-every":
                self.corrupt_every = True
            elif kind == "error":
                self.errors[(args[0], int(args[2]) if len(args) > 2 else 1)] = int(args[1])
            elif kind == "drop":
                self.drops[(args[0], int(args[1]) if len(args) > 1 else 1)] = True
            elif kind == "hang-after":
                self.hang_after.add(args[0])
            elif kind == "silent":
                self.silent = True
            else:
                raise SystemExit(f"unknown fault {spec}")


class Chip:
    """The ROM's ISP state machine; it consumes received bytes and queues reply bytes."""

    def __init__(self, args, send, record):
        self.send, self.record = send, record
        self.serial = [int(w, 16) for w in args.serial.split(",")]
        self.part = args.part
        self.boot = [int(v) for v in args.boot_version.split(".")]
        self.faults = Faults(args.fault)
        self.flash = bytearray(b"\xff" * FLASH_SIZE)
        self.ram = {base: bytearray(size) for base, size in RAM_REGIONS}
        self.rate = None
        self.echo = True
        self.unlocked = False
        self.prepared = set()
        self.state = "autobaud"
        self.line = bytearray()
        self.counts = collections.Counter()
        self.data_lines = 0
        self.dead = self.faults.silent
        self.erase_seconds = args.erase_ms / 1000.0
        self.busy = 0.0  # seconds before the next reply goes out

    # ---- memory ----
    def region(self, address, count):
        """(buffer, offset) holding [address, address + count), or None."""
        if 0 <= address and address + count <= FLASH_SIZE:
            return self.flash, address
        for base, size in RAM_REGIONS:
            if base <= address and address + count <= base + size:
                return self.ram[base], address - base
        return None

    def ram_at(self, address, count):
        for base, size in RAM_REGIONS:
            if base <= address and address + count <= base + size:
                return self.ram[base], address - base
        return None

    @staticmethod
    def sectors_of(address, count):
        return {n for n, (start, size) in enumerate(SECTORS) if start < address + count and address < start + size}

    # ---- output ----
    def reply(self, text):
        if not self.dead:
            self.send(text.encode() if isinstance(text, str) else text, self.busy)
        self.busy = 0.0

    def code(self, value):
        self.reply(f"{value}\r\n")

    # ---- input ----
    def receive(self, byte, host_rate):
        if self.dead or self.state == "running":
            return
        if self.state == "autobaud":
            if byte == ord("?"):
                self.rate = host_rate
                self.record(event="rate", rate=host_rate)
                self.reply("Synchronized\r\n")
                self.state = "sync"
            return
        if host_rate != self.rate:
            byte = (byte * 7 + 0x55) & 0xFF  # what a UART at another rate makes of it
        if self.echo:
            self.reply(bytes([byte]))
        if byte == ord("\n"):
            text = bytes(self.line).rstrip(b"\r")
            self.line = bytearray()
            self.on_line(text)
        elif len(self.line) < 256:
            self.line.append(byte)

    def on_line(self, text):
        if self.state == "sync":
            if text == b"Synchronized":
                self.reply("OK\r\n")
                self.state = "crystal"
            else:
                self.state = "autobaud"
        elif self.state == "crystal":
            self.reply("OK\r\n")
            self.state = "command"
        elif self.state == "command":
            self.command(text)
        elif self.state == "write-data":
            self.write_data(text)
        elif self.state == "read-ack":
            self.read_ack(text)

    def command(self, text):
        try:
            words = text.decode("ascii").split()
        except UnicodeDecodeError:
            words = []
        if not words:
            if text:
                self.code(INVALID_COMMAND)
            return
        letter = words[0]
        self.counts[letter] += 1
        nth = self.counts[letter]
        self.record(event="command", line=text.decode("ascii", "replace"))
        if letter in self.faults.hang_after:
            self.dead = True
            return
        if self.faults.drops.get((letter, nth)):
            return
        refused = self.faults.errors.get((letter, nth))
        if refused is not None:
            self.code(refused)
            return
        handler = getattr(self, f"cmd_{letter}", None)
        if handler is None or len(letter) != 1:
            self.code(INVALID_COMMAND)
            return
        try:
            numbers = [parse_number(w) for w in words[1:]] if letter != "G" else words[1:]
        except ValueError:
            self.code(PARAM_ERROR)
            return
        handler(numbers)

    def cmd_U(self, n):
        if len(n) != 1 or n[0] != UNLOCK_CODE:
            return self.code(INVALID_CODE)
        self.unlocked = True
        self.code(CMD_SUCCESS)

    def cmd_A(self, n):
        if len(n) != 1 or n[0] not in (0, 1):
            return self.code(PARAM_ERROR)
        self.code(CMD_SUCCESS)
        self.echo = n[0] == 1

    def cmd_B(self, n):
        if len(n) != 2 or n[0] not in (9600, 19200, 38400, 57600, 115200, 230400, 2400, 4800):
            return self.code(INVALID_BAUD_RATE)
        if n[1] not in (1, 2):
            return self.code(INVALID_STOP_BIT)
        self.code(CMD_SUCCESS)
        self.rate = n[0]
        self.record(event="rate", rate=n[0])

    def sector_range(self, n):
        if len(n) != 2 or not 0 <= n[0] <= n[1] < len(SECTORS):
            self.code(INVALID_SECTOR)
            return None
        return range(n[0], n[1] + 1)

    def cmd_P(self, n):
        sectors = self.sector_range(n)
        if sectors is not None:
            self.prepared.update(sectors)
            self.code(CMD_SUCCESS)

    def cmd_E(self, n):
        if not self.unlocked:
            return self.code(CMD_LOCKED)
        sectors = self.sector_range(n)
        if sectors is None:
            return
        if not set(sectors) <= self.prepared:
            return self.code(SECTOR_NOT_PREPARED)
        for s in sectors:
            start, size = SECTORS[s]
            self.flash[start:start + size] = b"\xff" * size
        self.prepared.clear()
        self.busy = len(sectors) * self.erase_seconds
        self.code(CMD_SUCCESS)

    def cmd_C(self, n):
        if not self.unlocked:
            return self.code(CMD_LOCKED)
        if len(n) != 3:
            return self.code(PARAM_ERROR)
        flash, ram, count = n
        if flash % 256:
            return self.code(DST_ADDR_ERROR)
        if ram % 4:
            return self.code(SRC_ADDR_ERROR)
        if count not in (256, 512, 1024, 4096):
            return self.code(COUNT_ERROR)
        if flash + count > FLASH_SIZE:
            return self.code(DST_ADDR_NOT_MAPPED)
        source = self.ram_at(ram, count)
        if source is None:
            return self.code(SRC_ADDR_NOT_MAPPED)
        if not self.sectors_of(flash, count) <= self.prepared:
            return self.code(SECTOR_NOT_PREPARED)
        buf, off = source
        for i in range(count):  # flash bits only go from 1 to 0
            self.flash[flash + i] &= buf[off + i]
        self.prepared.clear()
        self.code(CMD_SUCCESS)

    def cmd_W(self, n):
        if len(n) != 2:
            return self.code(PARAM_ERROR)
        address, count = n
        if address % 4:
            return self.code(ADDR_ERROR)
        if count % 4 or count == 0:
            return self.code(COUNT_ERROR)
        if self.ram_at(address, count) is None:
            return self.code(ADDR_NOT_MAPPED)
        self.code(CMD_SUCCESS)
        self.transfer = {"address": address, "count": count, "acked": 0, "block": bytearray(), "lines": 0}
        self.state = "write-data"

    def write_data(self, text):
        t = self.transfer
        if t["lines"] < LINES_PER_BLOCK and t["acked"] + len(t["block"]) < t["count"]:
            data = uu_decode(text)
            if data is None:
                data = b""
            self.data_lines += 1
            if self.faults.corrupt_every or self.data_lines in self.faults.corrupt_lines:
                data = bytes([data[0] ^ 0x01]) + data[1:] if data else b"\x01"
            t["block"] += data
            t["lines"] += 1
            return
        try:
            checksum = parse_number(text.decode("ascii"))
        except (UnicodeDecodeError, ValueError):
            checksum = -1
        block = t["block"]
        room = t["count"] - t["acked"]
        if checksum == sum(block) & 0xFFFFFFFF and len(block) <= room:
            buf, off = self.ram_at(t["address"], t["count"])
            start = off + t["acked"]
            buf[start:start + len(block)] = block
            t["acked"] += len(block)
            self.reply("OK\r\n")
        else:
            self.record(event="resend")
            self.reply("RESEND\r\n")
        t["block"], t["lines"] = bytearray(), 0
        if t["acked"] >= t["count"]:
            self.state = "command"

    def cmd_R(self, n):
        if len(n) != 2:
            return self.code(PARAM_ERROR)
        address, count = n
        if address % 4:
            return self.code(ADDR_ERROR)
        if count % 4 or count == 0:
            return self.code(COUNT_ERROR)
        if self.region(address, count) is None:
            return self.code(ADDR_NOT_MAPPED)
        self.code(CMD_SUCCESS)
        buf, off = self.region(address, count)
        self.reading = {"data": bytes(buf[off:off + count]), "acked": 0, "sent": 0}
        self.send_read_block()

    def send_read_block(self):
        r = self.reading
        start = r["acked"]
        end = min(len(r["data"]), start + LINES_PER_BLOCK * BYTES_PER_LINE)
        for i in range(start, end, BYTES_PER_LINE):
            self.reply(uu_encode(r["data"][i:min(end, i + BYTES_PER_LINE)]) + b"\r\n")
        self.reply(f"{sum(r['data'][start:end])}\r\n")
        r["sent"] = end
        self.state = "read-ack"

    def read_ack(self, text):
        r = self.reading
        if text == b"OK":
            r["acked"] = r["sent"]
        if r["acked"] >= len(r["data"]):
            self.state = "command"
        else:
            self.send_read_block()

    def cmd_M(self, n):
        if len(n) != 3:
            return self.code(PARAM_ERROR)
        a, b, count = n
        if a % 4 or b % 4 or count % 4:
            return self.code(ADDR_ERROR if count % 4 == 0 else COUNT_ERROR)
        ra, rb = self.region(a, count), self.region(b, count)
        if ra is None or rb is None:
            return self.code(ADDR_NOT_MAPPED)
        for i in range(count):
            if ra[0][ra[1] + i] != rb[0][rb[1] + i]:
                return self.reply(f"{COMPARE_ERROR}\r\n{i}\r\n")
        self.code(CMD_SUCCESS)

    def cmd_G(self, words):
        if not self.unlocked:
            return self.code(CMD_LOCKED)
        if len(words) != 2 or words[1] not in ("T", "A"):
            return self.code(PARAM_ERROR)
        self.code(CMD_SUCCESS)
        self.state = "running"
        self.record(event="go", address=parse_number(words[0]))

    def cmd_J(self, n):
        self.reply(f"{CMD_SUCCESS}\r\n{self.part}\r\n")

    def cmd_K(self, n):
        self.reply(f"{CMD_SUCCESS}\r\n{self.boot[1]}\r\n{self.boot[0]}\r\n")

    def cmd_N(self, n):
        self.reply(f"{CMD_SUCCESS}\r\n" + "".join(f"{w}\r\n" for w in self.serial))


class Wire:
    """Paces bytes in each direction at 10 bit times of the chip's rate when throttled."""

    def __init__(self, fd, throttle):
        self.fd, self.throttle = fd, throttle
        self.rx = collections.deque()  # (byte, arrival time, host rate)
        self.rx_done = 0.0
        self.tx = collections.deque()  # (due time, bytes)
        self.tx_done = 0.0

    def byte_time(self, rate):
        return 10.0 / rate if self.throttle and rate else 0.0

    def next_rx_due(self, chip):
        byte, arrival, host = self.rx[0]
        return max(arrival, self.rx_done) + self.byte_time(chip.rate or host)

    def queue_tx(self, data, rate, pause=0.0):
        start = max(time.monotonic() + pause, self.tx_done)
        self.tx_done = start + len(data) * self.byte_time(rate)
        self.tx.append((self.tx_done, data))

    def flush_tx(self, now):
        while self.tx and self.tx[0][0] <= now:
            _, data = self.tx.popleft()
            try:
                os.write(self.fd, data)
            except BlockingIOError:
                pass  # nobody reads the port: the bytes are lost, as on a real line


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--serial", default="11223344,55667788,99AABBCC,DDEEFF00",
                    help="the four device serial number words, hexadecimal")
    ap.add_argument("--part", type=lambda s: int(s, 0), default=0x26013F37, help="part id (LPC1768)")
    ap.add_argument("--boot-version", default="4.1")
    ap.add_argument("--throttle", action="store_true", help="pace bytes at the chip's rate")
    ap.add_argument("--dump", help="flash image file, written at G and at exit")
    ap.add_argument("--record", help="JSON lines of events")
    ap.add_argument("--log", help="trace of the bytes each way")
    ap.add_argument("--fault", action="append", default=[])
    ap.add_argument("--erase-ms", type=float, default=0.0, help="erase time per sector")
    args = ap.parse_args(argv)

    master, slave = pty.openpty()
    tty.setraw(slave)
    attrs = termios.tcgetattr(slave)
    attrs[4] = attrs[5] = IDLE_SPEED
    termios.tcsetattr(slave, termios.TCSANOW, attrs)
    os.set_blocking(master, False)
    wire = Wire(master, args.throttle)
    record_file = open(args.record, "a") if args.record else None
    log_file = open(args.log, "a") if args.log else None
    chip = None

    def dump():
        if args.dump and chip is not None:
            tmp = args.dump + ".tmp"
            with open(tmp, "wb") as f:
                f.write(chip.flash)
            os.replace(tmp, args.dump)

    def record(**event):
        if event.get("event") == "go":
            dump()
        if record_file:
            record_file.write(json.dumps({"t": round(time.monotonic(), 4), **event}) + "\n")
            record_file.flush()

    def send(data, pause):
        if log_file:
            log_file.write(f"tx {data!r}\n")
        wire.queue_tx(data, chip.rate, pause)

    chip = Chip(args, send, record)
    last_host_rate = [None]

    def host_rate():
        speed = termios.tcgetattr(slave)[4]
        if speed != IDLE_SPEED:
            last_host_rate[0] = SPEEDS.get(speed, 0)
        return last_host_rate[0]

    def stop(*_):
        dump()
        sys.exit(0)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    print(f"lpcrom ready pty={os.ttyname(slave)}", flush=True)

    while True:
        now = time.monotonic()
        while wire.rx and wire.next_rx_due(chip) <= now:
            due = wire.next_rx_due(chip)
            byte, _, rate = wire.rx.popleft()
            wire.rx_done = due
            chip.receive(byte, rate)
        wire.flush_tx(now)
        deadlines = [d for d in ((wire.next_rx_due(chip) if wire.rx else None),
                                 (wire.tx[0][0] if wire.tx else None)) if d is not None]
        timeout = max(0.0, min(deadlines) - time.monotonic()) if deadlines else None
        readable, _, _ = select.select([master], [], [], timeout)
        if readable:
            try:
                data = os.read(master, 4096)
            except (BlockingIOError, OSError):
                continue
            rate, arrival = host_rate(), time.monotonic()
            if log_file:
                log_file.write(f"rx {data!r} at {rate}\n")
                log_file.flush()
            wire.rx.extend((b, arrival, rate) for b in data)


if __name__ == "__main__":
    main()
