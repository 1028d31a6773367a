"""The core's side of the RADIUS server's two sessions, for the tests: a LUMO listener on
127.0.0.1 that checks the login digest, grants (with TLS when asked and it has a
certificate, or plain when told to), and accepts or refuses the call each session makes
(0x1003 the feed, 0x1004 the upload). One thread serves each connection and records what it
saw. On an accepted 0x1003 the test pushes feed commands (encoded here, item by item, as the
core writes them); on 0x1004 every request is decoded here and recorded as one text line, and
0x1005 and 0x1051 are answered (or, stalled, not). Stdlib only; the framing is
tests/support/lumo_frame.py.

Run as a program (the in-process C++ tests): prints "port N", then takes commands on stdin
("feed NAME", "close FUNCTION", "reply CODE VALUE", "stall 0|1", "hold", "release N [close]") and
prints "call FUNCTION", "closed FUNCTION" and "REQ ..." lines. Held replies wait, in order, until
released; "release N close" sends the first N and closes the call, the rest never sent."""
import collections
import hashlib
import hmac
import os
import socket
import ssl
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
from lumo_frame import (A_CHALLENGE, A_CHALLENGE_USED, A_DIGEST, A_FUNC, A_LOGIN, A_SSL, A_STATUS, A_TYPE,  # noqa: E402
                        CALL, DATA, GRANTED, LOGIN, REJECTED, SESSION_INIT, STATUS_ILLEGAL_FUNCTION, STATUS_REJECTED,
                        FrameError, as_int, encode, i32, item, recv_packet)

FEED, UPLOAD = 0x1003, 0x1004
CARD_AUTOADD, AUTH_LOG, SESSION_START, SESSION_UPDATE, DIALUP_CHARGE, TEL_CHARGE = (
    0x1005, 0x1050, 0x1051, 0x1052, 0x1054, 0x1055)


# --- 0x1003 items, as the core writes them --------------------------------------------------

def I(v):  # noqa: E743
    return struct.pack(">i", v)


def U(v):
    return struct.pack(">I", v)


def L(v):
    """An 8-byte item: the high 32-bit word first, each word big-endian."""
    v &= (1 << 64) - 1
    return struct.pack(">II", v >> 32, v & 0xFFFFFFFF)


def D(v):
    return L(struct.unpack(">Q", struct.pack(">d", v))[0])


def B(v):
    return bytes([v])


def S(v):
    return v.encode() if isinstance(v, str) else bytes(v)


def attrs(lst):
    """RadiusAttr list: count, then vendor, attribute, value."""
    out = [I(len(lst))]
    for vendor, attribute, value in lst:
        out += [I(vendor), I(attribute), S(value)]
    return out


def cost_table(entries, key_values=(), params=(3600, 0, 1, 0, 0), fixed_call_cost=0.0):
    """entries: (key, prepaid, [(border, price)], [(range, mult)])."""
    out = [I(len(entries))]
    for key, prepaid, borders, mults in entries:
        out += [I(key), L(prepaid), I(len(borders))]
        for border, price in borders:
            out += [L(border), D(price)]
        out.append(I(len(mults)))
        for tr, mult in mults:
            out += [I(tr), D(mult)]
    out.append(I(len(key_values)))
    for k, v in key_values:
        out += [I(k), I(v)]
    return out + [L(p) for p in params] + [D(fixed_call_cost)]


def counters(directions=(), prepaid=(), key_values=(), limits=()):
    out = [I(len(directions))]
    for d, q in directions:
        out += [I(d), L(q)]
    out.append(I(len(prepaid)))
    for key, downed, old, custom in prepaid:
        out += [I(key), L(downed), L(old), L(custom)]
    out.append(I(len(key_values)))
    for k, v in key_values:
        out += [I(k), I(v)]
    out.append(I(len(limits)))
    for key, limit, reached in limits:
        out += [I(key), L(limit), B(reached)]
    return out


def ip(text):
    a, b, c, d = (int(x) for x in text.split("."))
    return a << 24 | b << 16 | c << 8 | d


