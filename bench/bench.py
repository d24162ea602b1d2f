#!/usr/bin/python3
"""Side-by-side benchmark of our servers and the peers a user would pick for
the same protocols, on loopback. Started by bench/run, which installs the
peers and prepares the account; see the README.

Every figure is the median of interleaved rounds (ours, peer, ours, ...)
with its spread (min..max). The table goes to standard output, the raw
results as JSON lines to the results file, and a chart of the ratios to a PNG.
"""
import argparse
import array
import errno
import hashlib
import json
import os
import random
import re
import select
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

IAC, DONT, DO, WONT, WILL, SB, SE = 255, 254, 253, 252, 251, 250, 240
BINARY, ECHO, SGA, TTYPE, NAWS = 0, 1, 3, 24, 31
COLUMNS, ROWS = 80, 25
# A prompt that says when it is ready; the blank behind it is never drawn in
# advanced mode (blanks are what the screen held).
PROMPT_CMD = b"PS1=RE''ADY\\$' '"
PROMPT = b"READY$"
QUESTION = re.compile(rb"Use advanced features[^\r\n]*\? ")
_marks = iter(range(1000, 10 ** 9))


def marker():
    """A command that prints a text of its own and that text, new for every
    command: in advanced mode a scrolling screen sends old rows again, so an
    earlier marker must not count."""
    n = next(_marks)
    return b"echo BENCH_$((%d+1))_OK" % n, b"BENCH_%d_OK" % (n + 1)


def now():
    return time.monotonic()


def progress(text):
    print("== " + text, file=sys.stderr, flush=True)


class Timeout(Exception):
    pass


class Connection:
    """A client connection that keeps the data bytes, counts the bytes on the
    wire and waits for what the server sends."""

    def __init__(self, sock):
        self.sock = sock
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sock.setblocking(False)
        self.data = bytearray()
        self.wire = 0
        self.closed = False
        self.ended_at = None
        self.eol = b"\r\n"  # what the Enter key sends
        # In advanced mode only the cells that changed go out, so what the
        # session shows is matched on the screen that they draw.
        self.screen = None
        self.screen_fed = 0
        self.arrivals = None  # when each chunk came, while a figure wants them

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def _raw(self, b):
        self.sock.setblocking(True)
        try:
            self.sock.sendall(b)
        finally:
            self.sock.setblocking(False)

    def _feed(self, chunk):
        self.wire += len(chunk)
        self.data += chunk

    def encode(self, b):
        return b

    def send(self, b):
        self._raw(self.encode(b))

    def pump(self, timeout):
        """Reads what arrives within timeout; False when the stream ended."""
        if self.closed:
            return False
        r, _, _ = select.select([self.sock], [], [], max(timeout, 0))
        if not r:
            return True
        try:
            chunk = self.sock.recv(262144)
        except BlockingIOError:
            return True
        except OSError:
            chunk = b""
        if not chunk:
            self.closed = True
            self.ended_at = now()
            return False
        if self.arrivals is not None:
            self.arrivals.append(now())
        self._feed(chunk)
        return True

    def expect(self, pattern, timeout=30, start=0):
        """Waits until pattern (bytes or compiled regex) is in the data from
        start on; returns the end index of the match."""
        deadline = now() + timeout
        while True:
            if self.screen:
                shown = "\n".join(self.shown()).encode("latin-1", "replace")
                if pattern in shown if isinstance(pattern, bytes) else pattern.search(shown):
                    return len(self.data)
            elif isinstance(pattern, bytes):
                i = self.data.find(pattern, start)
                if i >= 0:
                    return i + len(pattern)
            else:
                m = pattern.search(self.data, start)
                if m:
                    return m.end()
            left = deadline - now()
            if left <= 0 or not self.pump(min(left, 1.0)):
                if self.closed or left <= 0:
                    raise Timeout("waiting for %r; got %r" % (pattern, bytes(self.data[-300:])))

    def shown(self):
        """The lines of the screen as the data so far draws them."""
        self.screen.feed(bytes(self.data[self.screen_fed:]))
        self.screen_fed = len(self.data)
        return self.screen.lines()

    def first_output(self, mark, skip=b"\r\n\0"):
        """Waits for data past mark other than the bytes in skip."""
        while not bytes(self.data[mark:]).lstrip(skip):
            if not self.pump(30) and self.closed:
                raise Timeout("the session ended without output")

    def read_to_end(self, timeout):
        deadline = now() + timeout
        while self.pump(min(max(deadline - now(), 0), 1.0)):
            if now() > deadline:
                raise Timeout("the server did not end the connection")

    def send_reading(self, b):
        """Sends b while reading what comes back, so that an echo filling the
        buffers cannot stall both ends."""
        b = memoryview(self.encode(b))
        while b:
            r, w, _ = select.select([self.sock], [self.sock], [], 10)
            if r and not self.pump(0) and self.closed:
                raise Timeout("stream ended while sending")
            if w:
                try:
                    n = self.sock.send(b[:65536])
                except BlockingIOError:
                    n = 0
                b = b[n:]
            if not r and not w:
                raise Timeout("cannot send")

    def drain(self, quiet=0.02, limit=2.0):
        end = now() + limit
        while now() < end:
            before = self.wire
            self.pump(quiet)
            if self.wire == before:
                return


class Telnet(Connection):
    """A small telnet client: answers the negotiation (terminal type, window
    size, echo and go-ahead suppression)."""

    def __init__(self, port, term=b"VT100", timeout=30):
        super().__init__(socket.create_connection(("127.0.0.1", port), timeout=timeout))
        self.term = term
        self.state = 0  # 0 data, 1 after IAC, 2 option verb, 3 subnegotiation, 4 IAC in it
        self.verb = 0
        self.sb = bytearray()
        self.answered = set()

    def encode(self, b):
        return b.replace(b"\xff", b"\xff\xff")

    def _reply(self, verb, opt):
        if (verb, opt) in self.answered:
            return
        self.answered.add((verb, opt))
        if verb == DO:
            yes = opt in (TTYPE, NAWS, SGA, BINARY)
            self._raw(bytes([IAC, WILL if yes else WONT, opt]))
            if yes and opt == NAWS:
                self._raw(bytes([IAC, SB, NAWS, 0, COLUMNS, 0, ROWS, IAC, SE]))
        elif verb == WILL:
            yes = opt in (ECHO, SGA, BINARY)
            self._raw(bytes([IAC, DO if yes else DONT, opt]))

    def _feed(self, chunk):
        self.wire += len(chunk)
        if self.state == 0 and IAC not in chunk:
            self.data += chunk
            return
        for c in chunk:
            s = self.state
            if s == 0:
                if c == IAC:
                    self.state = 1
                else:
                    self.data.append(c)
            elif s == 1:
                if c == IAC:
                    self.data.append(c)
                    self.state = 0
                elif c in (DO, DONT, WILL, WONT):
                    self.verb = c
                    self.state = 2
                elif c == SB:
                    self.sb = bytearray()
                    self.state = 3
                else:
                    self.state = 0
            elif s == 2:
                self._reply(self.verb, c)
                self.state = 0
            elif s == 3:
                if c == IAC:
                    self.state = 4
                else:
                    self.sb.append(c)
            elif s == 4:
                if c == SE:
                    if self.sb[:2] == bytes([TTYPE, 1]):
                        self._raw(bytes([IAC, SB, TTYPE, 0]) + self.term + bytes([IAC, SE]))
                    self.state = 0
                else:
                    self.sb.append(c)
                    self.state = 3


def reserved_socket(port, timeout):
    """A connection from a port below 1024, as rlogin servers demand."""
    ports = list(range(600, 1023))
    random.shuffle(ports)
    for local in ports:
        s = socket.socket()
        s.settimeout(timeout)
        try:
            s.bind(("127.0.0.1", local))
            s.connect(("127.0.0.1", port))
            return s
        except OSError as e:
            s.close()
            if e.errno not in (errno.EADDRINUSE, errno.EADDRNOTAVAIL):
                raise
    raise Timeout("no free port below 1024")


