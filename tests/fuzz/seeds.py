#!/usr/bin/env python3
"""Writes the harnesses' seed corpora (corpus/<harness>/): a few well-formed
inputs of each parser, so that the fuzzer starts from the real protocol."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def write(harness, name, data):
    d = os.path.join(HERE, "corpus", harness)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


# ---- telnet engine: a mode byte, then the client's bytes ----
IAC, SB, SE, WILL, WONT, DO, DONT = 255, 250, 240, 251, 252, 253, 254
def cmd(*b): return bytes([IAC, *b])
ttype = cmd(SB, 24, 0) + b"vt100" + cmd(SE)
naws = cmd(SB, 31, 0, 132, 0, 43) + cmd(SE)
write("telnet_engine_fuzz", "negotiation", b"\x00" + cmd(WILL, 24) + cmd(WILL, 31) + cmd(DO, 1) + cmd(DO, 3)
      + cmd(WONT, 24) + cmd(WILL, 0) + cmd(DONT, 1) + ttype + naws + b"ls\r\n")
write("telnet_engine_fuzz", "suboptions", b"\x00" + cmd(SB, 24, 0) + b"ab" + cmd(241) + cmd(SB, 24, 0)
      + b"x" * 60 + cmd(SE) + cmd(SB, 31, 0, 80) + cmd(SE) + cmd(SB, 24, 0) + b"a\xff\xffb" + cmd(SE))
write("telnet_engine_fuzz", "login", b"\x01" + b"alice\r\n" + cmd(WILL, 24) + ttype + b"secret\r\x00" + b"after")
write("telnet_engine_fuzz", "editing", b"\x81" + b"ab\x08c\r\n" + b"xyz\x15q\r\n" + cmd(244) + cmd(247) + b"\x1bz\n")
write("telnet_engine_fuzz", "short_line", b"\x05" + b"abcdef\r\n" + b"\r\n\n\x00")
write("telnet_engine_fuzz", "data", b"\x00" + b"a\r\nb\r\x00c\r" + cmd(IAC) + cmd(243) + cmd(248) + cmd(246) + cmd(1))

# ---- system process: frames of a client (length, code, payload) ----
def u32(v): return struct.pack("<I", v)
def u64(v): return struct.pack("<Q", v)
def s(b): return u32(len(b)) + b
def frame(op, payload=b""): return u32(len(payload)) + u32(op) + payload
HKLM, HKCU, FIRST_KEY = 1, 2, 16  # manager handles count from 0x1000 in fours
write("sysproc_frames_fuzz", "registry",
      frame(1)
      + frame(10, u64(HKCU) + s(b"Software\\Fuzz") + u32(1))
      + frame(14, u64(FIRST_KEY + 5) + s(b"Value") + u32(1) + s(b"text\x00"))
      + frame(13, u64(FIRST_KEY + 5) + s(b"Value"))
      + frame(12, u64(FIRST_KEY + 5) + u32(0))
      + frame(11, u64(HKLM) + u32(0))
      + frame(15, u64(FIRST_KEY + 5) + s(b"Value"))
      + frame(16, u64(HKCU) + s(b"Software\\Fuzz"))
      + frame(14, u64(HKLM) + s(b"Denied") + u32(4) + s(b"\x01\x00\x00\x00")))
write("sysproc_frames_fuzz", "eventlog",
      frame(30, s(b"Tarvik Fuzz") + u32(1) + u32(0) + u32(0x40001999) + u32(2) + s(b"one") + s(b"two") + s(b"\x00\x01"))
      + frame(31, u64(0) + u32(10) + s(b"") + u32(0) + u32(0))
      + frame(31, u64(0) + u32(1000) + s(b"tarvik fuzz") + u32(1) + u32(0)))
write("sysproc_frames_fuzz", "manager",
      frame(50, s(b"") + s(b"") + u32(0x0001 | 0x0004))
      + frame(58, u64(0x1000))
      + frame(52, u64(0x1000) + s(b"NoSuchService") + u32(0x0004))
      + frame(51, u64(0x1000) + s(b"Fuzzed") + s(b"") + u32(0xF01FF) + u32(0x10) + u32(3) + u32(1) + s(b"C:\\bin\\true")
              + s(b"") + s(b""))
      + frame(59, u64(0x1004)) + frame(56, u64(0x1004)) + frame(55, u64(0x1004) + u32(1)) + frame(57, u64(0x1000)))
write("sysproc_frames_fuzz", "bad_frames", frame(9999) + u32(0xFFFFFFFF) + u32(10))

# ---- process broker: the caller byte (even: root), then 24-byte requests ----
MAGIC = 0x4B42544E
def req(op, access=0, options=0, handle=0): return struct.pack("<IIIIQ", MAGIC, op, access, options, handle)
write("broker_requests_fuzz", "open_duplicate", b"\x00" + req(1, 0x0040) + req(2, 0, 0, 4) + req(2, 0, 2, 8)
      + req(3, 0, 0, 12) + req(2, 0, 0, 0xFFFFFFFFFFFF))
write("broker_requests_fuzz", "refused", b"\x01" + req(1, 0x1FFFFF) + req(2, 0, 0, 4))
write("broker_requests_fuzz", "no_open", b"\x00" + req(2, 0, 0, 4) + req(7))

# ---- session input reader: the protocol byte (odd: rlogin), then the pipe's bytes ----
def record(last=0, ttype=b"xterm", rows=24, cols=80):
    r = bytearray(92)
    struct.pack_into("<I", r, 0, 1)
    r[4] = last
    struct.pack_into("<IIIIII", r, 8, 1, 1, 1, 1, 1, 1)
    r[32:32 + len(ttype)] = ttype
    struct.pack_into("<II", r, 84, rows, cols)
    return bytes(r)
write("session_input_fuzz", "telnet_records", b"\x00" + b"\xff" + record() + b"ls\r" + b"\xff" + record(255) + b"\xff"
      + b"x" + b"\xff" + record(0, b"vt100", 43, 132) + b"q")
write("session_input_fuzz", "rlogin_window", b"\x01" + b"ab\xff\xffss\x00\x18\x00\x50\x00\x00\x00\x00cd" + b"\xff"
      + b"\xff\xffss\x00\x2b\x00\x84\x00\x00\x00\x00" + b"\xffx\xff\xff")
write("session_input_fuzz", "rlogin_cut", b"\x01" + b"\xff\xffss\x00\x18")

# ---- rlogin handshake: the four strings, the password line, what follows ----
def z(*texts): return b"".join(t + b"\x00" for t in texts)
window = b"\xff\xffss\x00\x18\x00\x50\x00\x00\x00\x00"
write("rlogin_handshake_fuzz", "login", z(b"", b"alice", b"alice", b"xterm/38400") + b"secret\r\n" + window + b"ls\r")
write("rlogin_handshake_fuzz", "names", z(b"", b"bob", b"", b"vt220/38400/7") + b"pw\x08\x08se\x15cret\r" + window)
write("rlogin_handshake_fuzz", "domain", z(b"", b"carol", b"WORKGROUP\\carol", b"vt100") + b"x" * 99 + b"\n")
write("rlogin_handshake_fuzz", "refused", z(b"", b"dave", b"dave", b"vt\"100/96\\00"))
write("rlogin_handshake_fuzz", "too_long", z(b"", b"erin", b"erin", b"t" * 99 + b"/" + b"9" * 100))
write("rlogin_handshake_fuzz", "cut", z(b"", b"frank") + b"fra")

# ---- rexec request: error port, user name, password, command, standard input ----
write("rexec_request_fuzz", "command", z(b"1023", b"alice", b"secret", b"echo hello") + b"input\n")
write("rexec_request_fuzz", "no_port", z(b"0", b"WORKGROUP\\bob", b"pw", b"dir"))
write("rexec_request_fuzz", "odd_ports", z(b" \t-64513", b"carol", b"", b"") + z(b"+66559x"))
write("rexec_request_fuzz", "long_user", z(b"") + b"u" * 1100 + z(b"", b"pw", b"cmd"))
write("rexec_request_fuzz", "cut", z(b"1023", b"dave") + b"secr")

# ---- PROXY header of a TLS front: version 1 lines and version 2 blocks ----
write("proxy_header_fuzz", "v1_tcp4", b"PROXY TCP4 192.0.2.7 127.0.0.1 50123 23\r\n\xff\xfb\x18")
write("proxy_header_fuzz", "v1_tcp6", b"PROXY TCP6 2001:db8::42 ::1 50123 992\r\nalice\r\n")
write("proxy_header_fuzz", "v1_mapped", b"PROXY TCP6 ::ffff:192.0.2.7 ::ffff:127.0.0.1 1 2\r\n")
write("proxy_header_fuzz", "v1_unknown", b"PROXY UNKNOWN\r\n")
V2 = b"\r\n\r\n\x00\r\nQUIT\n"
write("proxy_header_fuzz", "v2_tcp4", V2 + b"\x21\x11" + struct.pack(">H", 12) + bytes([192, 0, 2, 7, 127, 0, 0, 1])
      + struct.pack(">HH", 50123, 23) + b"login")
write("proxy_header_fuzz", "v2_tcp6_tlv", V2 + b"\x21\x21" + struct.pack(">H", 36 + 7) + bytes(15) + b"\x01"
      + bytes(15) + b"\x01" + struct.pack(">HH", 1, 2) + b"\x20\x00\x04abcd")
write("proxy_header_fuzz", "v2_local", V2 + b"\x20\x00\x00\x00")
