"""Independent envelope peer (python3 cryptography: HKDF-SHA256, AES-256-GCM)
for the C++ tests. Reads a JSON request file (argv[1]), prints one JSON
answer. Hex everywhere; n is a decimal u64.
  open_request:  [{km, n, aad, envelope}] -> opened: [plaintext hex or null]
      envelope = 03 01 07 00 | nonce (12) | tag (16) | ciphertext
      key = HKDF(km, info "brelk-req-enc-v3" | n BE)
  seal_response: [{km, n, plaintext}]     -> sealed: [envelope hex]
      envelope = 03 01 06 00 | tag (16) | ciphertext, the magic as the AAD
      key = HKDF(km, "brelk-resp-enc-v3" | n), nonce = HKDF(km, "brelk-resp-iv-v3" | n)
  token_keys:    [{root, jti_text}]      -> token_keys: [{k_tok, x}]
      k_tok = HKDF(root, "brelk-token-enc-v4" | jti_text, 32)
      x = HKDF(root, "brelk-token-sign-v4" | jti_text, 64) as little-endian mod l
  open_token:    [{root, token, aad?}]   -> token_bodies: [plaintext hex or null]
      the AAD is `aad` when given (the header with its binding and mandate
      blocks), else bytes 0..104; the nonce 12..24, the tag 136..152, the
      ciphertext from 184; the key is k_tok of the jti text at 80..102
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


RISTRETTO_L = 2**252 + 27742317777372353535851937790883648493


def token_keys(r):
    root = bytes.fromhex(r["root"])
    text = r["jti_text"].encode("ascii")
    k_tok = HKDF(algorithm=hashes.SHA256(), length=32, salt=None, info=b"brelk-token-enc-v4" + text).derive(root)
    wide = HKDF(algorithm=hashes.SHA256(), length=64, salt=None, info=b"brelk-token-sign-v4" + text).derive(root)
    x = int.from_bytes(wide, "little") % RISTRETTO_L
    return {"k_tok": k_tok.hex(), "x": x.to_bytes(32, "little").hex()}


def open_token(r):
    tok = bytes.fromhex(r["token"])
    if len(tok) < 184:
        return None
    key = bytes.fromhex(token_keys({"root": r["root"], "jti_text": tok[80:102].decode("ascii")})["k_tok"])
    try:
        aad = bytes.fromhex(r["aad"]) if "aad" in r else tok[:104]
        return AESGCM(key).decrypt(tok[12:24], tok[184:] + tok[136:152], aad).hex()
    except InvalidTag:
        return None


req = json.load(open(sys.argv[1]))
out = {}
if "open_request" in req:
    out["opened"] = [open_request(r) for r in req["open_request"]]
if "seal_response" in req:
    out["sealed"] = [seal_response(r) for r in req["seal_response"]]
if "token_keys" in req:
    out["token_keys"] = [token_keys(r) for r in req["token_keys"]]
if "open_token" in req:
    out["token_bodies"] = [open_token(r) for r in req["open_token"]]
print(json.dumps(out))
