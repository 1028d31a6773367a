#!/usr/bin/python3
"""Sends NetFlow v5 export datagrams over UDP, for feeding a collector by hand or from a test.

usage: send_netflow.py --port P [--host H] [--src A] [--dst A] [--bytes N] [--packets N]
                       [--records N] [--datagrams N] [--pace-ms MS]

Every record is one flow src -> dst of N bytes (TCP, port 40000 -> 80). A datagram carries
--records records (1..30); --datagrams datagrams are sent, --pace-ms apart, so that a burst
does not overflow the receiver's socket buffer. Prints the number of records sent."""
import argparse
import socket
import struct
import sys
import time

HEADER = struct.Struct("!HHIIIIBBH")
RECORD = struct.Struct("!4s4s4sHHIIIIHHBBBBHHBBH")
MAX_RECORDS = 30


def build_datagram(sequence, records, src, dst, octets, packets):
    now = time.time()
    uptime_ms = 600000
    head = HEADER.pack(5, records, uptime_ms, int(now), int((now % 1) * 1e9), sequence, 0, 0, 0)
    body = b"".join(
        RECORD.pack(src, dst, b"\0\0\0\0", 1, 2, packets, octets, uptime_ms - 1000, uptime_ms, 40000, 80, 0, 0x18, 6,
                    0, 0, 0, 24, 24, 0) for _ in range(records))
    return head + body


def main():
    p = argparse.ArgumentParser(description="Send NetFlow v5 datagrams.")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--src", default="8.8.8.8")
    p.add_argument("--dst", default="10.0.0.5")
    p.add_argument("--bytes", type=int, default=1048576)
    p.add_argument("--packets", type=int, default=1000)
    p.add_argument("--records", type=int, default=1)
    p.add_argument("--datagrams", type=int, default=1)
    p.add_argument("--pace-ms", type=float, default=1.0)
    a = p.parse_args()
    if not 1 <= a.records <= MAX_RECORDS or a.datagrams < 0 or not 0 <= a.bytes < 2**32:
        p.error("records must be 1..30, datagrams >= 0, bytes 0..2^32-1")
    src = socket.inet_aton(a.src)
    dst = socket.inet_aton(a.dst)
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sent = 0
    for i in range(a.datagrams):
        sock.sendto(build_datagram(sent, a.records, src, dst, a.bytes, a.packets), (a.host, a.port))
        sent += a.records
        if a.pace_ms > 0 and i + 1 < a.datagrams:
            time.sleep(a.pace_ms / 1000.0)
    print(sent)
    return 0


if __name__ == "__main__":
    sys.exit(main())
