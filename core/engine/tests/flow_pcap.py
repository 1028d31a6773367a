#!/usr/bin/python3
"""Writes a pcap of two UDP flows for the exporter end-to-end test:
10 packets of 100 bytes 192.0.2.10:40000 -> 198.51.100.20:53, then
4 packets of 200 bytes 192.0.2.11:40001 -> 198.51.100.21:123 (sizes are IP total lengths).
usage: flow_pcap.py OUT.pcap"""
import struct
import sys


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def ip4(text):
    return bytes(int(p) for p in text.split("."))


def packet(src, dst, sport, dport, ip_len, ident):
    udp_len = ip_len - 20
    udp = struct.pack("!HHHH", sport, dport, udp_len, 0) + b"\x55" * (udp_len - 8)
    hdr = struct.pack("!BBHHHBBH4s4s", 0x45, 0, ip_len, ident, 0, 64, 17, 0, ip4(src), ip4(dst))
    hdr = hdr[:10] + struct.pack("!H", checksum(hdr)) + hdr[12:]
    eth = b"\x02\0\0\0\0\x02" + b"\x02\0\0\0\0\x01" + b"\x08\x00"
    return eth + hdr + udp


def main():
    flows = [("192.0.2.10", "198.51.100.20", 40000, 53, 100, 10),
             ("192.0.2.11", "198.51.100.21", 40001, 123, 200, 4)]
    out = bytearray(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
    t = 1700000000
    usec = 0
    ident = 1
    for src, dst, sport, dport, size, count in flows:
        for _ in range(count):
            frame = packet(src, dst, sport, dport, size, ident)
            out += struct.pack("<IIII", t, usec, len(frame), len(frame)) + frame
            usec += 10000
            ident += 1
    with open(sys.argv[1], "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main()