class Rlogin(Connection):
    """An rlogin client: the handshake, then plain data. The server's control
    bytes come as urgent data, which stays out of the data."""

    def __init__(self, port, user, term=b"vt100/38400", timeout=30):
        super().__init__(reserved_socket(port, timeout))
        self.eol = b"\r"
        self._raw(b"\0" + user + b"\0" + user + b"\0" + term + b"\0")


class Screen:
    """The terminal that our translator draws in advanced mode: cursor
    addressing, line and screen erasure, everything else printed."""

    def __init__(self, rows=ROWS, columns=COLUMNS):
        self.rows, self.columns = rows, columns
        self.cells = [[" "] * columns for _ in range(rows)]
        self.r = self.c = 0

    def _newline(self):
        if self.r == self.rows - 1:
            self.cells.pop(0)
            self.cells.append([" "] * self.columns)
        else:
            self.r += 1

    def feed(self, data):
        i, n = 0, len(data)
        while i < n:
            ch = data[i]
            i += 1
            if ch == 0x1B and i < n and data[i] == ord("["):
                j = i + 1
                while j < n and not 0x40 <= data[j] <= 0x7E:
                    j += 1
                if j >= n:
                    break
                args = [int(a) if a.isdigit() else 0 for a in data[i + 1:j].decode("latin-1").split(";")]
                self._csi(chr(data[j]), args)
                i = j + 1
            elif ch == 0x1B:
                i += 1  # a two-byte sequence: nothing on the screen
            elif ch == 13:
                self.c = 0
            elif ch == 10:
                self._newline()
            elif ch == 8:
                self.c = max(self.c - 1, 0)
            elif ch >= 0x20:
                if self.c >= self.columns:
                    self.c = 0
                    self._newline()
                self.cells[self.r][self.c] = chr(ch)
                self.c += 1

    def _csi(self, final, args):
        first = args[0] if args else 0
        if final in "Hf":
            row = args[0] if args and args[0] else 1
            col = args[1] if len(args) > 1 and args[1] else 1
            self.r, self.c = min(row, self.rows) - 1, min(col, self.columns) - 1
        elif final == "K":
            line = self.cells[self.r]
            lo, hi = {0: (self.c, self.columns), 1: (0, self.c + 1)}.get(first, (0, self.columns))
            line[lo:hi] = [" "] * (hi - lo)
        elif final == "J":
            if first == 2:
                self.cells = [[" "] * self.columns for _ in range(self.rows)]
            elif first == 0:
                self._csi("K", [0])
                for r in range(self.r + 1, self.rows):
                    self.cells[r] = [" "] * self.columns
        elif final == "A":
            self.r = max(self.r - max(first, 1), 0)
        elif final == "B":
            self.r = min(self.r + max(first, 1), self.rows - 1)
        elif final == "C":
            self.c = min(self.c + max(first, 1), self.columns - 1)
        elif final == "D":
            self.c = max(self.c - max(first, 1), 0)

    def lines(self):
        return ["".join(row).rstrip() for row in self.cells]


# ---------------------------------------------------------------- process events


class ProcessEvents:
    """The kernel's process events (fork, exec, exit) of a tree of processes,
    with the kernel's monotonic time stamps: where a login spends its time
    between the manager's processes, without tracing them."""

    FORK, EXEC, EXIT = 1, 2, 0x80000000

    def __init__(self, root_pid):
        self.events = []  # (time, kind, pid, parent pid or None, name)
        self.tracked = {root_pid}
        self.lock = threading.Lock()
        self.sock = None
        try:
            s = socket.socket(socket.AF_NETLINK, socket.SOCK_DGRAM, 11)  # NETLINK_CONNECTOR
            s.bind((0, 1))  # CN_IDX_PROC
            listen = struct.pack("I", 1)  # PROC_CN_MCAST_LISTEN
            cn = struct.pack("IIIIHH", 1, 1, 0, 0, len(listen), 0) + listen
            s.send(struct.pack("IHHII", 16 + len(cn), 3, 0, 0, 0) + cn)
            s.settimeout(0.5)
            self.sock = s
        except OSError as e:
            self.failure = str(e)
            return
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while self.running:
            try:
                d = self.sock.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            if len(d) < 52:
                continue
            what, _, ts = struct.unpack_from("IIQ", d, 36)
            t = ts / 1e9
            if what == self.FORK:
                ppid, ptgid, cpid, ctgid = struct.unpack_from("IIII", d, 52)
                if ptgid in self.tracked and cpid == ctgid:
                    self.tracked.add(ctgid)
                    self._add(t, "fork", ctgid, ptgid)
            elif what == self.EXEC:
                pid, tgid = struct.unpack_from("II", d, 52)
                if tgid in self.tracked:
                    try:
                        with open("/proc/%d/comm" % tgid) as f:
                            name = f.read().strip()
                    except OSError:
                        name = "?"
                    self._add(t, "exec", tgid, None, name)
            elif what == self.EXIT:
                pid, tgid = struct.unpack_from("II", d, 52)
                if pid == tgid and tgid in self.tracked:
                    self._add(t, "exit", tgid, None)

    def _add(self, t, kind, pid, parent, name=""):
        with self.lock:
            self.events.append((t, kind, pid, parent, name))

    def stop(self):
        if self.sock:
            self.running = False
            self.thread.join(2)
            self.sock.close()

    def login_phases(self, manager, since, first_output):
        """The phases of the login whose password went at since, along the
        chain of processes from the manager to the session's command: the
        manager's fork of the session keeper and its exec, the keeper's fork
        of the command starter and its exec, the starter's fork of the
        session command and its exec, then the command's first output."""
        with self.lock:
            ev = [e for e in self.events if since <= e[0] <= first_output]
        steps, parent, after = [], manager, since
        for _ in range(3):
            fork = next((e for e in ev if e[1] == "fork" and e[3] == parent and e[0] >= after), None)
            if not fork:
                return None
            child = fork[2]
            nxt = next((e for e in ev if e[1] == "fork" and e[3] == child), None)
            # The last exec before its own fork: a program started through a
            # helper counts from the exec of the program itself.
            runs = [e for e in ev if e[1] == "exec" and e[2] == child and (not nxt or e[0] <= nxt[0])]
            if not runs:
                return None
            steps.append((fork[0], runs[-1][0], runs[-1][4]))
            parent, after = child, runs[-1][0]
        (kf, ke, keeper), (sf, se, starter), (cf, ce, command) = steps
        # The keeper may be another build's (NT_SESSION_KEEPER).
        if (starter, command) != ("sesslaunch", "conbridge"):
            return None
        return dict(to_keeper=kf - since, keeper_exec=ke - kf, keeper_to_starter=sf - ke, starter_exec=se - sf,
                    hand_over=cf - se, command_exec=ce - cf, command_to_output=first_output - ce)


class PartDone(Exception):
    """The part of the run that --only asked for is done."""


# ---------------------------------------------------------------- sides


