"""Line commands on stdin that steer a running simulator; one reply line each.

    drop N           ignore the next N packets from the host
    corrupt N        make the address byte of the next N replies odd
    insert HEX       send these raw bytes to the host now
    send HEX         same as insert (a whole packet in wire form)
    delay MS         hold every reply MS milliseconds
    silent on|off    send nothing at all (no replies, no heartbeats)
    answer N         answer the next N host packets that ask for a reply, then
                     none (heartbeats go on); -1: no limit
    heartbeat MS     heartbeat interval, 0 = none
    received         hex of every byte received since the last clear
    stats            counters as JSON
    clear            forget received bytes and counters
    close MS         transport: drop the host and refuse it for MS ms
    vanish MS [SER]  USB: leave the bus, come back after MS ms (new serial)
    plug K=V,...     USB: a new module (serial=, pid=, maxpacket=, address=,
                     heartbeat=, kernel=1 for a kernel node, usbfs=0 for none;
                     serialtext= gives the serial string exactly, even if invalid)
    unplug           USB: take the module off the bus for good
    hotplug on|off   USB: off: whenever a module leaves, the hosts listening then
                     miss its leaving and its return (a missed hot-plug event)
    stall EP [keep]  USB: stall endpoint EP (hex) until the host clears it
                     (keep: clearing does not help, it stays stalled)
    ioerrors N       USB: fail the next N bulk transfers with an I/O error
    outsizes         USB: length of every bulk OUT transfer so far
    usbcounts        USB: count of each other request the node received
    upgrade          upgrade entity (95) report as JSON: inits, loads, reboots,
                     sums, data_packets, uei_units, writes [count, ...],
                     loader/firmware [{"address": A, "hex": "..."}] (one entry
                     per PREPAREd block; a block PREPAREd again at the same
                     address replaces the earlier entry)
    upgrade clear    forget the report and the upgrade faults
    upgradefault NAME [N]  upgrade fault for the next N occurrences (default 1):
                     badsum (SUM checksum + 1), losedata (DATA kept, no reply),
                     shortcount (DATA reply n-1, bytes dropped), preparetimeout
                     (no PREPARE reply, block still starts), preparelost
                     (PREPARE ignored: no block, no reply), prepareclose
                     (as preparelost, and the link drops: TCP refuses the
                     host for 1.2 s, USB leaves the bus), writefail (WRITE
                     status 3), blocksize0 (PREPARE block size 0), shortreply
                     (PREPARE/SUM/WRITE reply cut to 95 7), loadnoreply (LOAD
                     acted on, not answered), loadlost (LOAD ignored: the
                     loader phase goes on), loadclose (as loadlost, and the
                     link drops as for prepareclose), noreboot (REBOOT ignored for
                     good, N unused), none (clear all)
    quit

A command may start with @SERIAL to address one module of several, also a
module behind a router (--behind).
Replies are "ok", "ok <value>" or "error <text>".
"""
import json
import sys


def _module_commands(module, cmd, args):
    f = module.faults
    if cmd == "drop":
        f.drop_in = int(args[0])
    elif cmd == "corrupt":
        f.corrupt_out = int(args[0])
    elif cmd in ("insert", "send"):
        module.send_raw(bytes.fromhex("".join(args)))
    elif cmd == "delay":
        f.delay_ms = int(args[0])
    elif cmd == "silent":
        f.silent = args[0] == "on"
    elif cmd == "answer":
        f.answers_left = max(int(args[0]), -1)
    elif cmd == "heartbeat":
        module.set_heartbeat(int(args[0]))
    elif cmd == "received":
        return module.received().hex()
    elif cmd == "stats":
        return json.dumps(dict(module.stats, route=module.route))
    elif cmd == "clear":
        module.clear()
    elif cmd == "upgrade":
        upgrade = module.entities[95]
        if args and args[0] == "clear":
            upgrade.clear()
            return None
        if args:
            raise ValueError("upgrade takes no argument but clear")
        return upgrade.report()
    elif cmd == "upgradefault":
        module.entities[95].set_fault(args[0], int(args[1]) if len(args) > 1 else 1)
    else:
        raise KeyError(cmd)
    return None


def find_module(modules, serial):
    """The module of that serial among `modules` and the modules behind them."""
    for module in modules:
        if module.serial == serial:
            return module
        found = find_module(list(module.children.values()), serial)
        if found is not None:
            return found
    return None


def serve(transport, stdin=sys.stdin, out=sys.stdout):
    """Runs until quit or end of input. `transport.modules` maps serial texts
    to modules (the first is the default); `transport.command(cmd, args,
    module)` handles the transport's own commands, KeyError for others."""
    for line in stdin:
        words = line.split()
        if not words:
            continue
        module = next(iter(transport.modules.values()), None)
        if words[0].startswith("@"):
            module = find_module(list(transport.modules.values()), words[0][1:].upper())
            words = words[1:]
            if module is None:
                print("error no such module", file=out, flush=True)
                continue
        if not words:
            continue
        cmd, args = words[0], words[1:]
        if cmd == "quit":
            print("ok", file=out, flush=True)
            return
        try:
            try:
                if module is None:
                    raise KeyError(cmd)
                value = _module_commands(module, cmd, args)
            except KeyError:
                value = transport.command(cmd, args, module)
            print("ok" if value is None else "ok " + value, file=out, flush=True)
        except KeyError:
            print("error unknown command %s" % cmd, file=out, flush=True)
        except (ValueError, IndexError) as e:
            print("error %s" % e, file=out, flush=True)
