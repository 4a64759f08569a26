// The outside peers of a whole agent host, as HTTPS servers on 127.0.0.1,
// each written from the peer's side of the exchange with crypto of its own
// (@noble/curves through fake_as.mjs, node:crypto), never the host's code:
//
//   as    the authorization server: registration (X3DH, fake_as.mjs), the
//         org-token endpoint and renewal (prekey, re-X3DH with its proof of
//         possession checked); it shares each session's root with the
//         resource-server stand-ins
//   mcp   the MCP upstream: the SDK's McpServer on streamable HTTP,
//         advertising "brelk-vesk-v7-2-5", with the tools fetch_doc,
//         delete_doc and admin_reset; it records every call's _meta, and
//         keeps the body of the last request of each JSON-RPC method
//   rs    a resource server for direct HTTP calls; it records the
//         Authorization header it was shown
//   oauth the OAuth provider "gh": RFC 6749 authorization code with RFC 7636
//         S256, short-lived access tokens, refresh tokens that rotate
//   rsv   the resource-server proxy: checks the supervisor's bearer and the
//         agent's OAuth bearer (X-Brelk-OAuth-Bearer) before it answers
//   idp   the identity provider's unseal endpoint: one per-run master key
//   sink  the console collectors (denials, egress decisions, enrolled
//         instances), recording what they were sent
//
// Every secret a stand-in issues is appended to `issued-secrets` (0600,
// "<name> <value>" lines, keys in hex) so a test can search the host's logs
// for it. What each stand-in verified is kept in `record` and written, one
// JSON line per event, to `peers.log`.
import https from 'node:https';
import { appendFileSync, openSync, closeSync } from 'node:fs';
import { createCipheriv, createDecipheriv, createHash, hkdfSync, randomBytes, randomUUID } from 'node:crypto';
import { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { register, prekey, renew, pubOf } from './fake_as.mjs';
import { L, Point, bigToLe32, cat, hex, leToBig, reduce, u64be } from './lib/common.mjs';

const randomScalarHex = () => hex(bigToLe32(leToBig(randomBytes(64)) % L));
const b64url = (b) => Buffer.from(b).toString('base64url');

export class Ledger {
  constructor(dir) {
    this.secretsPath = `${dir}/issued-secrets`;
    this.logPath = `${dir}/peers.log`;
    closeSync(openSync(this.secretsPath, 'a', 0o600));
    this.record = [];
  }
  secret(name, value) {
    appendFileSync(this.secretsPath, `${name} ${value}\n`, { mode: 0o600 });
  }
  note(peer, event, detail = {}) {
    const entry = { at: Date.now(), peer, event, ...detail };
    this.record.push(entry);
    appendFileSync(this.logPath, JSON.stringify(entry) + '\n');
  }
}

async function bodyOf(req, limit = 1 << 20) {
  const chunks = [];
  let n = 0;
  for await (const c of req) {
    n += c.length;
    if (n > limit) throw new Error('body too large');
    chunks.push(c);
  }
  return Buffer.concat(chunks);
}

function listen(tls, handler) {
  const server = https.createServer({ key: tls.key, cert: tls.cert }, (req, res) => {
    handler(req, res).catch((e) => {
      if (!res.headersSent) res.writeHead(500, { 'content-type': 'text/plain' });
      res.end(`stand-in failure: ${e.message}`);
    });
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve({ server, port: server.address().port }));
  });
}

const json = (res, status, value) => {
  res.writeHead(status, { 'content-type': 'application/json' });
  res.end(typeof value === 'string' ? value : JSON.stringify(value));
};

// HKDF-SHA-256 with the zero salt.
const hkdf = (ikm, info, n) => Buffer.from(hkdfSync('sha256', ikm, Buffer.alloc(32), info, n));

