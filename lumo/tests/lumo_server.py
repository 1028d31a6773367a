#!/usr/bin/python3
"""A LUMO server of one connection for the client's acceptance check.

It sends the challenge, checks the login digest, grants or refuses, switches to TLS when
asked and it has a certificate, then serves calls: function --code echoes the one packet
of arguments it receives and ends the call; any other code is refused. It stops at the
terminate packet or when the peer goes. Prints "port N" once it listens.
"""
import argparse
import hashlib
import hmac
import os
import socket
import ssl
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
from lumo_frame import (A_CHALLENGE, A_CHALLENGE_USED, A_DIGEST, A_FUNC, A_LOGIN, A_SSL, A_STATUS,  # noqa: E402
                        A_TYPE, CALL, DATA, GRANTED, LOGIN, REJECTED, SESSION_INIT, STATUS_END_OF_CALL,
                        STATUS_ILLEGAL_FUNCTION, STATUS_REJECTED, TERMINATE, FrameError, as_int, encode, i32,
                        recv_packet)


def serve(conn, args):
    challenge = os.urandom(16)
    conn.sendall(encode(SESSION_INIT, {A_CHALLENGE: challenge}))
    login = recv_packet(conn)
    if login is None or login[0] != LOGIN:
        return "no login"
    _, attrs, _ = login
    want = hashlib.md5(challenge + args.password.encode()).digest()
    ok = (attrs.get(A_LOGIN) == args.login.encode() and attrs.get(A_CHALLENGE_USED, challenge) == challenge
          and hmac.compare_digest(attrs.get(A_DIGEST, b""), want))
    if not ok:
        conn.sendall(encode(REJECTED, {A_STATUS: i32(STATUS_REJECTED)}))
        return "rejected"
    mode = as_int(attrs[A_SSL]) if len(attrs.get(A_SSL, b"")) == 4 else 0
    grant = {A_TYPE: i32(0)}
    use_tls = mode != 0 and args.cert and not args.grant_plain
    if use_tls:
        grant[A_SSL] = i32(mode)
    conn.sendall(encode(GRANTED, grant))
    if use_tls:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        try:
            conn = ctx.wrap_socket(conn, server_side=True)
        except (ssl.SSLError, OSError) as e:
            return "handshake failed: %s" % e
    while True:
        p = recv_packet(conn)
        if p is None:
            return "peer gone"
        code, attrs, _ = p
        if code == TERMINATE:
            return "terminated"
        if code != CALL:
            return "unexpected packet 0x%02X" % code
        func = as_int(attrs[A_FUNC])
        if func != args.code:
            conn.sendall(encode(DATA, {A_STATUS: i32(STATUS_ILLEGAL_FUNCTION)}))
            continue
        conn.sendall(encode(DATA, {A_FUNC: attrs[A_FUNC]}))
        p = recv_packet(conn)
        if p is None or p[0] != DATA:
            return "no arguments"
        conn.sendall(encode(DATA, {}, p[2]))
        conn.sendall(encode(DATA, {A_STATUS: i32(STATUS_END_OF_CALL)}))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--login", required=True)
    ap.add_argument("--password", required=True)
    ap.add_argument("--code", type=int, default=1001)
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--grant-plain", action="store_true", help="grant without attribute 10 even when asked for TLS")
    args = ap.parse_args()
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.bind(("127.0.0.1", 0))
    srv.listen(1)
    srv.settimeout(60)
    print("port %d" % srv.getsockname()[1], flush=True)
    conn, _ = srv.accept()
    conn.settimeout(60)
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    try:
        result = serve(conn, args)
    except FrameError as e:
        result = "bad packet: %s" % e
    print(result, file=sys.stderr, flush=True)
    conn.close()


if __name__ == "__main__":
    main()
