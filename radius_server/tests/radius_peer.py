#!/usr/bin/python3
"""A NAS of our own for what radclient does not do: an EAP-MD5 login (RFC 3748, RFC 3579) and
an exact retransmission (the same datagram twice). Prints one result line; exit 0 when the
exchange went as the mode expects, 1 otherwise.

  radius_peer.py eap-md5 PORT SECRET NAS USER PASSWORD [CALLING-STATION-ID]
      -> "eap accept" | "eap reject" | "eap error <why>"
  radius_peer.py resend PORT SECRET NAS attr=value ...   (an Accounting-Request sent twice)
      -> "resend same <code>" | "resend differ" | "resend error <why>"
"""
import hashlib
import hmac
import os
import socket
import struct
import sys

ACCESS_REQUEST, ACCESS_ACCEPT, ACCESS_REJECT, ACCOUNTING_REQUEST, ACCESS_CHALLENGE = 1, 2, 3, 4, 11
USER_NAME, NAS_IDENTIFIER, EAP_MESSAGE, MESSAGE_AUTHENTICATOR = 1, 32, 79, 80
# Accounting attributes by name, as the tests pass them; integers are 4 octets.
ACCT_ATTRS = {
    "User-Name": (1, str),
    "Acct-Status-Type": (40, int),
    "Acct-Session-Id": (44, str),
    "Acct-Session-Time": (46, int),
    "Calling-Station-Id": (31, str),
    "Called-Station-Id": (30, str),
}


def attr(kind, value):
    return struct.pack("!BB", kind, len(value) + 2) + value


def packet(code, identifier, authenticator, attrs):
    return struct.pack("!BBH", code, identifier, 20 + len(attrs)) + authenticator + attrs


def with_message_authenticator(code, identifier, authenticator, attrs, secret):
    """The packet with a Message-Authenticator computed over itself (RFC 3579 3.2)."""
    zero = attr(MESSAGE_AUTHENTICATOR, bytes(16))
    mac = hmac.new(secret, packet(code, identifier, authenticator, attrs + zero), hashlib.md5).digest()
    return packet(code, identifier, authenticator, attrs + attr(MESSAGE_AUTHENTICATOR, mac))


def parse(data):
    code, identifier, length = struct.unpack("!BBH", data[:4])
    attrs, at = [], 20
    while at + 2 <= length:
        kind, size = data[at], data[at + 1]
        if size < 2:
            break
        attrs.append((kind, data[at + 2:at + size]))
        at += size
    return code, identifier, attrs


def response_ok(reply, request_authenticator, secret):
    check = hashlib.md5(reply[:4] + request_authenticator + reply[20:] + secret).digest()
    return check == reply[4:20]


def exchange(sock, datagram):
    sock.send(datagram)
    return sock.recv(4096)


def eap_md5(port, secret, nas, user, password, calling=None):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.settimeout(5)
    sock.connect(("127.0.0.1", port))
    base = attr(USER_NAME, user.encode()) + attr(NAS_IDENTIFIER, nas.encode())
    if calling:
        base += attr(ACCT_ATTRS["Calling-Station-Id"][0], calling.encode())

    # Round 1: the identity.
    eap = struct.pack("!BBHB", 2, 0, 5 + len(user), 1) + user.encode()
    auth1 = os.urandom(16)
    reply = exchange(sock, with_message_authenticator(ACCESS_REQUEST, 1, auth1, base + attr(EAP_MESSAGE, eap), secret))
    if not response_ok(reply, auth1, secret):
        return "eap error bad response authenticator"
    code, _, attrs = parse(reply)
    if code != ACCESS_CHALLENGE:
        return "eap error code %d after the identity" % code
    request = b"".join(v for k, v in attrs if k == EAP_MESSAGE)
    if len(request) < 6 or request[0] != 1 or request[4] != 4 or request[5] != 16:
        return "eap error no MD5 challenge"
    eap_id, challenge = request[1], request[6:22]

    # Round 2: the MD5 answer (RFC 1994 over identifier, secret and challenge).
    digest = hashlib.md5(bytes([eap_id]) + password.encode() + challenge).digest()
    eap = struct.pack("!BBHBB", 2, eap_id, 22, 4, 16) + digest
    auth2 = os.urandom(16)
    reply = exchange(sock, with_message_authenticator(ACCESS_REQUEST, 2, auth2, base + attr(EAP_MESSAGE, eap), secret))
    if not response_ok(reply, auth2, secret):
        return "eap error bad response authenticator"
    code, _, attrs = parse(reply)
    final = b"".join(v for k, v in attrs if k == EAP_MESSAGE)
    if code == ACCESS_ACCEPT and final[:1] == b"\x03":
        return "eap accept"
    if code == ACCESS_REJECT and final[:1] == b"\x04":
        return "eap reject"
    return "eap error code %d, EAP %s" % (code, final.hex())


def resend(port, secret, nas, pairs):
    attrs = attr(NAS_IDENTIFIER, nas.encode())
    for pair in pairs:
        name, value = pair.split("=", 1)
        kind, type_ = ACCT_ATTRS[name]
        attrs += attr(kind, struct.pack("!I", int(value)) if type_ is int else value.encode())
    # RFC 2866: the Request Authenticator is MD5 over the packet with 16 zero octets and the secret.
    authenticator = hashlib.md5(packet(ACCOUNTING_REQUEST, 7, bytes(16), attrs) + secret).digest()
    datagram = packet(ACCOUNTING_REQUEST, 7, authenticator, attrs)
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.settimeout(5)
    sock.connect(("127.0.0.1", port))
    first = exchange(sock, datagram)
    second = exchange(sock, datagram)
    if not response_ok(first, authenticator, secret):
        return "resend error bad response authenticator"
    return "resend same %d" % first[0] if first == second else "resend differ"


def main():
    mode, port, secret = sys.argv[1], int(sys.argv[2]), sys.argv[3].encode()
    try:
        if mode == "eap-md5":
            line = eap_md5(port, secret, *sys.argv[4:8])
        elif mode == "resend":
            line = resend(port, secret, sys.argv[4], sys.argv[5:])
        else:
            line = "error unknown mode " + mode
    except socket.timeout:
        line = mode.split("-")[0] + " error no reply"
    print(line, flush=True)
    return 0 if " error " not in line and not line.startswith("error") else 1


if __name__ == "__main__":
    sys.exit(main())
