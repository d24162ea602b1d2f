#!/usr/bin/python3
"""A headless terminal against a reference: one case of screen_cases.txt.

The session: Debian's telnet in a pseudo-terminal of the case's size logs in
to the server, answers the question with y and types the case's keys; what
telnet shows goes into a pyte screen. The reference: the account's login
shell in a local pseudo-terminal of the same size, with the environment the
session's shell has, gets the same keys into a second pyte screen. The case
passes when both screens agree cell by cell (character, colours, bold,
underline, reverse) and in the cursor.

    screen_compare.py CASES-FILE CASE PORT ACCOUNT PASSWORD

Exit status 0 when the screens agree, 1 with both pictures and the cells
that differ on standard output, 2 when the case cannot be run.
"""

import codecs
import fcntl
import os
import pty
import pwd
import select
import signal
import struct
import sys
import termios
import time

import pyte

# What is compared of each cell.
ATTRIBUTES = ("data", "fg", "bg", "bold", "underscore", "reverse")


class Case:
    """One line of the cases file: NAME COLUMNSxROWS TERM SETTINGS KEYS."""

    def __init__(self, line):
        fields = line.split(None, 4)
        if len(fields) < 4:
            raise ValueError("a case needs a name, a size, a terminal type and settings: " + line)
        self.name = fields[0]
        columns, rows = fields[1].split("x")
        self.columns, self.rows = int(columns), int(rows)
        self.term = fields[2]
        self.settings = [] if fields[3] == "-" else fields[3].split(",")
        keys = fields[4] if len(fields) > 4 else ""
        # Backslash escapes as in Python: \r is Enter, \\ one backslash.
        self.keys = codecs.decode(keys, "unicode_escape").encode("latin-1")


def read_cases(path):
    cases = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith("#"):
                case = Case(line)
                cases[case.name] = case
    return cases


class Screen(pyte.Screen):
    """pyte's screen, taking the private SGR forms (a key mode such as
    xterm's modifyOtherKeys, which vim sets) as no change of rendition."""

    def select_graphic_rendition(self, *attrs, private=False):
        if not private:
            super().select_graphic_rendition(*attrs)


class Terminal:
    """A program in a pseudo-terminal, its output in a pyte screen."""

    def __init__(self, argv, env, columns, rows, account=None, cwd=None):
        self.screen = Screen(columns, rows)
        self.stream = pyte.ByteStream(self.screen)
        self.raw = b""
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            try:
                fcntl.ioctl(0, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))
                if account is not None:
                    os.setgroups([])
                    os.setgid(account.pw_gid)
                    os.setuid(account.pw_uid)
                if cwd:
                    os.chdir(cwd)
                os.execve(argv[0], argv, env)
            finally:
                os._exit(127)
        fcntl.ioctl(self.fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))

    def pump(self, timeout):
        """Feeds what arrives within timeout seconds; False once the program has gone."""
        ready, _, _ = select.select([self.fd], [], [], timeout)
        if not ready:
            return True
        try:
            data = os.read(self.fd, 65536)
        except OSError:
            return False
        if not data:
            return False
        self.raw += data
        self.stream.feed(data)
        return True

    def wait(self, condition, timeout):
        deadline = time.monotonic() + timeout
        while not condition():
            left = deadline - time.monotonic()
            if left <= 0 or not self.pump(min(left, 0.1)):
                return condition()
        return True

    def wait_quiet(self, quiet=0.3, timeout=10):
        """Until nothing has arrived for quiet seconds (at most timeout)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            before = len(self.raw)
            if not self.pump(quiet):
                return
            if len(self.raw) == before:
                return

    def send(self, data):
        while data:
            done = os.write(self.fd, data)
            data = data[done:]

    def close(self):
        try:
            os.kill(self.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        os.waitpid(self.pid, 0)
        os.close(self.fd)


def seen(cell):
    """A cell as a terminal whose own colours are white on black shows it.

    The console has no "default" colour: the translator sends the console's
    white on black as the terminal's own colours and black on white as
    reverse video, so both pictures are compared as they look there."""
    data, fg, bg, bold, underscore, reverse = cell
    fg = "white" if fg == "default" else fg
    bg = "black" if bg == "default" else bg
    if reverse:
        fg, bg = bg, fg
    return (data, fg, bg, bold, underscore, False)


def cells(screen):
    picture = []
    for y in range(screen.lines):
        row = screen.buffer[y]
        picture.append([seen(tuple(getattr(row[x], a) for a in ATTRIBUTES)) for x in range(screen.columns)])
    return picture, (screen.cursor.y, screen.cursor.x)


def differences(session, reference, limit=20):
    got, got_cursor = cells(session)
    want, want_cursor = cells(reference)
    found = []
    if got_cursor != want_cursor:
        found.append("cursor at row %d column %d, the reference's at row %d column %d" % (got_cursor + want_cursor))
    for y, (g_row, w_row) in enumerate(zip(got, want)):
        for x, (g, w) in enumerate(zip(g_row, w_row)):
            if g != w and len(found) < limit:
                found.append("row %d column %d: %r, the reference %r" % (y, x, g, w))
    return found


def show(title, screen):
    lines = ["--- %s (cursor at row %d column %d)" % (title, screen.cursor.y, screen.cursor.x)]
    lines += ["|" + line.rstrip() for line in screen.display]
    return "\n".join(lines)


def main():
    if len(sys.argv) != 6:
        print(__doc__)
        return 2
    cases_file, name, port, account_name, password = sys.argv[1:]
    case = read_cases(cases_file).get(name)
    if case is None:
        print("no case named " + name)
        return 2
    account = pwd.getpwnam(account_name)

    # The reference: the login shell as the session's interpreter runs it.
    env = {
        "HOME": account.pw_dir, "USER": account.pw_name, "LOGNAME": account.pw_name,
        "SHELL": account.pw_shell, "PATH": "/usr/local/bin:/usr/bin:/bin",
        "TERM": "xterm", "LANG": "C.UTF-8",
    }
    reference = Terminal([account.pw_shell, "-l", "-i"], env, case.columns, case.rows, account, account.pw_dir)
    session = Terminal(["/usr/bin/telnet", "127.0.0.1", port],
                       {"TERM": case.term, "PATH": "/usr/bin:/bin"}, case.columns, case.rows)
    try:
        for prompt, answer in ((b"Account Name: ", account_name.encode() + b"\r"),
                               (b"Password: ", password.encode() + b"\r"),
                               (b"(y/n) [", b"y")):
            if not session.wait(lambda: prompt in session.raw, 20):
                print("no %r from the server:\n%s" % (prompt, show("session", session.screen)))
                return 2
            session.send(answer)

        reference.wait_quiet()
        prompt = reference.screen.display[0].rstrip()
        reference.send(case.keys)
        reference.wait_quiet()
        # The session's first picture is its shell's prompt; the keys go once it is there.
        if not prompt or not session.wait(lambda: session.screen.display[0].rstrip() == prompt, 20):
            print("no prompt %r in the session:\n%s" % (prompt, show("session", session.screen)))
            return 1
        session.send(case.keys)
        agreed = session.wait(lambda: not differences(session.screen, reference.screen), 15)
        if agreed:
            return 0
        print("case %s: the screens differ" % case.name)
        print("\n".join(differences(session.screen, reference.screen)))
        print(show("session", session.screen))
        print(show("reference", reference.screen))
        return 1
    finally:
        session.close()
        reference.close()


if __name__ == "__main__":
    sys.exit(main())
