#!/usr/bin/env python3
"""Scripted TFTP server for the configuration source tests.

Binds 127.0.0.1 on a free UDP port and prints it on the first line of
standard output. The requested file name chooses a misbehaviour; each
transfer runs from its own socket (its transfer id). Exits after 60 s.
"""
import socket
import struct
import sys
import time

FULL = (b"monitor_port 4200\n" + b"#" * 511)[:511] + b"\n"   # 512 bytes
TAIL = b"logrotate 0\n"


def data(blk, payload):
    return struct.pack("!HH", 3, blk) + payload


def wait_ack(sock):
    try:
        sock.recvfrom(600)
    except socket.timeout:
        pass


def transfer(name, client):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    s.settimeout(2)

    def send(pkt, ack=True):
        s.sendto(pkt, client)
        if ack:
            wait_ack(s)

    if name == "firstonly":
        send(data(1, FULL))            # then silence, as if killed
    elif name == "stray":
        send(data(1, FULL))
        other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        other.bind(("127.0.0.1", 0))
        other.settimeout(2)
        other.sendto(data(2, b"monitor_port 1\n"), client)
        try:
            reply, _ = other.recvfrom(600)
            ok = reply[:4] == struct.pack("!HH", 5, 5)
        except socket.timeout:
            ok = False
        send(data(2, TAIL if ok else b"no unknown-TID error came back\n"))
    elif name == "errnonul":
        send(struct.pack("!HH", 5, 2) + b"Access violation", ack=False)
    elif name == "miderror":
        send(data(1, FULL))
        send(struct.pack("!HH", 5, 0) + b"disk gone\0", ack=False)
    elif name == "midshort":
        send(data(1, FULL))
        send(b"\0\3\0", ack=False)
        send(data(2, TAIL))
    elif name == "dup":
        send(data(1, FULL))
        send(data(1, FULL))
        send(data(2, TAIL))
    elif name == "badblk":
        send(data(1, FULL))
        send(data(5, TAIL), ack=False)
    elif name == "badop":
        send(data(1, FULL))
        send(struct.pack("!HH", 9, 2), ack=False)
    s.close()


def main():
    srv = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    srv.bind(("127.0.0.1", 0))
    print(srv.getsockname()[1], flush=True)
    srv.settimeout(1)
    end = time.time() + 60
    short_sent = False
    while time.time() < end:
        try:
            pkt, client = srv.recvfrom(1024)
        except socket.timeout:
            continue
        if len(pkt) < 4 or struct.unpack("!H", pkt[:2])[0] != 1:
            continue
        name = pkt[2:].split(b"\0")[0].decode()
        if name == "shortfirst" and not short_sent:
            short_sent = True           # a runt first; the client asks again
            srv.sendto(b"\0\3", client)
            continue
        if name == "shortfirst":
            name = "dup"
        transfer(name, client)


if __name__ == "__main__":
    sys.exit(main())
