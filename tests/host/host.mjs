// The example agent host, brought up whole: the real `brelk-manager
// supervisor run` with every daemon (development posture), against the
// stand-ins of tests/peers/host_stand_ins.mjs on 127.0.0.1, then a tour of
// tool calls. Used by `make run` and by the whole-host tests.
//
//   node tests/host/host.mjs --build <build dir> [--once]
//
// Every step prints one line, "ok <step>: <detail>" or "FAIL <step>: <why>".
// With --once (BRELK_RUN_ONCE=1 for make run) the host is stopped after the
// tour and the run ends with "make run: N/M steps ok", exit 0 only when every
// step passed; otherwise the host keeps running until SIGINT or SIGTERM.
//
// The hardened posture (newRun({ hardened: true }), as root only) brings the
// host up with per-agent band principals and the sandbox, without any
// development switch: the run directory is 0711 so the
// band uids traverse it, programs they cannot reach are copied into it, and
// the supervisor runs in pid, mount and IPC namespaces of its own, which it
// declares to the orchestrator in VESK_AGENT_NS_ISOLATION as a deployment
// does. The hardened tour lives in tests/e2e/host/hardened.test.mjs.
//
// Everything of a run lives in its run directory (BRELK_RUN_DIR, or a new
// brelk-run.XXXXXX in the first place that can hold a host, run_base.mjs),
// which is kept afterwards: config.toml, ipc/, orch/, the key, EIB and
// manifest directories, peers/ and logs/.
import { spawn, spawnSync } from 'node:child_process';
import {
  chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, openSync, readFileSync, readdirSync,
  realpathSync, rmSync, statSync, writeFileSync,
} from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { randomBytes, randomUUID, createHash } from 'node:crypto';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { L, Point, bigToLe32, hex, leToBig } from '../peers/lib/common.mjs';
import { signAllowlist, signManifest } from '../peers/sign_manifest.mjs';
import {
  Ledger, sha256Hex, startAs, startIdp, startMcp, startOauth, startRs, startRsv, startSink,
} from '../peers/host_stand_ins.mjs';
import https from 'node:https';
import { runBase, runDirProblem } from './run_base.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const source = path.resolve(here, '..', '..');
const args = process.argv.slice(2);
const opt = (name, dflt) => { const i = args.indexOf(name); return i >= 0 ? args[i + 1] : dflt; };
const build = path.resolve(opt('--build', path.join(source, 'build')));
const once = args.includes('--once') || process.env.BRELK_RUN_ONCE === '1';
const bin = path.join(build, 'manager', 'brelk-manager');
const agentBin = path.join(build, 'examples', 'agent-host', 'agent', 'brelk-demo-agent');
// The sanitizer build (CI=true) runs LeakSanitizer at every exit, and in a
// host run nothing reads what it finds: its report would go to host.log and
// the daemons' exit statuses are not collected. It is not free: the check
// scans the build's writable data (127 MB, most of it the sanitizers' own
// tables) and heap, about 1.3 s of CPU a daemon on a loaded machine, and ten
// daemons stopping together on two busy cores outlasted the supervisor's 5 s
// grace. So a host run's daemons go without it; every daemon's own tests
// (tests/e2e) keep it, with their exit status checked.
function sanitizedBuild() {
  try {
    return /^BRELK_SANITIZE:BOOL=ON$/m.test(readFileSync(path.join(build, 'CMakeCache.txt'), 'utf8'));
  } catch { return false; }
}

// The whole run's own deadline in ONCE mode (seconds).
const deadlineSecs = Number(process.env.BRELK_RUN_DEADLINE_SECS ?? 300);

const results = [];
const say = (line) => process.stdout.write(line + '\n');
function ok(step, detail) { results.push(true); say(`ok ${step}: ${detail}`); }
function fail(step, why) { results.push(false); say(`FAIL ${step}: ${String(why).split('\n')[0]}`); }
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// After a failed step, the host log's ERROR lines (the last ten): they name
// the daemon that failed and why, where the step itself only saw the effect.
function sayHostErrors(run, failed = !results.every(Boolean)) {
  if (!failed) return;
  let lines;
  try {
    lines = readFileSync(run.hostLog, 'utf8').split('\n').filter((l) => l.slice(0, 40).includes(' ERROR '));
  } catch { return; }
  if (lines.length === 0) {
    say(`(no ERROR line in ${run.hostLog})`);
    return;
  }
  say(`errors in ${run.hostLog}:`);
  for (const l of lines.slice(-10)) say(`  ${l}`);
}

// ---------------------------------------------------------------- run dir
function makeRunDir(mode = 0o700) {
  let dir = process.env.BRELK_RUN_DIR;
  if (dir) {
    dir = path.resolve(dir);
  } else {
    // The place is chosen as the whole-host tests choose theirs
    // (run_base.mjs): one that cannot hold a host is passed over.
    dir = mkdtempSync(path.join(runBase(build, 'brelk-run.XXXXXX'), 'brelk-run.'));
  }
  const why = runDirProblem(dir);
  if (why) throw new Error(why);
  mkdirSync(dir, { recursive: true, mode });
  chmodSync(dir, mode);
  return realpathSync(dir);
}

// ---------------------------------------------------------------- material
const randomScalarHex = () => hex(bigToLe32(leToBig(randomBytes(64)) % L));
const pubHex = (secretHex) => hex(Point.BASE.multiply(leToBig(Buffer.from(secretHex, 'hex')) % L).toBytes());

