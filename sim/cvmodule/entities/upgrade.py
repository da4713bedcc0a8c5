"""cmdUPGRADE (95): the firmware-upgrade entity, as a module and its loader
answer it. Numbers are big-endian.

    95 0                 -> 95 0 base(4)            INIT (--load-base)
    95 3 flags addr(4)   -> 95 7 status size(2)     PREPARE: a new block (--block-size)
    95 1 bytes(1..26)    -> 95 1 n                  DATA: n bytes accepted into the unit
    95 0x8A ...          UEI byte-array set of option 10 (DATA_UEI): the whole
                         array goes into the unit; the UEI set reply answers it
    95 4                 -> 95 7 status sum(4)      SUM of the bytes of the current unit
    95 5 count(2)        -> 95 7 status             WRITE: commits the unit to the block
                                                    (status 1 when count != unit length)
    95 2                 -> 95 2                    LOAD: the loader phase ends
    95 6                 (no reply)                 REBOOT

Blocks PREPAREd before LOAD are the loader (every accepted byte is the block's),
after LOAD the firmware (only bytes committed by WRITE). LOAD on USB makes the
module leave the bus ~100 ms later without a reply and come back 700 ms later
(--after-load same|default|stay; default = serial DEADDEAD). REBOOT over TCP
closes the connection and refuses the host for 1 s (--reboot-away-ms); over USB the module leaves
the bus for 1 s and comes back under its own serial. Behind a router nothing
drops. After REBOOT the build is --build-after-update (if given) and the
upgrade state (phase, block, unit) is reset; the images received stay in the
report of the control command "upgrade" until "upgrade clear".
"""
import json

from ..uei import Option, UeiEntity
from ..wire import Packet

INIT, DATA, LOAD, PREPARE, SUM, WRITE, REBOOT, STATUS = 0, 1, 2, 3, 4, 5, 6, 7
DATA_UEI = 10
DEFAULT_SERIAL = "DEADDEAD"

FAULTS = ("badsum", "losedata", "shortcount", "preparetimeout", "preparelost", "prepareclose",
          "writefail", "loadlost", "loadclose",
          "blocksize0", "shortreply", "loadnoreply", "noreboot")