def session_record(handle, login, framed_ip, session_id="sess-1", attributes=()):
    """Code 28's session: framed_ip as its value."""
    return ([I(handle), I(7), I(11), I(1700000000), I(1699999990), U(ip(framed_ip)), I(0), S(session_id), I(5),
             I(15), S(login), I(2), I(1), U(ip("10.0.0.1")), S("nas-01"), I(1)] + [I(0)] * 5 + [S("")] * 11
            + [I(0), I(0)] + attrs(attributes))


# One command of every code the core sends, in the order of a first push.
COMMANDS = collections.OrderedDict([
    ("nas", [I(1), I(4), S("nas-01"), I(0), S("AuthSecret-0e1f"), S("AcctSecret-77b2"), *attrs([(0, 6, I(2))])]),
    ("realms", [I(25), I(2), S("corp"), S("lab")]),
    ("named_pool", [I(26), I(3), S("pool-a"), U(ip("10.20.0.0")), U(ip("255.255.255.0"))]),
    ("time_range", [I(7), I(2), S("week"), I(1), I(1), I(0), I(59), I(0), I(59), I(0), I(23), I(0), I(6)]),
    ("account", [I(3), I(7), I(0), I(0), D(12.5), D(0.0)]),
    ("dialup_service", [I(9), I(21), I(86400), S("pool-a"), I(2),
                        *cost_table([(1, 0, [(0, 1.0)], [(2, 1.5)])]), *attrs([(0, 27, I(3600))])]),
    ("tel_service", [I(20), I(22), I(3600), I(1),
                     *cost_table([(5, 0, [(0, 0.1)], [(2, 1.0)]), (6, 0, [(0, 0.2)], [])], params=(60, 60, 1, 0, 0)),
                     *attrs([])]),
    ("ip_traffic_service", [I(34), I(23), *attrs([(0, 8, I(1)), (9, 1, S("ip:a=1"))])]),
    ("ip_group", [I(5), I(30), I(31), I(23), I(7), I(2),
                  U(ip("192.168.5.1")), U(ip("255.255.255.255")), S("VPN-User"), S("vpn-pw"), S(""), S(""),
                  U(ip("192.168.5.2")), U(ip("255.255.255.255")), S("vpn-two"), S("vpn-pw2"), S(""), S("")]),
    ("dialup_link", [I(11), I(11), I(21), I(7), S("Dial-User"), S("dial-pw"), S(""), S(""), I(0),
                     *counters(directions=[(3, 100)], limits=[(1, 500, 1)])]),
    ("tel_link", [I(13), I(12), I(22), I(7), I(2), S("Tel-One"), S("tel-pw1"), S(""), S(""),
                  S("tel-two"), S("tel-pw2"), S(""), S(""), *counters(directions=[(4, 60)])]),
    ("direction_short", [I(15), I(40), S("^7")]),
    ("direction_long", [I(15), I(41), S("^7495")]),
    ("direction_bad", [I(15), I(42), S("^(7")]),
    ("sort", [I(17)]),
    ("zone", [I(18), I(5), I(41)]),
    ("direction_update", [I(22), I(40), S("^78")]),
    ("zone_clear", [I(19), I(5), I(41)]),
    ("session", [I(28), *session_record(900, "dial-user", "10.9.0.2", attributes=[(0, 44, "acct-9")])]),
    ("tel_counts", [I(44), I(12)]),
    ("tel_counts_unknown", [I(44), I(99)]),
    ("ip_traffic_erase", [I(35), I(23), *attrs([(0, 8, I(1))])]),
    ("ip_group_remove", [I(6), I(30), I(31), I(23), I(7), I(1),
                         U(ip("192.168.5.1")), U(ip("255.255.255.255")), S("vpn-user"), S(""), S(""), S("")]),
    ("dialup_erase", [I(12), I(11)]),
    ("tel_erase", [I(14), I(12)]),
    ("pool_erase", [I(27), S("pool-a")]),
    ("nas_erase", [I(2), I(4)]),
    ("nas_erase_unknown", [I(2), I(99)]),
])