class Side:
    name = ""
    user_prompt = b""
    eol = b"\r\n"

    def __init__(self, cfg):
        self.cfg = cfg
        self.connected = {}  # port: when a timed figure last connected to it

    def unpaced(self, port):
        """Waits until a connection to port is not held back by the pacing of
        our accept loop (one connection per 500 ms), so that a timed figure
        measures the session, not the pause; the burst shows the pacing."""
        wait = self.connected.get(port, 0) + 0.6 - now()
        if wait > 0:
            time.sleep(wait)
        self.connected[port] = now()

    def login(self, mode="advanced", timings=None, wait=30):
        """Logs in and waits until the session command is ready; returns the
        connection. timings gets the phases in seconds; wait bounds the wait
        for the first prompt (a burst waits for the paced accepts)."""
        cfg = self.cfg
        if timings is not None:
            self.unpaced(self.port)
        t0 = now()
        t = Telnet(self.port, timeout=wait)
        t.eol = self.eol
        first_prompt = t.expect(self.user_prompt, timeout=wait)
        t1 = now()
        t.send(cfg.user.encode() + b"\r\n")
        t.expect(b"assword: ", timeout=30, start=first_prompt)
        t1p = now()
        mark = len(t.data)
        t.send(cfg.password.encode() + b"\r\n")
        t2 = now()
        t.first_output(mark)
        t3 = now()
        answered = self.await_command(t, mode, timings)
        t4 = now()
        if timings is not None:
            timings.update(connect_to_prompt=t1 - t0, name_to_password_prompt=t1p - t1,
                           password_to_output=t3 - t2, output_to_ready=t4 - t3, total=t4 - t0,
                           password_at=t2, output_at=t3)
            if answered is not None:
                timings["answer_to_prompt"] = answered
        t.drain()
        return t

    def await_command(self, t, mode, timings):
        """Waits until the session's command reads commands; returns the time
        from the translator's question's answer to the prompt, if asked."""
        command, text = marker()
        t.send(command + t.eol)
        t.expect(text, timeout=60)
        return None

    def rlogin(self, timings=None, mode="advanced"):
        """An rlogin session logged in and ready for commands."""
        cfg = self.cfg
        self.unpaced(self.rlogin_port)
        t0 = now()
        t = Rlogin(self.rlogin_port, cfg.user.encode())
        t.expect(b"\0", timeout=30)
        t.expect(b"assword: ", timeout=30)
        t1 = now()
        mark = len(t.data)
        t.send(cfg.password.encode() + b"\r")
        t2 = now()
        t.first_output(mark)
        t3 = now()
        self.rlogin_ready(t, mode)
        command, text = marker()
        t.send(command + b"\r")
        t.expect(text, timeout=60, start=mark)
        t4 = now()
        if timings is not None:
            timings.update(connect_to_prompt=t1 - t0, password_to_output=t3 - t2, password_to_ready=t4 - t2)
        t.drain()
        return t

    def rlogin_ready(self, t, mode):
        pass

    def rexec(self, command, timeout=60):
        """Runs command through rexec; returns the time to the first byte of
        its output, the time to its end and the output."""
        cfg = self.cfg
        self.unpaced(self.rexec_port)
        t0 = now()
        c = Connection(socket.create_connection(("127.0.0.1", self.rexec_port), timeout=30))
        c.send(b"0\0" + cfg.user.encode() + b"\0" + cfg.password.encode() + b"\0" + command + b"\0")
        c.first_output(0, skip=b"")
        if c.data[:1] != b"\0":  # the server's yes
            raise Timeout("rexec refused: %r" % bytes(c.data[:200]))
        c.first_output(1, skip=b"")
        t1 = now()
        c.read_to_end(timeout)
        t2 = c.ended_at or now()
        c.close()
        return t1 - t0, t2 - t0, bytes(c.data[1:])

    def server_pids(self):
        return []

    def session_pids(self):
        """Every process of the side: its server's and its sessions'."""
        return []