function openssl(argv, cwd) {
  const r = spawnSync('openssl', argv, { cwd, encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`openssl ${argv[0]}: ${r.stderr.trim()}`);
}

// A CA for this run only, and one certificate for 127.0.0.1 that every
// stand-in serves. SSL_CERT_FILE replaces OpenSSL's default file, so the
// bundle holds the system roots and this CA.
function makePki(dir) {
  mkdirSync(dir, { mode: 0o700 });
  openssl(['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-keyout', 'ca.key',
           '-out', 'ca.pem', '-days', '2', '-subj', '/CN=brelk example host run CA',
           '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign'], dir);
  openssl(['req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-keyout', 'server.key',
           '-out', 'server.csr', '-subj', '/CN=127.0.0.1'], dir);
  writeFileSync(path.join(dir, 'server.ext'),
                'subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n');
  openssl(['x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial',
           '-out', 'server.pem', '-days', '2', '-extfile', 'server.ext'], dir);
  const ca = readFileSync(path.join(dir, 'ca.pem'), 'utf8');
  let system = '';
  for (const f of ['/etc/ssl/certs/ca-certificates.crt', '/etc/pki/tls/certs/ca-bundle.crt']) {
    if (existsSync(f)) { system = readFileSync(f, 'utf8'); break; }
  }
  writeFileSync(path.join(dir, 'bundle.pem'), system + '\n' + ca);
  const der = Buffer.from(ca.replace(/-----[^-]+-----/g, '').replace(/\s+/g, ''), 'base64');
  const key = readFileSync(path.join(dir, 'server.key'));
  // The private keys live in this process only: the CA has signed its one
  // certificate, and the stand-ins hold the server key in memory.
  for (const f of ['ca.key', 'server.key', 'server.csr']) rmSync(path.join(dir, f), { force: true });
  return {
    key,
    cert: readFileSync(path.join(dir, 'server.pem')),
    caPath: path.join(dir, 'ca.pem'),
    bundlePath: path.join(dir, 'bundle.pem'),
    caFingerprint: createHash('sha256').update(der).digest('hex'),
  };
}

function sha256File(p) { return createHash('sha256').update(readFileSync(p)).digest('hex'); }

// The first directory above `file` that other users cannot traverse, or
// null when every one can (a band principal is "other" to every file here).
function untraversableAncestor(file) {
  let p = path.dirname(path.resolve(file));
  for (;;) {
    if ((statSync(p).mode & 0o001) === 0) return p;
    const up = path.dirname(p);
    if (up === p) return null;
    p = up;
  }
}

// A program the band principals can run: the build's own when its path is
// open to them, otherwise a copy in the run directory (same bytes, so the
// same measured digest).
function reachableProgram(run, file) {
  if (untraversableAncestor(file) === null && (statSync(file).mode & 0o005) === 0o005) return file;
  const dir = path.join(run.dir, 'bin');
  mkdirSync(dir, { recursive: true, mode: 0o711 });
  const copy = path.join(dir, path.basename(file));
  copyFileSync(file, copy);
  chmodSync(copy, 0o755);
  return copy;
}

const uuidHex = (u) => u.replace(/-/g, '');

// ---------------------------------------------------------------- host
const kAgent = 'demo';
const kClass = 'demo-class';
const kTools = { fetch_doc: ['read'], delete_doc: ['delete'], admin_reset: ['admin'] };

async function prepare(run, peers) {
  const { mcp } = peers;
  const adminSecret = randomScalarHex();
  const adminPub = pubHex(adminSecret);
  peers.ledger.secret('class-admin-secret', adminSecret);
  const now = Math.floor(Date.now() / 1000);
  // The agent is the example agent unless a test names another program
  // (a script agent, say): the manifest measures whichever it is.
  const manifestDir = path.join(run.dir, 'manifests');
  const orgDir = path.join(manifestDir, run.orgId);
  mkdirSync(orgDir, { recursive: true, mode: 0o700 });

  // The class manifest, signed by independent code, naming the example
  // agent's measured digest as its one workload selector.
  const entitled = {};
  for (const [tool, action] of Object.entries(kTools)) {
    entitled[tool] = { action, http_method: 'POST', provider: '', resource: `docs/${tool}`, target_rs_url: mcp.url };
  }
  const manifest = {
    admin_signing_kid: 'example-host-admin', agent_class: kClass, entitled_tools: entitled,
    issued_at: now - 60, max_age_secs: 86400, org_id: run.orgId,
    runtime: {
      allowed_workload_selectors: [`sha256:${sha256File(run.agentBin ?? agentBin)}`], assembler_pool_n: 2,
      eib_required: true, mcp_transports: ['stdio'], profile: 'Enterprise', provider_sidecars: [],
    },
    status: 'active', version: 1,
  };
  const signed = signManifest(adminSecret, manifest);
  const manifestPath = path.join(orgDir, `${kClass}.json`);
  writeFileSync(manifestPath, signed.text);

  // The signed resource-server allowlist: the MCP upstream and the direct
  // resource server, each with its audience hash.
  const entries = [mcp.origin, peers.rs.origin].map((origin) => ({
    canonical_service_id: origin, endpoint_urls: [`${origin}/`], aud_hash: sha256Hex(origin),
    tls_trust_anchor: `sha256:${run.pki.caFingerprint}`,
  }));
  const allowlist = signAllowlist(adminSecret, {
    admin_signing_kid: 'example-host-admin', agent_class: kClass, entries, issued_at: Date.now() - 60000,
    issued_by: 'brelk example host', max_age_ms: 86400000, org_id: run.orgId, status: 'active', version: 1,
  });
  writeFileSync(path.join(orgDir, `${kClass}.rs-allowlist.json`), allowlist.text);
  writeFileSync(path.join(orgDir, `${kClass}.rs-allowlist.sig`), allowlist.sig);

  // The policy bundle, built by the real command from the example input.
  // The example asks for no approval; the tour's approval step needs one
  // for delete, so the run's copy asks for it (and the host turns the
  // approval path on: hostEnv).
  const input = JSON.parse(readFileSync(path.join(source, 'examples', 'agent-host', 'policy-input.json'), 'utf8'));
  input.users = input.users.map((u) => ({ ...u, user_id: run.subjectUserId }));
  input.agent_classes = input.agent_classes.map((c) => ({ ...c, require_ciba: true, ciba_actions: ['delete'] }));
  const inputPath = path.join(run.dir, 'policy-input.json');
  writeFileSync(inputPath, JSON.stringify(input, null, 2));
  const policySecret = randomScalarHex();
  peers.ledger.secret('policy-signing-secret', policySecret);
  const keyFile = path.join(run.dir, 'keys', 'policy-signing.hex');
  writeFileSync(keyFile, policySecret + '\n', { mode: 0o600 });
  const bundleDir = path.join(run.dir, 'policy');
  const pb = spawnSync(bin, ['policy-bundle', '--input', inputPath, '--out', bundleDir, '--signing-key-file', keyFile],
                       { encoding: 'utf8' });
  // The signing key has done its work; it does not stay on disk.
  rmSync(keyFile, { force: true });
  if (pb.status !== 0) throw new Error(`policy-bundle: ${pb.stderr.trim() || pb.stdout.trim()}`);

  // The configuration, from the example template.
  const programs = run.hardened ? { bin: reachableProgram(run, bin), agent: reachableProgram(run, agentBin) }
    : { bin, agent: agentBin };
  const values = {
    ORG_ID: run.orgId, IPC_DIR: path.join(run.dir, 'ipc'), MANIFEST_DIR: manifestDir, ADMIN_KEY_HEX: adminPub,
    ORCH_DIR: path.join(run.dir, 'orch'), IDP_URL: peers.idp.origin, BIN: programs.bin, AS_URL: peers.as.url,
    IK_SP_HEX: peers.as.ikSpPub, BUNDLE_DIR: bundleDir, POLICY_VERIFY_KEY_HEX: pubHex(policySecret),
    KEY_DIR: path.join(run.dir, 'keys', 'sealed'), AUTH_UUID: run.authUuid, SUBJECT_USER_ID: run.subjectUserId,
    AGENT_BIN: run.agentBin ?? programs.agent, SUBJECT_OS_UID: String(process.getuid()),
    // Hardened: the EIB runs as a band uid known only at launch; the
    // supervisor makes its state directory for it, below the run's root-owned
    // eib/ (0711), where no principal can put anything.
    EIB_DIR: run.hardened ? path.join(run.dir, 'eib', kAgent) : path.join(run.dir, 'eib'),
  };
  let config = readFileSync(path.join(source, 'examples', 'agent-host', 'config.toml.in'), 'utf8');
  config = config.replace(/@([A-Z_]+)@/g, (m, name) => {
    if (!(name in values)) throw new Error(`config template names unknown value ${name}`);
    return values[name];
  });
  config += moreAgents(run, config, values);
  writeFileSync(path.join(run.dir, 'config.toml'), config, { mode: 0o600 });
}

// The agents past the first (newRun's `agents`, for the soak): copies of
// the example's agent tables, each with its own agent id, auth UUID and EIB
// state directory, so each gets its own sockets, key store and keyring
// entry.
function moreAgents(run, config, values) {
  if (run.agents.length === 1) return '';
  const table = config.slice(config.indexOf('\n[[agents]]\n'));
  let out = '';
  for (const a of run.agents.slice(1)) {
    const eibDir = path.join(run.dir, 'eib', a.id);
    mkdirSync(eibDir, { mode: 0o700 });
    out += table.replace(`agent_id = "${kAgent}"`, `agent_id = "${a.id}"`)
      .replace(`auth_uuid = "${values.AUTH_UUID}"`, `auth_uuid = "${a.authUuid}"`)
      .replace(`state_dir = "${values.EIB_DIR}"`, `state_dir = "${eibDir}"`);
  }
  return out;
}

function hostEnv(run, peers) {
  const env = {};
  // What a login shell gives; nothing else of this process leaks in.
  for (const k of ['PATH', 'HOME', 'LANG', 'TZ', 'USER', 'LOGNAME']) if (process.env[k]) env[k] = process.env[k];
  Object.assign(env, {
    BRELK_AGENT_CONFIG: path.join(run.dir, 'config.toml'),
    BRELK_RUN_DIR: run.dir,
    VESK_LOG: process.env.VESK_LOG || 'info',
    // The development posture: one uid for every daemon, no hardening
    // enforcement, no unseal peer check.
    VESK_DEV_ALLOW_SHARED_UID: '1',
    VESK_ALLOW_UNHARDENED_DEV: '1',
    VESK_DEV_ALLOW_UNSEAL_PEER_BYPASS: '1',
    VESK_ENABLE_CIBA: '1',
    VESK_CIBA_MANUAL_RELAY: '1',
    VESK_AUTH_EIB_LOCAL_MASTER_KEY_HEX: run.eibMasterKey,
    VESK_AGENT_REX3DH_KID: run.rex3dhKid,
    VESK_RENEWAL_INTERVAL_SECS: process.env.BRELK_RENEWAL_INTERVAL_SECS || '30',
    SSL_CERT_FILE: run.pki.bundlePath,
    VESK_EIB_TLS_TRUST_ANCHORS: run.pki.caPath,
    VESK_EIB_ENDPOINT_ALLOWLIST: peers.oauth.origin,
    VESK_ASSEMBLER_RSV_PROXY_URL: peers.rsv.url,
    VESK_ASSEMBLER_RSV_AUTH_TOKEN: run.rsvToken,
    VESK_DENIAL_SINK_URL: `${peers.sink.origin}/v1/denials`,
    VESK_DENIAL_SINK_TOKEN: run.sinkToken,
    VESK_AGENT_RECORD_URL: `${peers.sink.origin}/v1/agent-instances`,
    VESK_AGENT_RECORD_TOKEN: run.sinkToken,
    VESK_EGRESS_SINK_URL: `${peers.sink.origin}/v1/egress`,
    VESK_EGRESS_SINK_TOKEN: run.sinkToken,
  });
  if (run.hardened) {
    // No development switch. The supervisor runs in pid, mount and IPC
    // namespaces of its own (startSupervisor) and says so, as a
    // deployment's unit does; each agent's daemons get their own setting
    // from the sandbox.
    for (const k of ['VESK_DEV_ALLOW_SHARED_UID', 'VESK_ALLOW_UNHARDENED_DEV', 'VESK_DEV_ALLOW_UNSEAL_PEER_BYPASS']) delete env[k];
    env.VESK_AGENT_NS_ISOLATION = 'pid,mnt,ipc';
  }
  if (process.getuid() !== 0) env.XDG_DATA_HOME = path.join(run.dir, 'data');
  if (sanitizedBuild()) env.ASAN_OPTIONS = 'detect_leaks=0';
  // What a test gives the host's environment on top (for an agent's
  // env_passthrough switch, say).
  Object.assign(env, run.extraEnv ?? {});
  return env;
}

// Waits for `text` in the host log; false when the deadline passes or the
// supervisor ends first.
async function waitForLog(run, text, ms) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (readFileSync(run.hostLog, 'utf8').includes(text)) return true;
    if (run.exited) return false;
    await sleep(100);
  }
  return false;
}

