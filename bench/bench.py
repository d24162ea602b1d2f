#!/usr/bin/python3
"""Side-by-side benchmark of our servers and the peers a user would pick for
the same protocols, on loopback. Started by bench/run, which installs the
peers and prepares the account; see the README.

Every figure is the median of interleaved rounds (ours, peer, ours, ...)
with its spread (min..max). The table goes to standard output, the raw
results as JSON lines to the results file, and a chart of the ratios to a PNG.
"""
import argparse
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
import subprocess
import sys
import tempfile
import threading
import time

IAC, DONT, DO, WONT, WILL, SB, SE = 255, 254, 253, 252, 251, 250, 240
BINARY, ECHO, SGA, TTYPE, NAWS = 0, 1, 3, 24, 31
MARK_CMD = b"echo BENCH_$((6*7))"
MARK = b"BENCH_42"


def now():
    return time.monotonic()


class Timeout(Exception):
    pass


class Telnet:
    """A small telnet client: answers the negotiation (terminal type, window
    size, echo and go-ahead suppression), keeps the data bytes and counts the
    bytes on the wire."""

    def __init__(self, port, term=b"VT100", timeout=30):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sock.setblocking(False)
        self.term = term
        self.data = bytearray()
        self.wire = 0
        self.state = 0  # 0 data, 1 after IAC, 2 option verb, 3 subnegotiation, 4 IAC in it
        self.verb = 0
        self.sb = bytearray()
        self.answered = set()
        self.closed = False

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def _reply(self, verb, opt):
        if (verb, opt) in self.answered:
            return
        self.answered.add((verb, opt))
        if verb == DO:
            yes = opt in (TTYPE, NAWS, SGA, BINARY)
            self._raw(bytes([IAC, WILL if yes else WONT, opt]))
            if yes and opt == NAWS:
                self._raw(bytes([IAC, SB, NAWS, 0, 80, 0, 25, IAC, SE]))
        elif verb == WILL:
            yes = opt in (ECHO, SGA, BINARY)
            self._raw(bytes([IAC, DO if yes else DONT, opt]))

    def _raw(self, b):
        self.sock.setblocking(True)
        try:
            self.sock.sendall(b)
        finally:
            self.sock.setblocking(False)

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
            return False
        self._feed(chunk)
        return True

    def expect(self, pattern, timeout=30, start=0):
        """Waits until pattern (bytes or compiled regex) is in the data from
        start on; returns the end index of the match."""
        deadline = now() + timeout
        while True:
            if isinstance(pattern, bytes):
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

    def send(self, b):
        self._raw(b.replace(b"\xff", b"\xff\xff"))

    def send_reading(self, b):
        """Sends b while reading what comes back, so that an echo filling the
        buffers cannot stall both ends."""
        b = memoryview(b.replace(b"\xff", b"\xff\xff"))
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


# ---------------------------------------------------------------- sides


class Side:
    name = ""
    user_prompt = b""

    def __init__(self, cfg):
        self.cfg = cfg

    def login(self, mode="advanced", timings=None, wait=30):
        """Logs in and waits until the session command is ready; returns the
        connection. timings gets the phases in seconds; wait bounds the wait
        for the first prompt (a burst waits for the paced accepts)."""
        cfg = self.cfg
        t0 = now()
        t = Telnet(self.port, timeout=wait)
        first_prompt = t.expect(self.user_prompt, timeout=wait)
        t1 = now()
        t.send(cfg.user.encode() + b"\r\n")
        t.expect(b"assword: ", timeout=30, start=first_prompt)
        mark = len(t.data)
        t.send(cfg.password.encode() + b"\r\n")
        t2 = now()
        # First output of the session: past the end of line after the password.
        while True:
            rest = bytes(t.data[mark:]).lstrip(b"\r\n\0")
            if rest:
                break
            if not t.pump(30) and t.closed:
                raise Timeout("session ended after the password")
        t3 = now()
        ready = self.await_command(t, mode)
        t4 = now()
        if timings is not None:
            timings.update(connect_to_prompt=t1 - t0, password_to_output=t3 - t2,
                           output_to_ready=t4 - t3, total=t4 - t0)
        t.drain()
        return t

    def await_command(self, t, mode):
        t.send(MARK_CMD + b"\r\n")
        return t.expect(MARK, timeout=60)

    def server_pids(self):
        return []


