// The work of scripts/sign-class-manifest (see there): node
// scripts/sign-class-manifest.mjs <manifest.json> <admin-secret-file> <signed-file>
import { closeSync, existsSync, openSync, readFileSync, writeFileSync, writeSync } from 'node:fs';
import { randomBytes } from 'node:crypto';
import { L, bigToLe32, hex, leToBig, unhex } from '../tests/peers/lib/common.mjs';
import { signManifest } from '../tests/peers/sign_manifest.mjs';

const [manifestPath, secretPath, outPath] = process.argv.slice(2);
const die = (text) => {
  process.stderr.write(`scripts/sign-class-manifest: ${text}\n`);
  process.exit(1);
};

let secret;
if (existsSync(secretPath)) {
  secret = readFileSync(secretPath, 'utf8').trim();
  if (!/^[0-9a-fA-F]{64}$/.test(secret)) die(`${secretPath} does not hold a secret scalar (64 hex digits)`);
  const x = leToBig(unhex(secret));
  if (x === 0n || x >= L) die(`${secretPath} holds no usable scalar (zero, or not below the group order)`);
} else {
  secret = hex(bigToLe32(leToBig(randomBytes(64)) % L || 1n));
  // Made exclusively: an existing file is never overwritten.
  const fd = openSync(secretPath, 'wx', 0o600);
  writeSync(fd, secret + '\n');
  closeSync(fd);
  process.stderr.write(`made a new administrator secret in ${secretPath} (keep it private)\n`);
}

let manifest;
try {
  manifest = JSON.parse(readFileSync(manifestPath, 'utf8'));
} catch (e) {
  die(`${manifestPath}: ${e.message}`);
}
if (manifest === null || typeof manifest !== 'object' || Array.isArray(manifest)) die(`${manifestPath} is no JSON object`);
manifest.issued_at = Math.floor(Date.now() / 1000);
const { pub, text } = signManifest(secret, manifest);
writeFileSync(outPath, text);
const expires = new Date((manifest.issued_at + Number(manifest.max_age_secs ?? 0)) * 1000).toISOString();
process.stderr.write(`signed ${outPath}: org_id ${manifest.org_id}, agent_class ${manifest.agent_class}, valid until ${expires}\n`);
process.stdout.write(pub + '\n');
