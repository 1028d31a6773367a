"""The core's side of the firewall agent's session, for the tests: a LUMO listener on
127.0.0.1 that checks the login digest, grants (with TLS when asked and it has a
certificate), accepts the 0xA0 call and then writes commands and reads the replies.
Stdlib only; the packet code follows lumo/tests/lumo_server.py."""
import hashlib
import hmac
import os
import select
import socket
import ssl
import struct
import time

VERSION = 0x23
SESSION_INIT, LOGIN, GRANTED, REJECTED, DATA, CALL, TERMINATE = 0xC0, 0xC1, 0xC2, 0xC3, 0xC8, 0xC9, 0xCB
A_TYPE, A_LOGIN, A_FUNC, A_STATUS, A_ITEM, A_CHALLENGE, A_CHALLENGE_USED, A_DIGEST, A_SSL = 1, 2, 3, 4, 5, 6, 8, 9, 10
STATUS_REJECTED = 1
RFW_CONNECT = 0xA0


class CoreError(Exception):
    pass


def i32(v):
    return struct.pack(">i", v)


def as_int(data):
    if len(data) != 4:
        raise CoreError("item of %d bytes, not an int" % len(data))
    return struct.unpack(">i", data)[0]


def encode(code, attrs, items=()):
    body = b"".join(struct.pack(">BBH", c, 0, len(d) + 4) + d for c, d in sorted(attrs.items()))
    body += b"".join(struct.pack(">BBH", A_ITEM, 0, len(d) + 4) + d for d in items)
    return struct.pack(">BBH", code, VERSION, len(body) + 4) + body


def item(v):
    return i32(v) if isinstance(v, int) else v.encode("utf-8")


class Session:
    """One accepted, logged-in connection."""

    def __init__(self, sock, login_name, ssl_asked):
        self.sock = sock
        self.login_name = login_name
        self.ssl_asked = ssl_asked
        self.tls = isinstance(sock, ssl.SSLSocket)

    def _read_exact(self, n, deadline):
        buf = b""
        while len(buf) < n:
            left = deadline - time.monotonic()
            if left <= 0:
                raise socket.timeout("timed out")
            self.sock.settimeout(left)
            chunk = self.sock.recv(n - len(buf))
            if not chunk:
                return None
            buf += chunk
        return buf

    def recv(self, timeout=20.0):
        """(code, attrs, items), None when the peer closed; socket.timeout when nothing came."""
        deadline = time.monotonic() + timeout
        head = self._read_exact(4, deadline)
        if head is None:
            return None
        code, _, length = struct.unpack(">BBH", head)
        body = self._read_exact(length - 4, deadline) if length > 4 else b""
        if body is None:
            return None
        attrs, items, off = {}, [], 0
        while off + 4 <= len(body):
            c, _, alen = struct.unpack(">BBH", body[off:off + 4])
            if alen < 4 or off + alen > len(body):
                raise CoreError("bad attribute")
            data = body[off + 4:off + alen]
            if c == A_ITEM:
                items.append(data)
            else:
                attrs.setdefault(c, data)
            off += alen
        return code, attrs, items

    def nothing_within(self, seconds):
        """True when no byte arrives (and the peer does not close) within seconds."""
        if self.tls and self.sock.pending():
            return False
        r, _, _ = select.select([self.sock], [], [], seconds)
        return not r

    def accept_call(self, timeout=20.0):
        """Reads the 0xA0 call and its arguments: (resync, name)."""
        p = self.recv(timeout)
        if p is None or p[0] != CALL:
            raise CoreError("no call: %r" % (p,))
        func = as_int(p[1][A_FUNC])
        if func != RFW_CONNECT:
            raise CoreError("call of 0x%X" % func)
        self.sock.sendall(encode(DATA, {A_FUNC: p[1][A_FUNC]}))
        p = self.recv(timeout)
        if p is None or p[0] != DATA or len(p[2]) != 2:
            raise CoreError("no {resync, name}: %r" % (p,))
        return as_int(p[2][0]), p[2][1].decode("utf-8")

    def send(self, *values):
        """One data packet with the values as items (int or str)."""
        self.sock.sendall(encode(DATA, {}, [item(v) for v in values]))

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


class FakeCore:
    def __init__(self, login, password, cert=None, key=None, grant_plain=False):
        self.login = login
        self.password = password
        self.cert, self.key = cert, key
        self.grant_plain = grant_plain
        self.srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.srv.bind(("127.0.0.1", 0))
        self.srv.listen(8)
        self.port = self.srv.getsockname()[1]
        self.logins = []  # monotonic times of the granted logins

    def accept(self, timeout=30.0):
        """The next connection, logged in: a Session; CoreError when the login or TLS fails."""
        self.srv.settimeout(timeout)
        conn, _ = self.srv.accept()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        plain = Session(conn, None, False)
        challenge = os.urandom(16)
        conn.sendall(encode(SESSION_INIT, {A_CHALLENGE: challenge}))
        p = plain.recv(timeout)
        if p is None or p[0] != LOGIN:
            conn.close()
            raise CoreError("no login")
        attrs = p[1]
        want = hashlib.md5(challenge + self.password.encode()).digest()
        ok = (attrs.get(A_LOGIN) == self.login.encode() and attrs.get(A_CHALLENGE_USED, challenge) == challenge
              and hmac.compare_digest(attrs.get(A_DIGEST, b""), want))
        if not ok:
            conn.sendall(encode(REJECTED, {A_STATUS: i32(STATUS_REJECTED)}))
            conn.close()
            raise CoreError("bad login")
        mode = as_int(attrs[A_SSL]) if len(attrs.get(A_SSL, b"")) == 4 else 0
        grant = {A_TYPE: i32(0)}
        use_tls = mode != 0 and self.cert and not self.grant_plain
        if use_tls:
            grant[A_SSL] = i32(mode)
        conn.sendall(encode(GRANTED, grant))
        self.logins.append(time.monotonic())
        sock = conn
        if use_tls:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(self.cert, self.key)
            conn.settimeout(timeout)
            try:
                sock = ctx.wrap_socket(conn, server_side=True)
            except (ssl.SSLError, OSError) as e:
                conn.close()
                raise CoreError("handshake failed: %s" % e)
        return Session(sock, attrs.get(A_LOGIN).decode(), mode)

    def close(self):
        self.srv.close()
