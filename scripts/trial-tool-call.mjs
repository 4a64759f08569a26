// The work of scripts/trial-tool-call (see there): node
// scripts/trial-tool-call.mjs <make-run run dir> <agent directory> <auth_uuid>
import { readFileSync } from 'node:fs';
import https from 'node:https';
import net from 'node:net';
import path from 'node:path';
import { createHash, randomBytes } from 'node:crypto';

const [runDir, agentDir, authUuid] = process.argv.slice(2);
const die = (text) => {
  process.stderr.write(`scripts/trial-tool-call: ${text}\n`);
  process.exit(1);
};
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

let standIns, ca;
try {
  standIns = JSON.parse(readFileSync(path.join(runDir, 'peers', 'stand-ins.json'), 'utf8'));
  ca = readFileSync(path.join(runDir, 'tls', 'ca.pem'));
} catch (e) {
  die(`${runDir} is not the run directory of a running \`make run\` (${e.message})`);
}

// One HTTPS request to a stand-in, trusting the run's CA only.
function request(url, { method = 'GET', body } = {}) {
  return new Promise((resolve, reject) => {
    const req = https.request(url, {
      method, ca, timeout: 30000,
      headers: body ? { 'content-type': 'application/x-www-form-urlencoded', 'content-length': Buffer.byteLength(body) } : {},
    }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, location: res.headers.location, text: Buffer.concat(chunks).toString() }));
    });
    req.on('timeout', () => req.destroy(new Error(`no answer from ${new URL(url).origin} within 30 s`)));
    req.on('error', reject);
    req.end(body);
  });
}

// One exchange on a socket of the agent's directory: `frame` out, the first
// whole frame back (a 4-byte big-endian length, then JSON), within `ms`.
function exchange(file, frame, ms) {
  return new Promise((resolve, reject) => {
    const sock = net.createConnection(path.join(agentDir, file));
    let buf = Buffer.alloc(0);
    const t = setTimeout(() => { sock.destroy(); reject(new Error(`no answer on ${file} within ${ms / 1000} s`)); }, ms);
    sock.on('error', (e) => { clearTimeout(t); reject(new Error(`${path.join(agentDir, file)}: ${e.message}`)); });
    sock.on('connect', () => sock.write(frame));
    sock.on('data', (d) => {
      buf = Buffer.concat([buf, d]);
      if (buf.length < 4 || buf.length < 4 + buf.readUInt32BE(0)) return;
      const n = buf.readUInt32BE(0);
      clearTimeout(t);
      sock.destroy();
      resolve(JSON.parse(buf.subarray(4, 4 + n)));
    });
  });
}
// The agent chat socket, held open: turn() sends one prompt frame (0x62) and
// resolves with the answer (0x64) or the refusal (0x65), deltas (0x63)
// skipped, within `ms`.
async function openChat(file) {
  const sock = net.createConnection(file);
  await new Promise((resolve, reject) => {
    sock.once('connect', resolve);
    sock.once('error', (e) => reject(new Error(`${file}: ${e.message}`)));
  });
  let buf = Buffer.alloc(0);
  let waiter = null;
  sock.on('error', () => {});
  sock.on('data', (d) => {
    buf = Buffer.concat([buf, d]);
    while (buf.length >= 4 && buf.length >= 4 + buf.readUInt32BE(0)) {
      const n = buf.readUInt32BE(0);
      const type = buf[4];
      const body = JSON.parse(buf.subarray(5, 4 + n));
      buf = buf.subarray(4 + n);
      if (type !== 0x63 && waiter) waiter({ ok: type === 0x64, text: body.text ?? body.message });
    }
  });
  return {
    turn(text, ms) {
      return new Promise((resolve, reject) => {
        const t = setTimeout(() => reject(new Error(`no answer on ${file} within ${ms / 1000} s`)), ms);
        waiter = (a) => { clearTimeout(t); waiter = null; resolve(a); };
        sock.write(lengthFirst(Buffer.from(JSON.stringify({ text })), 0x62));
      });
    },
    close() { sock.destroy(); },
  };
}

const lengthFirst = (bytes, type) => {
  const head = Buffer.alloc(type === undefined ? 4 : 5);
  head.writeUInt32BE(bytes.length + (type === undefined ? 0 : 1), 0);
  if (type !== undefined) head[4] = type;
  return Buffer.concat([head, bytes]);
};

// The grant: the authorization leg (code with PKCE S256) and the code's
// exchange at the provider stand-in, on this side (the confined EIB has no
// network), then the tokens handed to the EIB.
const o = standIns.oauth;
const verifier = randomBytes(32).toString('base64url');
const redirect = `${o}/callback`;
const auth = new URL(`${o}/authorize`);
for (const [k, v] of Object.entries({ response_type: 'code', client_id: standIns.client_id, redirect_uri: redirect,
  scope: 'repo', code_challenge: createHash('sha256').update(verifier).digest('base64url'), code_challenge_method: 'S256' })) {
  auth.searchParams.set(k, v);
}
try {
  const a = await request(auth);
  const code = a.location ? new URL(a.location).searchParams.get('code') : null;
  if (!code) die(`the provider's authorization leg answered ${a.status} without a code`);
  const t = await request(`${o}/token`, { method: 'POST', body: new URLSearchParams({ grant_type: 'authorization_code', code,
    redirect_uri: redirect, code_verifier: verifier, client_id: standIns.client_id, client_secret: standIns.client_secret }).toString() });
  if (t.status !== 200) die(`the provider's token endpoint answered ${t.status}`);
  const grant = JSON.parse(t.text);
  const delivered = await exchange('eib-supervisor.sock', lengthFirst(Buffer.from(JSON.stringify({
    kind: 'DeliverExchangedGrant', provider: 'gh', auth_uuid: authUuid, access_token: grant.access_token,
    refresh_token: grant.refresh_token ?? null, expires_at: Math.floor(Date.now() / 1000) + Number(grant.expires_in ?? 40),
    scopes: ['repo'], account_ref: 'demo-account', allowed_tools: ['fetch_doc'],
    destination: { canonical_service_id: standIns.rs, aud_hash: createHash('sha256').update(standIns.rs).digest('hex'),
      tls_trust_anchor: `sha256:${standIns.ca_fingerprint}` },
  }))), 30000);
  if (delivered.kind !== 'GrantInitiated') die(`the EIB refused the grant: ${delivered.reason ?? JSON.stringify(delivered)}`);
  const left = Number(delivered.expires_at) - Math.floor(Date.now() / 1000);
  process.stdout.write(`grant for provider ${delivered.provider} [${delivered.scopes.join(' ')}] held by the EIB, expires in ${left} s\n`);

  // The call: the example agent's prompt for a proxy flight, on one
  // connection (the agent's channel stays with the first one admitted). A
  // seat starts on its first dial and answers "not active" (or its pool
  // "empty") until it is warm: the prompt is repeated until it is.
  const prompt = `proxy gh fetch_doc ${standIns.rs}/docs/readme`;
  process.stdout.write(`prompt: ${prompt}\n`);
  const chat = await openChat(path.join(agentDir, 'agent-chat.sock'));
  let answer;
  try {
    for (let i = 0; i < 60; i++) {
      answer = await chat.turn(prompt, 60000);
      if (answer.ok || !/not active|pool empty/i.test(answer.text)) break;
      await sleep(1000);
    }
  } finally {
    chat.close();
  }
  process.stdout.write(`${answer.ok ? 'the agent answered' : 'the agent was refused'}: ${answer.text}\n`);
  process.exit(answer.ok ? 0 : 1);
} catch (e) {
  die(e.message);
}
