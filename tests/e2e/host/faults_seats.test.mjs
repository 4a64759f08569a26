// A host of its own whose seats are killed mid-call. Seat 0's assembler,
// killed while the attach proxy's call waits on a hold: the MCP client gets
// -32603 and seat 0 stays dead while seat 1 serves. Seat 1's JIT, killed
// while its assembler polls a hold: the agent is told "ciba poll failed"
// and that assembler ends. No call outlives its deadline, the supervisor
// notices nothing, and the later stop exits 0 clean.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { alive, daemonPid, needsRoot } from './daemons.mjs';
import { testRunDir } from '../../host/run_base.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
process.env.BRELK_RUN_DIR = testRunDir(process.env.BRELK_HOST_BUILD_DIR, 'k.');
// No renewal ends a hold while the test holds it.
process.env.BRELK_RENEWAL_INTERVAL_SECS = '3600';
process.argv.push('--build', process.env.BRELK_HOST_BUILD_DIR);
const host = await import(pathToFileURL(path.resolve(here, '..', '..', 'host', 'host.mjs')).href);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(what, ms, ok) {
  const end = Date.now() + ms;
  while (!(await ok())) {
    if (Date.now() > end) throw new Error(`${what} did not happen within ${ms / 1000} s`);
    await sleep(100);
  }
}

// The call the control socket shows held, once one is.
async function heldCall(run) {
  let pending = null;
  await until('a held call on the control socket', 90000,
              async () => (pending = (await host.controlRequest(run, 14, '{}')).body?.pending ?? null));
  return pending;
}

async function decline(run, pending) {
  await host.controlRequest(run, 16, JSON.stringify({ pending_id: pending.pending_id, approve: false, reason: 'user_rejected' }))
    .catch(() => {});
}

// Lines the supervisor itself logged at WARN or ERROR after `from`.
function supervisorComplaints(run, from) {
  return readFileSync(run.hostLog, 'utf8').slice(from).split('\n')
    .filter((l) => /^\S+\s+(WARN|ERROR) vesk_supervisor/.test(l));
}

test('seat daemons killed mid-call: their cascades, the other seat serving, a clean stop', { timeout: 400000, skip: needsRoot }, async (t) => {
  const run = host.newRun();
  const peers = await host.setUp(run);
  host.startSupervisor(run, peers);
  const chat = new host.Chat(path.join(run.dir, 'ipc', host.kAgent, 'agent-chat.sock'));
  try {
    assert.ok(await host.waitUp(run), `the host came up; see ${run.hostLog}`);
    await chat.open();

    await t.test('assembler of seat 0 killed during a held MCP call: -32603, seat 0 dead, seat 1 serves', async () => {
      const from = readFileSync(run.hostLog, 'utf8').length;
      const assembler = daemonPid(run.dir, 'assembler', 0);
      assert.ok(assembler > 0);
      const call = host.withMcpClient(run, (c) => c.callTool({ name: 'delete_doc', arguments: { doc: 'old' } }, undefined, { timeout: 150000 }))
        .then((r) => ({ r }), (e) => ({ thrown: e }));
      const pending = await heldCall(run);
      const started = Date.now();
      process.kill(assembler, 'SIGKILL');
      const { r, thrown } = await call;
      assert.ok(thrown, `the call was answered: ${JSON.stringify(r)}`);
      assert.equal(thrown.code, -32603, String(thrown));
      assert.ok(Date.now() - started < 30000, 'the call ended soon after its assembler');
      await decline(run, pending);
      // Seat 0 stays dead: the attach proxy's next call fails too.
      const again = await host.withMcpClient(run, (c) => c.callTool({ name: 'fetch_doc', arguments: { doc: 'x' } }, undefined, { timeout: 30000 }))
        .then((x) => ({ r: x }), (e) => ({ thrown: e }));
      assert.ok(again.thrown || again.r.isError, `seat 0 answered: ${JSON.stringify(again.r)}`);
      // Seat 1 serves the agent.
      await sleep(400);
      const before = peers.rs.seen.length;
      const served = await chat.turn(`http fetch_doc ${peers.rs.origin}/docs/readme`);
      assert.ok(served.ok, served.text);
      assert.equal(peers.rs.seen.slice(before).filter((s) => s.vesk_authorization).length, 1);
      assert.deepEqual(supervisorComplaints(run, from), []);
      assert.ok(!run.exited);
    });

    await t.test('JIT of seat 1 killed while its assembler polls a hold: "ciba poll failed", then that assembler ends', async () => {
      const from = readFileSync(run.hostLog, 'utf8').length;
      const jit = daemonPid(run.dir, 'tqs-jit', 1);
      const assembler = daemonPid(run.dir, 'assembler', 1);
      assert.ok(jit > 0 && assembler > 0);
      await sleep(400);
      const turn = chat.turn(`http delete_doc ${peers.rs.origin}/docs/old delete`, 150000).catch((e) => ({ ok: false, text: e.message }));
      const pending = await heldCall(run);
      await until('the assembler polling the hold', 15000, () => readFileSync(run.hostLog, 'utf8').slice(from).includes('entering Profile-E poll loop'));
      const started = Date.now();
      process.kill(jit, 'SIGKILL');
      const r = await turn;
      assert.deepEqual(r, { ok: false, text: 'ciba poll failed' });
      assert.ok(Date.now() - started < 30000, 'the call ended soon after its JIT');
      await until('the assembler of seat 1 ending', 30000, () => !alive(assembler));
      await decline(run, pending);
      assert.deepEqual(supervisorComplaints(run, from), []);
      assert.ok(!run.exited);
    });
  } finally {
    chat.close();
    const r = await host.stopHost(run, 'SIGINT');
    peers.closeAll();
    assert.ok(r.ok, r.why);
  }
});