class Upgrade(UeiEntity):
    command = 95

    @classmethod
    def add_arguments(cls, parser):
        super().add_arguments(parser)
        parser.add_argument("--load-base", type=lambda t: int(t, 0), default=0x00010000,
                            help="load base in the INIT reply (default 0x00010000)")
        parser.add_argument("--block-size", type=lambda t: int(t, 0), default=256,
                            help="firmware unit size in the PREPARE reply (default 256)")
        parser.add_argument("--after-load", choices=("same", "default", "stay"), default="same",
                            help="USB: after LOAD come back under the own serial, under DEADDEAD, "
                                 "or do not leave the bus")
        parser.add_argument("--reboot-away-ms", type=int, default=None, metavar="MS",
                            help="TCP: how long a REBOOT keeps the module away (default 1000)")
        parser.add_argument("--build-after-update", type=int, default=None, metavar="N",
                            help="build reported after REBOOT")
        parser.add_argument("--no-uei-data", action="store_true",
                            help="no DATA_UEI (option 10 byte-array set) support")
        parser.add_argument("--pooled", action="store_true",
                            help="set bit 31 of the protocol feature word (system option 45)")

    def __init__(self, module):
        super().__init__(module)
        o = module.options
        if not getattr(o, "no_uei_data", False):
            self.options = {DATA_UEI: Option("bytes", b"")}
        self.own_serial = None  # serial to come back under after REBOOT
        self.clear()

    # --- state -----------------------------------------------------------
    def clear(self):
        self.counts = dict(inits=0, loads=0, reboots=0, sums=0, data_packets=0, uei_units=0)
        self.writes = []
        self.loader = []    # [{"address": A, "flags": F, "data": bytearray}]
        self.firmware = []
        self.faults = {}
        self.reset()

    def reset(self):
        self.firmware_phase = False
        self.block = None
        self.unit = bytearray()

    def report(self):
        out = dict(self.counts, writes=list(self.writes))
        for name in ("loader", "firmware"):
            out[name] = [{"address": b["address"], "flags": b["flags"], "hex": bytes(b["data"]).hex()}
                         for b in getattr(self, name)]
        return json.dumps(out)

    def set_fault(self, name, count):
        if name == "none":
            self.faults.clear()
        elif name in FAULTS:
            self.faults[name] = -1 if name == "noreboot" else count
        else:
            raise ValueError("unknown upgrade fault %s" % name)

    def _take(self, name):
        left = self.faults.get(name, 0)
        if left == 0:
            return False
        if left > 0:
            self.faults[name] = left - 1
        return True

    # --- protocol --------------------------------------------------------
    def handle(self, packet):
        d = packet.data
        if len(d) >= 2 and d[1] & 0xC0:
            return super().handle(packet)  # UEI get / set (DATA_UEI)
        if len(d) < 2:
            return []
        op = d[1]
        handler = {INIT: self._init, DATA: self._data, LOAD: self._load, PREPARE: self._prepare,
                   SUM: self._sum, WRITE: self._write, REBOOT: self._reboot}.get(op)
        return handler(d[2:]) if handler else []

    def _reply(self, *data):
        return [Packet(self.module.address, bytes([self.command]) + b"".join(data))]

    def _status(self, status, rest=b""):
        if self._take("shortreply"):
            return self._reply(bytes([STATUS]))
        return self._reply(bytes([STATUS, status]), rest)

    def _accept(self, data):
        self.unit += data
        if self.block is not None and not self.firmware_phase:
            self.block["data"] += data

    def _init(self, args):
        self.counts["inits"] += 1
        self.reset()
        return self._reply(bytes([INIT]), (self.module.options.load_base & 0xFFFFFFFF).to_bytes(4, "big"))

    def _prepare(self, args):
        if self._take("preparelost"):
            return []  # as if the packet never came: no block, no reply
        if self._take("prepareclose"):
            return self._lose_link()
        if len(args) < 5:
            return self._status(2, bytes(2))
        address = int.from_bytes(args[1:5], "big")
        blocks = self.firmware if self.firmware_phase else self.loader
        self.block = {"address": address, "flags": args[0], "data": bytearray()}
        for i, old in enumerate(blocks):
            if old["address"] == address:
                blocks[i] = self.block  # a host retry replaces the earlier entry
                break
        else:
            blocks.append(self.block)
        self.unit = bytearray()
        if self._take("preparetimeout"):
            return []
        size = 0 if self._take("blocksize0") else self.module.options.block_size
        return self._status(0, (size & 0xFFFF).to_bytes(2, "big"))

    def _data(self, args):
        self.counts["data_packets"] += 1
        if self._take("losedata"):
            self._accept(args)
            return []
        if self._take("shortcount"):
            return self._reply(bytes([DATA, max(len(args) - 1, 0)]))
        self._accept(args)
        return self._reply(bytes([DATA, len(args)]))

    def on_set(self, number, index, value):
        if number == DATA_UEI:
            self.counts["uei_units"] += 1
            self._accept(value)

    def _sum(self, args):
        self.counts["sums"] += 1
        total = sum(self.unit) & 0xFFFFFFFF
        if self._take("badsum"):
            total = (total + 1) & 0xFFFFFFFF
        return self._status(0, total.to_bytes(4, "big"))

    def _write(self, args):
        count = int.from_bytes(args[:2], "big") if len(args) >= 2 else -1
        self.writes.append(count)
        unit, self.unit = self.unit, bytearray()
        if self._take("writefail"):
            return self._status(3)
        if count != len(unit) or self.block is None:
            return self._status(1)
        if self.firmware_phase:
            self.block["data"] += unit
        return self._status(0)

    def _lose_link(self):
        """The connection broke before the packet was read: no effect, no reply."""
        self.module.transport_event("drop", self.module.serial)
        return []

    def _load(self, args):
        if self._take("loadlost"):
            return []
        if self._take("loadclose"):
            return self._lose_link()
        self.counts["loads"] += 1
        self.firmware_phase = True
        self.block = None
        self.unit = bytearray()
        module = self.module
        mode = module.options.after_load
        if mode != "stay":
            if self.own_serial is None:
                self.own_serial = module.serial
            back = DEFAULT_SERIAL if mode == "default" else module.serial
            module.transport_event("load", back)  # runs after the reply below has gone out
            if module.link_restarts_at_load:
                # The USB connection restarts before the reply leaves: the host never sees it.
                return []
        if self._take("loadnoreply"):
            return []
        return self._reply(bytes([LOAD]))

    def _reboot(self, args):
        if self.faults.get("noreboot"):
            return []
        self.counts["reboots"] += 1
        module = self.module
        if module.options.build_after_update is not None:
            module.build = module.options.build_after_update
        self.reset()
        back = self.own_serial or module.serial
        self.own_serial = None
        module.transport_event("reboot", back)
        return []
