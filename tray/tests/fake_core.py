#!/usr/bin/python3
"""A fake core for the tray's probe: the login with the digest, TLS on the given certificate,
and the six user calls answered from fixed data (state 0, balance -12.50, one account, two
messages up to id 77). Scriptable faults: --mode reject | plain-grant | silent | cut-reply
(the messages reply ends after its first message) | wrong-size (the balance as a 4-byte
item). switch_internet flips the internet state (--state, the start). It serves connections
one after another until killed; each accepted call goes to --log as "call CODE [ARG]", and with
--log-session also "accept", "login NAME ssl=MODE" and "terminate". Prints "port N" once it
listens.
"""
import argparse
import hashlib
import hmac
import os
import socket
import ssl
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
from lumo_frame import (A_CHALLENGE, A_DIGEST, A_FUNC, A_LOGIN, A_SSL, A_STATUS, CALL, DATA,  # noqa: E402
                        GRANTED, LOGIN, REJECTED, SESSION_INIT, STATUS_END_OF_CALL, STATUS_ILLEGAL_FUNCTION,
                        STATUS_REJECTED, TERMINATE, FrameError, as_int, encode, i32, item, recv_packet)

GET_VERSION, SWITCH, STATE, USER_INFO, NEW_MESSAGES, OFF_ON_EXIT = -0x45, -0x4007, -0x4026, -0x4027, -0x4028, -0x4030
LAST_MESSAGE = 77
MESSAGES = [  # id, time, sender, subject (10 bytes), body
    (76, 1700000000, 5, "Hello Ann!", "<b>hi</b>"),
    (77, 1700000200, 0, "Tonight..", "<p>Maintenance</p>"),
]


def i64(value):
    return struct.pack(">q", value)


def f64(value):
    return struct.pack(">d", value)


def reply(func, arg, args):
    """The reply's items, or None for a call without a reply."""
    if func == GET_VERSION:
        return [item(args.version)]
    if func == SWITCH:
        args.state = 0 if args.state else 1
    if func == STATE:
        return [i32(args.state), i32(-12) if args.mode == "wrong-size" else f64(-12.5)]
    if func == NEW_MESSAGES:
        new = [m for m in MESSAGES if m[0] >= arg]
        out = [i32(LAST_MESSAGE if new else arg - 1), i32(len(new))]
        for _, t, sender, subject, body in new:
            out += [i32(t), i32(sender), item(subject), item(body)]
        if args.mode == "cut-reply" and len(new) > 1:
            return out[:6]
        return out
    if func == USER_INFO:
        if args.no_accounts:
            return [i32(100), i32(0)]
        return [i32(100), i32(1), item("basic"),
                i32(1), i32(20), item("Monthly"), i64(1500), i32(0),
                i32(1), i32(21), item("Traffic"), i64(-250), i32(0),
                i32(0), i32(0)]
    return None


def serve(conn, args, log):
    challenge = os.urandom(16)
    conn.sendall(encode(SESSION_INIT, {A_CHALLENGE: challenge}))
    login = recv_packet(conn)
    if login is None or login[0] != LOGIN:
        return
    attrs = login[1]
    want = hashlib.md5(challenge + args.password.encode()).digest()
    ok = attrs.get(A_LOGIN) == args.login.encode() and hmac.compare_digest(attrs.get(A_DIGEST, b""), want)
    if not ok or args.mode == "reject":
        conn.sendall(encode(REJECTED, {A_STATUS: i32(STATUS_REJECTED)}))
        return
    mode = as_int(attrs[A_SSL]) if len(attrs.get(A_SSL, b"")) == 4 else 0
    if args.log_session:
        log.write("login %s ssl=%d\n" % (attrs.get(A_LOGIN, b"").decode(errors="replace"), mode))
        log.flush()
    if args.mode == "plain-grant" or mode == 0:
        conn.sendall(encode(GRANTED, {}))
    else:
        conn.sendall(encode(GRANTED, {A_SSL: i32(mode)}))
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        try:
            conn = ctx.wrap_socket(conn, server_side=True)
        except (ssl.SSLError, OSError):
            return
    while True:
        p = recv_packet(conn)
        if p is not None and p[0] == TERMINATE and args.log_session:
            log.write("terminate\n")
            log.flush()
        if p is None or p[0] == TERMINATE:
            return
        if p[0] != CALL:
            return
        func = as_int(p[1][A_FUNC])
        if func not in (GET_VERSION, SWITCH, STATE, USER_INFO, NEW_MESSAGES, OFF_ON_EXIT):
            conn.sendall(encode(DATA, {A_STATUS: i32(STATUS_ILLEGAL_FUNCTION)}))
            continue
        conn.sendall(encode(DATA, {A_FUNC: i32(func)}))
        arg = None
        if func in (SWITCH, NEW_MESSAGES, OFF_ON_EXIT):
            a = recv_packet(conn)
            if a is None or a[0] != DATA or not a[2]:
                return
            arg = as_int(a[2][0])
        log.write("call %d%s\n" % (func, "" if arg is None else " %d" % arg))
        log.flush()
        items = reply(func, arg, args)
        if items:
            conn.sendall(encode(DATA, {}, items))
        if args.mode == "cut-reply" and func == NEW_MESSAGES:
            return
        conn.sendall(encode(DATA, {A_STATUS: i32(STATUS_END_OF_CALL)}))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--login", required=True)
    ap.add_argument("--password", required=True)
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--version", default="5.1.10")
    ap.add_argument("--mode", default="tls",
                    choices=["tls", "reject", "plain-grant", "silent", "cut-reply", "wrong-size"])
    ap.add_argument("--log", required=True)
    ap.add_argument("--log-session", action="store_true")
    ap.add_argument("--state", type=int, default=0)
    ap.add_argument("--no-accounts", action="store_true")
    ap.add_argument("--port", type=int, default=0)
    args = ap.parse_args()
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", args.port))
    srv.listen(4)
    print("port %d" % srv.getsockname()[1], flush=True)
    with open(args.log, "a") as log:
        while True:
            conn, _ = srv.accept()
            if args.log_session:
                log.write("accept\n")
                log.flush()
            conn.settimeout(60)
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            try:
                if args.mode == "silent":
                    while conn.recv(512):
                        pass
                else:
                    serve(conn, args, log)
            except (FrameError, OSError, ssl.SSLError):
                pass
            conn.close()


if __name__ == "__main__":
    main()
