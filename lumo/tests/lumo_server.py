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
import struct
import sys

VERSION = 35
SESSION_INIT, LOGIN, GRANTED, REJECTED, DATA, CALL, TERMINATE = 0xC0, 0xC1, 0xC2, 0xC3, 0xC8, 0xC9, 0xCB
A_TYPE, A_LOGIN, A_FUNC, A_STATUS, A_ITEM, A_CHALLENGE, A_CHALLENGE_USED, A_DIGEST, A_SSL = 1, 2, 3, 4, 5, 6, 8, 9, 10
STATUS_REJECTED, STATUS_ILLEGAL_FUNCTION, STATUS_END_OF_CALL = 1, 3, 4


def encode(code, attrs, items=()):
    body = b"".join(struct.pack(">BBH", c, 0, len(d) + 4) + d for c, d in sorted(attrs.items()))
    body += b"".join(struct.pack(">BBH", A_ITEM, 0, len(d) + 4) + d for d in items)
    return struct.pack(">BBH", code, VERSION, len(body) + 4) + body


def read_exact(sock, n):
    buf = b""
    while len(buf) < n:
        chunk = sock.recv(n - len(buf))
        if not chunk:
            return None
        buf += chunk
    return buf


def recv_packet(sock):
    head = read_exact(sock, 4)
    if head is None:
        return None
    code, _, length = struct.unpack(">BBH", head)
    body = read_exact(sock, length - 4)
    if body is None:
        return None
    attrs, items, off = {}, [], 0
    while off + 4 <= len(body):
        c, _, alen = struct.unpack(">BBH", body[off:off + 4])
        if alen < 4 or off + alen > len(body):
            break
        data = body[off + 4:off + alen]
        if c == A_ITEM:
            items.append(data)
        else:
            attrs.setdefault(c, data)
        off += alen
    return code, attrs, items


def as_int(data):
    return struct.unpack(">i", data)[0]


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
        conn.sendall(encode(REJECTED, {A_STATUS: struct.pack(">i", STATUS_REJECTED)}))
        return "rejected"
    mode = as_int(attrs[A_SSL]) if len(attrs.get(A_SSL, b"")) == 4 else 0
    grant = {A_TYPE: struct.pack(">i", 0)}
    use_tls = mode != 0 and args.cert and not args.grant_plain
    if use_tls:
        grant[A_SSL] = struct.pack(">i", mode)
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
            conn.sendall(encode(DATA, {A_STATUS: struct.pack(">i", STATUS_ILLEGAL_FUNCTION)}))
            continue
        conn.sendall(encode(DATA, {A_FUNC: attrs[A_FUNC]}))
        p = recv_packet(conn)
        if p is None or p[0] != DATA:
            return "no arguments"
        conn.sendall(encode(DATA, {}, p[2]))
        conn.sendall(encode(DATA, {A_STATUS: struct.pack(">i", STATUS_END_OF_CALL)}))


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
    print(serve(conn, args), file=sys.stderr, flush=True)
    conn.close()


if __name__ == "__main__":
    main()