async function waitForCount(run, text, n, ms) {
  const end = Date.now() + ms;
  while (Date.now() < end && !run.exited) {
    if (readFileSync(run.hostLog, 'utf8').split(text).length - 1 >= n) return true;
    await sleep(200);
  }
  return false;
}

// ---------------------------------------------------------------- clients
async function withMcpClient(run, fn, agent = kAgent) {
  const seat = path.join(run.dir, 'ipc', agent, 'attach-seat.sock');
  const transport = new StdioClientTransport({ command: 'socat', args: ['STDIO', `UNIX-CONNECT:${seat}`], stderr: 'pipe' });
  const client = new Client({ name: 'brelk-example-host', version: '1.0.0' });
  await client.connect(transport);
  try {
    return await fn(client);
  } finally {
    await client.close().catch(() => {});
  }
}

// A fetch that trusts the run's CA only (Node's own fetch reads no
// SSL_CERT_FILE), for clients that speak to the stand-ins directly.
function fetchTrusting(ca) {
  return (url, init = {}) => new Promise((resolve, reject) => {
    const headers = {};
    new Headers(init.headers ?? {}).forEach((v, k) => { headers[k] = v; });
    const req = https.request(String(url), { method: init.method ?? 'GET', headers, ca }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const h = new Headers();
        for (const [k, v] of Object.entries(res.headers)) if (v !== undefined) h.set(k, Array.isArray(v) ? v.join(', ') : v);
        const body = res.statusCode === 204 || res.statusCode === 202 ? null : Buffer.concat(chunks);
        resolve(new Response(body, { status: res.statusCode, headers: h }));
      });
      res.on('error', reject);
    });
    req.on('error', reject);
    if (init.signal) {
      const onAbort = () => req.destroy(new Error('aborted'));
      init.signal.addEventListener('abort', onAbort, { once: true });
      req.on('close', () => init.signal.removeEventListener('abort', onAbort));
    }
    if (init.body) req.write(init.body);
    req.end();
  });
}

// The seat's MCP client, kept open by the caller (close() when done).
async function seatMcpClient(run, agent = kAgent) {
  const seat = path.join(run.dir, 'ipc', agent, 'attach-seat.sock');
  const transport = new StdioClientTransport({ command: 'socat', args: ['STDIO', `UNIX-CONNECT:${seat}`], stderr: 'pipe' });
  const client = new Client({ name: 'brelk-example-host', version: '1.0.0' });
  await client.connect(transport);
  return client;
}

const textOf = (result) => (result?.content ?? []).filter((c) => c.type === 'text').map((c) => c.text).join('');

// One conversation turn on the agent's chat socket, on the connection the
// run holds (the agent process serves one connection).
class Chat {
  constructor(sockPath) {
    this.sockPath = sockPath;
    this.buf = Buffer.alloc(0);
    this.waiters = [];
  }
  async open() {
    this.sock = net.createConnection(this.sockPath);
    await new Promise((resolve, reject) => { this.sock.once('connect', resolve); this.sock.once('error', reject); });
    this.sock.on('data', (d) => { this.buf = Buffer.concat([this.buf, d]); this.pump(); });
    this.sock.on('error', () => {});
  }
  pump() {
    while (this.buf.length >= 4) {
      const n = this.buf.readUInt32BE(0);
      if (this.buf.length < 4 + n) return;
      const type = this.buf[4];
      const body = this.buf.subarray(5, 4 + n).toString('utf8');
      this.buf = this.buf.subarray(4 + n);
      const w = this.waiters.shift();
      if (w) w({ type, body: JSON.parse(body) });
    }
  }
  next(ms) {
    return new Promise((resolve, reject) => {
      const t = setTimeout(() => reject(new Error(`no chat answer within ${ms} ms`)), ms);
      this.waiters.push((f) => { clearTimeout(t); resolve(f); });
    });
  }
  async turn(text, ms = 30000) {
    const body = Buffer.from(JSON.stringify({ text }));
    const head = Buffer.alloc(5);
    head.writeUInt32BE(body.length + 1, 0);
    head[4] = 0x62;
    this.sock.write(Buffer.concat([head, body]));
    for (;;) {
      const f = await this.next(ms);
      if (f.type === 0x63) continue;
      if (f.type === 0x64) return { ok: true, text: f.body.text };
      return { ok: false, text: f.body.message };
    }
  }
  close() { this.sock?.destroy(); }
}

// One request on the authenticator's control socket: a typed frame out, a
// typed frame back (no handshake on this socket).
function controlRequest(run, type, body, ms = 10000) {
  const sockPath = path.join(run.dir, 'ipc', kAgent, 'cred', 'auth-control.sock');
  return new Promise((resolve, reject) => {
    const sock = net.createConnection(sockPath);
    let buf = Buffer.alloc(0);
    const t = setTimeout(() => { sock.destroy(); reject(new Error(`no control-socket answer within ${ms} ms`)); }, ms);
    sock.on('error', (e) => { clearTimeout(t); reject(e); });
    sock.on('connect', () => {
      const payload = Buffer.from(body);
      const head = Buffer.alloc(5);
      head.writeUInt32BE(payload.length + 1, 0);
      head[4] = type;
      sock.write(Buffer.concat([head, payload]));
    });
    sock.on('data', (d) => {
      buf = Buffer.concat([buf, d]);
      if (buf.length >= 4 && buf.length >= 4 + buf.readUInt32BE(0)) {
        clearTimeout(t);
        const n = buf.readUInt32BE(0);
        sock.destroy();
        resolve({ type: buf[4], body: JSON.parse(buf.subarray(5, 4 + n).toString('utf8')) });
      }
    });
  });
}