# What the server's debug log shows for each command (its source, its text).
PLUGIN = "RADIUS LUMO[plugin]"
LOG_LINES = {
    "nas": [PLUGIN + ": NAS <nas-01> added/modified", PLUGIN + ": Vendor <0> attr <6> value size <4>"],
    "realms": [PLUGIN + ": Updating realm list", "RADIUS DBA: New REALM inserted: lab"],
    "named_pool": ["RADIUS DBA: Updating Named Pool: pool-a"],
    "time_range": [PLUGIN + ": TimeRange <2>"],
    "account": [PLUGIN + ": Account <7> with balance <12.500>"],
    "dialup_service": [PLUGIN + ": DialUp service <21>"],
    "tel_service": [PLUGIN + ": TelService id <22> zones count <2>"],
    "ip_traffic_service": [PLUGIN + ": IP-traffic service <23> received",
                           PLUGIN + ": Vendor <9> attr <1> value size <6>"],
    "ip_group": [PLUGIN + ": IP for IP-GroupID/A/Slink/Service: 30/7/31/23. 2 nodes"],
    "dialup_link": [PLUGIN + ": DLink: SLID/SID/AID/Login/Callback: 11/21/7/dial-user/0"],
    "tel_link": [PLUGIN + ": TelLink: SLID/SID/AID: 12/22/7; Count: 2"],
    "zone": [PLUGIN + ": TelZone id <5> direction id <41>"],
    "direction_update": [PLUGIN + ": Update TelDir id:40 prefix:^78"],
    "zone_clear": [PLUGIN + ": Delete direction:41 from zone:5"],
    "tel_counts": [PLUGIN + ": Resetting tel counts for slink <12>"],
    "tel_counts_unknown": [PLUGIN + ": Resetting tel counts for slink <99>", "RADIUS DBA: Can't find info for slink <99>"],
    "ip_traffic_erase": [PLUGIN + ": IP-traffic service <23> erased"],
    "ip_group_remove": [PLUGIN + ": Removing IP for U/A/S: 30/7/31. 1 nodes"],
    "dialup_erase": [PLUGIN + ": DLink: 11 erased"],
    "tel_erase": [PLUGIN + ": TelLink: 12 erased"],
    "pool_erase": ["RADIUS DBA: Erasing Named Pool: pool-a"],
    "nas_erase": [PLUGIN + ": NAS <4> erased"],
    "nas_erase_unknown": [PLUGIN + ": NAS <99> erased with errors"],
}


def packets_of(*names):
    """Each command in a packet of its own."""
    return [list(COMMANDS[n]) for n in names]


# The named pushes: lists of packets (item lists); "close" ends the call after them.
SCRIPTS = {
    "all": lambda: packets_of(*COMMANDS.keys()),
    # Everything up to the erasures.
    "first": lambda: packets_of(*list(COMMANDS.keys())[:list(COMMANDS.keys()).index("tel_counts_unknown") + 1]),
    # An account, then a dial-up link cut across three packets.
    "split": lambda: [COMMANDS["account"] + COMMANDS["dialup_link"][:3], COMMANDS["dialup_link"][3:8],
                      COMMANDS["dialup_link"][8:]],
    # Several commands in one packet, an unknown code 8 among them (it takes no item).
    "packed": lambda: [COMMANDS["account"] + [I(8)] + COMMANDS["dialup_link"] + COMMANDS["time_range"]],
    # The link cut off in the middle; then the core closes the call.
    "cut": lambda: [COMMANDS["account"] + COMMANDS["dialup_link"][:6], "close"],
    # Broken: an int item of 3 bytes inside the link.
    "wrong_size": lambda: [COMMANDS["dialup_link"][:2] + [b"\0\0\x15"] + COMMANDS["dialup_link"][3:]],
    # Broken: the link's first items, then a packet that is no 0xC8.
    "not_data": lambda: [COMMANDS["dialup_link"][:4], ("raw", encode(CALL, {A_FUNC: i32(FEED)}))],
    # Broken: the link's first items, then an empty 0xC8.
    "empty_data": lambda: [COMMANDS["dialup_link"][:4], []],
}


# --- 0x1004, decoded here -------------------------------------------------------------------

class Closed(Exception):
    pass


