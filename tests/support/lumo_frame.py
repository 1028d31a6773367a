"""The LUMO framing of the Python checks: packet and attribute codes, the encoder, and the
reader of one packet from a socket. Stdlib only. The parse follows the C++ codec: a length
below the header, an attribute cut off or longer than what is left fail; a repeated
attribute keeps its first value; the data items (attribute 5) come in order."""
import socket
import struct
import time

VERSION = 0x23
SESSION_INIT, LOGIN, GRANTED, REJECTED, DATA, CALL, TERMINATE = 0xC0, 0xC1, 0xC2, 0xC3, 0xC8, 0xC9, 0xCB
A_TYPE, A_LOGIN, A_FUNC, A_STATUS, A_ITEM, A_CHALLENGE, A_CLIENT_ADDR, A_CHALLENGE_USED, A_DIGEST, A_SSL = (
    1, 2, 3, 4, 5, 6, 7, 8, 9, 10)
STATUS_REJECTED, STATUS_ILLEGAL_FUNCTION, STATUS_END_OF_CALL, STATUS_NO_KEEP = 1, 3, 4, 6
MAX_PACKET = 0xFFFF


class FrameError(Exception):
    """A packet that cannot be written or does not parse."""


def i32(value):
    return struct.pack(">i", value)


def as_int(data):
    if len(data) != 4:
        raise FrameError("item of %d bytes, not an int" % len(data))
    return struct.unpack(">i", data)[0]


def item(value):
    """An int or a str as a data item."""
    return i32(value) if isinstance(value, int) else value.encode("utf-8")


def _attr(code, data):
    return struct.pack(">BBH", code, 0, len(data) + 4) + data


def encode(code, attrs, items=()):
    """Attributes in ascending code, then the items in order, as the core's codec writes them."""
    body = b"".join(_attr(c, d) for c, d in sorted(attrs.items()))
    body += b"".join(_attr(A_ITEM, d) for d in items)
    if len(body) + 4 > MAX_PACKET:
        raise FrameError("packet too long")
    return struct.pack(">BBH", code, VERSION, len(body) + 4) + body


def decode_body(code, body):
    """(attrs, items) of a packet's attribute bytes."""
    attrs, items, off = {}, [], 0
    while off < len(body):
        if off + 4 > len(body):
            raise FrameError("truncated attribute in packet 0x%02X" % code)
        c, _, alen = struct.unpack(">BBH", body[off:off + 4])
        if alen < 4 or off + alen > len(body):
            raise FrameError("bad attribute length in packet 0x%02X" % code)
        data = body[off + 4:off + alen]
        if c == A_ITEM:
            items.append(data)
        else:
            attrs.setdefault(c, data)
        off += alen
    return attrs, items


def read_exact(sock, n, deadline=None):
    """n bytes, or None when the peer closed first. With a deadline (time.monotonic()),
    socket.timeout once it passes; without, the socket's own time-out applies."""
    buf = b""
    while len(buf) < n:
        if deadline is not None:
            left = deadline - time.monotonic()
            if left <= 0:
                raise socket.timeout("timed out")
            sock.settimeout(left)
        chunk = sock.recv(n - len(buf))
        if not chunk:
            return None
        buf += chunk
    return buf


def recv_packet(sock, deadline=None, check_version=False):
    """(code, attrs, items), or None when the peer closed; FrameError for a packet that does
    not parse (or, with check_version, of another version)."""
    head = read_exact(sock, 4, deadline)
    if head is None:
        return None
    code, version, length = struct.unpack(">BBH", head)
    if check_version and version != VERSION:
        raise FrameError("packet 0x%02X with version 0x%02X" % (code, version))
    if length < 4:
        raise FrameError("packet 0x%02X with length %d" % (code, length))
    body = read_exact(sock, length - 4, deadline)
    if body is None:
        return None
    attrs, items = decode_body(code, body)
    return code, attrs, items