// Why a held call's question has a deadline.
const kApprovalWindowWhy = 'the session\'s next renewal drops a pending approval';

// The person's decision on a held call: asked on a terminal when the host
// keeps running, otherwise approved at once. `within` is how many seconds
// the held call can still be approved; the question says so.
async function decide(pending, within) {
  if (once || !process.stdin.isTTY) return true;
  const { createInterface } = await import('node:readline/promises');
  const rl = createInterface({ input: process.stdin, output: process.stdout });
  // Ctrl-C at the question stops the host like anywhere else.
  rl.on('SIGINT', () => { rl.close(); process.kill(process.pid, 'SIGINT'); });
  const answer = await rl.question(`approve ${pending.tool} (${pending.action}) on ${pending.resource}? `
    + `(answer within ${within} s: ${kApprovalWindowWhy}) [y/N] `);
  rl.close();
  return /^y(es)?$/i.test(answer.trim());
}

// Waits for a held call on the control socket (type 14, reply 15) and
// answers it (type 16, reply 17). `within()` is the seconds left to answer.
async function approveHeld(run, ms, within) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    const poll = await controlRequest(run, 14, '{}');
    const pending = poll.body?.pending;
    if (pending) {
      const approve = await decide(pending, within());
      const r = await controlRequest(run, 16, JSON.stringify({ pending_id: pending.pending_id, approve, reason: approve ? '' : 'declined at the terminal' }));
      if (!r.body?.ok) return { pending, approve, refused: r.body?.error ?? JSON.stringify(r.body) };
      return { pending, approve };
    }
    await sleep(200);
  }
  throw new Error('no call was held for approval');
}

// ---------------------------------------------------------------- steps
async function tour(run, peers) {
  const alive = () => { if (run.exited) throw new Error('the host is down'); };
  // The precompute mints at most ten tokens a second and a renewal empties
  // the JITs' pools, which refuse rather than wait: calls are paced below
  // the mint rate, and none starts just before a renewal the AS expects or
  // within a few seconds after one it saw.
  const interval = Number(process.env.BRELK_RENEWAL_INTERVAL_SECS || 30) * 1000;
  const pace = async () => {
    await sleep(400);
    for (;;) {
      const { registeredAt, lastRenewalAt } = peers.as.state;
      const last = Math.max(registeredAt, lastRenewalAt);
      const now = Date.now();
      const expected = last + interval;
      if (now < last + 3000) { await sleep(last + 3000 - now); continue; }
      if (now > expected - 4000 && now < expected + 5000) { await sleep(200); continue; }
      return;
    }
  };
  await pace();
  try {
    alive();
    const names = await withMcpClient(run, async (c) => (await c.listTools()).tools.map((t) => t.name).sort());
    const want = Object.keys(kTools).sort().join(' ');
    if (names.join(' ') === want) ok('tools-list', names.join(' '));
    else fail('tools-list', `listed [${names.join(' ')}], expected [${want}]`);
  } catch (e) { fail('tools-list', e.message); }
  await pace();

  try {
    alive();
    const before = peers.mcp.seen.length;
    const r = await withMcpClient(run, (c) => c.callTool({ name: 'fetch_doc', arguments: { doc: 'readme' } }));
    const seen = peers.mcp.seen.slice(before);
    if (r.isError) fail('mcp-call', `fetch_doc refused: ${textOf(r)}`);
    else if (seen.length !== 1 || !seen[0].token) fail('mcp-call', 'the upstream saw no token in _meta');
    else ok('mcp-call', `fetch_doc answered "${textOf(r)}" (upstream saw _meta ${seen[0].meta_keys.join(', ')})`);
  } catch (e) { fail('mcp-call', e.message); }
  await pace();

  try {
    alive();
    const before = peers.mcp.seen.length;
    // admin_reset is entitled but above the ceiling; "nope" has no route.
    const [r, nope] = await withMcpClient(run, async (c) => {
      const first = await c.callTool({ name: 'admin_reset', arguments: {} });
      let second = null;
      try { await c.callTool({ name: 'nope', arguments: {} }); } catch (e) { second = e; }
      return [first, second];
    });
    const text = textOf(r);
    const nopeText = 'no client routing-config entry for tool "nope" (fail-closed)';
    if (!r.isError) fail('denied-call', `admin_reset was answered: ${text}`);
    else if (peers.mcp.seen.length !== before) fail('denied-call', 'a refused call reached the upstream');
    else if (!nope || nope.code !== -32005 || !String(nope.message).includes(nopeText)) {
      fail('denied-call', `the unrouted tool was not refused -32005: ${nope ? `${nope.code} ${nope.message}` : 'it was answered'}`);
    } else ok('denied-call', text);
  } catch (e) { fail('denied-call', e.message); }
  await pace();

  try {
    alive();
    if (!run.chat) {
      run.chat = new Chat(path.join(run.dir, 'ipc', kAgent, 'agent-chat.sock'));
      await run.chat.open();
    }
    const before = peers.rs.seen.length;
    const r = await run.chat.turn(`http fetch_doc ${peers.rs.origin}/docs/readme`);
    const seen = peers.rs.seen.slice(before);
    if (!r.ok) fail('http-call', `the agent's call was refused: ${r.text}`);
    else if (seen.length !== 1 || !seen[0].vesk_authorization) fail('http-call', 'the resource server saw no VESK token');
    else ok('http-call', `agent answered "${r.text}"`);
  } catch (e) { fail('http-call', e.message); }
  await pace();

  // The OAuth grant: the authorization leg (code with PKCE S256) against the
  // provider, then InitiateOAuthGrant on the EIB's supervisor socket; the
  // EIB redeems the code itself.
  try {
    alive();
    const r = await oauthGrant(run, peers);
    if (r.kind !== 'GrantInitiated') fail('oauth-grant', `the EIB answered ${r.kind}: ${r.reason ?? JSON.stringify(r)}`);
    else ok('oauth-grant', `provider ${r.provider} granted scopes [${r.scopes.join(' ')}], expires in ${r.expires_at - Math.floor(Date.now() / 1000)} s`);
  } catch (e) { fail('oauth-grant', e.message); }
  await pace();

  // The proxy call: the agent names provider gh; the assembler's flight
  // goes through the supervisor's relay to the RSV with the EIB's bearer.
  try {
    alive();
    if (!run.chat) throw new Error('no chat connection');
    const before = peers.rsv.seen.length;
    const r = await run.chat.turn(`proxy gh fetch_doc ${peers.rs.origin}/docs/readme`);
    const seen = peers.rsv.seen.slice(before);
    if (!r.ok) fail('proxy-call', `the agent's call was refused: ${r.text}`);
    else if (seen.length !== 1 || !seen[0].supervisor_bearer || !seen[0].oauth_bearer) fail('proxy-call', 'the proxy did not see both bearers');
    else ok('proxy-call', `agent answered "${r.text}" (the proxy saw the supervisor's bearer and a live OAuth bearer)`);
  } catch (e) { fail('proxy-call', e.message); }
  await pace();

  // A delete needs a person's approval: the agent's call is held until the
  // decision arrives on the control socket.
  try {
    alive();
    if (!run.chat) throw new Error('no chat connection');
    const turnMs = 60000;
    const ask = async () => {
      const before = peers.rs.seen.length;
      const renewalsBefore = peers.as.state.renewals;
      const heldAt = Date.now();
      const turn = run.chat.turn(`http delete_doc ${peers.rs.origin}/docs/old delete`, turnMs)
        .catch((e) => ({ ok: false, text: e.message }));
      // Until the session's next renewal (which drops every pending approval)
      // or the end of the agent's wait, whichever comes first.
      const within = () => {
        const { registeredAt, lastRenewalAt } = peers.as.state;
        const renewal = Math.max(registeredAt, lastRenewalAt) + interval;
        return Math.max(0, Math.floor((Math.min(renewal, heldAt + turnMs) - Date.now()) / 1000));
      };
      const decided = await approveHeld(run, 30000, within);
      const r = await turn;
      const renewed = peers.as.state.renewals !== renewalsBefore;
      // A renewal while the question waited replaced the session, and the
      // pending approval went with it: that, not the answer, decided the call.
      const lost = renewed && (decided.refused || (decided.approve && !r.ok));
      return { decided, r, seen: peers.rs.seen.slice(before), lost, heldAt };
    };
    // The AS can only guess when the authenticator's next renewal comes (a
    // loaded host renews a little early): a question a renewal took is asked
    // once more, after the renewal.
    let asked = await ask();
    if (asked.lost) {
      await pace();
      asked = await ask();
    }
    const { decided, r, seen, lost, heldAt } = asked;
    if (lost) {
      const waited = ((Date.now() - heldAt) / 1000).toFixed(0);
      fail('approval', `the session was replaced by its renewal while the question waited (${waited} s), which `
        + `dropped the pending approval; the agent was told "${r.text}" (answer within the time the question gives)`);
    } else if (decided.refused) fail('approval', `the decision was refused: ${decided.refused}`);
    else if (!decided.approve) {
      if (r.ok) fail('approval', 'a declined call was answered');
      else ok('approval', `declined ${decided.pending.tool}; the agent was told "${r.text}"`);
    } else if (!r.ok) fail('approval', `the approved call was refused: ${r.text}`);
    else if (seen.length !== 1) fail('approval', 'the approved call did not reach the resource server');
    else {
      // The same call right after the approval is served from the cached
      // approval, not held again.
      // A renewal drops cached approvals, so the repeat is skipped when one
      // comes between.
      const renewals = peers.as.state.renewals;
      await pace();
      const again = peers.as.state.renewals !== renewals ? { ok: true, skipped: true }
        : await run.chat.turn(`http delete_doc ${peers.rs.origin}/docs/old delete`, 20000).catch((e) => ({ ok: false, text: e.message }));
      if (again.skipped) ok('approval', `${decided.pending.tool} (${decided.pending.action}) held, approved on the control socket, answered "${r.text}"`);
      else if (!again.ok) fail('approval', `the identical call after the approval was not served: ${again.text}`);
      else ok('approval', `${decided.pending.tool} (${decided.pending.action}) held, approved on the control socket, answered "${r.text}"; the same call again was not held`);
    }
  } catch (e) { fail('approval', e.message); }

  // Renewal: the authenticator renews on its interval with a proof of
  // possession the AS checks; a renewal empties the JITs' pools, so the next
  // call waits until they have refilled.
  try {
    alive();
    const seenBefore = peers.as.state.renewals;
    const end = Date.now() + interval + 30000;
    while (peers.as.state.renewals === seenBefore && Date.now() < end && !run.exited) await sleep(200);
    alive();
    if (peers.as.state.renewals === seenBefore) throw new Error(`no renewal reached the AS within ${interval / 1000 + 30} s`);
    await pace();
    const sessionId = peers.as.state.numericSession;
    const before = peers.mcp.seen.length;
    const r = await withMcpClient(run, (c) => c.callTool({ name: 'fetch_doc', arguments: { doc: 'after-renewal' } }));
    const seen = peers.mcp.seen.slice(before);
    if (r.isError) fail('renewal', `the call after the renewal was refused: ${textOf(r)}`);
    else if (seen.length !== 1) fail('renewal', 'the call after the renewal did not reach the upstream');
    else if (seen[0].session !== String(sessionId)) fail('renewal', `the next call's token was verified under session ${seen[0].session}, not the renewed one`);
    else ok('renewal', `renewed with a verified proof of possession (session ${sessionId}); the next call's token verified under the new root`);
  } catch (e) { fail('renewal', e.message); }

  // Unseal: the agent's socket under the orchestrator's directory releases
  // its K_unseal, derived from the master key the IdP stand-in issued.
  try {
    alive();
    const hexUuid = uuidHex(run.authUuid);
    const key = await unseal(path.join(run.dir, 'orch', 'unseal', `${hexUuid}.sock`), Buffer.from(hexUuid, 'hex'));
    if (key.length !== 32) fail('unseal', `the orchestrator answered "${key.toString('latin1')}"`);
    else if (!key.equals(peers.idp.kUnseal(hexUuid))) fail('unseal', 'the released key is not the one the master key derives');
    else ok('unseal', `K_unseal released on orch/unseal/${hexUuid}.sock and matches the IdP's master key`);
  } catch (e) { fail('unseal', e.message); }
}

