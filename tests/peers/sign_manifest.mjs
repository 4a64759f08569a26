// Independent signer of class manifests and resource-server allowlists
// (@noble/curves ristretto255, @noble/hashes), standing in for an
// organisation administrator's tool.
//
// Reads a JSON request file (argv[2]):
//   { "secret": "<64 hex, little-endian scalar>",
//     "manifests": [ <manifest object>, ... ] }
// A value written {"$u": "<decimal>"} stands for an integer of any size (so
// 2^53 + 1 keeps every digit). Each manifest is written exactly as given
// (the caller decides which members appear); the signature covers the
// canonical text without "admin_signature" and is put into that member.
// Prints { "pub": "<hex>", "signed": [ { "text": "<file text>",
// "sig": "<hex of R ‖ s>" } ] }.
//
// The canonical text is written here on its own (keys sorted by UTF-16 code
// units, JSON.stringify escapes, integers as their digits), not by the
// system under test.
import { readFileSync } from 'node:fs';
import { pathToFileURL } from 'node:url';
import { randomBytes } from 'node:crypto';
import { L, Point, bigToLe32, cat, hex, leToBig, reduce, unhex } from './lib/common.mjs';

const LABEL = 'brelk-class-manifest-v2';

function revive(v) {
  if (Array.isArray(v)) return v.map(revive);
  if (v !== null && typeof v === 'object') {
    const keys = Object.keys(v);
    if (keys.length === 1 && keys[0] === '$u') return BigInt(v.$u);
    const out = {};
    for (const k of keys) out[k] = revive(v[k]);
    return out;
  }
  return v;
}

function canon(v) {
  if (typeof v === 'bigint') return v.toString();
  if (Array.isArray(v)) return '[' + v.map(canon).join(',') + ']';
  if (v !== null && typeof v === 'object') {
    // Array.prototype.sort compares UTF-16 code units: the order JCS asks for.
    const keys = Object.keys(v).sort();
    return '{' + keys.map((k) => JSON.stringify(k) + ':' + canon(v[k])).join(',') + '}';
  }
  return JSON.stringify(v);
}

function b64url(bytes) {
  return Buffer.from(bytes).toString('base64').replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

// A Schnorr signature over Ristretto255 (R ‖ s) of `payload` under `label`,
// with the secret scalar `x`.
function schnorr(x, label, payload) {
  const P = Point.BASE.multiply(x).toBytes();
  const k = leToBig(randomBytes(64)) % L || 1n;
  const R = Point.BASE.multiply(k).toBytes();
  const c = reduce(cat(new TextEncoder().encode(label), R, P, payload));
  return { pub: P, sig: cat(R, bigToLe32((k + c * x) % L)) };
}

// Signs one manifest object with the secret scalar (hex): the file text and
// the signature in hex. Also used by the example host's launcher.
export function signManifest(secretHex, m0) {
  return signManifestValue(secretHex, revive(m0));
}

// The same for a manifest whose integers are already BigInts (no "$u"
// stand-ins, so a tool or lane named "$u" stays one); `m` is changed.
export function signManifestValue(secretHex, m) {
  const x = leToBig(unhex(secretHex));
  delete m.admin_signature;
  const { pub, sig } = schnorr(x, LABEL, new TextEncoder().encode(canon(m)));
  m.admin_signature = b64url(sig);
  return { pub: hex(pub), text: canon(m), sig: hex(sig) };
}

// Signs a resource-server allowlist document the same way: its canonical
// text (the file as stored) and the detached signature over exactly those
// bytes, raw (the `.rs-allowlist.sig` file's 64 bytes).
export function signAllowlist(secretHex, doc) {
  const x = leToBig(unhex(secretHex));
  const text = canon(revive(doc));
  const { pub, sig } = schnorr(x, 'brelk-rsallowlist-v1', new TextEncoder().encode(text));
  return { pub: hex(pub), text, sig: Buffer.from(sig) };
}

if (process.argv[1] && import.meta.url === pathToFileURL(process.argv[1]).href) {
  const req = JSON.parse(readFileSync(process.argv[2], 'utf8'));
  const signed = req.manifests.map((m) => {
    const { text, sig } = signManifest(req.secret, m);
    return { text, sig };
  });
  const P = Point.BASE.multiply(leToBig(unhex(req.secret))).toBytes();
  process.stdout.write(JSON.stringify({ pub: hex(P), signed }));
}
