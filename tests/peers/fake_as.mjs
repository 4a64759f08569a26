// A stand-in authorization server for the C++ tests, with its own crypto
// (@noble/curves ristretto255, node:crypto HKDF-SHA-256 and AES-256-GCM), so
// the client's key agreement is checked against bytes it did not make.
//
// Reads one JSON request from the file argv[2] and prints one JSON answer;
// with --serve, answers one request per line of standard input.
// Hex everywhere; u64 values as decimal strings. Server secrets are 32-byte
// little-endian scalars.
//
//   {op:"keys", secrets:[hex…]}                      -> {pubs:[hex…]}
//   {op:"register", server, request, session}         -> {response, k_session_root, parsed}
//   {op:"prekey", server, now, challenge, epoch_offset?}
//                                                     -> {json}
//   {op:"renew", server, request_json, org_id, now, session, faults?}
//                                                     -> {json, pop_ok, transcript, k_session_root}
//   {op:"sign", secret, msg, label}                   -> {sig}
//
// server = {ik_sp, spk, opk} secrets; session = {session_id, scope,
// verifier_secret, sek_public}. faults (register and renew): ts_offset,
// epoch_offset, session_epoch_offset (numbers), flip_sig, flip_echo,
// wrong_key, ik_sp_override, spk_override, opk_override (hex).
import { readFileSync } from 'node:fs';
import { pathToFileURL } from 'node:url';
import { createInterface } from 'node:readline';
import { createCipheriv, createHash, hkdfSync, randomBytes } from 'node:crypto';
import {
  L, Point, bigToLe32, cat, hex, leToBig, reduce, u16be, u16le, u32be, u32le, u64be, u64le, unhex,
} from './lib/common.mjs';

const ascii = (s) => new Uint8Array(Buffer.from(s, 'utf8'));
const sha256 = (b) => new Uint8Array(createHash('sha256').update(b).digest());
const hkdf = (salt, ikm, info) => new Uint8Array(hkdfSync('sha256', ikm, salt, info, 32));

const scalar = (h) => leToBig(unhex(h)) % L;
export const pubOf = (h) => Point.BASE.multiply(scalar(h)).toBytes();
const dh = (secretHex, pubBytes) => Point.fromBytes(pubBytes).multiply(scalar(secretHex)).toBytes();

export function schnorrSign(secretHex, msg, label) {
  const x = scalar(secretHex);
  const P = Point.BASE.multiply(x).toBytes();
  const k = leToBig(randomBytes(64)) % L;
  const R = Point.BASE.multiply(k).toBytes();
  const c = reduce(cat(ascii(label), R, P, msg));
  return cat(R, bigToLe32((k + c * x) % L));
}

export function schnorrVerify(pubBytes, msg, label, sig) {
  try {
    const R = sig.slice(0, 32);
    const s = leToBig(sig.slice(32));
    if (s >= L) return false;
    const P = Point.fromBytes(pubBytes);
    const c = reduce(cat(ascii(label), R, pubBytes, msg));
    const lhs = s === 0n ? Point.ZERO : Point.BASE.multiply(s);
    const cP = c === 0n ? Point.ZERO : P.multiplyUnsafe(c);
    return lhs.equals(Point.fromBytes(R).add(cP));
  } catch {
    return false;
  }
}

const SPK_LABEL = 'brelk-vesk-spk-sig-v3';
function spkStatement(spk, ts, opk, epoch) {
  return cat(ascii(SPK_LABEL), spk, u64be(ts), opk, u64be(epoch), u32be(300));
}

function v3Salt(saltKey, proof64, ctx) {
  return sha256(cat(ascii('brelk-vesk-v3-salt'), saltKey, sha256(proof64), u64be(ctx)));
}
function v3Info(ikI, ikSp, v16) {
  return cat(ascii('BrelkAuth-v3'), ikI, ikSp, new Uint8Array([0x00, 0x10]), v16);
}

function sealSession(k, mutual, s, epoch) {
  const sid = ascii(s.session_id);
  const scope = ascii(s.scope);
  const plain = cat(mutual, unhex(s.verifier_secret), u16be(sid.length), sid, unhex(s.sek_public),
                    u16be(scope.length), scope, u64be(epoch));
  const nonce = randomBytes(12);
  const c = createCipheriv('aes-256-gcm', k, nonce);
  const ct = Buffer.concat([c.update(plain), c.final()]);
  return cat(nonce, ct, c.getAuthTag());
}

