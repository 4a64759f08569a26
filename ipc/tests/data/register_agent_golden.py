#!/usr/bin/env python3
"""Builds little-endian registration bodies with Python's struct module, as an
independent reference for the C++ codec. Writes register_agent_golden.txt
(one "name hex" line per body). Run: python3 register_agent_golden.py"""
import os
import struct

VERSION = 0x0030


def org_token(payload: bytes) -> bytes:
    return (bytes(range(16)) + struct.pack("<Q", 0x0102030405060708) + bytes([0x11] * 32)
            + struct.pack("<I", len(payload)) + payload + bytes([0x22] * 32) + bytes([0x33] * 32))


def varstring(s: str) -> bytes:
    b = s.encode("utf-8")
    return struct.pack("<H", len(b)) + b


def response() -> bytes:
    session = bytes([0x5A] * 40)
    billing = bytes([2]) + varstring("plan") + varstring("acct")
    return (struct.pack("<HH", VERSION, 2) + bytes([1] * 32) + bytes([2] * 32)
            + struct.pack("<Q", 1_700_000_000) + bytes([3] * 32) + struct.pack("<Q", 5_666_666)
            + bytes([4] * 64) + struct.pack("<I", len(session)) + session
            + struct.pack("<H", len(billing)) + billing + struct.pack("<Q", 0xDEADBEEF))


def rejection() -> bytes:
    return struct.pack("<HHH", VERSION, 3, 34) + varstring("scope too wide") + struct.pack("<Q", 99)


def request() -> bytes:
    token = org_token(b"")
    cls = b"c"
    return (struct.pack("<HHI", VERSION, 1, len(token)) + token + bytes([0xA1] * 32) + bytes([0xA2] * 32)
            + bytes([0xA3] * 32) + bytes([0xA4] * 16) + bytes([0xA5] * 16) + struct.pack("<H", len(cls))
            + cls + bytes([0]) + struct.pack("<Q", 1_234_567_890))


def main() -> None:
    here = os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(here, "register_agent_golden.txt"), "w") as out:
        out.write(f"org_token {org_token(b'payload').hex()}\n")
        out.write(f"response {response().hex()}\n")
        out.write(f"rejection {rejection().hex()}\n")
        out.write(f"request {request().hex()}\n")


if __name__ == "__main__":
    main()