class ItemStream:
    """The items of the 0xC8 packets of one call, read across packets; counts the packets."""

    def __init__(self, sock):
        self.sock = sock
        self.items = collections.deque()
        self.packets = 0

    def _take(self):
        while not self.items:
            p = recv_packet(self.sock)
            if p is None:
                raise Closed()
            if p[0] != DATA:
                raise FrameError("packet 0x%02X on the call" % p[0])
            self.packets += 1
            self.items.extend(p[2])
        return self.items.popleft()

    def int(self):
        return as_int(self._take())

    def uint(self):
        return self.int() & 0xFFFFFFFF

    def long(self):
        d = self._take()
        if len(d) != 8:
            raise FrameError("item of %d bytes, not 8" % len(d))
        hi, lo = struct.unpack(">II", d)
        v = hi << 32 | lo
        return v - (1 << 64) if v >> 63 else v

    def double(self):
        d = self._take()
        if len(d) != 8:
            raise FrameError("item of %d bytes, not 8" % len(d))
        hi, lo = struct.unpack(">II", d)
        return struct.unpack(">d", struct.pack(">Q", hi << 32 | lo))[0]

    def byte(self):
        d = self._take()
        if len(d) != 1:
            raise FrameError("item of %d bytes, not 1" % len(d))
        return d[0]

    def text(self):
        return self._take().decode("latin-1")


def _attr_list(st):
    return ",".join("%d:%d:%s" % (st.int(), st.int(), st.text()) for _ in range(st.int()))


def _session(st):
    f = [("handle", st.int()), ("account", st.int()), ("link", st.int()), ("time", st.int()), ("setup", st.int())]
    # The address goes with its last octet first.
    o = struct.pack(">I", st.uint())
    f.append(("framed_ip", "%d.%d.%d.%d" % (o[3], o[2], o[1], o[0])))
    f += [("delay", st.int()), ("session_id", st.text()), ("nas_port", st.int()), ("nas_port_type", st.int()),
          ("login", st.text()), ("service_type", st.int()), ("framed_protocol", st.int()),
          ("nas_address", st.uint()), ("nas_name", st.text()), ("status", st.int())]
    for name in ("in_packets", "in_octets", "out_packets", "out_octets", "session_time"):
        f.append((name, st.int()))
    for name in ("called", "calling", "h323_remote_address", "h323_conf_id", "h323_setup_time", "h323_call_origin",
                 "h323_call_type", "h323_connect_time", "h323_disconnect_time", "h323_disconnect_cause",
                 "h323_gw_id"):
        f.append((name, st.text()))
    f += [("zone", st.int()), ("direction", st.int()), ("attrs", _attr_list(st))]
    return f


def decode_request(st):
    """(code, [(field, value)]) of the next request on the call."""
    code = st.int()
    if code == CARD_AUTOADD:
        return code, [("login", st.text()), ("password", st.text())]
    if code == AUTH_LOG:
        return code, [("time", st.int()), ("login", st.text()), ("zero1", st.int()), ("reply_code", st.int()),
                      ("zero2", st.int()), ("nas_name", st.text()), ("accepted", st.int()), ("attrs", _attr_list(st))]
    if code in (SESSION_START, SESSION_UPDATE):
        return code, _session(st)
    if code == DIALUP_CHARGE:
        return code, [("handle", st.int()), ("link", st.int()), ("account", st.int()), ("service", st.int()),
                      ("service_type", st.int()), ("zero", st.int()), ("type", st.int()), ("deny", st.byte()),
                      ("base_cost", st.double()), ("size", st.long()), ("added", st.long()), ("tr_id", st.int()),
                      ("mult", st.double()), ("sum", st.double())]
    if code == TEL_CHARGE:
        return code, [("handle", st.int()), ("link", st.int()), ("account", st.int()), ("service", st.int()),
                      ("key", st.int()), ("seconds", st.int()), ("service_type", st.int()), ("amount", st.double()),
                      ("total", st.double()), ("reserved", st.int()), ("setup", st.int()), ("key2", st.int())]
    raise FrameError("unknown request 0x%X" % code)