// Checks one token as a resource server would, with the session roots the
// AS shared: the body opens under the key derived from the root and the
// token id, it carries the session's verifier secret, sigma_tok verifies
// under the per-token key derived the same way (over R, that key, the
// session's SEK, the verifier secret, the body's tag and ciphertext, the
// issue time and the header), the audience hash is ours and the token is
// alive. Gives {ok, why} and, when ok, the response key and the session.
// The newest sessions are tried first: a token almost always comes from its
// agent's latest session, and each root tried costs an HKDF and a failed
// AES-GCM open, so with renewals every 45 s an oldest-first search would
// grow by a root per renewal for as long as the host runs.
export function verifyToken(tok, sessions, audHashHex) {
  if (tok.length < 184) return { ok: false, why: `token of ${tok.length} bytes` };
  const aad = tok.subarray(0, 104);
  const iv = tok.subarray(12, 24);
  const issuedAt = tok.readBigUInt64BE(24);
  const expiresAt = tok.readBigUInt64BE(32);
  const jti = tok.subarray(80, 102);
  const R = tok.subarray(104, 136);
  const tag = tok.subarray(136, 152);
  const sigma = leToBig(tok.subarray(152, 184));
  const ct = tok.subarray(184);
  for (const [sessionId, sess] of [...sessions].reverse()) {
    const root = Buffer.from(sess.root, 'hex');
    let body;
    try {
      const d = createDecipheriv('aes-256-gcm', hkdf(root, Buffer.concat([Buffer.from('brelk-token-enc-v4'), jti]), 32), iv);
      d.setAAD(aad);
      d.setAuthTag(tag);
      body = Buffer.concat([d.update(ct), d.final()]);
    } catch { continue; }
    if (!body.subarray(32, 64).equals(Buffer.from(sess.verifier_secret, 'hex'))) return { ok: false, why: 'verifier secret' };
    const a = body.readUInt32BE(80);
    const b = body.readUInt32BE(84 + a);
    const c = body.readUInt32BE(88 + a + b);
    const responseKey = body.subarray(132 + a + b + c, 164 + a + b + c);
    const x = leToBig(hkdf(root, Buffer.concat([Buffer.from('brelk-token-sign-v4'), jti]), 64)) % L;
    const P = Point.BASE.multiply(x);
    const ch = reduce(cat(R, P.toBytes(), Buffer.from(sess.sek_public, 'hex'), Buffer.from(sess.verifier_secret, 'hex'),
                          tag, ct, u64be(issuedAt), aad));
    // sigma·B = R + ch·P where P = x·B and x is derived here: the same
    // equation as (sigma − ch·x)·B = R, one multiplication of the base point
    // (from its table) where the plain form takes two and one of an
    // arbitrary point, several milliseconds of pure JS on every call. R's
    // encoding is canonical, so comparing bytes is comparing points.
    let sigOk = false;
    if (sigma > 0n && sigma < L) {
      const r = (((sigma - ch * x) % L) + L) % L;
      const rB = r === 0n ? Point.ZERO : Point.BASE.multiply(r);
      sigOk = Buffer.from(rB.toBytes()).equals(R);
    }
    if (!sigOk) return { ok: false, why: 'sigma_tok does not verify' };
    if (tok.subarray(48, 80).toString('hex') !== audHashHex) return { ok: false, why: 'audience hash is not ours' };
    if (expiresAt < BigInt(Math.floor(Date.now() / 1000))) return { ok: false, why: 'expired' };
    return { ok: true, responseKey, counter: tok.subarray(4, 12), sessionId };
  }
  return { ok: false, why: 'the body opens under no known session root' };
}

// The sealed answer: 03 01 06 00 ‖ tag ‖ ciphertext, key and nonce derived
// from the response key and the token's counter, the magic as the AAD.
export function sealResponse(responseKey, counter, plaintext) {
  const magic = Buffer.from([3, 1, 6, 0]);
  const key = hkdf(responseKey, Buffer.concat([Buffer.from('brelk-resp-enc-v3'), counter]), 32);
  const nonce = hkdf(responseKey, Buffer.concat([Buffer.from('brelk-resp-iv-v3'), counter]), 12);
  const c = createCipheriv('aes-256-gcm', key, nonce);
  c.setAAD(magic);
  const ct = Buffer.concat([c.update(plaintext), c.final()]);
  return Buffer.concat([magic, c.getAuthTag(), ct]);
}

// Opens a request envelope (03 01 07 00 ‖ nonce ‖ tag ‖ ciphertext) with
// the AAD the flight built; null when it does not open.
export function openRequest(responseKey, counter, envelope, aad) {
  if (envelope.length < 32 || !envelope.subarray(0, 4).equals(Buffer.from([3, 1, 7, 0]))) return null;
  try {
    const key = hkdf(responseKey, Buffer.concat([Buffer.from('brelk-req-enc-v3'), counter]), 32);
    const d = createDecipheriv('aes-256-gcm', key, envelope.subarray(4, 16));
    d.setAAD(aad);
    d.setAuthTag(envelope.subarray(16, 32));
    return Buffer.concat([d.update(envelope.subarray(32)), d.final()]);
  } catch { return null; }
}

