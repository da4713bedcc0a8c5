"""The ROM's UART on a pty: the host opens the slave as its serial port.

The pty is left in the kernel's cooked mode, as a fresh serial port may be: the
host has to make it raw. Bytes that cannot begin a command are skipped one by
one, so the ROM finds the commands again after another protocol's probe. After a
jump the started program greets on the same line, as a loader's console does. With a baud rate the ROM takes the host's bytes no
faster than the line would carry them (10 bits a byte), so the host's writes
wait as on a real line.
"""
import os
import threading
import time

from .rom import COMMAND_SIZE, COMMAND_TYPES

CHUNK = 64  # bytes taken at once when throttled
BANNER = b"\r\nrecovery loader\r\n"  # what the started program prints on its console


class UartRom:
    def __init__(self, make_rom, baud=0):
        self.master, self._slave = os.openpty()
        self.path = os.ttyname(self._slave)
        self.baud = baud
        self.rom = make_rom(self._send)
        self._write_lock = threading.Lock()
        threading.Thread(target=self._read_loop, daemon=True).start()

    def ready_words(self):
        return "path=%s" % self.path

    def _send(self, kind, data):
        with self._write_lock:
            os.write(self.master, data)

    def _read_loop(self):
        buffer = bytearray()
        line_free = time.monotonic()
        while True:
            try:
                data = os.read(self.master, CHUNK if self.baud else 4096)
            except OSError:
                return
            if not data:
                return
            if self.baud:
                line_free = max(line_free, time.monotonic()) + len(data) * 10 / self.baud
                time.sleep(max(0.0, line_free - time.monotonic()))
            buffer += data
            self._take(buffer)

    def _take(self, buffer):
        while buffer:
            if self.rom.awaiting:
                del buffer[:self.rom.data(bytes(buffer))]
            elif len(buffer) >= 2 and (buffer[0] << 8 | buffer[1]) not in COMMAND_TYPES:
                del buffer[:1]  # line noise (another protocol's probe): find the next command
            elif len(buffer) >= COMMAND_SIZE:
                command = bytes(buffer[:COMMAND_SIZE])
                del buffer[:COMMAND_SIZE]
                was_running = self.rom.jumped
                self.rom.command(command)
                if self.rom.jumped and not was_running:
                    self._send("console", BANNER)
            else:
                return