function httpsGet(url, ca) {
  return new Promise((resolve, reject) => {
    https.get(url, { ca }, (res) => { res.resume(); resolve({ status: res.statusCode, location: res.headers.location }); })
      .on('error', reject);
  });
}

// One JSON frame (length, then the JSON) out and one back on the EIB's
// supervisor socket. As root the supervisor binds that socket before the EIB
// starts; otherwise the EIB binds it once its state is open, so a socket not
// there yet (or not yet listening) is tried again within the time limit.
function eibRequest(run, value, ms = 30000) {
  const sockPath = path.join(run.dir, 'ipc', kAgent, 'eib-supervisor.sock');
  const end = Date.now() + ms;
  return new Promise((resolve, reject) => {
    const attempt = () => {
      const sock = net.createConnection(sockPath);
      let buf = Buffer.alloc(0);
      const t = setTimeout(() => { sock.destroy(); reject(new Error(`no EIB answer within ${ms} ms`)); }, Math.max(end - Date.now(), 0));
      sock.on('error', (e) => {
        clearTimeout(t);
        if (['ENOENT', 'ECONNREFUSED'].includes(e.code) && Date.now() + 200 < end) setTimeout(attempt, 200);
        else reject(e);
      });
      sock.on('connect', () => {
        const body = Buffer.from(JSON.stringify(value));
        const head = Buffer.alloc(4);
        head.writeUInt32BE(body.length, 0);
        sock.write(Buffer.concat([head, body]));
      });
      sock.on('data', (d) => {
        buf = Buffer.concat([buf, d]);
        if (buf.length >= 4 && buf.length >= 4 + buf.readUInt32BE(0)) {
          clearTimeout(t);
          const n = buf.readUInt32BE(0);
          sock.destroy();
          resolve(JSON.parse(buf.subarray(4, 4 + n).toString('utf8')));
        }
      });
    };
    attempt();
  });
}

async function oauthGrant(run, peers) {
  const o = peers.oauth.origin;
  const verifier = randomBytes(32).toString('base64url');
  const challenge = createHash('sha256').update(verifier).digest('base64url');
  const redirect = `${o}/callback`;
  const stateParam = randomBytes(8).toString('hex');
  const auth = new URL(`${o}/authorize`);
  for (const [k, v] of Object.entries({ response_type: 'code', client_id: run.clientId, redirect_uri: redirect,
    scope: 'repo', state: stateParam, code_challenge: challenge, code_challenge_method: 'S256' })) auth.searchParams.set(k, v);
  const r = await httpsGet(auth, readFileSync(run.pki.caPath));
  if (r.status !== 302 || !r.location) throw new Error(`the authorization leg answered ${r.status}`);
  const back = new URL(r.location);
  if (back.searchParams.get('state') !== stateParam) throw new Error('the authorization leg lost the state');
  const destination = { canonical_service_id: peers.rs.origin, aud_hash: sha256Hex(peers.rs.origin),
    tls_trust_anchor: `sha256:${run.pki.caFingerprint}` };
  return eibRequest(run, {
    kind: 'InitiateOAuthGrant', provider: 'gh', auth_uuid: run.authUuid,
    authorization_code: back.searchParams.get('code'), pkce_verifier: verifier,
    provider_config: {
      provider: 'gh', auth_url: `${o}/authorize`, token_url: `${o}/token`, client_id: run.clientId,
      client_secret: run.clientSecret, redirect_uri: redirect, scopes: ['repo'], account_ref: 'demo-account',
      revocation_url: `${o}/revoke`, destination,
    },
    account_ref: 'demo-account', allowed_tools: ['fetch_doc'],
  });
}

