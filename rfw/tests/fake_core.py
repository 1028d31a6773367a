"""The core's side of the firewall agent's session, for the tests: a LUMO listener on
127.0.0.1 that checks the login digest, grants (with TLS when asked and it has a
certificate), accepts the 0xA0 call and then writes commands and reads the replies.
Stdlib only; the framing is tests/support/lumo_frame.py."""
import hashlib
import hmac
import os
import select
import socket
import ssl
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
from lumo_frame import (A_CHALLENGE, A_CHALLENGE_USED, A_DIGEST, A_FUNC, A_LOGIN, A_SSL, A_STATUS, A_TYPE,  # noqa: E402
                        CALL, DATA, GRANTED, LOGIN, REJECTED, SESSION_INIT, STATUS_REJECTED, FrameError, as_int,
                        encode, i32, item, recv_packet)

RFW_CONNECT = 0xA0

# A login, a call or a packet the fake core does not take.
CoreError = FrameError


class Session:
    """One accepted, logged-in connection."""

    def __init__(self, sock, login_name, ssl_asked):
        self.sock = sock
        self.login_name = login_name
        self.ssl_asked = ssl_asked
        self.tls = isinstance(sock, ssl.SSLSocket)

    def recv(self, timeout=20.0):
        """(code, attrs, items), None when the peer closed; socket.timeout when nothing came."""
        return recv_packet(self.sock, time.monotonic() + timeout)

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
