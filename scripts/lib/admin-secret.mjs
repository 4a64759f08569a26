// The administrator's secret of the trial signers (scripts/sign-class-manifest,
// scripts/sign-rs-allowlist): read from its file, or made there when the file
// does not exist (mode 0600, never overwriting one made meanwhile).
import { closeSync, existsSync, openSync, readFileSync, writeSync } from 'node:fs';
import { randomBytes } from 'node:crypto';
import { L, bigToLe32, hex, leToBig, unhex } from '../../tests/peers/lib/common.mjs';

// The secret scalar (64 hex digits); `die` gets the refusal's text.
export function adminSecret(secretPath, die) {
  if (existsSync(secretPath)) {
    const secret = readFileSync(secretPath, 'utf8').trim();
    if (!/^[0-9a-fA-F]{64}$/.test(secret)) die(`${secretPath} does not hold a secret scalar (64 hex digits)`);
    const x = leToBig(unhex(secret));
    if (x === 0n || x >= L) die(`${secretPath} holds no usable scalar (zero, or not below the group order)`);
    return secret;
  }
  const secret = hex(bigToLe32(leToBig(randomBytes(64)) % L || 1n));
  // Made exclusively: an existing file is never overwritten.
  const fd = openSync(secretPath, 'wx', 0o600);
  writeSync(fd, secret + '\n');
  closeSync(fd);
  process.stderr.write(`made a new administrator secret in ${secretPath} (keep it private)\n`);
  return secret;
}

// The JSON object in `file`; `die` gets the refusal's text.
export function readObject(file, die) {
  let value;
  try {
    value = JSON.parse(readFileSync(file, 'utf8'));
  } catch (e) {
    die(`${file}: ${e.message}`);
  }
  if (value === null || typeof value !== 'object' || Array.isArray(value)) die(`${file} is no JSON object`);
  return value;
}