// One unseal exchange: the 16 UUID bytes, "OK", then everything to the end.
function unseal(sockPath, uuidBytes, ms = 60000) {
  return new Promise((resolve, reject) => {
    const sock = net.createConnection(sockPath);
    let buf = Buffer.alloc(0);
    const t = setTimeout(() => { sock.destroy(); reject(new Error(`no unseal answer within ${ms} ms`)); }, ms);
    sock.on('error', (e) => { clearTimeout(t); reject(e); });
    sock.on('connect', () => sock.write(uuidBytes));
    sock.on('data', (d) => { buf = Buffer.concat([buf, d]); });
    sock.on('end', () => {
      clearTimeout(t);
      if (!buf.subarray(0, 2).equals(Buffer.from('OK'))) reject(new Error(`the orchestrator answered "${buf.toString('latin1')}"`));
      else resolve(buf.subarray(2));
    });
  });
}

// This driver and the processes that started it (which may carry
// BRELK_RUN_DIR in their environment).
function ancestors() {
  const out = new Set();
  let pid = process.pid;
  while (pid > 1 && !out.has(pid)) {
    out.add(pid);
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
      pid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
    } catch { break; }
  }
  return out;
}

// Every other process whose command line or environment names the run
// directory.
function processesOfRun(run) {
  const out = [];
  const mine = ancestors();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name) || mine.has(Number(name))) continue;
    try {
      const cmd = readFileSync(`/proc/${name}/cmdline`, 'utf8');
      let env = '';
      try { env = readFileSync(`/proc/${name}/environ`, 'utf8'); } catch { /* not ours to read */ }
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      if (stat.slice(stat.lastIndexOf(')') + 2).startsWith('Z')) continue;
      if (cmd.includes(run.dir) || env.includes(run.dir)) out.push(`${name} ${cmd.split('\0').join(' ').trim()}`);
    } catch { /* gone */ }
  }
  return out;
}

// The band uids the run's principals were given, from the host's log: the
// orchestrator's and each agent's cred, llm and assembler principals.
function bandUidsOfRun(run) {
  let log = '';
  try { log = readFileSync(run.hostLog, 'utf8'); } catch { return []; }
  const uids = new Set();
  for (const line of log.split('\n')) {
    if (!line.includes("allocated the unseal orchestrator's shared-infra principal UID")
        && !line.includes('resolved the per-agent principal UIDs')) continue;
    for (const m of line.matchAll(/\b(?:uid|cred_uid|llm_uid|assembler_uid)=(\d+)/g)) {
      const uid = Number(m[1]);
      if (uid >= 60000 && uid <= 64999) uids.add(uid);
    }
  }
  return [...uids];
}

// The band uids a supervisor of this host holds now: its claim file in
// the host's claim directory is locked, as /proc/locks shows. Such a uid
// was taken after this run gave it back, which the band does only while
// no process runs under it: what runs under it now is that supervisor's
// (another test's), not something this run left.
function claimedByAnotherSupervisor(uids) {
  const claimed = new Set();
  let locks = '';
  try { locks = readFileSync('/proc/locks', 'utf8'); } catch { return claimed; }
  const held = new Set();
  for (const line of locks.split('\n')) {
    const m = /\bFLOCK\s+\S+\s+WRITE\s+\d+\s+([0-9a-f]+):([0-9a-f]+):(\d+)\s/.exec(line);
    if (m && !line.includes('->')) held.add(`${parseInt(m[1], 16)}:${parseInt(m[2], 16)}:${m[3]}`);
  }
  for (const uid of uids) {
    try {
      const st = statSync(`/run/brelk-uid-band/${uid}.lock`, { bigint: true });
      const dev = Number(st.dev);
      const major = (dev >> 8) & 0xfff;
      const minor = (dev & 0xff) | ((dev >> 12) & 0xfff00);
      if (held.has(`${major}:${minor}:${st.ino}`)) claimed.add(uid);
    } catch { /* no claim file: nobody holds it */ }
  }
  return claimed;
}

// Every live process (not a zombie) that runs under one of `uids` (real,
// effective, saved or file-system uid), whatever its command line and
// environment say: a descendant that left its session with `env -i`
// names no run directory, yet keeps its principal's uid. A uid another
// supervisor of the host has taken since is passed over.
function processesUnderUids(runUids) {
  const out = [];
  const taken = claimedByAnotherSupervisor(runUids);
  const uids = runUids.filter((u) => !taken.has(u));
  if (uids.length === 0) return out;
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const status = readFileSync(`/proc/${name}/status`, 'utf8');
      if (/^State:\s+Z/m.test(status)) continue;
      const ids = (/^Uid:\s+(.*)$/m.exec(status)?.[1] ?? '').split(/\s+/).map(Number);
      const uid = ids.find((u) => uids.includes(u));
      if (uid === undefined) continue;
      const cmd = readFileSync(`/proc/${name}/cmdline`, 'utf8').split('\0').join(' ').trim();
      out.push(`${name} (uid ${uid}) ${cmd}`);
    } catch { /* gone */ }
  }
  return out;
}

function socketsUnder(dir) {
  const out = [];
  const walk = (d) => {
    for (const e of readdirSync(d, { withFileTypes: true })) {
      const p = path.join(d, e.name);
      if (e.isSocket()) out.push(p);
      else if (e.isDirectory()) walk(p);
    }
  };
  if (existsSync(dir)) walk(dir);
  return out;
}

// The file key store's wrapping key lives in the user's kernel keyring
// under the agent's auth UUID, where the authenticator keeps it across
// restarts; the run's entries go with the run. Hardened: the entry is in the
// keyring of the agent's cred principal. The entry is found and unlinked in
// the user keyring itself (@u), and looked for again afterwards: `keyctl
// purge` searches through the session keyring, so in a terminal whose
// session keyring was revoked (a tmux started under `su -`) it removes
// nothing and still exits 0. The entries seen still there afterwards, each
// with the command that removes it; none when every entry is seen gone.
function keyringEntriesLeft(run) {
  let log = '';
  try { log = readFileSync(run.hostLog, 'utf8'); } catch { /* no host ran */ }
  const credUid = run.hardened ? Number(/resolved the per-agent principal UIDs.*\bcred_uid=(\d+)/.exec(log)?.[1]) : NaN;
  if (run.hardened && !(credUid > 0)) return [];  // no principal resolved, so no entry made
  const as = credUid > 0 ? { uid: credUid, gid: credUid } : {};
  const keyctl = (...argv) => spawnSync('keyctl', argv, { encoding: 'utf8', ...as });
  const left = [];
  for (const a of run.agents) {
    const desc = `vesk-keystore:${a.authUuid}`;
    const found = keyctl('search', '@u', 'user', desc);
    if (found.status === 0) keyctl('unlink', found.stdout.trim(), '@u');
    const again = keyctl('search', '@u', 'user', desc);
    if (again.error || (again.status !== 0 && !/Required key not available/.test(again.stderr))) {
      left.push({ desc, how: `it could not be looked for (keyctl: ${again.error?.message ?? again.stderr.trim()})` });
    } else if (again.status === 0) {
      const prefix = credUid > 0 ? `setpriv --reuid=${credUid} --regid=${credUid} --clear-groups ` : '';
      left.push({ desc, how: `remove it with \`${prefix}keyctl unlink ${again.stdout.trim()} @u\`` });
    }
  }
  return left;
}

// True when every entry of the run is seen gone.
function purgeKeyring(run) { return keyringEntriesLeft(run).length === 0; }

// Every run of this process leaves no keyring entry, whatever ended it: a
// failed assertion before the stop, a supervisor that ended early, a child
// SIGKILLed at the stop, the run's deadline. A hardened run leaves no
// directory a supervisor gave a band uid either (its sealed keys, its EIB's
// state, what a supervisor that did not stop cleanly left of its IPC and
// socket directories): the host's record of band uids would keep each of
// those uids from every later principal while the directory is there. Its
// logs and the rest stay.
const runsToPurge = new Set();
const hardenedRuns = new Set();
process.on('exit', () => {
  for (const run of runsToPurge) purgeKeyring(run);
  for (const run of hardenedRuns) {
    for (const d of [path.join('keys', 'sealed'), 'eib', 'ipc', 'orch']) {
      try { rmSync(path.join(run.dir, d), { recursive: true, force: true }); } catch { /* left as it is */ }
    }
  }
});

