// What the hardened whole-host tests share: why they cannot run here, the
// run directory the band uids can traverse, and the proxy flight with the
// OAuth grant it needs (the confined EIB cannot reach the provider, so the
// operator's side does the authorization leg and the code exchange).
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import { createHash, randomBytes } from 'node:crypto';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { testRunDir } from '../../host/run_base.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export function skipReason() {
  if (process.getuid() !== 0) return 'the hardened posture needs root (band principals, namespaces)';
  if (spawnSync('unshare', ['--pid', '--mount', '--ipc', '--fork', 'true']).status !== 0) {
    return 'unshare --pid --mount --ipc cannot run here (no namespace rights)';
  }
  if (!existsSync('/usr/bin/python3')) return 'the SOCKS client needs /usr/bin/python3, which a band uid can run';
  // The hardened supervisor refuses to start where /proc cannot show the
  // host's processes (a container of its own PID namespace): the host's
  // lists kthreadd, its pid 2, a kernel thread (flag 0x00200000).
  let kthread = false;
  try {
    const stat = readFileSync('/proc/2/stat', 'utf8');
    kthread = (Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[6]) & 0x00200000) !== 0;
  } catch { /* no pid 2 */ }
  if (!kthread) return 'this /proc cannot show the host\'s processes (a PID namespace of its own), where the hardened supervisor refuses to start';
  return null;
}

// The example host's driver, for runs in a directory the band uids can
// traverse: as root the place is one they can pass (run_base.mjs), the
// build tree only when its whole chain lets them through, else /run.
export async function hardenedHost() {
  process.env.BRELK_RUN_DIR = testRunDir(process.env.BRELK_HOST_BUILD_DIR, 'h.');
  process.env.BRELK_RENEWAL_INTERVAL_SECS = '3600';
  process.argv.push('--build', process.env.BRELK_HOST_BUILD_DIR);
  return import(pathToFileURL(path.resolve(here, '..', '..', 'host', 'host.mjs')).href);
}

// The authorization leg and the code exchange: a code with PKCE S256, then
// the token endpoint with the client's credentials.
export async function exchangedGrant(host, run, peers) {
  const o = peers.oauth.origin;
  const ca = readFileSync(run.pki.caPath);
  const fetch = host.fetchTrusting(ca);
  const verifier = randomBytes(32).toString('base64url');
  const redirect = `${o}/callback`;
  const auth = new URL(`${o}/authorize`);
  for (const [k, v] of Object.entries({ response_type: 'code', client_id: run.clientId, redirect_uri: redirect, scope: 'repo',
    code_challenge: createHash('sha256').update(verifier).digest('base64url'), code_challenge_method: 'S256' })) {
    auth.searchParams.set(k, v);
  }
  const location = await new Promise((resolve, reject) => {
    https.get(auth, { ca }, (res) => { res.resume(); resolve(res.headers.location); }).on('error', reject);
  });
  const code = new URL(location).searchParams.get('code');
  const r = await fetch(`${o}/token`, {
    method: 'POST', headers: { 'content-type': 'application/x-www-form-urlencoded' },
    body: new URLSearchParams({ grant_type: 'authorization_code', code, redirect_uri: redirect, code_verifier: verifier,
      client_id: run.clientId, client_secret: run.clientSecret }).toString(),
  });
  assert.equal(r.status, 200, 'the provider exchanged the code');
  return r.json();
}

// The grant, exchanged outside and delivered to the EIB.
export async function deliverGrant(host, run, peers) {
  const grant = await exchangedGrant(host, run, peers);
  const delivered = await host.eibRequest(run, {
    kind: 'DeliverExchangedGrant', provider: 'gh', auth_uuid: run.authUuid, access_token: grant.access_token,
    refresh_token: grant.refresh_token ?? null, expires_at: Math.floor(Date.now() / 1000) + Number(grant.expires_in ?? 40),
    scopes: ['repo'], account_ref: 'demo-account', allowed_tools: ['fetch_doc'],
    destination: { canonical_service_id: peers.rs.origin, aud_hash: host.sha256Hex(peers.rs.origin),
      tls_trust_anchor: `sha256:${run.pki.caFingerprint}` },
  });
  assert.notEqual(delivered.kind, 'Error', `the EIB took the grant: ${JSON.stringify(delivered)}`);
}

// The agent's proxy flight through the supervisor's relay to the RSV. A
// seat just started holds few tokens, and until its JIT is warm it answers
// "not active": both are its start-up, not a fault.
export async function proxyFlight(run, peers, chat, tries = 120) {
  let proxied;
  for (let i = 0; i < tries; i++) {
    proxied = await chat.turn(`proxy gh fetch_doc ${peers.rs.origin}/docs/readme`, 60000);
    if (proxied.ok || !/pool empty|not active/i.test(proxied.text)) break;
    await sleep(500);
  }
  return proxied;
}
