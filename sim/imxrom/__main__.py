"""Simulated i.MX RT boot ROM in serial download mode.

    /usr/bin/python3 sim/imxrom --uart [--baud 115200]
    umockdev-wrapper /usr/bin/python3 sim/imxrom --hid [-- MODULE OPTIONS]
    umockdev-wrapper /usr/bin/python3 sim/imxrom --uart --usb [-- MODULE OPTIONS]

Prints one line "ready transport=uart|hid path=... hidraw=... umockdev_dir=..."
when it can be reached, then takes line commands on stdin (one reply each,
"ok [value]" or "error text"):

    rom report             JSON: commands [[type, address, count]], writes
                           [{address, length, hex}], jumps [{address, time}]
                           (time: the monotonic clock when JUMP arrived)
    rom fault NAME [N]     for the next N (default 1): status (a write file
                           completes with an error word), drop (a command
                           gets no reply at all), unsolicited (a stray byte
                           while write file data come in), chatter (the
                           answer's security state is sent again every
                           10 ms until the ROM quits)
    quit

With a USB bus (--hid, or --usb), a JUMP makes the ROM leave the bus and the
loaded recovery loader enumerate LOADER_DELAY_MS later as a simulated module
(sim/module.py; serial --loader-serial, default DEADDEAD), unless
--no-loader. Options after "--" go to that module (e.g. --unique-id, --model);
all other commands of cvmodule/control.py then reach it.
"""
import argparse
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from imxrom.rom import Rom  # noqa: E402

LOADER_DELAY_MS = 300


def parse(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[1])
    where = p.add_mutually_exclusive_group(required=True)
    where.add_argument("--uart", action="store_true", help="serve the ROM's UART on a new pty")
    where.add_argument("--hid", action="store_true", help="a hidraw node on the umockdev bus")
    p.add_argument("--usb", action="store_true", help="with --uart: a umockdev bus for the recovery loader")
    p.add_argument("--baud", type=int, default=0, help="--uart: take the host's bytes at this rate (0: at once)")
    p.add_argument("--uid", type=lambda t: int(t, 16), default=0x0123456789ABCDEF,
                   help="64-bit unique identifier in the fuses (hex)")
    p.add_argument("--loader-serial", default="DEADDEAD", help="serial number the recovery loader enumerates under")
    p.add_argument("--no-loader", action="store_true", help="the loader never enumerates")
    if "--" in argv:
        at = argv.index("--")
        argv, module_argv = argv[:at], argv[at + 1:]
    else:
        module_argv = []
    options = p.parse_args(argv)
    options.module_argv = module_argv
    return options


class Control:
    """The ROM's own commands; the rest go to the loader's bus when there is one."""

    def __init__(self, bus=None):
        self.bus = bus
        self.rom = None

    @property
    def modules(self):
        return self.bus.modules if self.bus else {}

    def command(self, cmd, args, module):
        if cmd != "rom":
            if self.bus is None:
                raise KeyError(cmd)
            return self.bus.command(cmd, args, module)
        if args[0] == "report":
            return json.dumps(self.rom.report())
        if args[0] == "fault":
            self.rom.set_fault(args[1], int(args[2]) if len(args) > 2 else 1)
            return None
        raise KeyError(args[0])


def main(argv):
    options = parse(argv)
    from cvmodule import control
    bus = None
    if options.hid or options.usb:
        import module as simmodule
        from cvmodule.usb import UsbBus
        from gi.repository import GLib
        module_options = simmodule.parse(["--usb", *options.module_argv])
        bus = UsbBus([], module_options, lambda words: simmodule.module_from_spec(module_options, words))
    ctl = Control(bus)
    transport = None

    def on_jump(_address):
        if bus is None:
            return

        def leave():
            if options.hid:
                transport.unplug()
            if not options.no_loader:
                GLib.timeout_add(LOADER_DELAY_MS, plug_loader)
            return False

        def plug_loader():
            bus._command("plug", ["serial=" + options.loader_serial], None)
            return False
        GLib.idle_add(leave)

    def make_rom(send):
        return Rom(send, on_jump, options.uid)

    if options.hid:
        from imxrom.hidraw import HidRom
        transport = HidRom(bus.testbed, make_rom)
    else:
        from imxrom.uart import UartRom
        transport = UartRom(make_rom, options.baud)
    ctl.rom = transport.rom
    words = ["transport=" + ("hid" if options.hid else "uart"), transport.ready_words()]
    if bus:
        words.append("umockdev_dir=%s" % bus.testbed.get_root_dir())
    print("ready " + " ".join(words), flush=True)
    if bus:
        bus.run(lambda: control.serve(ctl))
    else:
        control.serve(ctl)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
