#!/usr/bin/env python3
"""Unwraps a 194-byte wrapped key file, or opens a sealed record, on its own:
Ristretto255 (RFC 9496) in a few lines of Python, HKDF-SHA256 and AES-256-GCM
from python3-cryptography.

usage: unwrap_key_file.py KEY_FILE UAK_HEX
Prints the re-derived public key of the unwrapped secret (hex) and exits 0
when it equals the file's bytes 145..176; exits 1 otherwise.

usage: unwrap_key_file.py RECORD_FILE UAK_HEX     (a "<id>.vsrb" file)
Prints the purpose byte and the opened blob, both in hex, on one line; the id
the record is bound to is the file's name without ".vsrb"."""
import os
import sys
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

P = 2**255 - 19
L = 2**252 + 27742317777372353535851937790883648493
D = (-121665 * pow(121666, P - 2, P)) % P
SQRT_M1 = pow(2, (P - 1) // 4, P)
INVSQRT_A_MINUS_D = 54469307008909316920995813868745141605393597292927456921205312896311721017578


def neg(x): return x & 1 == 1  # IS_NEGATIVE: odd low bit of the canonical value


def cabs(x): return (-x) % P if neg(x) else x


def sqrt_ratio_m1(u, v):
    r = (u * pow(v, 3, P)) * pow(u * pow(v, 7, P), (P - 5) // 8, P) % P
    check = v * r * r % P
    correct, flipped, flipped_i = check == u % P, check == (-u) % P, check == (-u * SQRT_M1) % P
    if flipped or flipped_i:
        r = r * SQRT_M1 % P
    return correct or flipped, cabs(r)


def decode(b):
    s = int.from_bytes(b, "little")
    if s >= P or neg(s):
        raise ValueError("non-canonical encoding")
    ss = s * s % P
    u1, u2 = (1 - ss) % P, (1 + ss) % P
    v = (-(D * u1 * u1) - u2 * u2) % P
    ok, invsqrt = sqrt_ratio_m1(1, v * u2 * u2 % P)
    den_x = invsqrt * u2 % P
    den_y = invsqrt * den_x * v % P
    x, y = cabs(2 * s * den_x % P), u1 * den_y % P
    t = x * y % P
    if not ok or neg(t) or y == 0:
        raise ValueError("invalid encoding")
    return (x, y, 1, t)


def encode(pt):
    x0, y0, z0, t0 = pt
    u1 = (z0 + y0) * (z0 - y0) % P
    u2 = x0 * y0 % P
    _, invsqrt = sqrt_ratio_m1(1, u1 * u2 * u2 % P)
    den1, den2 = invsqrt * u1 % P, invsqrt * u2 % P
    z_inv = den1 * den2 * t0 % P
    rotate = neg(t0 * z_inv % P)
    x, y = (y0 * SQRT_M1 % P, x0 * SQRT_M1 % P) if rotate else (x0, y0)
    den_inv = den1 * INVSQRT_A_MINUS_D % P if rotate else den2
    if neg(x * z_inv % P):
        y = (-y) % P
    return cabs(den_inv * (z0 - y) % P).to_bytes(32, "little")


def add(p1, p2):
    x1, y1, z1, t1 = p1
    x2, y2, z2, t2 = p2
    a, b = (y1 - x1) * (y2 - x2) % P, (y1 + x1) * (y2 + x2) % P
    c, d = t1 * 2 * D * t2 % P, z1 * 2 * z2 % P
    e, f, g, h = b - a, d - c, d + c, b + a
    return (e * f % P, g * h % P, f * g % P, e * h % P)


def mul(k, pt):
    acc = (0, 1, 1, 0)
    while k:
        if k & 1:
            acc = add(acc, pt)
        pt, k = add(pt, pt), k >> 1
    return acc


B = decode(bytes.fromhex("e2f2ae0a6abc4e71a884a961c500515f58e30b6aa582dd8db6a65945e08d2d76"))
# RFC 9496 A.1: multiples of the generator, to check the arithmetic above.
for k, enc in [(2, "6a493210f7499cd17fecb510ae0cea23a110e8d5b901f8acadd3095c73a3b919"),
               (3, "94741f5d5d52755ece4f23f044ee27d5d1ea1e2bd196b462166b16152a9d0259"),
               (4, "da80862773358b466ffadfe0b3293ab3d9fd53c5ea6c955358f568322daf6a57")]:
    assert encode(mul(k, B)).hex() == enc, f"{k}B"


def open_record(path, data, uak):
    assert len(data) >= 98 + 16 and data[:5] == b"VSRB\x01", "not a version-1 sealed record"
    record_id = os.path.basename(path)[: -len(".vsrb")].encode()
    shared = encode(mul(uak, decode(data[38:70])))
    key = HKDF(algorithm=hashes.SHA256(), length=32, salt=data[70:86], info=b"vesk-ks-record-v1").derive(shared)
    blob = AESGCM(key).decrypt(data[86:98], data[98:], data[:98] + record_id)
    print(f"{data[5]:02x} {blob.hex()}")


def main():
    data = open(sys.argv[1], "rb").read()
    uak = int.from_bytes(bytes.fromhex(sys.argv[2].strip()), "little")
    if sys.argv[1].endswith(".vsrb"):
        open_record(sys.argv[1], data, uak)
        return
    assert len(data) == 194 and data[:5] == b"VSIK\x02", "not a version-2 key file"
    shared = encode(mul(uak, decode(data[37:69])))
    key = HKDF(algorithm=hashes.SHA256(), length=32, salt=data[69:85], info=b"vesk-ks-wrap-v1").derive(shared)
    aad = data[0:97] + data[145:194]
    secret = AESGCM(key).decrypt(data[85:97], data[97:145], aad)
    x = int.from_bytes(secret, "little")
    assert 0 < x < L, "secret is not a canonical non-zero scalar"
    pub = encode(mul(x, B))
    print(pub.hex())
    sys.exit(0 if pub == data[145:177] else 1)


if __name__ == "__main__":
    main()
