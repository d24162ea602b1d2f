#!/usr/bin/python3
"""Times PAM's share of a login through the layer's PAM service.

    pam_probe.py USER            the check (password on standard input), as
                                 the manager's logon does: authenticate, then
                                 account management
    pam_probe.py --session USER  the session, as the logon's session keeper
                                 opens it: pam_start, pam_setcred and
                                 pam_open_session (timed), then its close
                                 (pam_close_session, pam_setcred, pam_end);
                                 as root, as the keeper runs

Prints the seconds; exits non-zero when PAM refuses."""
import ctypes
import ctypes.util
import sys
import time

PAM_PROMPT_ECHO_OFF = 1
PAM_SILENT = 0x8000
PAM_ESTABLISH_CRED = 0x0002
PAM_DELETE_CRED = 0x0004
PAM_RHOST = 4


class Message(ctypes.Structure):
    _fields_ = [("msg_style", ctypes.c_int), ("msg", ctypes.c_char_p)]


class Response(ctypes.Structure):
    _fields_ = [("resp", ctypes.c_char_p), ("resp_retcode", ctypes.c_int)]


CONV = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_int, ctypes.POINTER(ctypes.POINTER(Message)),
                        ctypes.POINTER(ctypes.POINTER(Response)), ctypes.c_void_p)


class Conv(ctypes.Structure):
    _fields_ = [("conv", CONV), ("appdata_ptr", ctypes.c_void_p)]


def main():
    session = sys.argv[1:2] == ["--session"]
    user = sys.argv[-1].encode()
    password = b"" if session else sys.stdin.read().strip().encode()
    pam = ctypes.CDLL(ctypes.util.find_library("pam"))
    libc = ctypes.CDLL(ctypes.util.find_library("c"))
    libc.calloc.restype = ctypes.c_void_p
    libc.strdup.restype = ctypes.c_void_p

    def answer(n, msgs, resp, _):
        block = libc.calloc(n, ctypes.sizeof(Response))
        out = ctypes.cast(block, ctypes.POINTER(Response))
        for i in range(n):
            if msgs[i].contents.msg_style == PAM_PROMPT_ECHO_OFF:
                # The session asks nothing: a question there is a refusal.
                if session:
                    return 19  # PAM_CONV_ERR
                out[i].resp = ctypes.cast(libc.strdup(password), ctypes.c_char_p)
        resp[0] = out
        return 0

    conv = Conv(CONV(answer), None)
    handle = ctypes.c_void_p()
    start = time.monotonic()
    if pam.pam_start(b"ntlayer", user, ctypes.byref(conv), ctypes.byref(handle)) != 0:
        return 2
    if session:
        # The keeper names the client; loopback, as the benchmark's clients.
        pam.pam_set_item(handle, PAM_RHOST, b"127.0.0.1")
        rc = pam.pam_setcred(handle, PAM_ESTABLISH_CRED | PAM_SILENT)
        opened = rc == 0 and pam.pam_open_session(handle, PAM_SILENT) == 0
        took = time.monotonic() - start
        if opened:
            pam.pam_close_session(handle, PAM_SILENT)
        if rc == 0:
            pam.pam_setcred(handle, PAM_DELETE_CRED | PAM_SILENT)
        rc = 0 if opened else 1
    else:
        rc = pam.pam_authenticate(handle, 0)
        if rc == 0:
            rc = pam.pam_acct_mgmt(handle, 0)
        took = time.monotonic() - start
    pam.pam_end(handle, rc)
    if rc != 0:
        return 1
    print("%.6f" % took)
    return 0


if __name__ == "__main__":
    sys.exit(main())
