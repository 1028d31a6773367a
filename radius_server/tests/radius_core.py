"""The core's side of the RADIUS server's two sessions, for the tests: a LUMO listener on
127.0.0.1 that checks the login digest, grants (with TLS when asked and it has a
certificate, or plain when told to), and accepts or refuses the call each session makes
(0x1003 the feed, 0x1004 the upload). One thread serves each connection and records what it
saw. Stdlib only; the framing is tests/support/lumo_frame.py."""
import hashlib
import hmac
import os
import socket
import ssl
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
from lumo_frame import (A_CHALLENGE, A_CHALLENGE_USED, A_DIGEST, A_FUNC, A_LOGIN, A_SSL, A_STATUS, A_TYPE,  # noqa: E402
                        CALL, DATA, GRANTED, LOGIN, REJECTED, SESSION_INIT, STATUS_ILLEGAL_FUNCTION, STATUS_REJECTED,
                        FrameError, as_int, encode, i32, item, recv_packet)

FEED, UPLOAD = 0x1003, 0x1004


class Connection:
    """What one connection showed: the login, TLS, the call; the socket while it is open."""

    def __init__(self):
        self.login = None
        self.ssl_asked = 0
        self.tls = False
        self.granted_at = None
        self.function = None
        self.error = None
        self.closed = threading.Event()
        self.sock = None


class ScriptedCore:
    def __init__(self, login, password, cert=None, key=None, grant_plain=False, refuse_calls=False):
        self.login, self.password = login, password
        self.cert, self.key = cert, key
        self.grant_plain = grant_plain
        self.refuse_calls = refuse_calls
        self.srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.srv.bind(("127.0.0.1", 0))
        self.srv.listen(16)
        self.srv.settimeout(0.1)
        self.port = self.srv.getsockname()[1]
        self.lock = threading.Lock()
        self.connections = []
        self.stopping = False
        self.threads = []
        self.acceptor = threading.Thread(target=self._accept_loop, daemon=True)
        self.acceptor.start()

    def snapshot(self):
        with self.lock:
            return list(self.connections)

    def calls(self):
        """(function, granted_at) of every connection that made its call."""
        return [(c.function, c.granted_at) for c in self.snapshot() if c.function is not None]

    def _accept_loop(self):
        while not self.stopping:
            try:
                conn, _ = self.srv.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            c = Connection()
            with self.lock:
                self.connections.append(c)
            t = threading.Thread(target=self._serve, args=(conn, c), daemon=True)
            self.threads.append(t)
            t.start()

    def _serve(self, conn, c):
        try:
            self._session(conn, c)
        except (FrameError, OSError, ssl.SSLError) as e:
            c.error = str(e)
        finally:
            try:
                (c.sock or conn).close()
            except OSError:
                pass
            c.closed.set()

    def _session(self, conn, c):
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        challenge = os.urandom(16)
        conn.sendall(encode(SESSION_INIT, {A_CHALLENGE: challenge}))
        p = recv_packet(conn, time.monotonic() + 20)
        if p is None or p[0] != LOGIN:
            raise FrameError("no login")
        attrs = p[1]
        want = hashlib.md5(challenge + self.password.encode()).digest()
        ok = (attrs.get(A_LOGIN) == self.login.encode() and attrs.get(A_CHALLENGE_USED, challenge) == challenge
              and hmac.compare_digest(attrs.get(A_DIGEST, b""), want))
        c.login = attrs.get(A_LOGIN, b"").decode(errors="replace")
        if not ok:
            conn.sendall(encode(REJECTED, {A_STATUS: i32(STATUS_REJECTED)}))
            raise FrameError("bad login")
        mode = as_int(attrs[A_SSL]) if len(attrs.get(A_SSL, b"")) == 4 else 0
        c.ssl_asked = mode
        grant = {A_TYPE: i32(0)}
        use_tls = mode != 0 and self.cert and not self.grant_plain
        if use_tls:
            grant[A_SSL] = i32(mode)
        conn.sendall(encode(GRANTED, grant))
        c.granted_at = time.monotonic()
        sock = conn
        if use_tls:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(self.cert, self.key)
            conn.settimeout(20)
            sock = ctx.wrap_socket(conn, server_side=True)
            c.tls = True
        c.sock = sock
        p = recv_packet(sock, time.monotonic() + 20)
        if p is None:
            return
        if p[0] != CALL:
            raise FrameError("packet 0x%02X, not a call" % p[0])
        func = as_int(p[1][A_FUNC])
        c.function = func
        if self.refuse_calls:
            sock.sendall(encode(DATA, {A_STATUS: i32(STATUS_ILLEGAL_FUNCTION)}))
        else:
            sock.sendall(encode(DATA, {A_FUNC: i32(func)}))
        # Held open until the peer closes or the core stops.
        sock.settimeout(0.2)
        while not self.stopping:
            try:
                if not sock.recv(4096):
                    return
            except socket.timeout:
                continue

    def send_items(self, function, *values):
        """Data items to the open call of that function."""
        for c in self.snapshot():
            if c.function == function and not c.closed.is_set():
                c.sock.sendall(encode(DATA, {}, [item(v) for v in values]))
                return True
        return False

    def close(self):
        self.stopping = True
        self.srv.close()
        for t in self.threads:
            t.join(5)