async function stopHost(run, signal = 'SIGINT') {
  let r;
  try {
    r = await stopInOrder(run, signal);
  } finally {
    // Whatever the stop's outcome: a child SIGKILLed at the stop or a
    // supervisor that had ended leaves the entries as a clean stop does.
    const left = keyringEntriesLeft(run);
    if (left.length === 0) runsToPurge.delete(run);
    if (r?.ok) {
      const what = run.agents.length === 1 ? 'its keyring entry' : 'its keyring entries';
      r.detail += left.length === 0 ? `; ${what} removed`
        : `; ${left.map((e) => `keyring entry ${e.desc} is still there: ${e.how}`).join('; ')}`;
    }
  }
  return r;
}

async function stopInOrder(run, signal) {
  run.chat?.close();
  if (run.exited) return { ok: false, why: `the supervisor had already ended (${run.exitText})` };
  // The supervisor keeps the agent's and the attach proxy's output in the
  // agent's IPC directory, which the stop removes: the run keeps a copy in
  // logs/.
  for (const name of ['agent-stdout.log', 'agent-stderr.log', 'attach-proxy.log']) {
    try {
      copyFileSync(path.join(run.dir, 'ipc', kAgent, name), path.join(run.dir, 'logs', name));
    } catch { /* the agent never wrote one */ }
  }
  const started = Date.now();
  run.stopping = true;
  process.kill(run.supPid ?? run.sup.pid, signal);
  while (!run.exited && Date.now() - started < 30000) await sleep(100);
  if (!run.exited) {
    process.kill(-run.sup.pid, 'SIGKILL');
    return { ok: false, why: `the supervisor did not exit within 30 s of ${signal}` };
  }
  const took = ((Date.now() - started) / 1000).toFixed(1);
  if (run.exitCode !== 0) return { ok: false, why: `the supervisor exited ${run.exitText}` };
  await sleep(300);
  const left = processesOfRun(run);
  if (left.length > 0) return { ok: false, why: `processes of the run are left: ${left.join('; ')}` };
  const banded = processesUnderUids(bandUidsOfRun(run));
  if (banded.length > 0) return { ok: false, why: `processes under the run's band uids are left: ${banded.join('; ')}` };
  // The supervisor made the IPC directory: its stop leaves none, nor a band
  // file made again after the removal.
  const ipc = path.join(run.dir, 'ipc');
  if (existsSync(ipc)) {
    const st = statSync(ipc);
    return { ok: false, why: `the IPC directory ${ipc} is left (mode ${(st.mode & 0o7777).toString(8)}): ${readdirSync(ipc).join(' ')}` };
  }
  const sockets = socketsUnder(run.dir);
  if (sockets.length > 0) return { ok: false, why: `socket files are left: ${sockets.join(' ')}` };
  const log = readFileSync(run.hostLog, 'utf8');
  if (!log.includes('supervisor shut down cleanly')) return { ok: false, why: 'the supervisor did not log a clean shutdown' };
  if (log.includes('sending SIGKILL')) return { ok: false, why: 'a child needed SIGKILL' };
  return { ok: true, detail: `supervisor exited 0 in ${took} s; no process or socket of the run left` };
}

// ---------------------------------------------------------------- main
// The hardened posture: the band principals read the run's public
// artifacts (the CA and the trust bundle, the signed manifests, allowlist
// and policy bundle); nothing secret is among them.
function openToPrincipals(run) {
  const open = (p) => {
    const st = statSync(p);
    if (st.isDirectory()) {
      chmodSync(p, 0o755);
      for (const e of readdirSync(p)) open(path.join(p, e));
    } else {
      chmodSync(p, 0o644);
    }
  };
  for (const d of ['manifests', 'policy']) open(path.join(run.dir, d));
  chmodSync(path.join(run.dir, 'tls'), 0o711);
  for (const f of ['ca.pem', 'bundle.pem', 'server.pem']) chmodSync(path.join(run.dir, 'tls', f), 0o644);
}

// The supervisor of a hardened run, once unshare has started it.
async function hardenedSupervisorPid(run) {
  for (let i = 0; i < 100 && !run.exited; i++) {
    try {
      const kids = readFileSync(`/proc/${run.sup.pid}/task/${run.sup.pid}/children`, 'utf8').trim();
      if (kids) return Number(kids.split(/\s+/)[0]);
    } catch { /* not yet */ }
    await sleep(20);
  }
  return undefined;
}

// A run's identity and per-run secrets, in a directory made (or checked)
// for it. `agents` > 1 adds agents demo-2 … demo-N beside the example's
// `demo`, each a copy of it (the soak's many-agent host).
export function newRun({ hardened = false, agents = 1 } = {}) {
  if (!Number.isInteger(agents) || agents < 1 || agents > 99) throw new Error(`agents must be 1 to 99, not ${agents}`);
  if (hardened && agents > 1) throw new Error('the hardened posture runs the one example agent');
  if (hardened && process.getuid() !== 0) throw new Error('the hardened posture needs root (band principals)');
  // The band principals traverse the run directory and the key, EIB and
  // TLS directories to reach what is theirs; nothing in them is listable,
  // and only root writes them.
  const run = { dir: makeRunDir(hardened ? 0o711 : 0o700), hardened };
  const closed = hardened ? untraversableAncestor(path.join(run.dir, 'ipc')) : null;
  if (closed) {
    throw new Error(`${closed} cannot be traversed by other users (mode ${(statSync(closed).mode & 0o7777).toString(8)}), `
      + 'so the band principals cannot reach the run directory; choose a BRELK_RUN_DIR below directories of mode 0711 or 0755');
  }
  for (const d of ['logs', 'peers']) mkdirSync(path.join(run.dir, d), { mode: 0o700 });
  for (const d of ['keys', 'eib']) {
    mkdirSync(path.join(run.dir, d), { mode: 0o700 });
    chmodSync(path.join(run.dir, d), hardened ? 0o711 : 0o700);
  }
  run.hostLog = path.join(run.dir, 'logs', 'host.log');
  run.orgId = randomUUID();
  run.authUuid = randomUUID();
  run.agents = [{ id: kAgent, authUuid: run.authUuid }];
  for (let i = 2; i <= agents; i++) run.agents.push({ id: `${kAgent}-${i}`, authUuid: randomUUID() });
  runsToPurge.add(run);
  if (hardened) hardenedRuns.add(run);
  run.subjectUserId = randomUUID();
  run.eibMasterKey = hex(randomBytes(32));
  run.rex3dhKid = hex(randomBytes(16));
  run.sinkToken = hex(randomBytes(24));
  run.rsvToken = hex(randomBytes(24));
  run.clientId = 'brelk-example-host';
  run.clientSecret = hex(randomBytes(24));
  return run;
}

// The stand-ins and every artifact of the run; `closeAll` stops the
// stand-ins. `oauthLifetime`: the seconds the OAuth provider's access tokens
// live (short by default, so that a run shows the broker's refresh).
export async function setUp(run, { oauthLifetime = 40 } = {}) {
  const ledger = new Ledger(path.join(run.dir, 'peers'));
  ledger.secret('eib-master-key', run.eibMasterKey);
  ledger.secret('sink-token', run.sinkToken);
  ledger.secret('rsv-bearer', run.rsvToken);
  ledger.secret('oauth-client-secret', run.clientSecret);
  const peers = { ledger, sessions: new Map() };
  const servers = [];
  peers.closeAll = () => { for (const s of servers) s.close(); };
  try {
    if (!existsSync(bin)) throw new Error(`${bin} is not built`);
    if (!existsSync(agentBin)) throw new Error(`${agentBin} is not built`);
    run.pki = makePki(path.join(run.dir, 'tls'));
    const tls = { key: run.pki.key, cert: run.pki.cert };
    peers.mcp = await startMcp({ tls, ledger, sessions: peers.sessions });
    peers.rs = await startRs({ tls, ledger, sessions: peers.sessions });
    peers.sink = await startSink({ tls, ledger, token: run.sinkToken });
    peers.oauth = await startOauth({ tls, ledger, clientId: run.clientId, clientSecret: run.clientSecret,
      lifetime: oauthLifetime });
    peers.rsv = await startRsv({ tls, ledger, token: run.rsvToken, oauth: peers.oauth, sessions: peers.sessions });
    peers.idp = await startIdp({ tls, ledger, employeeId: 'demo-employee', orgId: run.orgId });
    peers.as = await startAs({ tls, ledger, audience: peers.mcp.origin, orgIdHex: uuidHex(run.orgId), sessions: peers.sessions });
    servers.push(peers.mcp.server, peers.rs.server, peers.sink.server, peers.oauth.server, peers.rsv.server, peers.idp.server,
                 peers.as.server);
    await prepare(run, peers);
    writeTrialFiles(run, peers);
    if (run.hardened) openToPrincipals(run);
  } catch (e) {
    peers.closeAll();
    throw e;
  }
  return peers;
}