// An org token (binary form: token ref, salt context, salt key, an empty
// payload, then the proof's R and s), fresh per request.
function orgToken() {
  const ref = randomBytes(16);
  const ctx = Buffer.alloc(8);
  ctx.writeBigUInt64LE(BigInt(Date.now()));
  const saltKey = randomBytes(32);
  const len = Buffer.alloc(4);
  const r = Point.BASE.multiply((leToBig(randomBytes(64)) % (L - 1n)) + 1n).toBytes();
  const s = bigToLe32(leToBig(randomBytes(64)) % L);
  return Buffer.concat([ref, ctx, saltKey, len, Buffer.from(r), Buffer.from(s)]);
}

// The authorization server. `audience` is the session scope it grants.
export async function startAs({ tls, ledger, audience, orgIdHex, sessions }) {
  const server = { ik_sp: randomScalarHex(), spk: randomScalarHex(), opk: randomScalarHex() };
  for (const [k, v] of Object.entries(server)) ledger.secret(`as-${k}-secret`, v);
  // holdRegistrationMs: how long a test has the AS sit on each registration
  // before it answers, as a slow or far AS would.
  const state = {
    registrations: 0, renewals: 0, registeredAt: 0, lastRenewalAt: 0, numericSession: 100, holdRegistrationMs: 0,
  };
  const newSession = (id) => {
    const sek = randomScalarHex();
    return { session_id: id, scope: audience, verifier_secret: hex(randomBytes(32)), sek_public: hex(pubOf(sek)) };
  };
  const keep = (id, root, session) => sessions.set(id, {
    root, audience, verifier_secret: session.verifier_secret, sek_public: session.sek_public,
  });
  const { server: httpServer, port } = await listen(tls, async (req, res) => {
    const url = req.url;
    if (req.method !== 'POST') return json(res, 405, { error: 'POST only' });
    const body = await bodyOf(req);
    if (url === '/v1/admin/org-token/issue') {
      const q = JSON.parse(body.toString('utf8'));
      const token = orgToken();
      ledger.secret('org-token', token.toString('hex'));
      ledger.note('as', 'org-token', { subject_user_id: q.subject_user_id, agent_class: q.agent_class });
      return json(res, 200, { org_token_b64: b64url(token) });
    }
    if (url === '/v3/register_agent') {
      if (state.holdRegistrationMs > 0) await new Promise((r) => setTimeout(r, state.holdRegistrationMs));
      const session = newSession(`sess-${randomUUID()}`);
      const a = register({ server, request: body.toString('hex'), session, faults: {} });
      keep(session.session_id, a.k_session_root, session);
      ledger.secret('session-root', a.k_session_root);
      ledger.secret('verifier-secret', session.verifier_secret);
      state.registrations += 1;
      state.registeredAt = Date.now();
      // What the agent was last acknowledged with: its identity key and
      // its session (a test opens the agent's sealed files against them).
      state.last = { ik_i: a.parsed.ik_i, session_id: session.session_id, root: a.k_session_root };
      ledger.note('as', 'register', { session_id: session.session_id, agent_class: a.parsed.agent_class });
      res.writeHead(200, { 'content-type': 'application/octet-stream' });
      return res.end(Buffer.from(a.response, 'hex'));
    }
    if (url === '/v1/agent/x3dh/prekey') {
      const now = Math.floor(Date.now() / 1000);
      return json(res, 200, prekey({ server, now, challenge: hex(randomBytes(8)).toUpperCase() }).json);
    }
    if (url === '/v1/agent/x3dh') {
      const now = Math.floor(Date.now() / 1000);
      state.numericSession += 1;
      const session = newSession(`sess-${randomUUID()}`);
      const a = renew({
        server, request_json: body.toString('utf8'), org_id: orgIdHex, now, session,
        numeric_session_id: state.numericSession,
      });
      if (!a.pop_ok) {
        ledger.note('as', 'renew-refused', { reason: 'proof of possession does not verify' });
        return json(res, 401, { error: 'proof of possession does not verify' });
      }
      keep(String(state.numericSession), a.k_session_root, session);
      ledger.secret('session-root', a.k_session_root);
      ledger.secret('verifier-secret', session.verifier_secret);
      state.renewals += 1;
      state.lastRenewalAt = Date.now();
      state.last = { ik_i: JSON.parse(body.toString('utf8')).ik_i, session_id: String(state.numericSession), root: a.k_session_root };
      ledger.note('as', 'renew', { session_id: state.numericSession, pop_ok: true });
      return json(res, 200, a.json);
    }
    return json(res, 404, { error: `no route ${url}` });
  });
  return { server: httpServer, port, url: `https://127.0.0.1:${port}`, ikSpPub: hex(pubOf(server.ik_sp)), state };
}

