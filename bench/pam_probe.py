#!/usr/bin/python3
"""Times one PAM check of an account (password on standard input) through the
layer's PAM service, as the manager's logon does: authenticate, then account
management. Prints the seconds; exits non-zero when the check fails."""
import ctypes
import ctypes.util
import sys
import time

PAM_PROMPT_ECHO_OFF = 1


class Message(ctypes.Structure):
    _fields_ = [("msg_style", ctypes.c_int), ("msg", ctypes.c_char_p)]


class Response(ctypes.Structure):
    _fields_ = [("resp", ctypes.c_char_p), ("resp_retcode", ctypes.c_int)]


CONV = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_int, ctypes.POINTER(ctypes.POINTER(Message)),
                        ctypes.POINTER(ctypes.POINTER(Response)), ctypes.c_void_p)


class Conv(ctypes.Structure):
    _fields_ = [("conv", CONV), ("appdata_ptr", ctypes.c_void_p)]


def main():
    user = sys.argv[1].encode()
    password = sys.stdin.read().strip().encode()
    pam = ctypes.CDLL(ctypes.util.find_library("pam"))
    libc = ctypes.CDLL(ctypes.util.find_library("c"))
    libc.calloc.restype = ctypes.c_void_p
    libc.strdup.restype = ctypes.c_void_p

    def answer(n, msgs, resp, _):
        block = libc.calloc(n, ctypes.sizeof(Response))
        out = ctypes.cast(block, ctypes.POINTER(Response))
        for i in range(n):
            if msgs[i].contents.msg_style == PAM_PROMPT_ECHO_OFF:
                out[i].resp = ctypes.cast(libc.strdup(password), ctypes.c_char_p)
        resp[0] = out
        return 0

    conv = Conv(CONV(answer), None)
    handle = ctypes.c_void_p()
    start = time.monotonic()
    if pam.pam_start(b"ntlayer", user, ctypes.byref(conv), ctypes.byref(handle)) != 0:
        return 2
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
