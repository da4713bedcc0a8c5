"""The ROM's USB HID interface as a hidraw node on the umockdev bus.

sysfs holds a USB device 1FC9:0130 with a HID interface and its hidraw child.
/dev/hidraw0's ioctls, reads and writes are answered here (umockdev), so that
every read() returns exactly one report, as from the kernel. poll() goes to
the node's file, the slave side of a raw pty: it holds one byte while a reply
report waits, and none otherwise. What the host writes is told apart by the
report IDs and the sizes the protocol fixes (1: 17 bytes, 2: 1 + the rest of
the write file's data up to 1024, 3: 5, 4: 65), one write or several.
"""
import errno
import os
import struct
import termios
import threading
import tty

from gi.repository import GLib, UMockdev

from .rom import COMMAND_SIZE

VENDOR_ID, PRODUCT_ID = 0x1FC9, 0x0130
HIDIOCGRDESCSIZE = 0x80044801
HIDIOCGRDESC = 0x90044802
HIDIOCGRAWINFO = 0x80084803
BUS_USB = 3
REPORT_SIZES = {1: 1 + COMMAND_SIZE, 3: 5, 4: 65}
DATA_REPORT, HAB_REPORT, RESULT_REPORT = 2, 3, 4
MAX_DATA = 1024


def _report(report_id, count, direction):
    # vendor usage, one byte fields; 0x91 output, 0x81 input
    size = bytes([0x95, count]) if count < 256 else bytes([0x96]) + struct.pack("<H", count)
    return bytes([0x85, report_id, 0x09, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08]) + size + \
        bytes([direction, 0x02])


REPORT_DESCRIPTOR = bytes([0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01]) + _report(1, 16, 0x91) + \
    _report(2, MAX_DATA, 0x91) + _report(3, 4, 0x81) + _report(4, 64, 0x81) + bytes([0xC0])


class HidrawHandler(UMockdev.IoctlBase):
    def __init__(self, node):
        super().__init__()
        self.node = node

    def do_handle_ioctl(self, client):
        request, arg = client.get_request(), client.get_arg()
        if request == HIDIOCGRDESCSIZE:
            arg.resolve(0, 4).update(0, struct.pack("<i", len(REPORT_DESCRIPTOR)))
        elif request == HIDIOCGRDESC:
            arg.resolve(0, 4 + len(REPORT_DESCRIPTOR)).update(4, REPORT_DESCRIPTOR)
        elif request == HIDIOCGRAWINFO:
            arg.resolve(0, 8).update(0, struct.pack("<Ihh", BUS_USB, VENDOR_ID, PRODUCT_ID))
        else:
            client.complete(-1, errno.ENOTTY)
            return True
        client.complete(0, 0)
        return True

    def do_handle_read(self, client):
        arg = client.get_arg()
        report = self.node.next_report(len(arg.retrieve()))
        if report is None:
            client.complete(-1, errno.EAGAIN)
        else:
            arg.update(0, report)
            client.complete(len(report), 0)
        return True

    def do_handle_write(self, client):
        data = bytes(client.get_arg().retrieve())
        self.node.from_host(data)
        client.complete(len(data), 0)
        return True


class HidRom:
    def __init__(self, testbed, make_rom):
        self.testbed = testbed
        self.master, self._slave = os.openpty()
        tty.setraw(self._slave)
        self.rom = make_rom(self._send)
        self.devnode = "/dev/hidraw0"
        self._replies = []
        self._lock = threading.Lock()
        self._buffer = bytearray()
        self._plug()

    def ready_words(self):
        return "hidraw=%s" % self.devnode

    def _plug(self):
        usb = "/devices/pci0000:00/usb1/1-9"
        intf = usb + "/1-9:1.0"
        hid = intf + "/0003:1FC9:0130.0001"
        self.syspaths = [usb, intf, hid, hid + "/hidraw/hidraw0"]
        records = [
            [usb, "E: SUBSYSTEM=usb", "E: DEVTYPE=usb_device", "A: idVendor=1fc9", "A: idProduct=0130",
             "A: bcdDevice=0001", "A: manufacturer=NXP", "A: product=SE Blank RT Family", "A: serial=",
             "A: busnum=1", "A: devnum=9"],
            [intf, "E: SUBSYSTEM=usb", "E: DEVTYPE=usb_interface", "A: bInterfaceNumber=00",
             "A: bInterfaceClass=03"],
            [hid, "E: SUBSYSTEM=hid", "E: HID_ID=0003:00001FC9:00000130", "E: HID_NAME=NXP SE Blank RT Family",
             "E: HID_UNIQ=", "H: report_descriptor=" + REPORT_DESCRIPTOR.hex().upper()],
            [hid + "/hidraw/hidraw0", "N: hidraw0", "E: SUBSYSTEM=hidraw", "E: DEVNAME=" + self.devnode],
        ]
        self.handler = HidrawHandler(self)
        self.testbed.attach_ioctl(self.devnode, self.handler)
        for path, *lines in records:
            self.testbed.add_from_string("\n".join(["P: " + path] + lines) + "\n")
        # hidapi filters by the ids in hidraw0/device/uevent, the kernel's link to the HID device
        root = self.testbed.get_root_dir()
        os.symlink("../..", os.path.join(root, "sys" + self.syspaths[-1], "device"))
        node = os.path.join(root, self.devnode.lstrip("/"))
        os.unlink(node)
        os.symlink(os.ttyname(self._slave), node)
        self.testbed.uevent("/sys" + self.syspaths[-1], "add")

    def unplug(self):
        """Leaves the bus (in the main loop), as the ROM does after a jump."""
        try:
            self.testbed.detach_ioctl(self.devnode)
        except GLib.Error:
            pass
        for path in reversed(self.syspaths):
            self.testbed.uevent("/sys" + path, "remove")
            self.testbed.remove_device("/sys" + path)

    def _send(self, kind, data):
        if kind == "hab":
            report = bytes([HAB_REPORT]) + data[:4].ljust(4, b"\0")
        else:
            report = bytes([RESULT_REPORT]) + data[:64].ljust(64, b"\0")
        with self._lock:
            self._replies.append(report)
            if len(self._replies) == 1:
                os.write(self.master, b"\0")  # poll() now says readable

    def next_report(self, size):
        """The oldest reply report, cut to `size` as a short read would; None without one."""
        with self._lock:
            if not self._replies:
                return None
            report = self._replies.pop(0)
            if not self._replies:
                termios.tcflush(self._slave, termios.TCIFLUSH)
        return report[:size]

    def from_host(self, data):
        self._buffer += data
        self._take(self._buffer)

    def _take(self, buffer):
        while buffer:
            report_id = buffer[0]
            if report_id == DATA_REPORT:
                size = 1 + min(MAX_DATA, self.rom.awaiting or MAX_DATA)
            else:
                size = REPORT_SIZES.get(report_id, 1)
            if len(buffer) < size:
                return
            report = bytes(buffer[:size])
            del buffer[:size]
            if report_id == 1:
                self.rom.command(report[1:])
            elif report_id == DATA_REPORT:
                self.rom.data(report[1:])
