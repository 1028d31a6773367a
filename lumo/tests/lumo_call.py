#!/usr/bin/python3
"""One LUMO call from the command line: connect, log in, optional TLS, call, terminate.

usage: lumo_call.py --login NAME --password PW --code CODE [--host H] [--port P]
                    [--login-type N] [--ssl-mode N [--ca FILE]] [--client-addr A.B.C.D]
                    [--int N] [--string S] ... [--expect TYPES] [--keep] [--resume KEY]
                    [--timeout S]

The arguments go out as data items in command-line order (--int and --string may repeat),
all in one packet. Codes and ints take 0x prefixes; a negative code is written --code=-0x10.
The digest travels before TLS, as with every client of this protocol.

Output, one line each, in this order (stable: tests compare it):
  granted role=R        the login was granted, R from attribute 1 ("granted" without it)
  tls mode=M            the TLS handshake (CA and IP or name verified) finished; absent when
                        the server granted without a TLS mode
  int N                 a result item read as a signed 32-bit int
  int64 N | double X    8-byte items, when --expect asks for them
  string S              a result item as UTF-8 text; backslash, newline, CR, tab and other
                        control bytes are escaped (\\\\ \\n \\r \\t \\xNN)
  bytes HEX             an item that --expect calls bytes, or that is neither 4 bytes nor text
  end of call           the status 4 packet
  key HEX               with --keep only: the stored session's key (the challenge), for --resume
  rejected              the login was refused (0xC3)
  refused status=N      the call was refused (3 illegal function, 7 not permitted)
Without --expect an item of exactly 4 bytes prints as int, anything else as string (or bytes);
--expect int,string reads the items by those types in order, the rest by that rule.

Exit status: 0 success (end of call seen), 1 rejected or refused, 2 a protocol, connection,
time-out or TLS error (one line "lumo_call: ..." on stderr; the lines printed before it stay)
or bad arguments. Unless --keep, the session ends with 0xCB status 6 (do not keep), also
after a refusal; a rejected login is simply closed.
"""
import argparse
import hashlib
import os
import socket
import ssl
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
import lumo_frame  # noqa: E402
from lumo_frame import (A_CHALLENGE, A_CHALLENGE_USED, A_CLIENT_ADDR, A_DIGEST, A_FUNC, A_LOGIN, A_SSL,  # noqa: E402
                        A_STATUS, A_TYPE, CALL, DATA, GRANTED, LOGIN, REJECTED, SESSION_INIT, STATUS_END_OF_CALL,
                        STATUS_NO_KEEP, TERMINATE, encode, i32)

TYPES = ("int", "int64", "double", "string", "bytes")
ProtocolError = lumo_frame.FrameError


def recv_packet(sock):
    p = lumo_frame.recv_packet(sock, check_version=True)
    if p is None:
        raise ProtocolError("connection closed by the server")
    return p


def attr_int(attrs, code):
    data = attrs.get(code)
    if data is None:
        return None
    if len(data) != 4:
        raise ProtocolError("attribute %d is %d bytes, not an int" % (code, len(data)))
    return struct.unpack(">i", data)[0]


def escape(text):
    out = []
    for ch in text:
        if ch == "\\":
            out.append("\\\\")
        elif ch == "\n":
            out.append("\\n")
        elif ch == "\r":
            out.append("\\r")
        elif ch == "\t":
            out.append("\\t")
        elif ord(ch) < 0x20 or ord(ch) == 0x7F:
            out.append("\\x%02x" % ord(ch))
        else:
            out.append(ch)
    return "".join(out)


def item_line(data, kind):
    if kind is None:
        kind = "int" if len(data) == 4 else "string"
    if kind == "int":
        if len(data) != 4:
            raise ProtocolError("int item of %d bytes" % len(data))
        return "int %d" % struct.unpack(">i", data)[0]
    if kind in ("int64", "double"):
        if len(data) != 8:
            raise ProtocolError("%s item of %d bytes" % (kind, len(data)))
        return "int64 %d" % struct.unpack(">q", data)[0] if kind == "int64" else "double %r" % struct.unpack(">d", data)[0]
    if kind == "string":
        try:
            return "string " + escape(data.decode("utf-8"))
        except UnicodeDecodeError:
            pass
    return "bytes " + data.hex()


def ipv4_int(text):
    try:
        return struct.unpack(">i", socket.inet_aton(text))[0]
    except OSError:
        raise argparse.ArgumentTypeError("not an IPv4 address: %s" % text)


def int32(text):
    v = int(text, 0)
    if not -0x80000000 <= v <= 0xFFFFFFFF:
        raise argparse.ArgumentTypeError("not a 32-bit int: %s" % text)
    return v - 0x100000000 if v > 0x7FFFFFFF else v


def expect_list(text):
    kinds = [k for k in text.split(",") if k]
    for k in kinds:
        if k not in TYPES:
            raise argparse.ArgumentTypeError("unknown type %s (one of %s)" % (k, ",".join(TYPES)))
    return kinds


def session_key(text):
    try:
        key = bytes.fromhex(text)
    except ValueError:
        key = b""
    if len(key) != 16:
        raise argparse.ArgumentTypeError("a key is 32 hex digits")
    return key


class AddItem(argparse.Action):
    # --int and --string share one list so the items keep the command line's order.
    def __call__(self, parser, namespace, value, option_string=None):
        items = getattr(namespace, "items", None) or []
        items.append(i32(value) if self.const == "int" else value.encode("utf-8"))
        namespace.items = items


