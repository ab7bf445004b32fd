#!/usr/bin/env python3
"""Brings up the loopback of a fresh network namespace for the fake organisation.

Besides setting lo up, it adds 127.0.0.2/8: glibc's AI_ADDRCONFIG counts no
address but 127.0.0.1 and ::1 as configured, so with lo alone an IPv4-only lookup
(what GLib's resolver, and so WebKitGTK, does) answers "Name or service not known".
"""

import fcntl
import socket
import struct

SIOCGIFFLAGS, SIOCSIFFLAGS, IFF_UP = 0x8913, 0x8914, 0x1
RTM_NEWADDR, IFA_ADDRESS, IFA_LOCAL = 20, 1, 2
NLM_F_REQUEST, NLM_F_ACK, NLM_F_EXCL, NLM_F_CREATE = 0x1, 0x4, 0x200, 0x400
RT_SCOPE_HOST = 254


def set_up(name):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        flags = struct.unpack("16sh", fcntl.ioctl(s, SIOCGIFFLAGS, struct.pack("16sh", name, 0)))[1]
        fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack("16sh", name, flags | IFF_UP))


def add_address(name, address, prefix):
    raw = socket.inet_aton(address)
    attrs = struct.pack("HH", 8, IFA_LOCAL) + raw + struct.pack("HH", 8, IFA_ADDRESS) + raw
    body = struct.pack("BBBBI", socket.AF_INET, prefix, 0, RT_SCOPE_HOST,
                       socket.if_nametoindex(name.decode())) + attrs
    flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL
    with socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, socket.NETLINK_ROUTE) as nl:
        nl.bind((0, 0))
        nl.send(struct.pack("IHHII", 16 + len(body), RTM_NEWADDR, flags, 1, 0) + body)
        error = struct.unpack("i", nl.recv(4096)[16:20])[0]
        if error:
            raise OSError(-error, f"adding {address}/{prefix} to {name.decode()}")


set_up(b"lo")
add_address(b"lo", "127.0.0.2", 8)