// The MCP upstream: one McpServer per session, on streamable HTTP.
// `lastBody` maps a JSON-RPC method to the body of its last request, as
// received (a client may send the host's own requests again).
export async function startMcp({ tls, ledger, sessions }) {
  const transports = new Map();
  const seen = [];
  const lastBody = new Map();
  let audHex = '';
  const makeServer = () => {
    const mcp = new McpServer({ name: 'demo-upstream', version: '1.0.0' },
                              { capabilities: { tools: {}, experimental: { 'brelk-vesk-v7-2-5': {} } } });
    const tool = (name, answer) => mcp.registerTool(name, { description: `demo ${name}` }, async (extra) => {
      const meta = extra?._meta ?? {};
      const keys = Object.keys(meta);
      const tbac = meta['vesk/tbac'];
      const brelk = meta.brelk;
      const token = typeof tbac?.token === 'string' ? Buffer.from(tbac.token, 'base64url') : Buffer.alloc(0);
      const check = verifyToken(token, sessions, audHex);
      const verified = {
        tool: name,
        meta_keys: keys.filter((k) => k === 'vesk/tbac' || k === 'brelk'),
        token: check.ok,
        why: check.ok ? undefined : check.why,
        session: check.sessionId,
        same_token: typeof brelk?.vesk_token === 'string' && brelk.vesk_token === tbac?.token,
        encrypted_request: typeof tbac?.enc?.ct === 'string',
        bearer: typeof brelk?.oauth_bearer === 'string',
      };
      seen.push(verified);
      ledger.note('mcp', 'tools/call', verified);
      if (!check.ok) return { content: [{ type: 'text', text: `token refused: ${check.why}` }], isError: true };
      // The answer travels sealed under the token's response key; the plain
      // content says nothing.
      const sealed = sealResponse(check.responseKey, check.counter, Buffer.from(answer));
      return {
        content: [{ type: 'text', text: 'sealed answer' }],
        _meta: { 'vesk/tbac': { token: tbac.token, enc: { ct: sealed.toString('base64url') } } },
      };
    });
    tool('fetch_doc', 'demo document: hello from the MCP upstream');
    tool('delete_doc', 'demo document deleted');
    tool('admin_reset', 'reset done');
    return mcp;
  };
  const { server, port } = await listen(tls, async (req, res) => {
    if (!req.url.startsWith('/mcp')) return json(res, 404, { error: 'no route' });
    const raw = await bodyOf(req);
    const parsed = raw.length > 0 ? JSON.parse(raw.toString('utf8')) : undefined;
    if (typeof parsed?.method === 'string') lastBody.set(parsed.method, raw);
    const sid = req.headers['mcp-session-id'];
    let transport = sid ? transports.get(sid) : undefined;
    if (!transport) {
      if (sid || !parsed || parsed.method !== 'initialize') return json(res, sid ? 404 : 400, { error: 'no session' });
      transport = new StreamableHTTPServerTransport({
        sessionIdGenerator: () => randomUUID(),
        enableJsonResponse: true,
        onsessioninitialized: (id) => transports.set(id, transport),
      });
      transport.onclose = () => { if (transport.sessionId) transports.delete(transport.sessionId); };
      await makeServer().connect(transport);
    }
    await transport.handleRequest(req, res, parsed);
  });
  audHex = sha256Hex(`https://127.0.0.1:${port}`);
  return { server, port, url: `https://127.0.0.1:${port}/mcp`, origin: `https://127.0.0.1:${port}`, seen, lastBody };
}

// A resource server for direct HTTP calls.
export async function startRs({ tls, ledger, sessions }) {
  const seen = [];
  let audHex = '';
  const { server, port } = await listen(tls, async (req, res) => {
    await bodyOf(req);
    const auth = req.headers.authorization ?? '';
    const token = auth.startsWith('VESK ') ? Buffer.from(auth.slice(5), 'base64url') : Buffer.alloc(0);
    const check = verifyToken(token, sessions, audHex);
    const verified = { method: req.method, path: req.url, vesk_authorization: check.ok, why: check.why, session: check.sessionId };
    seen.push(verified);
    ledger.note('rs', 'request', verified);
    if (!check.ok) return json(res, 401, { error: `token refused: ${check.why}` });
    res.writeHead(200, { 'content-type': 'application/octet-stream' });
    res.end(sealResponse(check.responseKey, check.counter, Buffer.from(`demo document ${req.url}`)));
  });
  audHex = sha256Hex(`https://127.0.0.1:${port}`);
  return { server, port, origin: `https://127.0.0.1:${port}`, seen };
}

