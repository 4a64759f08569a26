"""Independent envelope peer (python3 cryptography: HKDF-SHA256, AES-256-GCM)
for the C++ tests. Reads a JSON request file (argv[1]), prints one JSON
answer. Hex everywhere; n is a decimal u64.
  open_request:  [{km, n, aad, envelope}] -> opened: [plaintext hex or null]
      envelope = 03 01 07 00 | nonce (12) | tag (16) | ciphertext
      key = HKDF(km, info "brelk-req-enc-v3" | n BE)
  seal_response: [{km, n, plaintext}]     -> sealed: [envelope hex]
      envelope = 03 01 06 00 | tag (16) | ciphertext, the magic as the AAD
      key = HKDF(km, "brelk-resp-enc-v3" | n), nonce = HKDF(km, "brelk-resp-iv-v3" | n)
"""
import json
import sys

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF


def hkdf(km, label, n, length):
    info = label + int(n).to_bytes(8, "big")
    return HKDF(algorithm=hashes.SHA256(), length=length, salt=None, info=info).derive(bytes.fromhex(km))


def open_request(r):
    env = bytes.fromhex(r["envelope"])
    if len(env) < 32 or env[:4] != b"\x03\x01\x07\x00":
        return None
    nonce, tag, ct = env[4:16], env[16:32], env[32:]
    key = hkdf(r["km"], b"brelk-req-enc-v3", r["n"], 32)
    try:
        return AESGCM(key).decrypt(nonce, ct + tag, bytes.fromhex(r["aad"])).hex()
    except InvalidTag:
        return None


def seal_response(r):
    magic = b"\x03\x01\x06\x00"
    key = hkdf(r["km"], b"brelk-resp-enc-v3", r["n"], 32)
    nonce = hkdf(r["km"], b"brelk-resp-iv-v3", r["n"], 12)
    sealed = AESGCM(key).encrypt(nonce, bytes.fromhex(r["plaintext"]), magic)
    ct, tag = sealed[:-16], sealed[-16:]
    return (magic + tag + ct).hex()


req = json.load(open(sys.argv[1]))
out = {}
if "open_request" in req:
    out["opened"] = [open_request(r) for r in req["open_request"]]
if "seal_response" in req:
    out["sealed"] = [seal_response(r) for r in req["seal_response"]]
print(json.dumps(out))
