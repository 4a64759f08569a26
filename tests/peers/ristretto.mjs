// Independent Ristretto255 Schnorr peer (@noble/curves, @noble/hashes) for the
// C++ tests. Reads a JSON request file (argv[2]), prints one JSON answer:
//   verify:  [{label, pub, msg, sig}]      -> verified: [bool]
//   sign:    [{label, secret, msg}]        -> signed: [{pub, sig}]
//   tokens:  [{r_tok, sigma, p_tok, sek, v, tag, ct, issued_at, aad}] -> token_ok: [bool]
//   pops:    [{pub, session_id, jti, aud, method, url, nonce, body_hash,
//             tool_args_hash, sig}]        -> pop_ok: [bool] (transcript rebuilt here)
//   mul_base: [scalar]                     -> points: [scalar·B]
// Hex everywhere; u64 values as decimal strings.
import { readFileSync } from 'node:fs';
import { randomBytes } from 'node:crypto';
import { sha512 } from '@noble/hashes/sha2.js';
import { L, Point, bigToLe32, cat, hex, leToBig, reduce, u16be, u64be, unhex } from './lib/common.mjs';

const ascii = (s) => new Uint8Array(Buffer.from(s, 'latin1'));
const mulBase = (k) => (k === 0n ? Point.ZERO : Point.BASE.multiply(k));
const mul = (P, k) => (k === 0n ? Point.ZERO : P.multiplyUnsafe(k));

function verify(pubHex, msg, label, sigHex) {
  try {
    const sig = unhex(sigHex);
    const Rb = sig.slice(0, 32);
    const s = leToBig(sig.slice(32));
    if (s >= L) return false;
    const R = Point.fromBytes(Rb);
    const P = Point.fromBytes(unhex(pubHex));
    if (R.is0() || P.is0()) return false;
    const c = reduce(cat(ascii(label), Rb, P.toBytes(), msg));
    return mulBase(s).equals(R.add(mul(P, c)));
  } catch {
    return false;
  }
}

function sign(secretHex, msg, label) {
  const x = leToBig(unhex(secretHex));
  const P = mulBase(x).toBytes();
  const k = leToBig(randomBytes(64)) % L;
  const R = mulBase(k).toBytes();
  const c = reduce(cat(ascii(label), R, P, msg));
  const s = (k + c * x) % L;
  return { pub: hex(P), sig: hex(cat(R, bigToLe32(s))) };
}

function tokenOk(t) {
  const R = Point.fromBytes(unhex(t.r_tok));
  const P = Point.fromBytes(unhex(t.p_tok));
  const c = reduce(cat(unhex(t.r_tok), unhex(t.p_tok), unhex(t.sek), unhex(t.v), unhex(t.tag), unhex(t.ct),
                       u64be(t.issued_at), unhex(t.aad)));
  const sigma = leToBig(unhex(t.sigma));
  return sigma < L && mulBase(sigma).equals(R.add(mul(P, c)));
}

function popOk(p) {
  const jti = unhex(p.jti);
  const method = ascii(p.method);
  const url = ascii(p.url);
  const transcript = cat(ascii('brelk-pop-transcript-v2'), new Uint8Array([0]), u64be(p.session_id),
                         u16be(jti.length), jti, unhex(p.aud), u16be(method.length), method,
                         u16be(url.length), url, unhex(p.nonce), unhex(p.body_hash), unhex(p.tool_args_hash));
  return verify(p.pub, sha512(transcript), 'brelk-pop-transcript-v2', p.sig);
}

const req = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const out = {};
if (req.verify) out.verified = req.verify.map((v) => verify(v.pub, unhex(v.msg), v.label, v.sig));
if (req.sign) out.signed = req.sign.map((v) => sign(v.secret, unhex(v.msg), v.label));
if (req.tokens) out.token_ok = req.tokens.map(tokenOk);
if (req.pops) out.pop_ok = req.pops.map(popOk);
if (req.mul_base) out.points = req.mul_base.map((k) => hex(mulBase(leToBig(unhex(k)) % L).toBytes()));
process.stdout.write(JSON.stringify(out));