function sessionRoot(k, mutual, verifier) {
  return hkdf(new Uint8Array(32), cat(k, mutual, verifier), ascii('brelk-session-root-v4'));
}

// The server's answer keys and signed prekey statement, faults applied.
function serverKeys(server, now, f) {
  const ikSp = f.ik_sp_override ? unhex(f.ik_sp_override) : pubOf(server.ik_sp);
  const spk = f.spk_override ? unhex(f.spk_override) : pubOf(server.spk);
  const opk = f.opk_override ? unhex(f.opk_override) : pubOf(server.opk);
  const ts = BigInt(now) + BigInt(f.ts_offset ?? 0);
  const epoch = BigInt(now) / 300n + BigInt(f.epoch_offset ?? 0);
  const sig = schnorrSign(server.ik_sp, spkStatement(spk, ts, opk, epoch), SPK_LABEL);
  if (f.flip_sig) sig[5] ^= 1;
  return { ikSp, spk, opk, ts, epoch, sig };
}

function parseRequest(b) {
  const dv = new DataView(b.buffer, b.byteOffset, b.byteLength);
  let o = 0;
  const version = dv.getUint16(o, true); o += 2;
  const kind = dv.getUint16(o, true); o += 2;
  const tokLen = dv.getUint32(o, true); o += 4;
  const tok = b.slice(o, o + tokLen); o += tokLen;
  const tdv = new DataView(tok.buffer, tok.byteOffset, tok.byteLength);
  const payloadLen = tdv.getUint32(56, true);
  const org = {
    salt_context: tdv.getBigUint64(16, true),
    salt_key: tok.slice(24, 56),
    proof: tok.slice(60 + payloadLen, 124 + payloadLen),
  };
  const take = (n) => { const v = b.slice(o, o + n); o += n; return v; };
  const ikI = take(32), ek = take(32), nonce = take(32), subject = take(16), regUuid = take(16);
  const clsLen = dv.getUint16(o, true); o += 2;
  const cls = Buffer.from(take(clsLen)).toString('utf8');
  const flags = b[o]; o += 1;
  const issuedAt = dv.getBigUint64(o, true); o += 8;
  return { version, kind, tokLen, org, ikI, ek, nonce, subject, regUuid, cls, flags, issuedAt, rest: b.length - o };
}

export function register(q) {
  const f = q.faults ?? {};
  const r = parseRequest(unhex(q.request));
  const now = r.issuedAt;
  const keys = serverKeys(q.server, now, f);
  const ikSpTrue = pubOf(q.server.ik_sp);
  const dh1 = dh(q.server.ik_sp, r.ikI);
  const dh2 = dh(q.server.spk, r.ikI);
  const dh3 = dh(q.server.ik_sp, r.ek);
  const dh4 = dh(q.server.opk, r.ek);
  const salt = v3Salt(r.org.salt_key, r.org.proof, r.org.salt_context);
  const info = v3Info(r.ikI, ikSpTrue, r.regUuid);
  let k = hkdf(salt, cat(dh1, dh2, dh3, dh4), info);
  const mutual = Uint8Array.from(r.nonce);
  if (f.flip_echo) mutual[0] ^= 1;
  const sessionEpoch = now / 300n + BigInt(f.session_epoch_offset ?? 0);
  const sealKey = f.wrong_key ? randomBytes(32) : k;
  const sealed = sealSession(sealKey, mutual, q.session, sessionEpoch);
  const billing = cat(new Uint8Array([1]), u16le(4), ascii('acme'), u16le(4), ascii('plan'));
  const response = cat(u16le(0x30), u16le(2), keys.ikSp, keys.spk, u64le(keys.ts), keys.opk, u64le(keys.epoch),
                       keys.sig, u32le(sealed.length), sealed, u16le(billing.length), billing, u64le(7));
  return {
    response: hex(response),
    k_session_root: hex(sessionRoot(k, r.nonce, unhex(q.session.verifier_secret))),
    parsed: {
      version: r.version, kind: r.kind, org_token_len: r.tokLen, ik_i: hex(r.ikI), ek: hex(r.ek),
      subject: hex(r.subject), registration_uuid: hex(r.regUuid), agent_class: r.cls, flags: r.flags,
      issued_at: r.issuedAt.toString(), rest: r.rest,
    },
  };
}

