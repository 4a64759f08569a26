// The example host's tour, run as `BRELK_RUN_ONCE=1 make run` runs it, in a
// run directory of its own: every step passes, the two exact lines appear,
// the host stops cleanly, and neither the driver's output nor the host's
// logs show a secret the stand-ins issued.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { loudLinesOfStop } from './daemons.mjs';
import { testRunDir } from '../../host/run_base.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const driver = path.resolve(here, '..', '..', 'host', 'host.mjs');
const build = process.env.BRELK_HOST_BUILD_DIR;

function runOnce(runDir) {
  return new Promise((resolve) => {
    const env = {
      ...process.env, BRELK_RUN_ONCE: '1', BRELK_RUN_DIR: runDir, BRELK_RENEWAL_INTERVAL_SECS: '10',
      // A loaded two-core machine: generous, and still an end.
      BRELK_RUN_DEADLINE_SECS: '420',
    };
    const child = spawn(process.execPath, [driver, '--build', build], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { err += d; });
    child.on('exit', (code) => resolve({ code, out, err }));
  });
}

// Every form a secret may be shown in: hex of either case, Base64 standard
// or URL-safe, padded or not, and the raw bytes.
function forms(hexValue) {
  const b = Buffer.from(hexValue, 'hex');
  const std = b.toString('base64');
  const url = b.toString('base64url');
  return [hexValue.toLowerCase(), hexValue.toUpperCase(), std, std.replace(/=+$/, ''), url, `${url}${'='.repeat((4 - (url.length % 4)) % 4)}`, b];
}

function filesUnder(dir) {
  const out = [];
  for (const e of readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) out.push(...filesUnder(p));
    else if (e.isFile()) out.push(p);
  }
  return out;
}

test('the example host serves its tour and stops cleanly', { timeout: 480000 }, async () => {
  assert.ok(build && existsSync(build), 'BRELK_HOST_BUILD_DIR names the build tree');
  const runDir = testRunDir(build, 'r.');
  const r = await runOnce(runDir);
  const report = `${r.out}\n${r.err}\n(run directory ${runDir})`;
  assert.equal(r.code, 0, report);
  const lines = r.out.split('\n');
  assert.ok(lines.includes('ok tools-list: admin_reset delete_doc fetch_doc'), report);
  assert.ok(lines.includes('ok denied-call: 0x002B TBACScopeOAuthMismatch: ScopeExceedsCeiling: admin'), report);
  assert.ok(lines.some((l) => l.startsWith('ok stop: ')), report);
  assert.ok(!lines.some((l) => l.startsWith('FAIL ')), report);
  assert.match(r.out, /^make run: (\d+)\/\1 steps ok$/m, report);

  // What the stand-ins verified: the refused call was recorded as a denial
  // by the console collector and reached no upstream.
  const events = readFileSync(path.join(runDir, 'peers', 'peers.log'), 'utf8').trim().split('\n').map((l) => JSON.parse(l));
  const denials = JSON.stringify(events.filter((e) => e.peer === 'sink' && e.event === '/v1/denials' && e.authorised));
  assert.match(denials, /"reason":"mint_or_scope_gate"/, report);
  assert.ok(denials.includes('0x002B TBACScopeOAuthMismatch: ScopeExceedsCeiling: admin'), denials);
  assert.ok(!events.some((e) => e.peer === 'mcp' && e.tool === 'admin_reset'), report);
  assert.ok(events.some((e) => e.peer === 'mcp' && e.token && e.same_token), report);
  assert.ok(events.some((e) => e.peer === 'rsv' && e.supervisor_bearer && e.oauth_bearer && e.token && e.request_opened), report);

  // The stop went in the supervisor's order, with one shared grace and no
  // SIGKILL.
  const hostLog = readFileSync(path.join(runDir, 'logs', 'host.log'), 'utf8');
  const labels = [...hostLog.matchAll(/SIGTERM sent label=([a-z-]+)/g)].map((m) => m[1]);
  assert.deepEqual(labels, ['attach-proxy', 'agent', 'eib', 'assembler', 'assembler', 'tqs-jit', 'tqs-jit',
    'tqs-precompute', 'authenticator', 'orchestrator'], hostLog.slice(-4000));
  const order = ['Graceful shutdown complete \u2014 all processes terminated, sockets cleaned', 'supervisor shut down cleanly',
    'Shutdown complete (sync fallback) \u2014 all processes terminated, sockets cleaned'].map((m) => hostLog.indexOf(m));
  assert.ok(order.every((at) => at >= 0) && order[0] < order[1] && order[1] < order[2], 'shutdown lines in order');
  assert.ok(!hostLog.includes('sending SIGKILL'));
  // make run's Ctrl-C: no daemon takes what its own stop ends for a fault.
  assert.deepEqual(loudLinesOfStop(hostLog), [], 'WARN or ERROR lines at the stop');
  const denied = events.filter((e) => e.peer === 'sink' && e.event === '/v1/denials').map((e) => JSON.stringify(e.body)).join();
  assert.match(denied, /"reason":"not_entitled"/, 'the unrouted tool is recorded as not entitled');

  // No secret the stand-ins issued shows in the driver's output or the logs.
  const issued = readFileSync(path.join(runDir, 'peers', 'issued-secrets'), 'utf8').trim().split('\n')
    .map((l) => l.split(' ')).filter(([, v]) => /^[0-9a-f]+$/i.test(v ?? '') && v.length >= 32);
  assert.ok(issued.length > 0);
  const haystacks = [['driver output', Buffer.from(r.out + r.err)],
    ...filesUnder(path.join(runDir, 'logs')).map((f) => [f, readFileSync(f)])];
  for (const [name, value] of issued) {
    for (const form of forms(value)) {
      for (const [where, bytes] of haystacks) {
        assert.equal(bytes.includes(form), false, `${name} shows in ${where}`);
      }
    }
  }
});
