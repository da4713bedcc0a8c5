"""Who held the time of an exchange through bench/wire_relay.py: the wire itself, the relay
running late, the module (the simulator thinking), or the host program (the updater).

`events` is what the relay's "events" command wrote: per direction ("up" towards the module,
"down" back), one [received, due, sent, hex] per chunk, in ns."""
import collections

Chunk = collections.namedtuple("Chunk", "received due sent data")
Packet = collections.namedtuple("Packet", "chunk data")


def chunks(events, direction):
    return [Chunk(r, d, s, bytes.fromhex(h)) for r, d, s, h in events[direction]]


def packets(stream):
    """The packets in wire form (address, length, data) carried by the chunks, each with the
    chunk that brought its last byte."""
    out, pending = [], bytearray()
    for chunk in stream:
        pending += chunk.data
        while len(pending) >= 2 and len(pending) >= 2 + pending[1]:
            length = pending[1]
            out.append(Packet(chunk, bytes(pending[2:2 + length])))
            del pending[:2 + length]
    return out


def shares(up, down, start, end):
    """Seconds of [start, end] (ns) spent in each state: "wire" while a chunk is in the relay
    before its due time, "late" while chunks are in the relay only past their due time,
    else "module" after a delivery to the module and "updater" after one to the host."""
    marks = []
    for name, stream in (("up", up), ("down", down)):
        for c in stream:
            marks += [(c.received, 0, name), (c.due, 1, name), (c.sent, 2, name)]
    marks.sort()
    totals = dict(wire=0, late=0, module=0, updater=0)
    waiting = late = 0
    turn = "updater"
    previous = None
    for t, kind, name in marks:
        if previous is not None:
            a, b = max(previous, start), min(t, end)
            if b > a:
                totals["wire" if waiting else "late" if late else turn] += b - a
        if kind == 0:
            waiting += 1
        elif kind == 1:
            waiting, late = waiting - 1, late + 1
        else:
            late -= 1
            turn = "module" if name == "up" else "updater"
        previous = t
    return {k: v / 1e9 for k, v in totals.items()}