class ServerMemory:
    """The PSS of the server side's processes, with the sharers outside it
    held as they were at a base.

    A page's proportional share is 1 / its number of mappings. The shared
    libraries of a server (libc, libvterm, libstdc++) are mapped by a few
    other processes too: each process on the machine that starts or ends
    with them moves the server's share, by up to hundreds of KB with nothing
    of the server's changed (seen with no session at all), and a session's
    own processes (our translator and interpreter, the peer's login and
    shell) take their share of the same pages. At one session that shift
    outweighed the session's own memory and the figure went negative. Here
    a page's share is the server side's mappings of it over those and the
    mappings outside the server side at the base; a page new since then
    counts as it is now. So the figure is what the server side maps and
    holds, never what other processes do, and it can only fall where the
    server itself frees or unmaps memory."""

    PRESENT, PFN = 1 << 63, (1 << 55) - 1
    PAGE = os.sysconf("SC_PAGE_SIZE")

    def __init__(self, pids):
        self.outside = None
        self.kb, self.anon_kb = self.measure(pids)

    def measure(self, pids):
        """The PSS as above and the anonymous part (Pss_Anon, which no other
        process shares) in KB."""
        mine = {}
        anon = 0
        for pid in pids:
            anon += rollup_kb(pid, "Pss_Anon:")
            try:
                with open("/proc/%d/maps" % pid) as maps, open("/proc/%d/pagemap" % pid, "rb") as pagemap:
                    for line in maps:
                        f = line.split()
                        if f[-1] == "[vsyscall]":
                            continue
                        lo, hi = (int(x, 16) for x in f[0].split("-"))
                        pagemap.seek(lo // self.PAGE * 8)
                        entries = array.array("Q")
                        entries.frombytes(pagemap.read((hi - lo) // self.PAGE * 8))
                        for e in entries:
                            if e & self.PRESENT:
                                pfn = e & self.PFN
                                mine[pfn] = mine.get(pfn, 0) + 1
            except OSError:
                pass  # a process that ended meanwhile holds nothing
        pages = 0.0
        base = self.outside is None
        if base:
            self.outside = {}
        with open("/proc/kpagecount", "rb") as counts:
            for pfn in sorted(mine):
                counts.seek(pfn * 8)
                mappings = int.from_bytes(counts.read(8), "little")
                if not mappings:
                    continue  # the shared zero page, which PSS leaves out too
                n = mine[pfn]
                outside = self.outside.get(pfn, max(mappings - n, 0))
                if base:
                    self.outside[pfn] = outside
                pages += n / (n + outside)
        return pages * self.PAGE / 1024, anon


def rollup_kb(pid, field):
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                if line.startswith(field):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def cpu_and_wakeups(pids):
    """On-CPU nanoseconds and time slices of every thread of the processes."""
    out = {}
    for pid in pids:
        try:
            for tid in os.listdir("/proc/%d/task" % pid):
                with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                    a = f.read().split()
                    out[tid] = (int(a[0]), int(a[2]))
        except OSError:
            pass
    return out


def side_processes(*roots):
    """The processes and all their descendants."""
    children = {}
    for p in os.listdir("/proc"):
        if p.isdigit():
            try:
                with open("/proc/%s/stat" % p) as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, ValueError, IndexError):
                continue
            children.setdefault(ppid, []).append(int(p))
    out, todo = set(), list(roots)
    while todo:
        pid = todo.pop()
        if pid not in out:
            out.add(pid)
            todo += children.get(pid, [])
    return sorted(out)


def threads_and_descriptors(pids):
    """Per program name: [processes, threads, descriptors]."""
    out = {}
    for pid in pids:
        try:
            with open("/proc/%d/comm" % pid) as f:
                name = f.read().strip()
            threads = len(os.listdir("/proc/%d/task" % pid))
            fds = len(os.listdir("/proc/%d/fd" % pid))
        except OSError:
            continue  # ended meanwhile
        n = out.setdefault(name, [0, 0, 0])
        n[0] += 1
        n[1] += threads
        n[2] += fds
    return out


def whole_sessions(side, base, base_parts, n, idle_s, idle0):
    """Per session of n held, against the side with none: PSS, threads,
    descriptors, idle CPU and wake-ups, and the same by program."""
    pids = side.session_pids()
    kb, anon = base.measure(pids)
    parts = threads_and_descriptors(pids)
    cpu, wake = idle_cost(side, idle_s)
    n = max(n, 1)
    by_program = {}
    for name in set(parts) | set(base_parts):
        now_, then = parts.get(name, [0, 0, 0]), base_parts.get(name, [0, 0, 0])
        delta = [(a - b) / n for a, b in zip(now_, then)]
        if any(delta):
            by_program[name] = delta
    total = [sum(v[i] for v in parts.values()) - sum(v[i] for v in base_parts.values()) for i in (1, 2)]
    return dict(pss=(kb - base.kb) / n, pss_anon=(anon - base.anon_kb) / n, threads=total[0] / n,
                descriptors=total[1] / n, cpu=(cpu - idle0[0]) / n, wakeups=(wake - idle0[1]) / n,
                by_program=by_program, sessions=n)


def pids_of(exe_path):
    out = []
    real = os.path.realpath(exe_path)
    for p in os.listdir("/proc"):
        if p.isdigit():
            try:
                if os.path.realpath("/proc/%s/exe" % p) == real:
                    out.append(int(p))
            except OSError:
                pass
    return out


SERVERS = ("vtermd", "ttylinkd", "jobrund")


class Ours(Side):
    name = "ours"
    user_prompt = b"Account Name: "
    # Enter in advanced mode is one key: a line feed behind it would be another.
    eol = b"\r"

    def __init__(self, cfg):
        super().__init__(cfg)
        self.root = tempfile.mkdtemp(prefix="tvbench-root.")
        os.chmod(self.root, 0o755)
        # The servers run from a directory of the root, beside the translator
        # and the starter they launch.
        self.tools = cfg.bin
        self.bin = os.path.join(self.root, "bin")
        os.makedirs(self.bin)
        for prog in SERVERS + ("sesslaunch", "conbridge"):
            path = os.path.join(cfg.bin, prog)
            if not os.path.exists(path):
                raise SystemExit("the build has no %s" % prog)
            shutil.copy(path, self.bin)
        self.port, self.rlogin_port, self.rexec_port = free_port(), free_port(), free_port()
        etc = os.path.join(self.root, "system32", "drivers", "etc")
        os.makedirs(etc)
        with open(os.path.join(etc, "services"), "w") as f:
            f.write("telnet\t%d/tcp\nlogin\t%d/tcp\nexec\t%d/tcp\n" % (self.port, self.rlogin_port, self.rexec_port))
        # The interpreter the translator and the rexec server run.
        shutil.copy(os.path.join(self.tools, "cmd"), os.path.join(self.root, "system32", "cmd"))
        self.env = dict(os.environ, NT_SYSTEM_ROOT=self.root)
        subprocess.run([os.path.join(self.tools, "ntsysd"), "--daemon", "--root", self.root],
                       env=self.env, check=True, stdout=subprocess.DEVNULL)
        # The capacity burst logs in from one address all at once, beyond the
        # limits before login that a server has by default.
        key = "HKLM\\Software\\Tarvik Software, Inc.\\Tarvik Vtermd Server\\1.0"
        for name in ("MaxPendingLogins", "MaxPendingPerSource"):
            subprocess.run([os.path.join(self.tools, "reg"), "add", key, "/v", name, "/t", "REG_DWORD", "/d", "1024",
                            "/f"], env=self.env, check=True, stdout=subprocess.DEVNULL)
        for server in SERVERS:
            r = subprocess.run([os.path.join(self.bin, server), "install", "start"], env=self.env,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            if r.returncode != 0:
                raise SystemExit("%s install start failed: %s" % (server, r.stdout.decode(errors="replace")))
        for port in (self.port, self.rlogin_port, self.rexec_port):
            wait_port(port)
        manager = [p for p in pids_of(os.path.join(self.tools, "ntsysd")) if self._root_of(p)]
        self.manager = manager[0] if manager else None
        self.events = ProcessEvents(self.manager) if self.manager else None

    def await_command(self, t, mode, timings):
        i = t.expect(QUESTION, timeout=60)
        t.send(b"y" if mode == "advanced" else b"n")
        answered = now()
        # The interpreter's first prompt (in advanced mode its blank is not drawn).
        t.expect(b"$", timeout=60, start=i)
        took = now() - answered
        t.drain(quiet=0.05)
        if mode == "advanced":
            t.screen = Screen()
        t.send(PROMPT_CMD + t.eol)
        t.expect(PROMPT, timeout=30, start=i)
        super().await_command(t, mode, timings)
        return took

    def rlogin_ready(self, t, mode):
        t.expect(QUESTION, timeout=60)
        t.send(b"y" if mode == "advanced" else b"n")
        t.expect(b"$", timeout=60)
        if mode == "advanced":
            t.screen = Screen()

    def server_pids(self):
        return pids_of(os.path.join(self.bin, "vtermd"))

    def session_pids(self):
        # A session's translator outlives the starter that started it and
        # belongs to init then; it names the root's directory in its command.
        if not self.manager:
            return self.server_pids()
        translators = [int(p) for p in os.listdir("/proc") if p.isdigit() and self._root_of(int(p))]
        return side_processes(self.manager, *translators)

    def stop(self):
        if self.events:
            self.events.stop()
        for server in SERVERS:
            subprocess.run([os.path.join(self.bin, server), "stop", "remove"], env=self.env,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for pid in pids_of(os.path.join(self.tools, "ntsysd")):
            if self._root_of(pid):
                os.kill(pid, signal.SIGTERM)
        deadline = now() + 15
        while now() < deadline and os.path.exists(os.path.join(self.root, "run", "ntsysd.sock")):
            time.sleep(0.1)
        shutil.rmtree(self.root, ignore_errors=True)

    def _root_of(self, pid):
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                # The root's own name: a translator names it in Windows form.
                return os.path.basename(self.root).encode() in f.read()
        except OSError:
            return False


class Peer(Side):
    name = "peer"
    user_prompt = b"login: "

    def __init__(self, cfg):
        super().__init__(cfg)
        self.dir = tempfile.mkdtemp(prefix="tvbench-peer.")
        self.port, self.rlogin_port, self.rexec_port = free_port(), free_port(), free_port()
        conf = os.path.join(self.dir, "inetd.conf")
        with open(conf, "w") as f:
            f.write("127.0.0.1:%d stream tcp nowait root /usr/sbin/telnetd telnetd\n" % self.port)
            f.write("127.0.0.1:%d stream tcp nowait root /usr/sbin/in.rlogind in.rlogind\n" % self.rlogin_port)
            f.write("127.0.0.1:%d stream tcp nowait root /usr/sbin/in.rexecd in.rexecd\n" % self.rexec_port)
        self.inetd = subprocess.Popen(["/usr/sbin/inetd", "-i", "-R", "100000", conf],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for port in (self.port, self.rlogin_port, self.rexec_port):
            wait_port(port)

    def server_pids(self):
        # The super-server and its telnetd children: the server side of a
        # session, as vtermd is ours (login and the shell are the session's).
        pids = [self.inetd.pid]
        for pid in pids_of("/usr/sbin/telnetd"):
            try:
                with open("/proc/%d/stat" % pid) as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            except OSError:
                continue
            if ppid == self.inetd.pid:
                pids.append(pid)
        return pids

    def session_pids(self):
        return side_processes(self.inetd.pid)

    def stop(self):
        self.inetd.terminate()
        self.inetd.wait(10)
        shutil.rmtree(self.dir, ignore_errors=True)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def wait_port(port, timeout=20):
    deadline = now() + timeout
    while now() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise SystemExit("nothing listens on port %d" % port)


# ---------------------------------------------------------------- measures


def keystrokes(t, n):
    """Round trip of one typed character to the first byte of its echo."""
    times = []
    for i in range(n):
        before = len(t.data)
        ch = b"abcdefghij"[i % 10:i % 10 + 1]
        start = now()
        t.send(ch)
        while len(t.data) == before:
            if not t.pump(5) and t.closed:
                raise Timeout("session ended during keystrokes")
            if now() - start > 10:
                raise Timeout("no echo")
        times.append(now() - start)
        t.drain(quiet=0.003)
        if i % 50 == 49:
            t.send(b"\x15")  # kill the line typed so far
            t.drain(quiet=0.01)
    t.send(b"\x15")
    t.drain(quiet=0.05)
    times.sort()
    return times[len(times) // 2], times[int(len(times) * 0.95)]


# Chunks that arrive closer than this belong to one screen update.
UPDATE_GAP = 0.02

# What the design's own timings set (the rows that hold them say so).
KEY_PAUSE = "a 30 ms pause after a keystroke"
FIRST_LOOK = "the screen cycle's first look, 300 ms after the interpreter starts"


def screen_updates(arrivals, until):
    """The screen updates among the chunks' arrival times up to until: their
    number and the longest time between two of them (from the first on, so
    that the wait for the first output does not count), in seconds."""
    starts = []
    last = None
    for a in arrivals:
        if a > until:
            break
        if last is None or a - last > UPDATE_GAP:
            starts.append(a)
        last = a
    gaps = [b - a for a, b in zip(starts, starts[1:])]
    return len(starts), max(gaps) if gaps else 0.0


def output(t, path, contents, screen=False):
    """cat of the file at the prompt: the time, the bytes on the wire,
    whether what arrived is right, and in advanced mode the screen updates
    while it ran and the longest gap between them. In advanced mode only
    what the screen showed when it was read goes out, so the check is the
    final screen: the file's last lines, the marker and the prompt, exactly."""
    mark = len(t.data)
    wire = t.wire
    start = now()
    command, text = marker()
    t.arrivals = []
    t.send(b"cat " + path.encode() + b"; " + command + t.eol)
    t.expect(text, timeout=900, start=mark)
    took = now() - start
    updates = screen_updates(t.arrivals, start + took)
    t.arrivals = None
    if screen:
        t.expect(PROMPT, timeout=30, start=mark)
        t.drain(quiet=0.5, limit=5)  # the screen settles
    else:
        t.drain()
    wire = t.wire - wire
    if screen:
        lines = t.shown()
        tail = contents.decode().splitlines()[-(t.screen.rows - 2):]
        ok = lines == tail + [text.decode(), PROMPT.decode()]
        if not ok:
            print("final screen differs:\n  " + "\n  ".join(lines), file=sys.stderr)
    else:
        # A bare carriage return travels as CR NUL; the terminal's line ends as CR LF.
        got = bytes(t.data[mark:]).replace(b"\r\0", b"\r").replace(b"\r\n", b"\n")
        ok = contents in got
    return took, wire, ok, updates


def input_typed(t, size, timeout=900):
    """Types size bytes; the command reading them reports their digest.
    None when the digest does not come in time (bytes lost or held)."""
    rng = random.Random(next(_marks))  # a digest of its own
    alphabet = b"abcdefghijklmnopqrstuvwxyz0123456789"
    block = bytes(rng.choice(alphabet) for _ in range(65536))
    data = (block * (size // len(block) + 1))[:size]
    digest = hashlib.md5(data).hexdigest().encode()
    mark = len(t.data)
    command, text = marker()
    t.send(b"stty raw -echo; %s; python3 %s %d; stty sane" % (command, READER_PATH.encode(), size) + t.eol)
    after = t.expect(text, timeout=30, start=mark)
    t.drain(quiet=0.05)
    start = now()
    t.send_reading(data)
    try:
        t.expect(digest, timeout=timeout, start=after)
    except Timeout:
        return None
    took = now() - start
    t.drain()
    return took


def median_spread(values):
    values = [v for v in values if v is not None]
    if not values:
        return None, None, None
    return statistics.median(values), min(values), max(values)


class Results:
    def __init__(self, path):
        self.rows = []  # (figure, unit, ours, peer, better)
        self.raw = open(path, "w")

    def record(self, figure, side, unit, values, **extra):
        self.raw.write(json.dumps(dict(figure=figure, side=side, unit=unit, values=values,
                                       time=time.time(), **extra)) + "\n")
        self.raw.flush()

    def row(self, figure, unit, ours, peer, better="lower", design=None):
        """design: the system's own timing or size that sets the figure,
        said beside it (and the chart draws such rows apart)."""
        self.rows.append((figure, unit, ours, peer, better, design))

    def table(self):
        lines = ["| figure | ours | peer | ours/peer |", "|---|---|---|---|"]
        for figure, unit, ours, peer, better, design in self.rows:
            def cell(v):
                if v is None or v[0] is None:
                    return "n/a"
                m, lo, hi = v
                if lo == hi:
                    return "%s %s" % (fmt(m), unit)
                return "%s %s (%s..%s)" % (fmt(m), unit, fmt(lo), fmt(hi))
            ratio = "n/a"
            if ours and peer and ours[0] is not None and peer[0] not in (None, 0):
                ratio = "%.2f" % (ours[0] / peer[0])
            note = " [by design: %s]" % design if design else ""
            lines.append("| %s (%s is better)%s | %s | %s | %s |" % (figure, better, note, cell(ours), cell(peer), ratio))
        return "\n".join(lines)


def fmt(v):
    if isinstance(v, float):
        if abs(v) >= 100:
            return "%.0f" % v
        if abs(v) >= 10:
            return "%.1f" % v
        return "%.2f" % v if abs(v) >= 0.1 else "%.3f" % v
    return str(v)


def size_text(n):
    return "%g MB" % (n / 1e6) if n >= 1e6 else "%d KB" % (n // 1000)


def sessions_up(side, n, mode="advanced", errors=None):
    """Opens n sessions at once, each logged in; each echoes its own pattern.
    Returns the sessions that made it and the time until all were served."""
    out = [None] * n
    start = now()

    def one(i):
        try:
            t = side.login(mode, wait=60 + n)
            pattern = b"P%d_%d" % (i, random.randrange(10 ** 6))
            t.send(b"echo " + pattern[:1] + b"''" + pattern[1:] + b"\r\n")
            t.expect(pattern, timeout=60)
            out[i] = t
        except Exception as e:  # noqa: BLE001 - a failed session is counted, not fatal
            if errors is not None:
                errors.append("%s: %s" % (side.name, e))

    threads = [threading.Thread(target=one, args=(i,)) for i in range(n)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    return [t for t in out if t], now() - start


def idle_cost(side, seconds):
    pids = side.session_pids()
    before = cpu_and_wakeups(pids)
    time.sleep(seconds)
    after = cpu_and_wakeups(pids)
    # Threads that ended meanwhile take their time with them: only what the
    # threads alive at the end spent counts.
    ns = sum(v[0] - before.get(tid, (0, 0))[0] for tid, v in after.items())
    slices = sum(v[1] - before.get(tid, (0, 0))[1] for tid, v in after.items())
    return ns / 1000 / seconds, slices / seconds


def pipe_ceiling(path, size, errors):
    """The kernel alone taking size one-byte writes into a 4096-byte pipe
    (bench/pipe_ceiling.cpp): MB/s and the bytes per read of its reader."""
    r = subprocess.run([path, str(size)], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        n, seconds, reads = r.stdout.split()
        return int(n) / float(seconds) / 1e6, int(n) / int(reads)
    except ValueError:
        errors.append("pipe_ceiling failed: %s" % r.stderr.decode(errors="replace").strip())
        return None, None


def wake_ceiling(path, seconds, errors):
    """The kernel alone waking a thread each 300 ms (bench/wake_ceiling.cpp):
    its CPU in us/s, the floor of an idle session's screen cycle."""
    r = subprocess.run([path, str(seconds)], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        return float(r.stdout.split()[0])
    except (ValueError, IndexError):
        errors.append("wake_ceiling failed: %s" % r.stderr.decode(errors="replace").strip())
        return None


def output_ceiling(path, kind, file, errors):
    """The ceilings of advanced mode's output (bench/output_ceiling.cpp):
    libvterm's screen alone ("vterm", at the session's size) or the
    pseudo-terminal alone ("pty") taking the file; MB/s."""
    argv = [path, kind, file] + ([str(ROWS), str(COLUMNS)] if kind == "vterm" else [])
    r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        n, seconds = r.stdout.split()
        return int(n) / float(seconds) / 1e6
    except ValueError:
        errors.append("output_ceiling %s failed: %s" % (kind, r.stderr.decode(errors="replace").strip()))
        return None


def pam_time(user, password, rounds, session=False):
    """PAM's share of a login through the layer's service, which the peer's
    login pays as well: the check (authentication and account), or with
    session the opening of the session (as root, as the session keeper runs
    it), so that our login's own overhead is the rest."""
    helper = os.path.join(os.path.dirname(os.path.abspath(__file__)), "pam_probe.py")
    times = []
    for _ in range(rounds):
        r = subprocess.run(["/usr/bin/python3", helper] + (["--session"] if session else []) + [user],
                           input=b"" if session else password.encode(), stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE)
        if r.returncode == 0:
            times.append(float(r.stdout))
    return times


# Reads the typed bytes and prints their digest. It keeps only the alphabet
# of the data (the end of the command line may reach it too) and stops by
# itself after the size: a reader that ended only at its next write would
# take the next command's first bytes.
READER = '''import hashlib, os, sys
n = int(sys.argv[1])
keep = b"abcdefghijklmnopqrstuvwxyz0123456789"
drop = bytes(c for c in range(256) if c not in keep)
h = hashlib.md5()
while n > 0:
    b = os.read(0, 65536)
    if not b:
        break
    b = b.translate(None, drop)[:n]
    h.update(b)
    n -= len(b)
print(h.hexdigest())
'''
READER_PATH = ""


def make_file(path, size):
    with open(path, "w") as f:
        n = 0
        while n < size:
            line = "line %08d %s\n" % (n // 64, "x" * 49)
            f.write(line)
            n += len(line)
    os.chmod(path, 0o644)
    with open(path, "rb") as f:
        return f.read()


class Figures:
    """Values per figure and side, collected over the rounds."""

    def __init__(self):
        self.values = {}

    def add(self, figure, side, value):
        self.values.setdefault((figure, side), []).append(value)

    def get(self, figure, side):
        return self.values.get((figure, side), [])

    def spread(self, figure, side, scale=1.0):
        return median_spread([v * scale if v is not None else None for v in self.get(figure, side)])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--user", required=True)
    ap.add_argument("--password-file", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--ceiling", required=True, help="the pipe_ceiling program")
    ap.add_argument("--output-ceiling", required=True, help="the output_ceiling program")
    ap.add_argument("--wake-ceiling", help="the wake_ceiling program")
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--only", choices=("login",),
                    help="login: only the telnet login rows of both sides, the PAM rows and the login's breakdown, "
                         "in the same rounds as a full run (a minute or two)")
    cfg = ap.parse_args()
    # A stop from outside still takes the servers and the peers down.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    with open(cfg.password_file) as f:
        cfg.password = f.read().strip()
    quick = cfg.quick
    logins_only = cfg.only == "login"
    rounds = 2 if quick else 5
    size = 1000 * 1000 if quick else 20 * 1000 * 1000
    # Advanced mode's output once more with a file ten times as large: the
    # screen must keep moving however long the output runs.
    large = None if quick else 200 * 1000 * 1000
    keys = 20 if quick else 200
    counts = [1, 3] if quick else [1, 50, 200, 500]
    burst = 5 if quick else 200
    idle_s = 1 if quick else 5
    # Typing goes through the translator one keystroke at a time: when ours
    # is slow, it types what fits in this many seconds (at least 64 KB) and
    # says so, rather than the whole size.
    typing_budget = 5 if quick else 60

    os.makedirs(cfg.out, exist_ok=True)
    res = Results(os.path.join(cfg.out, "results.jsonl"))
    home = os.path.expanduser("~" + cfg.user)
    big = os.path.join(home, "bench-output.txt")
    contents = make_file(big, size) if not logins_only else b""
    global READER_PATH
    READER_PATH = os.path.join(home, "bench-reader.py")
    with open(READER_PATH, "w") as f:
        f.write(READER)
    os.chmod(READER_PATH, 0o644)

    ours, peer = Ours(cfg), Peer(cfg)
    sides = [ours, peer]
    errors = []
    fig = Figures()
    typed = {"ours": size, "peer": size}

    def check(ok, what):
        if not ok:
            errors.append(what)
        return ok

    try:
        if size > 1 << 16 and not logins_only:
            # A first measure, in a session of its own, decides how much ours
            # types.
            progress("how fast ours takes typed input")
            t = ours.login("advanced")
            probe = 1 << 16
            took = input_typed(t, probe, typing_budget * 4 + 30)
            t.close()
            rate = probe / took if took else 0
            typed["ours"] = min(size, max(probe, int(rate * typing_budget) // 4096 * 4096))
        # Telnet: login phases, keystrokes, output and input, interleaved.
        pam, pam_session = [], []
        for r in range(rounds):
            progress("telnet round %d of %d" % (r + 1, rounds))
            # The PAM check alone, in the same rounds, so that the same load
            # weighs on it as on the logins.
            pam += pam_time(cfg.user, cfg.password, 2)
            pam_session += pam_time(cfg.user, cfg.password, 2, session=True)
            for s in sides:
                modes = ("advanced", "line") if s is ours else ("advanced",)
                for mode in modes:
                    tm = {}
                    t = s.login(mode, tm)
                    fig.add("login_" + mode, s.name, tm)
                    if s is ours and s.events:
                        fig.add("login_phases", s.name,
                                s.events.login_phases(s.manager, tm["password_at"], tm["output_at"]))
                    if logins_only:
                        t.close()
                        continue
                    p50, p95 = keystrokes(t, keys)
                    fig.add("keystroke_p50_" + mode, s.name, p50 * 1e6)
                    fig.add("keystroke_p95_" + mode, s.name, p95 * 1e6)
                    on_screen = s is ours and mode == "advanced"
                    took, wire, ok, (updates, gap) = output(t, big, contents, screen=on_screen)
                    check(ok, "%s: the output of cat in %s mode differs" % (s.name, mode))
                    fig.add("output_" + mode, s.name, size / took / 1e6 if ok else None)
                    fig.add("wire_" + mode, s.name, wire / size)
                    if on_screen:
                        fig.add("updates_advanced", s.name, float(updates))
                        fig.add("gap_advanced", s.name, gap * 1000)
                        # Its ceilings, in the same round.
                        vt = output_ceiling(cfg.output_ceiling, "vterm", big, errors)
                        fig.add("output_ceiling_vterm", "libvterm", vt)
                        fig.add("output_ceiling_pty", "kernel", output_ceiling(cfg.output_ceiling, "pty", big, errors))
                        fig.add("output_of_vterm", s.name, size / took / 1e6 / vt if ok and vt else None)
                    if mode == "advanced":
                        n = typed[s.name]
                        limit = typing_budget * 4 + 30 if s is ours and size > 1 << 16 else 900
                        took = input_typed(t, n, limit)
                        check(took, "%s: %d bytes typed, but their digest did not come within %d s" % (s.name, n, limit))
                        fig.add("input", s.name, n / took / 1e6 if took else None)
                        if s is ours:
                            # The machine's ceiling for it, in the same round.
                            rate, per_read = pipe_ceiling(cfg.ceiling, size, errors)
                            fig.add("input_ceiling", "kernel", rate)
                            fig.add("input_ceiling_read", "kernel", per_read)
                            fig.add("input_of_ceiling", s.name, n / took / 1e6 / rate if took and rate else None)
                    t.close()
        for key, side in sorted(fig.values):
            res.record(key, side, "s, us or MB/s", fig.values[(key, side)])
        res.record("pam_check", "ours", "s", pam)
        res.record("pam_session", "ours", "s", pam_session)

        def phase(side, mode, key, scale=1000.0):
            return median_spread([tm[key] * scale for tm in fig.get("login_" + mode, side) if key in tm])

        # The peer has one mode: its login stands beside both of ours.
        for mode in ("advanced", "line"):
            for key, label, design in (
                    ("connect_to_prompt", "connect to first prompt", "a 1 s pause before the prompt"),
                    ("name_to_password_prompt", "account name to password prompt", "a 1 s pause before the prompt"),
                    ("password_to_output", "password to first output", None),
                    ("output_to_ready", "first output to command ready",
                     FIRST_LOOK if mode == "advanced" else None),
                    ("total", "whole login, connect to command ready", "holds the two 1 s pauses")):
                res.row("telnet login, %s mode: %s" % (mode, label), "ms", phase("ours", mode, key),
                        phase("peer", "advanced", key), design=design)
            res.row("telnet login, %s mode: translator's question answered to the interpreter's prompt" % mode, "ms",
                    phase("ours", mode, "answer_to_prompt"), None,
                    design=FIRST_LOOK if mode == "advanced" else None)
        pam_ms = median_spread([p * 1000 for p in pam])
        session_ms = median_spread([p * 1000 for p in pam_session])
        res.row("login: PAM check alone (both pay it)", "ms", pam_ms, None)
        res.row("login: PAM session alone (both pay it)", "ms", session_ms, None)
        if pam_ms[0] is not None and session_ms[0] is not None:
            beyond = [tm["password_to_output"] * 1000 - pam_ms[0] - session_ms[0]
                      for mode in ("advanced", "line") for tm in fig.get("login_" + mode, "ours")]
            res.row("login: password to first output beyond PAM (goal: 10 ms at most)", "ms", median_spread(beyond),
                    None)
        phases = [p for p in fig.get("login_phases", "ours") if p]
        labels = (("to_keeper", "password to the session keeper's process (the request)"),
                  ("keeper_exec", "keeper's process to ntsession running"),
                  ("keeper_to_starter", "ntsession to its fork of the starter (the PAM check beside it, the PAM "
                                        "session, the cgroup)"),
                  ("starter_exec", "starter's process to sesslaunch running"),
                  ("hand_over", "sesslaunch to the command's process (service start, hand-over)"),
                  ("command_exec", "command's process to conbridge running"),
                  ("command_to_output", "conbridge running to its question at the client"))
        for key, label in labels:
            res.row("login breakdown: " + label, "ms", median_spread([p[key] * 1000 for p in phases]), None)
        if phases and pam_ms[0] is not None and session_ms[0] is not None:
            res.row("login breakdown: password to the starter's process beyond PAM (request, keeper)", "ms",
                    median_spread([(p["to_keeper"] + p["keeper_exec"] + p["keeper_to_starter"]) * 1000 - pam_ms[0]
                                   - session_ms[0] for p in phases]), None)
        if logins_only:
            raise PartDone()
        for mode in ("advanced", "line"):
            for q in ("p50", "p95"):
                res.row("keystroke round trip %s, %s mode" % (q, mode), "us",
                        fig.spread("keystroke_%s_%s" % (q, mode), "ours"),
                        fig.spread("keystroke_%s_advanced" % q, "peer"),
                        design=KEY_PAUSE if mode == "advanced" else None)
        for mode in ("advanced", "line"):
            res.row("output %s cat, %s mode" % (size_text(size), mode), "MB/s", fig.spread("output_" + mode, "ours"),
                    fig.spread("output_advanced", "peer"), "higher")
            res.row("output bytes on the wire per byte, %s mode" % mode, "", fig.spread("wire_" + mode, "ours"),
                    fig.spread("wire_advanced", "peer"),
                    design="the screen as it was read, every 100 ms" if mode == "advanced" else None)
            if mode == "advanced":
                res.row("output %s cat, advanced mode: screen updates" % size_text(size), "",
                        fig.spread("updates_advanced", "ours"), None, "higher")
                res.row("output %s cat, advanced mode: longest gap between screen updates (goal: 250 ms at most)"
                        % size_text(size), "ms", fig.spread("gap_advanced", "ours"), None)
                res.row("output %s cat, advanced mode: ours as a fraction of libvterm's screen alone (goal: 0.9)"
                        % size_text(size), "", fig.spread("output_of_vterm", "ours"), None, "higher")
                res.row("output ceiling: libvterm's screen alone, %dx%d, fed the file in 4 KB writes"
                        % (COLUMNS, ROWS), "MB/s", fig.spread("output_ceiling_vterm", "libvterm"), None, "higher")
                res.row("output ceiling: the pseudo-terminal alone", "MB/s", fig.spread("output_ceiling_pty", "kernel"),
                        None, "higher")
        res.row("input typed, advanced mode (ours %s, peer %s)" % (size_text(typed["ours"]), size_text(typed["peer"])),
                "MB/s", fig.spread("input", "ours"), fig.spread("input", "peer"), "higher")
        res.row("input ceiling: the kernel alone, one byte per write into a 4096-byte pipe (%s)" % size_text(size),
                "MB/s", fig.spread("input_ceiling", "kernel"), None, "higher")
        res.row("input typed, ours as a fraction of that ceiling", "", fig.spread("input_of_ceiling", "ours"), None,
                "higher")

        if large:
            progress("advanced mode's output of %s" % size_text(large))
            path = os.path.join(home, "bench-output-large.txt")
            try:
                data = make_file(path, large)
                t = ours.login("advanced")
                took, _, ok, (updates, gap) = output(t, path, data, screen=True)
                t.close()
                check(ok, "ours: the output of cat of %s in advanced mode differs" % size_text(large))
                vt = output_ceiling(cfg.output_ceiling, "vterm", path, errors)
                rate = large / took / 1e6 if ok else None
                res.record("output_large", "ours", "MB/s,updates,ms,MB/s", [rate, updates, gap * 1000, vt])
                label = "output %s cat, advanced mode" % size_text(large)
                res.row(label, "MB/s", (rate,) * 3, None, "higher")
                res.row(label + ": screen updates", "", (float(updates),) * 3, None, "higher")
                res.row(label + ": longest gap between screen updates (goal: 250 ms at most)", "ms",
                        (gap * 1000,) * 3, None)
                res.row(label + ": ours as a fraction of libvterm's screen alone (goal: 0.9)", "",
                        (rate / vt if rate and vt else None,) * 3, None, "higher")
            finally:
                data = None
                try:
                    os.unlink(path)
                except OSError:
                    pass

        # rlogin and rexec, interleaved.
        rfig = Figures()
        for r in range(rounds):
            progress("rlogin and rexec round %d of %d" % (r + 1, rounds))
            for s in sides:
                tm = {}
                t = s.rlogin(tm)
                rfig.add("rlogin", s.name, tm)
                p50, _ = keystrokes(t, max(keys // 4, 10))
                rfig.add("rlogin_key", s.name, p50 * 1e6)
                # Ours in advanced mode sends what the screen shows: the marker
                # is its check there.
                took, _, ok, _ = output(t, big, contents)
                ok = ok or s is ours
                check(ok, "%s: the output of cat over rlogin differs" % s.name)
                rfig.add("rlogin_out", s.name, size / took / 1e6 if ok else None)
                t.close()
                first, end, out = s.rexec(b"echo hello")
                check(out.replace(b"\r\n", b"\n") == b"hello\n", "%s: rexec echo gave %r" % (s.name, out[:100]))
                rfig.add("rexec_first", s.name, first * 1000)
                rfig.add("rexec_end", s.name, end * 1000)
                first, end, out = s.rexec(b"cat " + big.encode(), timeout=600)
                check(out == contents, "%s: rexec cat gave %d bytes, not the file's %d" % (s.name, len(out), size))
                rfig.add("rexec_bulk", s.name, size / max(end - first, 1e-6) / 1e6 if out == contents else None)
        for key, side in sorted(rfig.values):
            res.record(key, side, "s, us or MB/s", rfig.values[(key, side)])

        def rphase(side, key):
            return median_spread([tm[key] * 1000 for tm in rfig.get("rlogin", side)])

        res.row("rlogin: connect to password prompt", "ms", rphase("ours", "connect_to_prompt"),
                rphase("peer", "connect_to_prompt"))
        res.row("rlogin: password to first output", "ms", rphase("ours", "password_to_output"),
                rphase("peer", "password_to_output"))
        res.row("rlogin: password to command ready", "ms", rphase("ours", "password_to_ready"),
                rphase("peer", "password_to_ready"), design=FIRST_LOOK)
        res.row("rlogin: keystroke round trip p50, advanced mode", "us", rfig.spread("rlogin_key", "ours"),
                rfig.spread("rlogin_key", "peer"), design=KEY_PAUSE)
        res.row("rlogin: output %s cat, advanced mode" % size_text(size), "MB/s", rfig.spread("rlogin_out", "ours"),
                rfig.spread("rlogin_out", "peer"), "higher")
        res.row("rexec: connect to the first output of echo", "ms", rfig.spread("rexec_first", "ours"),
                rfig.spread("rexec_first", "peer"))
        res.row("rexec: echo, connect to end", "ms", rfig.spread("rexec_end", "ours"), rfig.spread("rexec_end", "peer"))
        res.row("rexec: cat %s, first byte to end" % size_text(size), "MB/s", rfig.spread("rexec_bulk", "ours"),
                rfig.spread("rexec_bulk", "peer"), "higher", design="a relay of 1024 bytes a read")

        # Whole sessions on both sides, growing their number: every process
        # of the side (ours: the root's system process and all it started,
        # the servers, the starters, the translators, their interpreters and
        # shells; the peer's: the super-server and all it started, telnetd,
        # login and the shells), counted from the side with no session.
        for s in sides:
            progress("whole sessions: %s" % s.name)
            time.sleep(1)  # the last rounds' sessions wind down
            pids = s.session_pids()
            base = ServerMemory(pids)
            base_parts = threads_and_descriptors(pids)
            cpu0, wake0 = idle_cost(s, idle_s)
            res.record("idle", s.name, "us/s,wakeups/s", [cpu0, wake0], sessions=0)
            held = []
            s.whole = {}
            for n in counts:
                # In waves of at most 100: a connection that our paced accept
                # loop leaves waiting for a minute is given up.
                while len(held) < n:
                    more, _ = sessions_up(s, min(n - len(held), 100), errors=errors)
                    held += more
                    if not more:
                        break
                time.sleep(0.5)
                s.whole[n] = whole_sessions(s, base, base_parts, len(held), idle_s, (cpu0, wake0))
                res.record("whole_session", s.name, "per session", s.whole[n], sessions=len(held))
            for t in held:
                t.close()
            time.sleep(1)

        for n in counts:
            for key, label, unit, design in (
                    ("pss", "PSS", "KB", None), ("pss_anon", "PSS, anonymous part", "KB", None),
                    ("threads", "threads", "", None), ("descriptors", "descriptors", "", None),
                    ("cpu", "idle CPU", "us/s", None),
                    ("wakeups", "idle wake-ups", "/s", "a screen cycle each 300 ms at rest")):
                res.row("whole session at %d sessions: %s per session" % (n, label), unit,
                        (ours.whole[n][key],) * 3, (peer.whole[n][key],) * 3, design=design)
        if cfg.wake_ceiling:
            progress("idle ceiling")
            floor = wake_ceiling(cfg.wake_ceiling, max(idle_s, 3), errors)
            res.record("idle_ceiling", "kernel", "us/s", [floor])
            res.row("idle ceiling: the kernel alone, one thread waking each 300 ms and doing nothing", "us/s",
                    (floor,) * 3 if floor is not None else None, None, design="a screen cycle each 300 ms at rest")

        # Capacity: a burst of sessions at once, each with its own pattern.
        for s in sides:
            progress("a burst of %d sessions: %s" % (burst, s.name))
            got, took = sessions_up(s, burst, errors=errors)
            s.burst = (len(got), took)
            res.record("capacity", s.name, "served,s", [len(got), took], sessions=burst)
            for t in got:
                t.close()
            time.sleep(1)
        res.row("burst of %d: sessions served" % burst, "", (float(ours.burst[0]),) * 3,
                (float(peer.burst[0]),) * 3, "higher")
        res.row("burst of %d: time until all served" % burst, "s", (ours.burst[1],) * 3, (peer.burst[1],) * 3,
                design="one session accepted each 500 ms")
    except PartDone:
        pass
    finally:
        for s in sides:
            s.stop()
        for path in (big, READER_PATH):
            try:
                os.unlink(path)
            except OSError:
                pass

    header = ("ours: vtermd, ttylinkd and jobrund with conbridge and the layer's cmd; peer: inetutils telnetd, "
              "in.rlogind and in.rexecd under openbsd-inetd; the account's password hashed with SHA-512 at 1000 rounds")
    table = res.table() + "\n\n" + program_table(sides, counts[-1])
    print(header)
    print(table)
    for e in errors:
        print("error:", e)
    with open(os.path.join(cfg.out, "table.md"), "w") as f:
        f.write(header + "\n\n" + table + "\n")
    chart(res, os.path.join(cfg.out, "ratios.png"))
    return 1 if errors else 0


def program_table(sides, n):
    """Per session at n sessions, by program: processes, threads and
    descriptors, each side's own."""
    lines = ["Per session at %d sessions, by program (against the side with none):" % n, "",
             "| side | program | processes | threads | descriptors |", "|---|---|---|---|---|"]
    for s in sides:
        whole = getattr(s, "whole", {}).get(n)
        if not whole:
            continue
        for name, (procs, threads, fds) in sorted(whole["by_program"].items(), key=lambda kv: -kv[1][2]):
            lines.append("| %s | %s | %.2f | %.2f | %.2f |" % (s.name, name, procs, threads, fds))
        lines.append("| %s | all | | %.2f | %.2f |" % (s.name, whole["threads"], whole["descriptors"]))
    return "\n".join(lines)


def chart(res, path):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("no chart: Debian's python3-matplotlib is missing", file=sys.stderr)
        return
    labels, ratios, colors = [], [], []
    for figure, unit, ours, peer, better, design in res.rows:
        if not ours or not peer or ours[0] is None or peer[0] in (None, 0) or ours[0] <= 0:
            continue
        r = ours[0] / peer[0]
        # Drawn so that above 1 is always better for us.
        r = r if better == "higher" else 1 / r
        labels.append(figure + (" [by design]" if design else ""))
        ratios.append(r)
        # Where the design's own timing or size sets the figure, apart from
        # where we are ahead or behind by our own doing.
        colors.append("tab:blue" if design else "tab:green" if r >= 1 else "tab:red")
    fig, ax = plt.subplots(figsize=(9, 0.4 * len(labels) + 1.5))
    ax.barh(range(len(labels)), ratios, color=colors)
    ax.set_yticks(range(len(labels)))
    ax.set_yticklabels(labels, fontsize=8)
    ax.set_xscale("log")
    ax.axvline(1, color="black", linewidth=0.8)
    ax.set_xlabel("advantage of ours over the peer (above 1: ours is better; log scale)\n"
                  "blue: set by the design's own timing or size")
    ax.invert_yaxis()
    fig.tight_layout()
    fig.savefig(path, dpi=100)


if __name__ == "__main__":
    sys.exit(main())