def parse_args(argv):
    ap = argparse.ArgumentParser(description="One LUMO call: log in, call, print the results.")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=11758)
    ap.add_argument("--login", required=True)
    ap.add_argument("--password", required=True)
    ap.add_argument("--login-type", type=int32, default=0, help="attribute 1 (1 system user, 2 card user)")
    ap.add_argument("--ssl-mode", type=int32, default=0, help="attribute 10: 0 plain, 1 or 2 TLS")
    ap.add_argument("--ca", help="PEM file of the CAs to trust (default: the system store)")
    ap.add_argument("--client-addr", type=ipv4_int, help="attribute 7, a.b.c.d")
    ap.add_argument("--resume", type=session_key, help="attribute 6: the key of a kept session")
    ap.add_argument("--code", type=int32, required=True)
    ap.add_argument("--int", dest="items", action=AddItem, const="int", type=int32, metavar="N")
    ap.add_argument("--string", dest="items", action=AddItem, const="string", metavar="S")
    ap.add_argument("--expect", type=expect_list, default=[], metavar="TYPES")
    ap.add_argument("--keep", action="store_true", help="close without 0xCB: the server keeps the session")
    ap.add_argument("--timeout", type=float, default=10.0, help="seconds per network wait")
    args = ap.parse_args(argv)
    if args.items is None:
        args.items = []
    return args


def login(sock, args):
    """Returns (socket, challenge), or None when rejected."""
    code, attrs, _ = recv_packet(sock)
    if code != SESSION_INIT:
        raise ProtocolError("expected 0xC0, got 0x%02X" % code)
    challenge = attrs.get(A_CHALLENGE, b"")
    if len(challenge) != 16:
        raise ProtocolError("challenge of %d bytes" % len(challenge))
    # A server may name the challenge the digest is to be made over.
    used = attrs.get(A_CHALLENGE_USED, b"")
    if len(used) != 16:
        used = challenge
    out = {
        A_LOGIN: args.login.encode("utf-8"),
        A_DIGEST: hashlib.md5(used + args.password.encode("utf-8")).digest(),
        A_CHALLENGE_USED: used,
        A_SSL: i32(args.ssl_mode),
    }
    if args.login_type != 0:
        out[A_TYPE] = i32(args.login_type)
    if args.client_addr is not None:
        out[A_CLIENT_ADDR] = i32(args.client_addr)
    if args.resume is not None:
        out[A_CHALLENGE] = args.resume
    sock.sendall(encode(LOGIN, out))

    code, attrs, _ = recv_packet(sock)
    if code == REJECTED:
        return None
    if code != GRANTED:
        raise ProtocolError("expected 0xC2 or 0xC3, got 0x%02X" % code)
    role = attr_int(attrs, A_TYPE)
    print("granted" if role is None else "granted role=%d" % role, flush=True)
    mode = attr_int(attrs, A_SSL) or 0
    if mode == 0:
        return sock, challenge
    if mode not in (1, 2):
        raise ProtocolError("granted with SSL mode %d" % mode)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    if args.ca:
        ctx.load_verify_locations(cafile=args.ca)
    else:
        ctx.load_default_certs()
    # An IP literal is checked against the certificate's IP addresses, a name against its DNS names.
    try:
        sock = ctx.wrap_socket(sock, server_hostname=args.host)
    except (ssl.SSLError, ssl.CertificateError) as e:
        raise ProtocolError("TLS handshake failed: %s" % e)
    print("tls mode=%d" % mode, flush=True)
    return sock, challenge


def call(sock, args):
    """0 when the call ended, 1 when refused."""
    sock.sendall(encode(CALL, {A_FUNC: i32(args.code)}))
    code, attrs, _ = recv_packet(sock)
    if code != DATA:
        raise ProtocolError("expected 0xC8 after the call, got 0x%02X" % code)
    accepted = attr_int(attrs, A_FUNC)
    if accepted is None:
        status = attr_int(attrs, A_STATUS)
        if status is None:
            raise ProtocolError("0xC8 after the call with neither code nor status")
        print("refused status=%d" % status, flush=True)
        return 1
    if accepted != args.code:
        raise ProtocolError("the server accepted code %d, not %d" % (accepted, args.code))
    if args.items:
        sock.sendall(encode(DATA, {}, args.items))
    kinds = list(args.expect)
    while True:
        code, attrs, items = recv_packet(sock)
        if code != DATA:
            raise ProtocolError("expected 0xC8 during the call, got 0x%02X" % code)
        for data in items:
            print(item_line(data, kinds.pop(0) if kinds else None), flush=True)
        status = attr_int(attrs, A_STATUS)
        if status is None:
            continue
        if status != STATUS_END_OF_CALL:
            raise ProtocolError("status %d during the call" % status)
        print("end of call", flush=True)
        return 0


def main(argv):
    args = parse_args(argv)
    sock = None
    try:
        sock = socket.create_connection((args.host, args.port), timeout=args.timeout)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        logged = login(sock, args)
        if logged is None:
            print("rejected", flush=True)
            return 1
        sock, challenge = logged
        rc = call(sock, args)
        if args.keep:
            print("key " + challenge.hex(), flush=True)
        else:
            sock.sendall(encode(TERMINATE, {A_STATUS: i32(STATUS_NO_KEEP)}))
        return rc
    except ProtocolError as e:
        print("lumo_call: %s" % e, file=sys.stderr, flush=True)
        return 2
    except (OSError, struct.error) as e:
        print("lumo_call: %s" % e, file=sys.stderr, flush=True)
        return 2
    finally:
        if sock is not None:
            sock.close()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
