#!/usr/bin/env python3
"""Mints signed JWTs with python3-cryptography, one per asymmetric JWS
algorithm, each under a fresh key whose public JWK is printed beside it.

usage: mint_jwt.py CLAIMS_JSON [--kid=ID | --no-kid] [ALG ...]
       mint_jwt.py --batch '[{"claims": {...}, "args": ["--kid=ID", "ALG", ...]}, ...]'
By default each token's kid is its algorithm name. Prints {"keys": [JWK with kid = algorithm name, ...], "tokens": {ALG: token}};
with --batch, a JSON array of such objects, one per request, minted in this one process (starting Python and loading
the cryptography package is most of a run's cost)."""
import base64
import json
import sys
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, padding, rsa
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature


def b64(b):
    return base64.urlsafe_b64encode(b).rstrip(b"=").decode()


def uint(n, size=None):
    size = size or (n.bit_length() + 7) // 8
    return b64(n.to_bytes(size, "big"))


HASH = {"256": hashes.SHA256, "384": hashes.SHA384, "512": hashes.SHA512}
_rsa = None


def rsa_key():
    global _rsa
    _rsa = _rsa or rsa.generate_private_key(public_exponent=65537, key_size=2048)
    return _rsa


def mint(alg, claims, kid):
    header = {"alg": alg, "typ": "JWT"}
    if kid is not False:
        header["kid"] = kid or alg
    signing_input = (b64(json.dumps(header).encode()) + "." + b64(json.dumps(claims).encode())).encode()
    if alg[:2] in ("RS", "PS"):
        key = rsa_key()
        h = HASH[alg[2:]]()
        pad = padding.PKCS1v15() if alg[:2] == "RS" else padding.PSS(mgf=padding.MGF1(h), salt_length=h.digest_size)
        sig = key.sign(signing_input, pad, h)
        pub = key.public_key().public_numbers()
        jwk = {"kty": "RSA", "n": uint(pub.n), "e": uint(pub.e)}
    elif alg in ("ES256", "ES384"):
        curve, size, crv = (ec.SECP256R1(), 32, "P-256") if alg == "ES256" else (ec.SECP384R1(), 48, "P-384")
        key = ec.generate_private_key(curve)
        r, s = decode_dss_signature(key.sign(signing_input, ec.ECDSA(HASH[alg[2:]]())))
        sig = r.to_bytes(size, "big") + s.to_bytes(size, "big")
        pub = key.public_key().public_numbers()
        jwk = {"kty": "EC", "crv": crv, "x": uint(pub.x, size), "y": uint(pub.y, size)}
    elif alg == "EdDSA":
        key = ed25519.Ed25519PrivateKey.generate()
        sig = key.sign(signing_input)
        from cryptography.hazmat.primitives import serialization
        raw = key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        jwk = {"kty": "OKP", "crv": "Ed25519", "x": b64(raw)}
    else:
        raise SystemExit("unknown algorithm " + alg)
    jwk["kid"] = (kid or alg) if kid is not False else alg
    return jwk, signing_input.decode() + "." + b64(sig)


def mint_set(claims, options):
    kid = None
    args = []
    for a in options:
        if a == "--no-kid":
            kid = False
        elif a.startswith("--kid="):
            kid = a[6:]
        else:
            args.append(a)
    algs = args or ["RS256", "RS384", "RS512", "PS256", "PS384", "PS512", "ES256", "ES384", "EdDSA"]
    keys, tokens = [], {}
    for alg in algs:
        jwk, token = mint(alg, claims, kid)
        keys.append(jwk)
        tokens[alg] = token
    return {"keys": keys, "tokens": tokens}


def main():
    if sys.argv[1] == "--batch":
        requests = json.loads(sys.argv[2])
        print(json.dumps([mint_set(r["claims"], r.get("args", [])) for r in requests]))
    else:
        print(json.dumps(mint_set(json.loads(sys.argv[1]), sys.argv[2:])))


if __name__ == "__main__":
    main()