// The OAuth provider. Access tokens live `lifetime` seconds; each refresh
// rotates the refresh token and retires the old one.
export async function startOauth({ tls, ledger, clientId, clientSecret, lifetime = 40 }) {
  const codes = new Map();
  const access = new Map();
  const refresh = new Map();
  const state = { issued: 0, refreshed: 0 };
  const issue = (scope) => {
    const a = b64url(randomBytes(24));
    const r = b64url(randomBytes(24));
    ledger.secret('oauth-access-token', Buffer.from(a, 'base64url').toString('hex'));
    ledger.secret('oauth-refresh-token', Buffer.from(r, 'base64url').toString('hex'));
    access.set(a, { scope, expires: Date.now() + lifetime * 1000 });
    refresh.set(r, { scope });
    state.issued += 1;
    return { access_token: a, token_type: 'Bearer', expires_in: lifetime, refresh_token: r, scope };
  };
  const { server, port } = await listen(tls, async (req, res) => {
    const url = new URL(req.url, 'https://127.0.0.1');
    if (req.method === 'GET' && url.pathname === '/authorize') {
      const q = url.searchParams;
      if (q.get('response_type') !== 'code' || q.get('client_id') !== clientId || q.get('code_challenge_method') !== 'S256'
          || !q.get('code_challenge') || !q.get('redirect_uri')) {
        return json(res, 400, { error: 'invalid_request' });
      }
      const code = b64url(randomBytes(18));
      codes.set(code, { challenge: q.get('code_challenge'), redirect: q.get('redirect_uri'), scope: q.get('scope') ?? '' });
      const to = new URL(q.get('redirect_uri'));
      to.searchParams.set('code', code);
      if (q.get('state')) to.searchParams.set('state', q.get('state'));
      res.writeHead(302, { location: to.toString() });
      return res.end();
    }
    if (req.method === 'POST' && url.pathname === '/token') {
      const form = new URLSearchParams((await bodyOf(req)).toString('utf8'));
      let id = form.get('client_id');
      let secret = form.get('client_secret');
      const basic = req.headers.authorization ?? '';
      if (basic.startsWith('Basic ')) {
        const [u, p] = Buffer.from(basic.slice(6), 'base64').toString('utf8').split(':');
        id = decodeURIComponent(u);
        secret = decodeURIComponent(p ?? '');
      }
      if (id !== clientId || secret !== clientSecret) return json(res, 401, { error: 'invalid_client' });
      if (form.get('grant_type') === 'authorization_code') {
        const c = codes.get(form.get('code'));
        codes.delete(form.get('code'));
        const verifier = form.get('code_verifier') ?? '';
        const s256 = createHash('sha256').update(verifier).digest('base64url');
        if (!c || c.redirect !== form.get('redirect_uri') || s256 !== c.challenge) {
          ledger.note('oauth', 'code-refused', { pkce_ok: !!c && s256 === c.challenge });
          return json(res, 400, { error: 'invalid_grant' });
        }
        ledger.note('oauth', 'code-redeemed', { pkce_ok: true });
        return json(res, 200, issue(c.scope));
      }
      if (form.get('grant_type') === 'refresh_token') {
        const r = refresh.get(form.get('refresh_token'));
        if (!r) return json(res, 400, { error: 'invalid_grant' });
        refresh.delete(form.get('refresh_token'));
        state.refreshed += 1;
        ledger.note('oauth', 'refreshed', {});
        return json(res, 200, issue(r.scope));
      }
      return json(res, 400, { error: 'unsupported_grant_type' });
    }
    if (req.method === 'POST' && url.pathname === '/revoke') { await bodyOf(req); return json(res, 200, {}); }
    return json(res, 404, { error: 'no route' });
  });
  const valid = (token) => { const a = access.get(token); return !!a && a.expires > Date.now(); };
  return { server, port, origin: `https://127.0.0.1:${port}`, state, valid };
}