def request_line(code, fields, packets):
    return "REQ 0x%X packets=%d %s" % (code, packets, " ".join("%s=%s" % (k, v) for k, v in fields))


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
    def __init__(self, login, password, cert=None, key=None, grant_plain=False, refuse_calls=False, on_event=None,
                 port=0):
        self.login, self.password = login, password
        self.on_event = on_event or (lambda line: None)
        self.requests = []
        self.replies = collections.defaultdict(collections.deque)  # code -> values to answer, once each
        self.next_handle = 100
        self.stall = False
        self.hold = False
        self.held = []  # (socket, reply) in the order the requests came
        self.cert, self.key = cert, key
        self.grant_plain = grant_plain
        self.refuse_calls = refuse_calls
        self.srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.srv.bind(("127.0.0.1", port))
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
            if c.function is not None:
                self.on_event("closed 0x%X" % c.function)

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
            self.on_event("call 0x%X" % func)
        if func == UPLOAD and not self.refuse_calls:
            sock.settimeout(None)
            self._serve_upload(sock)
            return
        # Held open until the peer closes or the core stops.
        sock.settimeout(0.2)
        while not self.stopping:
            try:
                if not sock.recv(4096):
                    return
            except socket.timeout:
                continue

    def _answer(self, code):
        with self.lock:
            if self.replies[code]:
                return self.replies[code].popleft()
            if code == SESSION_START:
                self.next_handle += 1
                return self.next_handle
            return 5001

    def _serve_upload(self, sock):
        st = ItemStream(sock)
        while True:
            before = st.packets if not st.items else st.packets - 1
            try:
                code, fields = decode_request(st)
            except Closed:
                return
            line = request_line(code, fields, st.packets - before)
            with self.lock:
                self.requests.append(line)
            self.on_event(line)
            if code in (CARD_AUTOADD, SESSION_START) and not self.stall:
                reply = encode(DATA, {}, [i32(self._answer(code))])
                with self.lock:
                    if self.hold:
                        self.held.append((sock, reply))
                        continue
                sock.sendall(reply)

    def release(self, n, close):
        """The first n held replies sent; with close, the call shut and the rest dropped."""
        with self.lock:
            out, self.held = self.held[:n], ([] if close else self.held[n:])
            self.hold = bool(self.held) or not close
        for sock, reply in out:
            sock.sendall(reply)
        if close and out:
            out[-1][0].shutdown(socket.SHUT_RDWR)
        return len(out)

    def set_reply(self, code, value):
        with self.lock:
            self.replies[code].append(value)

    def open_call(self, function):
        for c in self.snapshot():
            if c.function == function and not c.closed.is_set():
                return c
        return None

    def push(self, name):
        """A named script of SCRIPTS to the open feed call; False without one."""
        c = self.open_call(FEED)
        if c is None:
            return False
        for p in SCRIPTS[name]():
            if p == "close":
                c.sock.shutdown(socket.SHUT_RDWR)
            elif isinstance(p, tuple):
                c.sock.sendall(p[1])
            else:
                c.sock.sendall(encode(DATA, {}, p))
        return True

    def close_call(self, function):
        c = self.open_call(function)
        if c is not None:
            c.sock.shutdown(socket.SHUT_RDWR)
        return c is not None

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


def main():
    """The core as a child of a C++ test: its port on stdout, its commands on stdin."""
    out_lock = threading.Lock()

    def say(line):
        with out_lock:
            sys.stdout.write(line + "\n")
            sys.stdout.flush()

    login, password = sys.argv[1], sys.argv[2]
    core = ScriptedCore(login, password, on_event=say, port=int(sys.argv[3]) if len(sys.argv) > 3 else 0)
    say("port %d" % core.port)
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "feed":
            say("pushed %s %d" % (words[1], core.push(words[1])))
        elif words[0] == "close":
            say("closing %s %d" % (words[1], core.close_call(int(words[1], 0))))
        elif words[0] == "reply":
            core.set_reply(int(words[1], 0), int(words[2], 0))
            say("ok")
        elif words[0] == "stall":
            core.stall = words[1] == "1"
            say("ok")
        elif words[0] == "hold":
            with core.lock:
                core.hold = True
            say("ok")
        elif words[0] == "release":
            say("released %d" % core.release(int(words[1]), words[2:] == ["close"]))
        elif words[0] == "quit":
            break
    core.close()


if __name__ == "__main__":
    main()
