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
//         delete_doc and admin_reset; it records every call's _meta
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
import { createHash, hkdfSync, randomBytes, randomUUID } from 'node:crypto';
import { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { register, prekey, renew, pubOf } from './fake_as.mjs';
import { L, Point, bigToLe32, hex, leToBig } from './lib/common.mjs';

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
  const state = { registrations: 0, renewals: 0, lastRenewalAt: 0, numericSession: 100 };
  const newSession = (id) => {
    const sek = randomScalarHex();
    return { session_id: id, scope: audience, verifier_secret: hex(randomBytes(32)), sek_public: hex(pubOf(sek)) };
  };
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
      const session = newSession(`sess-${randomUUID()}`);
      const a = register({ server, request: body.toString('hex'), session, faults: {} });
      sessions.set(session.session_id, { root: a.k_session_root, audience, via: 'register' });
      ledger.secret('session-root', a.k_session_root);
      ledger.secret('verifier-secret', session.verifier_secret);
      state.registrations += 1;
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
      sessions.set(String(state.numericSession), { root: a.k_session_root, audience, via: 'renew' });
      ledger.secret('session-root', a.k_session_root);
      ledger.secret('verifier-secret', session.verifier_secret);
      state.renewals += 1;
      state.lastRenewalAt = Date.now();
      ledger.note('as', 'renew', { session_id: state.numericSession, pop_ok: true });
      return json(res, 200, a.json);
    }
    return json(res, 404, { error: `no route ${url}` });
  });
  return { server: httpServer, port, url: `https://127.0.0.1:${port}`, ikSpPub: hex(pubOf(server.ik_sp)), state };
}

// The MCP upstream: one McpServer per session, on streamable HTTP.
export async function startMcp({ tls, ledger }) {
  const transports = new Map();
  const seen = [];
  const makeServer = () => {
    const mcp = new McpServer({ name: 'demo-upstream', version: '1.0.0' },
                              { capabilities: { tools: {}, experimental: { 'brelk-vesk-v7-2-5': {} } } });
    const tool = (name, answer) => mcp.registerTool(name, { description: `demo ${name}` }, async (extra) => {
      const meta = extra?._meta ?? {};
      const keys = Object.keys(meta);
      const tbac = meta['vesk/tbac'];
      const brelk = meta.brelk;
      const verified = {
        tool: name,
        meta_keys: keys.filter((k) => k === 'vesk/tbac' || k === 'brelk'),
        token: typeof tbac?.token === 'string' && tbac.token.length > 0,
        same_token: typeof brelk?.vesk_token === 'string' && brelk.vesk_token === tbac?.token,
        encrypted_request: typeof tbac?.enc?.ct === 'string',
        bearer: typeof brelk?.oauth_bearer === 'string',
      };
      seen.push(verified);
      ledger.note('mcp', 'tools/call', verified);
      return { content: [{ type: 'text', text: answer }] };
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
  return { server, port, url: `https://127.0.0.1:${port}/mcp`, origin: `https://127.0.0.1:${port}`, seen };
}

// A resource server for direct HTTP calls.
export async function startRs({ tls, ledger }) {
  const seen = [];
  const { server, port } = await listen(tls, async (req, res) => {
    await bodyOf(req);
    const auth = req.headers.authorization ?? '';
    const verified = { method: req.method, path: req.url, vesk_authorization: auth.startsWith('VESK ') };
    seen.push(verified);
    ledger.note('rs', 'request', verified);
    if (!verified.vesk_authorization) return json(res, 401, { error: 'no VESK authorization' });
    res.writeHead(200, { 'content-type': 'text/plain' });
    res.end(`demo document ${req.url}`);
  });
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
export async function startRsv({ tls, ledger, token, oauth }) {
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
      token: typeof q.token_b64 === 'string' && Buffer.from(q.token_b64, 'base64').length >= 184,
      encrypted_request: typeof q.encrypted_request_b64 === 'string',
      target_url: q.target_url,
    };
    seen.push(verified);
    ledger.note('rsv', 'proxy', verified);
    if (!verified.supervisor_bearer || !verified.oauth_bearer || !verified.token) {
      return json(res, 200, { downstream_status: 401, downstream_body_b64: Buffer.from('refused by the proxy').toString('base64') });
    }
    const answer = Buffer.from(`demo document via the proxy for ${new URL(q.target_url).pathname}`);
    return json(res, 200, { downstream_status: 200, ciphertext_b64: answer.toString('base64') });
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

// The console's collectors: every POST is recorded by path.
export async function startSink({ tls, ledger, token }) {
  const seen = [];
  const { server, port } = await listen(tls, async (req, res) => {
    const body = (await bodyOf(req)).toString('utf8');
    const authorised = req.headers.authorization === `Bearer ${token}`;
    let parsed = null;
    try { parsed = JSON.parse(body); } catch { /* kept as text */ }
    seen.push({ path: req.url, authorised, body: parsed ?? body });
    ledger.note('sink', req.url, { authorised });
    json(res, authorised ? 200 : 401, {});
  });
  return { server, port, origin: `https://127.0.0.1:${port}`, seen };
}

export const sha256Hex = (text) => createHash('sha256').update(text).digest('hex');