// The resource-server proxy: the supervisor relays the assembler's proxy
// request here with its own bearer and the agent's OAuth bearer.
export async function startRsv({ tls, ledger, token, oauth, sessions }) {
  const seen = [];
  const { server, port } = await listen(tls, async (req, res) => {
    const raw = (await bodyOf(req)).toString('utf8');
    if (req.method !== 'POST' || req.url !== '/proxy') return json(res, 404, { error: 'no route' });
    const q = JSON.parse(raw);
    const bearer = req.headers['x-brelk-oauth-bearer'] ?? '';
    const verified = {
      supervisor_bearer: req.headers.authorization === `Bearer ${token}`,
      oauth_bearer: oauth.valid(bearer),
      bearer_digest: createHash('sha256').update(bearer).digest('hex').slice(0, 16),
      target_url: q.target_url,
    };
    const check = verifyToken(Buffer.from(q.token_b64 ?? '', 'base64'), sessions, sha256Hex(new URL(q.target_url).origin));
    verified.token = check.ok;
    verified.why = check.why;
    verified.request_opened = check.ok && openRequest(check.responseKey, check.counter,
      Buffer.from(q.encrypted_request_b64 ?? '', 'base64'), Buffer.from(q.request_aad_b64 ?? '', 'base64')) !== null;
    seen.push(verified);
    ledger.note('rsv', 'proxy', verified);
    if (!verified.supervisor_bearer || !verified.oauth_bearer || !verified.token || !verified.request_opened) {
      return json(res, 200, { downstream_status: 401, downstream_body_b64: Buffer.from('refused by the proxy').toString('base64') });
    }
    const answer = Buffer.from(`demo document via the proxy for ${new URL(q.target_url).pathname}`);
    return json(res, 200, { downstream_status: 200, ciphertext_b64: sealResponse(check.responseKey, check.counter, answer).toString('base64') });
  });
  return { server, port, url: `https://127.0.0.1:${port}/proxy`, origin: `https://127.0.0.1:${port}`, seen };
}

// The identity provider: the orchestrator asks it for the host's master key.
export async function startIdp({ tls, ledger, employeeId, orgId }) {
  const masterKey = randomBytes(32);
  ledger.secret('idp-master-key', masterKey.toString('hex'));
  const state = { requests: 0 };
  const { server, port } = await listen(tls, async (req, res) => {
    const raw = (await bodyOf(req)).toString('utf8');
    if (req.method !== 'POST' || req.url !== '/v1/unseal/request') return json(res, 404, { error: 'no route' });
    const q = JSON.parse(raw);
    const known = q.employee_id === employeeId && q.org_id === orgId && q.request_type === 'unseal';
    ledger.note('idp', 'unseal-request', { known });
    if (!known) return json(res, 403, { error: 'unknown employee or organisation' });
    state.requests += 1;
    return json(res, 200, { master_key_hex: masterKey.toString('hex'), expires_at: Math.floor(Date.now() / 1000) + 3600 });
  });
  // K_unseal of one agent, derived here on its own: HKDF-SHA-256 with a zero
  // salt over the master key, info = the 16 UUID bytes ‖ the label.
  const kUnseal = (uuidHex) => {
    const k = Buffer.from(hkdfSync('sha256', masterKey, Buffer.alloc(32),
      Buffer.concat([Buffer.from(uuidHex, 'hex'), Buffer.from('brelk-agent-unseal-v1')]), 32));
    ledger.secret('k-unseal', k.toString('hex'));
    return k;
  };
  return { server, port, origin: `https://127.0.0.1:${port}`, state, kUnseal };
}

// The console's collectors: every POST is recorded by path. The denial and
// egress collectors take the ingest token in x-brelk-ingest-token, the
// enrolled-instance record a bearer.
export async function startSink({ tls, ledger, token }) {
  const seen = [];
  const { server, port } = await listen(tls, async (req, res) => {
    const body = (await bodyOf(req)).toString('utf8');
    const authorised = req.url === '/v1/agent-instances' ? req.headers.authorization === `Bearer ${token}`
      : req.headers['x-brelk-ingest-token'] === token;
    let parsed = null;
    try { parsed = JSON.parse(body); } catch { /* kept as text */ }
    seen.push({ path: req.url, authorised, body: parsed ?? body });
    // Denial and egress records hold no secret; they are kept whole.
    ledger.note('sink', req.url, req.url === '/v1/agent-instances' ? { authorised } : { authorised, body: parsed ?? body });
    json(res, authorised ? 200 : 401, {});
  });
  return { server, port, origin: `https://127.0.0.1:${port}`, seen };
}

export const sha256Hex = (text) => createHash('sha256').update(text).digest('hex');