export function prekey(q) {
  const keys = serverKeys(q.server, BigInt(q.now), q.faults ?? {});
  // Written by hand so the large integers keep every digit.
  return {
    json: `{"challenge_id":"${q.challenge}","issued_at":${q.now},"ik_sp":"${hex(keys.ikSp)}","spk":"${hex(keys.spk)}",` +
          `"spk_sig":"${hex(keys.sig)}","opk_pub":"${hex(keys.opk)}","current_epoch_id":${keys.epoch}}`,
  };
}

export function renew(q) {
  const f = q.faults ?? {};
  const req = JSON.parse(q.request_json);
  const ikI = unhex(req.ik_i), ekC = unhex(req.ek_c), inst = unhex(req.agent_instance_id);
  const orgId = unhex(q.org_id);
  const ikSpTrue = pubOf(q.server.ik_sp);
  const transcript = cat(ascii('brelk-vesk-agent-rex3dh-pop-v1'), u16be(orgId.length), orgId, u16be(32), ikI,
                         u16be(32), ikSpTrue, u16be(32), ekC, u16be(16), inst, u64be(req.issued_at));
  const popOk = schnorrVerify(ikI, transcript, 'brelk-vesk-agent-rex3dh-pop-v1', unhex(req.pop_sig));
  const now = BigInt(q.now);
  const keys = serverKeys(q.server, now, f);
  const dh1 = dh(q.server.ik_sp, ikI);
  const dh2 = dh(q.server.spk, ikI);
  const dh3 = dh(q.server.ik_sp, ekC);
  const dh4 = dh(q.server.opk, ekC);
  const salt = v3Salt(new Uint8Array(32), new Uint8Array(64), keys.epoch);
  const info = v3Info(ikI, ikSpTrue, inst);
  const k = hkdf(salt, cat(dh1, dh2, dh3, dh4), info);
  const mutual = randomBytes(32);
  const sessionEpoch = now / 300n + BigInt(f.session_epoch_offset ?? 0);
  const sealed = sealSession(f.wrong_key ? randomBytes(32) : k, mutual, q.session, sessionEpoch);
  const json = `{"ik_sp":"${hex(keys.ikSp)}","spk":"${hex(keys.spk)}","opk_pub":"${hex(keys.opk)}",` +
               `"spk_sig":"${hex(keys.sig)}","spk_timestamp":${keys.ts},"current_epoch_id":${keys.epoch},` +
               `"session_id":${q.numeric_session_id ?? 1},"encrypted_session":"${hex(sealed)}"}`;
  return {
    json, pop_ok: popOk, transcript: hex(transcript), challenge_id: req.challenge_id,
    k_session_root: hex(sessionRoot(k, mutual, unhex(q.session.verifier_secret))),
  };
}

export function answer(q) {
  switch (q.op) {
    case 'keys': return { pubs: q.secrets.map((s) => hex(pubOf(s))) };
    case 'register': return register(q);
    case 'prekey': return prekey(q);
    case 'renew': return renew(q);
    case 'sign': return { sig: hex(schnorrSign(q.secret, unhex(q.msg), q.label)) };
    default: return { error: `unknown op ${q.op}` };
  }
}

// Imported by the host's stand-ins, it only lends its functions.
const isMain = process.argv[1] && import.meta.url === pathToFileURL(process.argv[1]).href;
if (!isMain) {
  // nothing to run
} else if (process.argv[2] === '--serve') {
  // One request per line on standard input, one answer per line out.
  const rl = createInterface({ input: process.stdin, terminal: false });
  rl.on('line', (line) => {
    let out;
    try { out = answer(JSON.parse(line)); } catch (e) { out = { error: String(e) }; }
    process.stdout.write(JSON.stringify(out) + '\n');
  });
} else {
  process.stdout.write(JSON.stringify(answer(JSON.parse(readFileSync(process.argv[2], 'utf8')))));
}
