// The agent's sealed files as a fault leaves them: the key file and the
// records of the file key store, opened by independent code (python3 and
// python3-cryptography) rather than by the product.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { readdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

// Every key file and sealed record of the run's key store, opened by
// tests/peers/unwrap_key_file.py with the UAK the kernel keyring holds for
// the agent: { keys: {id: public key hex}, records: {id: {purpose, blob}} }.
export function openSealed(run) {
  const found = spawnSync('keyctl', ['search', '@u', 'user', `vesk-keystore:${run.authUuid}`], { encoding: 'utf8' });
  assert.equal(found.status, 0, `no keyring entry for the agent: ${found.stderr}`);
  const uak = spawnSync('keyctl', ['print', found.stdout.trim()], { encoding: 'utf8' }).stdout.trim();
  assert.match(uak, /^[0-9a-f]{64}$/i, 'keyctl print gave no UAK');
  const unwrap = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'peers', 'unwrap_key_file.py');
  const dir = path.join(run.dir, 'keys', 'sealed', run.authUuid);
  const out = { keys: {}, records: {} };
  for (const name of readdirSync(dir)) {
    const kind = name.endsWith('.vsik') ? 'keys' : name.endsWith('.vsrb') ? 'records' : null;
    if (!kind) continue;
    const r = spawnSync('python3', [unwrap, path.join(dir, name), uak], { encoding: 'utf8' });
    assert.equal(r.status, 0, `${name} does not open: ${r.stderr.trim().split('\n').pop()}`);
    const id = name.slice(0, -'.vsik'.length);
    if (kind === 'keys') {
      out.keys[id] = r.stdout.trim();
    } else {
      const [purpose, blob] = r.stdout.trim().split(' ');
      out.records[id] = { purpose, blob };
    }
  }
  return out;
}

// The sealed files hold what the authorization server last acknowledged:
// a key file whose public key it registered, and that key's three records
// (the session context naming the session and root it granted, the policy
// decision and the identity metadata, both JSON). Gives the key id.
export function checkSealed(sealed, last) {
  const id = Object.keys(sealed.keys).find((k) => sealed.keys[k].toLowerCase() === last.ik_i.toLowerCase());
  assert.ok(id, `no key file holds the registered identity key (key files: ${Object.keys(sealed.keys).join(' ')})`);
  const ctx = sealed.records[`${id}-session-ctx`];
  assert.equal(ctx?.purpose, '01', `${id}-session-ctx`);
  assert.ok(ctx.blob.includes(last.root.toLowerCase()), 'the session context holds the acknowledged session root');
  assert.ok(ctx.blob.includes(Buffer.from(last.session_id).toString('hex')), 'the session context names the acknowledged session');
  for (const [suffix, purpose] of [['policy', '05'], ['identity', '06']]) {
    const rec = sealed.records[`${id}-${suffix}`];
    assert.equal(rec?.purpose, purpose, `${id}-${suffix}`);
    assert.doesNotThrow(() => JSON.parse(Buffer.from(rec.blob, 'hex').toString('utf8')), `the ${suffix} record is JSON`);
  }
  return id;
}
