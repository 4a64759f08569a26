// Byte and Ristretto255 helpers shared by the Node peers of the C++ tests
// (@noble/curves, @noble/hashes). Hex is lower case; scalars and the s half
// of a signature are 32-byte little-endian.
import { ristretto255 } from '@noble/curves/ed25519.js';
import { sha512 } from '@noble/hashes/sha2.js';

export const Point = ristretto255.Point;
export const L = Point.Fn.ORDER;

export const hex = (b) => Buffer.from(b).toString('hex');
export const unhex = (s) => new Uint8Array(Buffer.from(s, 'hex'));
export const cat = (...parts) => {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let o = 0;
  for (const p of parts) { out.set(p, o); o += p.length; }
  return out;
};
export const leToBig = (b) => { let n = 0n; for (let i = b.length - 1; i >= 0; i--) n = (n << 8n) | BigInt(b[i]); return n; };
export const bigToLe32 = (n) => { const out = new Uint8Array(32); for (let i = 0; i < 32; i++) { out[i] = Number(n & 0xffn); n >>= 8n; } return out; };
export const u16be = (n) => new Uint8Array([(n >> 8) & 0xff, n & 0xff]);
export const u32be = (n) => { const o = new Uint8Array(4); new DataView(o.buffer).setUint32(0, n); return o; };
export const u64be = (v) => { const o = new Uint8Array(8); new DataView(o.buffer).setBigUint64(0, BigInt(v)); return o; };
export const u16le = (n) => new Uint8Array([n & 0xff, (n >> 8) & 0xff]);
export const u32le = (n) => { const o = new Uint8Array(4); new DataView(o.buffer).setUint32(0, n, true); return o; };
export const u64le = (v) => { const o = new Uint8Array(8); new DataView(o.buffer).setBigUint64(0, BigInt(v), true); return o; };
// SHA-512 of `bytes` as a little-endian integer, reduced mod L: a Schnorr
// challenge.
export const reduce = (bytes) => leToBig(sha512(bytes)) % L;