def pss_kb(pid):
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def cpu_and_wakeups(pids):
    """On-CPU nanoseconds and time slices of every thread of the processes."""
    ns = slices = 0
    for pid in pids:
        try:
            for tid in os.listdir("/proc/%d/task" % pid):
                with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                    a = f.read().split()
                    ns += int(a[0])
                    slices += int(a[2])
        except OSError:
            pass
    return ns, slices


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


class Ours(Side):
    name = "ours"
    user_prompt = b"Account Name: "

    def __init__(self, cfg):
        super().__init__(cfg)
        self.root = tempfile.mkdtemp(prefix="tvbench-root.")
        os.chmod(self.root, 0o755)
        # The servers run from a directory of the root, beside the translator
        # they launch: the build's, or its stand-in while the build's cannot
        # run a session yet.
        self.tools = cfg.bin
        self.bin = os.path.join(self.root, "bin")
        os.makedirs(self.bin)
        for prog in ("vtermd", "sesslaunch", "conbridge"):
            if os.path.exists(os.path.join(cfg.bin, prog)):
                shutil.copy(os.path.join(cfg.bin, prog), self.bin)
        self.standin = cfg.standin
        self.port = free_port()
        etc = os.path.join(self.root, "system32", "drivers", "etc")
        os.makedirs(etc)
        with open(os.path.join(etc, "services"), "w") as f:
            f.write("telnet\t%d/tcp\n" % self.port)
        # The interpreter the translator runs: the layer's cmd when the build
        # has it, else a stand-in that runs the account's shell.
        system32 = os.path.join(self.root, "system32")
        cmd = os.path.join(self.tools, "cmd")
        if os.path.exists(cmd):
            shutil.copy(cmd, os.path.join(system32, "cmd"))
            self.interpreter = "cmd"
        else:
            with open(os.path.join(system32, "cmd"), "w") as f:
                f.write('#!/bin/sh\nexec "$SHELL" -i\n')
            self.interpreter = "shell stand-in"
        os.chmod(os.path.join(system32, "cmd"), 0o755)
        self.env = dict(os.environ, NT_SYSTEM_ROOT=self.root)
        subprocess.run([os.path.join(self.tools, "ntsysd"), "--daemon", "--root", self.root],
                       env=self.env, check=True, stdout=subprocess.DEVNULL)
        # The capacity burst logs in from one address all at once, beyond the
        # limits before login that a server has by default.
        key = "HKLM\\Software\\Tarvik Software, Inc.\\Tarvik Vtermd Server\\1.0"
        for name in ("MaxPendingLogins", "MaxPendingPerSource"):
            subprocess.run([os.path.join(self.tools, "reg"), "add", key, "/v", name, "/t", "REG_DWORD", "/d", "1024",
                            "/f"], env=self.env, check=True, stdout=subprocess.DEVNULL)
        r = subprocess.run([os.path.join(self.bin, "vtermd"), "install", "start"], env=self.env,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if r.returncode != 0:
            raise SystemExit("vtermd install start failed: %s" % r.stdout.decode(errors="replace"))
        wait_port(self.port)
        self.translator = None  # "real" or "stand-in", seen at the first login
        self.translator_failure = None

    def login(self, mode="advanced", timings=None, wait=30):
        if self.translator is None and os.path.exists(os.path.join(self.bin, "conbridge")):
            try:
                return super().login(mode, timings, wait)
            except Timeout as e:
                if not self.standin:
                    raise
                self.translator_failure = str(e)
        if self.translator is None:
            # Renamed into place: the build's may still be running.
            target = os.path.join(self.bin, "conbridge")
            shutil.copy(self.standin, target + ".new")
            os.rename(target + ".new", target)
            self.translator = "stand-in"
        return super().login(mode, timings, wait)

    def await_command(self, t, mode):
        i = t.expect(re.compile(rb"standin pid=|Use advanced features[^\r\n]*\? "), timeout=60)
        if t.data[:i].endswith(b"standin pid="):
            self.translator = "stand-in"
            return t.expect(b"ready\r\n", timeout=30, start=i)
        self.translator = "real"
        t.send(b"y" if mode == "advanced" else b"n")
        return super().await_command(t, mode)

    def server_pids(self):
        return pids_of(os.path.join(self.bin, "vtermd"))

    def stop(self):
        subprocess.run([os.path.join(self.bin, "vtermd"), "stop", "remove"], env=self.env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for pid in pids_of(os.path.join(self.tools, "ntsysd")):
            if os.path.realpath("/proc/%d/cwd" % pid).startswith(self.root) or self._root_of(pid):
                os.kill(pid, signal.SIGTERM)
        deadline = now() + 15
        while now() < deadline and os.path.exists(os.path.join(self.root, "run", "ntsysd.sock")):
            time.sleep(0.1)
        shutil.rmtree(self.root, ignore_errors=True)

    def _root_of(self, pid):
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                return self.root.encode() in f.read()
        except OSError:
            return False


class Peer(Side):
    name = "peer"
    user_prompt = b"login: "

    def __init__(self, cfg):
        super().__init__(cfg)
        self.dir = tempfile.mkdtemp(prefix="tvbench-peer.")
        self.port = free_port()
        conf = os.path.join(self.dir, "inetd.conf")
        with open(conf, "w") as f:
            f.write("127.0.0.1:%d stream tcp nowait root /usr/sbin/telnetd telnetd\n" % self.port)
        self.inetd = subprocess.Popen(["/usr/sbin/inetd", "-i", "-R", "100000", conf],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_port(self.port)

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


def keystrokes(side, t, n):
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
    t.drain()
    times.sort()
    return times[len(times) // 2], times[int(len(times) * 0.95)]


def output(side, t, path, size):
    mark = len(t.data)
    wire = t.wire
    start = now()
    t.send(b"cat " + path.encode() + b"; " + MARK_CMD + b"\r\n")
    t.expect(MARK, timeout=600, start=mark)
    took = now() - start
    got = bytes(t.data[mark:]).replace(b"\r\n", b"\n").replace(b"\r\0", b"\r")
    t.drain()
    return took, t.wire - wire, got.count(b"line ") >= size // 64


def input_typed(side, t, size):
    """Types size bytes; the command reading them reports their digest."""
    rng = random.Random(7)
    alphabet = b"abcdefghijklmnoprstuvwxyz0123456789"  # no q: it ends the stand-in
    block = bytes(rng.choice(alphabet) for _ in range(65536))
    data = (block * (size // len(block) + 1))[:size]
    digest = hashlib.md5(data).hexdigest().encode()
    translator = getattr(side, "translator", "real")
    if translator == "stand-in":
        # The stand-in echoes each byte as hexadecimal: the echo is the check.
        expected = len(data) * 3
        mark = len(t.data)
        start = now()
        t.send_reading(data)
        while len(t.data) - mark < expected:
            if not t.pump(10) and t.closed:
                raise Timeout("session ended during input")
            if now() - start > 600:
                raise Timeout("input too slow")
        took = now() - start
        echoed = bytes(t.data[mark:mark + expected]).split()
        ok = bytes(int(x, 16) for x in echoed) == data
        return took, ok
    mark = len(t.data)
    # The end of the command line may reach the reader too: it keeps only
    # the alphabet of the data.
    # A marker unlike MARK in its first and last characters: in advanced
    # mode only the cells that changed go out, and the marker may land where
    # MARK stood.
    t.send(b"stty raw -echo; echo TYPE_$((1+1))_GO; stdbuf -o0 tr -dc a-z0-9 | head -c %d | md5sum; stty sane\r\n" % size)
    after = t.expect(b"TYPE_2_GO", timeout=30, start=mark)
    t.drain(quiet=0.05)
    start = now()
    t.send_reading(data)
    t.expect(digest, timeout=600 if size > 10**6 else 20, start=after)
    took = now() - start
    t.drain()
    return took, True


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

    def row(self, figure, unit, ours, peer, better="lower"):
        self.rows.append((figure, unit, ours, peer, better))

    def table(self):
        lines = ["| figure | ours | peer | ours/peer |", "|---|---|---|---|"]
        for figure, unit, ours, peer, better in self.rows:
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
            lines.append("| %s (%s is better) | %s | %s | %s |" % (figure, better, cell(ours), cell(peer), ratio))
        return "\n".join(lines)


def fmt(v):
    if isinstance(v, float):
        if abs(v) >= 100:
            return "%.0f" % v
        if abs(v) >= 10:
            return "%.1f" % v
        return "%.2f" % v if abs(v) >= 0.1 else "%.3f" % v
    return str(v)


def sessions_up(side, n, mode="advanced", errors=None):
    """Opens n sessions at once, each logged in; each echoes its own pattern.
    Returns the sessions that made it and the time until all were served."""
    out = [None] * n
    if getattr(side, "translator", "real") is None:
        side.login().close()  # settles which translator runs before the sessions race
    start = now()

    def one(i):
        try:
            t = side.login(mode, wait=60 + n)
            pattern = b"P%d_%d" % (i, random.randrange(10 ** 6))
            if getattr(side, "translator", "real") == "stand-in":
                t.send(pattern)
                t.expect(b" ".join(b"%02x" % c for c in pattern), timeout=60)
            else:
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
    pids = side.server_pids()
    ns0, sl0 = cpu_and_wakeups(pids)
    time.sleep(seconds)
    ns1, sl1 = cpu_and_wakeups(pids)
    return (ns1 - ns0) / 1000 / seconds, (sl1 - sl0) / seconds


def pam_check_time(user, password, rounds):
    """The PAM check alone (the layer's service), so that our login's own
    overhead is the rest."""
    helper = os.path.join(os.path.dirname(os.path.abspath(__file__)), "pam_probe.py")
    times = []
    for _ in range(rounds):
        r = subprocess.run(["/usr/bin/python3", helper, user], input=password.encode(),
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if r.returncode == 0:
            times.append(float(r.stdout))
    return times


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--standin", default="", help="the test suite's stand-in translator")
    ap.add_argument("--user", required=True)
    ap.add_argument("--password-file", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--quick", action="store_true")
    cfg = ap.parse_args()
    # A stop from outside still takes the servers and the peers down.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    with open(cfg.password_file) as f:
        cfg.password = f.read().strip()
    quick = cfg.quick
    rounds = 2 if quick else 5
    # Typed input through the translator is slow in advanced mode: the quick
    # mode keeps it small so that the test command stays short.
    size = 1 << 14 if quick else 20 * 1000 * 1000
    keys = 20 if quick else 200
    counts = [1, 3] if quick else [1, 10, 50]
    burst = 5 if quick else 200
    idle_s = 1 if quick else 5

    os.makedirs(cfg.out, exist_ok=True)
    res = Results(os.path.join(cfg.out, "results.jsonl"))
    home = os.path.expanduser("~" + cfg.user)
    big = os.path.join(home, "bench-output.txt")
    with open(big, "w") as f:
        n = 0
        while n < size:
            line = "line %08d %s\n" % (n // 64, "x" * 49)
            f.write(line)
            n += len(line)
    os.chmod(big, 0o644)

    ours, peer = Ours(cfg), Peer(cfg)
    sides = [ours, peer]
    errors = []
    try:
        # Login phases and the keystroke round trip, interleaved.
        logins = {s.name: [] for s in sides}
        keyp50 = {s.name: [] for s in sides}
        keyp95 = {s.name: [] for s in sides}
        outs = {s.name: [] for s in sides}
        wires = {s.name: [] for s in sides}
        ins = {s.name: [] for s in sides}
        for r in range(rounds):
            for s in sides:
                tm = {}
                t = s.login("advanced", tm)
                logins[s.name].append(tm)
                p50, p95 = keystrokes(s, t, keys)
                keyp50[s.name].append(p50 * 1e6)
                keyp95[s.name].append(p95 * 1e6)
                if getattr(s, "translator", "real") == "real":
                    took, wire, ok = output(s, t, big, size)
                    outs[s.name].append(size / took / 1e6 if ok else None)
                    wires[s.name].append(wire / size)
                took, ok = input_typed(s, t, size)
                ins[s.name].append(size / took / 1e6 if ok else None)
                if not ok:
                    errors.append("%s: input content differs" % s.name)
                t.close()
        pam = pam_check_time(cfg.user, cfg.password, rounds)
        for s in sides:
            res.record("login", s.name, "s", logins[s.name])
            res.record("keystroke_p50", s.name, "us", keyp50[s.name])
            res.record("input", s.name, "MB/s", ins[s.name])
            res.record("output", s.name, "MB/s", outs[s.name], wire_per_byte=wires[s.name])
        res.record("pam_check", "ours", "s", pam)

        def phase(name, key, scale=1000.0):
            return median_spread([tm[key] * scale for tm in logins[name]])

        res.row("login: connect to first prompt", "ms", phase("ours", "connect_to_prompt"),
                phase("peer", "connect_to_prompt"))
        res.row("login: password to first output", "ms", phase("ours", "password_to_output"),
                phase("peer", "password_to_output"))
        res.row("login: first output to command ready", "ms", phase("ours", "output_to_ready"),
                phase("peer", "output_to_ready"))
        pam_ms = median_spread([p * 1000 for p in pam])
        res.row("login: PAM check alone (both pay it)", "ms", pam_ms, None)
        if pam_ms[0] is not None:
            beyond = [tm["password_to_output"] * 1000 - pam_ms[0] for tm in logins["ours"]]
            res.row("login: password to first output beyond PAM", "ms", median_spread(beyond), None)
        res.row("keystroke round trip p50", "us", median_spread(keyp50["ours"]), median_spread(keyp50["peer"]))
        res.row("keystroke round trip p95", "us", median_spread(keyp95["ours"]), median_spread(keyp95["peer"]))
        res.row("output %d MB cat, advanced mode" % (size // 1000000 or 1), "MB/s",
                median_spread(outs["ours"]), median_spread(outs["peer"]), "higher")
        res.row("output bytes on the wire per byte", "", median_spread(wires["ours"]),
                median_spread(wires["peer"]))
        res.row("input %d MB typed" % (size // 1000000 or 1), "MB/s", median_spread(ins["ours"]),
                median_spread(ins["peer"]), "higher")

        # Memory and idle cost, growing the number of sessions.
        for s in sides:
            base = sum(pss_kb(p) for p in s.server_pids())
            cpu0, wake0 = idle_cost(s, idle_s)
            res.record("idle", s.name, "us/s,wakeups/s", [cpu0, wake0], sessions=0)
            held = []
            for n in counts:
                more, _ = sessions_up(s, n - len(held), errors=errors)
                held += more
                time.sleep(0.5)
                pss = sum(pss_kb(p) for p in s.server_pids())
                per = (pss - base) / max(len(held), 1)
                res.record("pss_per_session", s.name, "KB", [per], sessions=len(held))
                setattr(s, "pss_%d" % n, per)
            cpu, wake = idle_cost(s, idle_s)
            res.record("idle", s.name, "us/s,wakeups/s", [cpu, wake], sessions=len(held))
            s.idle0, s.idleN, s.heldN = (cpu0, wake0), (cpu, wake), len(held)
            for t in held:
                t.close()
            time.sleep(1)
        for n in counts:
            res.row("server PSS per session at %d" % n, "KB", (getattr(ours, "pss_%d" % n),) * 3,
                    (getattr(peer, "pss_%d" % n),) * 3)
        for label, attr in (("idle CPU, 0 sessions", "idle0"), ("idle CPU, %d sessions" % counts[-1], "idleN")):
            res.row(label, "us/s", (getattr(ours, attr)[0],) * 3, (getattr(peer, attr)[0],) * 3)
            res.row(label.replace("CPU", "wake-ups"), "/s", (getattr(ours, attr)[1],) * 3,
                    (getattr(peer, attr)[1],) * 3)

        # Capacity: a burst of sessions at once, each with its own pattern.
        for s in sides:
            base = sum(pss_kb(p) for p in s.server_pids())
            got, took = sessions_up(s, burst, errors=errors)
            pss = sum(pss_kb(p) for p in s.server_pids())
            s.burst = (len(got), took, (pss - base) / max(len(got), 1))
            res.record("capacity", s.name, "served,s", [len(got), took], sessions=burst)
            for t in got:
                t.close()
            time.sleep(1)
        res.row("burst of %d: sessions served" % burst, "", (float(ours.burst[0]),) * 3,
                (float(peer.burst[0]),) * 3, "higher")
        res.row("burst of %d: time until all served" % burst, "s", (ours.burst[1],) * 3, (peer.burst[1],) * 3)
        res.row("server PSS per session at %d" % burst, "KB", (ours.burst[2],) * 3, (peer.burst[2],) * 3)
    finally:
        for s in sides:
            s.stop()
        try:
            os.unlink(big)
        except OSError:
            pass

    header = ("ours: vtermd, translator %s, interpreter %s; peer: inetutils telnetd under openbsd-inetd"
              % (ours.translator or "?", ours.interpreter))
    if ours.translator_failure:
        header += "\n(the build's translator did not reach its question: %s)" % ours.translator_failure[:200]
    table = res.table()
    print(header)
    print(table)
    for e in errors:
        print("error:", e)
    with open(os.path.join(cfg.out, "table.md"), "w") as f:
        f.write(header + "\n\n" + table + "\n")
    chart(res, os.path.join(cfg.out, "ratios.png"))
    return 1 if errors else 0


def chart(res, path):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("no chart: Debian's python3-matplotlib is missing", file=sys.stderr)
        return
    labels, ratios, colors = [], [], []
    for figure, unit, ours, peer, better in res.rows:
        if not ours or not peer or ours[0] is None or peer[0] in (None, 0) or ours[0] <= 0:
            continue
        r = ours[0] / peer[0]
        # Drawn so that above 1 is always better for us.
        r = r if better == "higher" else 1 / r
        labels.append(figure)
        ratios.append(r)
        colors.append("tab:green" if r >= 1 else "tab:red")
    fig, ax = plt.subplots(figsize=(9, 0.4 * len(labels) + 1.5))
    ax.barh(range(len(labels)), ratios, color=colors)
    ax.set_yticks(range(len(labels)))
    ax.set_yticklabels(labels, fontsize=8)
    ax.set_xscale("log")
    ax.axvline(1, color="black", linewidth=0.8)
    ax.set_xlabel("advantage of ours over the peer (above 1: ours is better; log scale)")
    ax.invert_yaxis()
    fig.tight_layout()
    fig.savefig(path, dpi=100)


if __name__ == "__main__":
    sys.exit(main())