// For a host of the operator's own, started against this run's stand-ins
// while the run lives (the README's "From the example to a real host"):
// peers/services.env, the outside services' settings this run gives its
// supervisor (the resource-server proxy and its bearer, the collectors and
// their token, the EIB's provider allowlist), and peers/stand-ins.json, what
// scripts/trial-tool-call needs to get an OAuth grant from the provider
// stand-in and to name the resource server. Both 0600: they hold the
// stand-ins' secrets, which peers/issued-secrets lists too.
function writeTrialFiles(run, peers) {
  const env = hostEnv(run, peers);
  const keys = ['VESK_ASSEMBLER_RSV_PROXY_URL', 'VESK_ASSEMBLER_RSV_AUTH_TOKEN', 'VESK_EIB_ENDPOINT_ALLOWLIST',
    'VESK_DENIAL_SINK_URL', 'VESK_DENIAL_SINK_TOKEN', 'VESK_AGENT_RECORD_URL', 'VESK_AGENT_RECORD_TOKEN',
    'VESK_EGRESS_SINK_URL', 'VESK_EGRESS_SINK_TOKEN'];
  writeFileSync(path.join(run.dir, 'peers', 'services.env'),
                keys.map((k) => `${k}=${env[k]}\n`).join(''), { mode: 0o600 });
  writeFileSync(path.join(run.dir, 'peers', 'stand-ins.json'), JSON.stringify({
    oauth: peers.oauth.origin, client_id: run.clientId, client_secret: run.clientSecret, rs: peers.rs.origin,
    ca_fingerprint: run.pki.caFingerprint,
  }, null, 2) + '\n', { mode: 0o600 });
}

// The supervisor, in a session of its own: a terminal's Ctrl-C reaches
// this driver only, which passes on exactly one SIGINT.
export function startSupervisor(run, peers) {
  const log = openSync(run.hostLog, 'a', 0o600);
  // Hardened: in pid, mount and IPC namespaces of its own, which its
  // environment declares (hostEnv); signals go to the supervisor itself,
  // not to unshare.
  const [file, argv] = run.hardened ? ['unshare', ['--pid', '--mount', '--ipc', '--fork', '--', bin, 'supervisor', 'run']]
    : [bin, ['supervisor', 'run']];
  run.sup = spawn(file, argv, { env: hostEnv(run, peers), detached: true, stdio: ['ignore', log, log] });
  if (run.hardened) run.supPidReady = hardenedSupervisorPid(run).then((pid) => { run.supPid = pid; });
  run.sup.on('exit', (code, signal) => {
    run.exited = true;
    run.exitCode = code;
    run.exitText = signal ? `on signal ${signal}` : `with status ${code}`;
    if (!run.stopping) {
      say(`FAIL host: the supervisor ended ${run.exitText}; see ${run.hostLog}`);
      // Whatever of its process group is left goes with it.
      try { process.kill(-run.sup.pid, 'SIGKILL'); } catch { /* nothing left */ }
    }
  });
}

// Up: the graph launched and both seats ready. False when the supervisor
// ended or did not come up in time.
export async function waitUp(run) {
  if (!await waitForLog(run, 'supervisor graph launched', 120000) || run.exited) return false;
  // Both seats serve once their JIT has a warm pool and the policy; on a
  // loaded machine that can take a while after the launch.
  if (!await waitForCount(run, 'ModeSignal(Active) sent', 2 * run.agents.length, 120000)) {
    if (!run.exited) say('(the seats did not report ready within 120 s; the tour starts anyway)');
  }
  return !run.exited;
}

export {
  Chat, stopHost, purgeKeyring, waitForLog, agentBin, withMcpClient, seatMcpClient, fetchTrusting, textOf, kAgent, processesOfRun,
  oauthGrant, controlRequest, unseal, uuidHex, eibRequest, sha256Hex,
};

async function main() {
  const started = Date.now();
  let run;
  try {
    run = newRun();
    say(`run directory: ${run.dir}`);
  } catch (e) {
    say(`FAIL run-dir: ${e.message}`);
    say('make run: 0/1 steps ok');
    return 1;
  }
  let peers;
  let timer;
  try {
    peers = await setUp(run);
  } catch (e) {
    fail('setup', e.message);
    say(`make run: 0/${results.length} steps ok`);
    return 1;
  }
  const closeAll = peers.closeAll;

  if (once) {
    timer = setTimeout(() => {
      say(`FAIL deadline: the run took longer than ${deadlineSecs} s`);
      if (run.sup && !run.exited) { try { process.kill(-run.sup.pid, 'SIGKILL'); } catch { /* gone */ } }
      process.exit(1);
    }, deadlineSecs * 1000);
  }

  startSupervisor(run, peers);

  // A Ctrl-C before the tour has finished stops the host in order too.
  let early = null;
  const onEarlySignal = async () => {
    if (early) return;
    early = (async () => {
      say('make run: interrupted; stopping the host');
      const r = await stopHost(run);
      if (r.ok) ok('stop', r.detail); else fail('stop', r.why);
      closeAll();
      process.exit(1);
    })();
  };
  process.on('SIGINT', onEarlySignal);
  process.on('SIGTERM', onEarlySignal);

  if (!await waitUp(run)) {
    if (!run.exited) fail('host', `the host did not come up within 120 s; see ${run.hostLog}`);
    else results.push(false);
    if (!run.exited) { try { process.kill(-run.sup.pid, 'SIGKILL'); } catch { /* gone */ } }
    closeAll();
    sayHostErrors(run);
    say(`make run: ${results.filter(Boolean).length}/${Math.max(results.length, 1)} steps ok`);
    return 1;
  }
  await tour(run, peers);

  if (run.exited) {
    closeAll();
    sayHostErrors(run, true);
    say(`make run: ${results.filter(Boolean).length}/${results.length + 1} steps ok`);
    return 1;
  }
  process.off('SIGINT', onEarlySignal);
  process.off('SIGTERM', onEarlySignal);
  if (early) await early;
  const finish = async () => {
    const r = await stopHost(run);
    if (r.ok) ok('stop', r.detail); else fail('stop', r.why);
    closeAll();
    return r.ok;
  };
  if (once) {
    await finish();
    clearTimeout(timer);
    sayHostErrors(run);
    const good = results.filter(Boolean).length;
    say(`make run: ${good}/${results.length} steps ok`);
    say(`(run directory kept: ${run.dir}; took ${((Date.now() - started) / 1000).toFixed(0)} s)`);
    return good === results.length ? 0 : 1;
  }
  sayHostErrors(run);
  const good = results.filter(Boolean).length;
  say(`make run: ${good}/${results.length} steps ok`);
  say('make run: host running, press Ctrl-C to stop');
  return await new Promise((resolve) => {
    let stopping = false;
    const onSignal = async () => {
      if (stopping) return;
      stopping = true;
      const clean = await finish();
      say(clean ? 'make run: stopped cleanly' : 'make run: the stop was not clean');
      resolve(clean && good === results.length - 1 ? 0 : 1);
    };
    process.on('SIGINT', onSignal);
    process.on('SIGTERM', onSignal);
    run.sup.on('exit', () => {
      if (stopping) return;
      closeAll();
      resolve(1);
    });
  });
}

if (process.argv[1] && import.meta.url === pathToFileURL(process.argv[1]).href) {
  process.exitCode = await main();
  process.exit(process.exitCode);
}
