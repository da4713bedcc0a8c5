"""The serial download protocol as the ROM answers it, apart from any transport.

A command is 16 bytes, big-endian: type (2), address (4), format (1), data
count (4), data (4), reserved (1). Every answered command gets the 4-byte
security state first ("hab"), then, where the command has one, a result of 4
to 64 bytes ("result", the first word little-endian). A write file takes its
data count in data bytes and is then answered hab + 0x88888888. After a jump
the ROM is gone (on_jump starts what was loaded).
"""
import struct
import threading
import time

ERROR_STATUS, WRITE_FILE, READ_REGISTER, JUMP_ADDRESS = 0x0505, 0x0404, 0x0101, 0x0B0B
WRITE_REGISTER, DCD_WRITE, SKIP_DCD = 0x0202, 0x0A0A, 0x0C0C
COMMAND_TYPES = {ERROR_STATUS, WRITE_FILE, READ_REGISTER, JUMP_ADDRESS, WRITE_REGISTER, DCD_WRITE, SKIP_DCD}
HAB_OPEN = 0x56787856
WRITE_COMPLETE = 0x88888888
STATUS_OK = 0xF0F0F0F0
REGISTER_WRITTEN = 0x128A8A12
DCD_SKIPPED = 0x900DD009
FAILED = 0x12345678  # any other word: the host must not take it for success
UID_LOW, UID_HIGH = 0x401F4410, 0x401F4420
COMMAND_SIZE = 16
CHATTER_PERIOD_S = 0.01


class Faults:
    """Counts of faults still to inject (set from the control commands)."""

    def __init__(self):
        self.status = 0        # write file completes with FAILED
        self.drop = 0          # commands answered with nothing at all
        self.unsolicited = 0   # write files during whose data a stray byte is sent
        self.chatter = 0       # commands after whose answer the security state repeats for good


class Rom:
    def __init__(self, send, on_jump=None, uid=0x0123456789ABCDEF):
        """`send(kind, data)`: kind "hab" or "result"; `on_jump(address)`."""
        self.send, self.on_jump, self.uid = send, on_jump, uid
        self.faults = Faults()
        self.lock = threading.Lock()
        self.memory = {}         # address -> bytes of each write
        self.commands = []       # [type, address, count] of every command
        self.writes = []         # {"address", "length", "hex"} per completed write
        self.jumps = []          # {"address", "time"} (time.monotonic())
        self.status = STATUS_OK
        self._pending = None     # (type, address, count, bytearray) while data come in
        self._stray = False
        self.jumped = False

    @property
    def awaiting(self):
        """Data bytes still expected (0 outside a data phase)."""
        with self.lock:
            return self._pending[2] - len(self._pending[3]) if self._pending else 0

    def command(self, raw):
        typ, address, _fmt, count = struct.unpack(">HIBI", raw[:11])
        with self.lock:
            self.commands.append([typ, address, count])
            if self.jumped:
                return
            if self.faults.drop > 0:
                self.faults.drop -= 1
                return
        if typ == ERROR_STATUS:
            self._answer(self.status)
        elif typ in (WRITE_FILE, DCD_WRITE):
            with self.lock:
                self._pending = (typ, address, count, bytearray())
                self._stray = self.faults.unsolicited > 0
                if self._stray:
                    self.faults.unsolicited -= 1
            if count == 0:
                self._complete()
        elif typ == READ_REGISTER:
            self._answer_bytes(self._read(address, max(4, min(count, 64))))
        elif typ == WRITE_REGISTER:
            self._answer(REGISTER_WRITTEN)
        elif typ == SKIP_DCD:
            self._answer(DCD_SKIPPED)
        elif typ == JUMP_ADDRESS:
            with self.lock:
                self.jumps.append({"address": address, "time": time.monotonic()})
                self.jumped = True
            self.send("hab", struct.pack("<I", HAB_OPEN))
            if self.on_jump:
                self.on_jump(address)
        else:
            self.send("hab", struct.pack("<I", HAB_OPEN))
        with self.lock:
            chatter = self.faults.chatter > 0
            if chatter:
                self.faults.chatter -= 1
        if chatter:
            threading.Thread(target=self._chatter, daemon=True).start()

    def _chatter(self):
        """The security state again and again, as from a ROM caught in a loop."""
        while True:
            time.sleep(CHATTER_PERIOD_S)
            try:
                self.send("hab", struct.pack("<I", HAB_OPEN))
            except OSError:
                return

    def data(self, chunk):
        """Data bytes of the current write; returns how many were taken."""
        with self.lock:
            if not self._pending:
                return 0
            typ, address, count, got = self._pending
            take = chunk[:count - len(got)]
            got += take
            stray, self._stray = self._stray, False
            done = len(got) == count
        if stray:
            self.send("hab", b"\x00")
        if done:
            self._complete()
        return len(take)

    def _complete(self):
        with self.lock:
            typ, address, count, got = self._pending
            self._pending = None
            failed = self.faults.status > 0
            if failed:
                self.faults.status -= 1
            elif typ == WRITE_FILE:
                self.memory[address] = bytes(got)
                self.writes.append({"address": address, "length": count, "hex": got.hex()})
        self._answer(FAILED if failed else (WRITE_COMPLETE if typ == WRITE_FILE else REGISTER_WRITTEN))

    def _read(self, address, count):
        if address in (UID_LOW, UID_HIGH):
            word = self.uid & 0xFFFFFFFF if address == UID_LOW else self.uid >> 32
            return struct.pack("<I", word).ljust(count, b"\0")
        for start, data in self.memory.items():
            if start <= address and address + count <= start + len(data):
                return data[address - start:address - start + count]
        return bytes(count)

    def _answer(self, word):
        self._answer_bytes(struct.pack("<I", word))

    def _answer_bytes(self, result):
        self.send("hab", struct.pack("<I", HAB_OPEN))
        self.send("result", result)

    def report(self):
        with self.lock:
            return {"commands": list(self.commands), "writes": list(self.writes), "jumps": list(self.jumps)}

    def set_fault(self, name, n):
        if not hasattr(self.faults, name):
            raise ValueError("unknown fault %s" % name)
        with self.lock:
            setattr(self.faults, name, n)
