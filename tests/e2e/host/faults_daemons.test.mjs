// A host of its own whose side daemons are killed: the attach proxy while
// its client waits on a held call (seat 1 and the agent unaffected); the
// unseal orchestrator (the agent's unseal socket refuses); the EIB after a
// grant (the agent's proxy call is refused "eib query failed for provider
// 'gh'" while its direct calls are served). Of all this the supervisor
// notices the attach proxy's end, which it logs (WARN) and mends by
// starting the proxy again on its seat; the later stop exits 0 clean.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { daemonPid, needsRoot } from './daemons.mjs';
import { testRunDir } from '../../host/run_base.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
process.env.BRELK_RUN_DIR = testRunDir(process.env.BRELK_HOST_BUILD_DIR, 'd.');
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

function supervisorComplaints(run, from) {
  return readFileSync(run.hostLog, 'utf8').slice(from).split('\n')
    .filter((l) => /^\S+\s+(WARN|ERROR) vesk_supervisor/.test(l));
}

test('side daemons killed: each cascade as settled, the rest served, a clean stop', { timeout: 400000, skip: needsRoot }, async (t) => {
  const run = host.newRun();
  const peers = await host.setUp(run);
  host.startSupervisor(run, peers);
  const chat = new host.Chat(path.join(run.dir, 'ipc', host.kAgent, 'agent-chat.sock'));
  const direct = async () => {
    await sleep(400);
    const before = peers.rs.seen.length;
    const r = await chat.turn(`http fetch_doc ${peers.rs.origin}/docs/readme`);
    assert.ok(r.ok, r.text);
    assert.equal(peers.rs.seen.slice(before).filter((s) => s.vesk_authorization).length, 1);
  };
  try {
    assert.ok(await host.waitUp(run), `the host came up; see ${run.hostLog}`);
    await chat.open();
    const from = readFileSync(run.hostLog, 'utf8').length;

    await t.test('attach proxy killed while its client waits on a held call: the client is cut off, seat 1 serves', async () => {
      const proxy = daemonPid(run.dir, 'mcp');
      assert.ok(proxy > 0);
      const call = host.withMcpClient(run, (c) => c.callTool({ name: 'delete_doc', arguments: { doc: 'old' } }, undefined, { timeout: 150000 }))
        .then((r) => ({ r }), (e) => ({ thrown: e }));
      let pending = null;
      await until('a held call', 90000, async () => (pending = (await host.controlRequest(run, 14, '{}')).body?.pending ?? null));
      const started = Date.now();
      process.kill(proxy, 'SIGKILL');
      const { r, thrown } = await call;
      assert.ok(thrown || r.isError, `the call was answered: ${JSON.stringify(r)}`);
      assert.ok(Date.now() - started < 30000, 'the client was not left waiting');
      await host.controlRequest(run, 16, JSON.stringify({ pending_id: pending.pending_id, approve: false, reason: 'user_rejected' }));
      await direct();
      // The seat is served again by a new proxy.
      await until('the attach proxy started again', 30000,
        async () => readFileSync(run.hostLog, 'utf8').includes('attach proxy started again on the same seat'));
      const tools = await host.withMcpClient(run, (c) => c.listTools());
      assert.deepEqual(tools.tools.map((x) => x.name).sort(), ['admin_reset', 'delete_doc', 'fetch_doc']);
    });

    await t.test('unseal orchestrator killed: the agent\'s unseal socket refuses', async () => {
      const orch = daemonPid(run.dir, 'unseal-orch');
      assert.ok(orch > 0);
      process.kill(orch, 'SIGKILL');
      await sleep(500);
      const hexUuid = host.uuidHex(run.authUuid);
      const sock = path.join(run.dir, 'orch', 'unseal', `${hexUuid}.sock`);
      const started = Date.now();
      await assert.rejects(host.unseal(sock, Buffer.from(hexUuid, 'hex'), 20000));
      assert.ok(Date.now() - started < 20000, 'the refusal came before the client gave up');
      await direct();
    });

    await t.test('EIB killed after a grant: the proxy call is refused "eib query failed for provider \'gh\'", direct calls served', async () => {
      const g = await host.oauthGrant(run, peers);
      assert.equal(g.kind, 'GrantInitiated', JSON.stringify(g));
      await sleep(400);
      const served = await chat.turn(`proxy gh fetch_doc ${peers.rs.origin}/docs/readme`);
      assert.ok(served.ok, served.text);
      const eib = daemonPid(run.dir, 'eib');
      assert.ok(eib > 0);
      process.kill(eib, 'SIGKILL');
      await sleep(500);
      const before = peers.rsv.seen.length;
      const r = await chat.turn(`proxy gh fetch_doc ${peers.rs.origin}/docs/readme`, 60000);
      assert.deepEqual(r, { ok: false, text: 'eib query failed for provider \'gh\'' });
      assert.equal(peers.rsv.seen.length, before, 'nothing reached the proxy');
      await direct();
    });

    const complaints = supervisorComplaints(run, from);
    assert.equal(complaints.length, 1, complaints.join('\n'));
    assert.match(complaints[0], / WARN vesk_supervisor::graph: attach proxy exited; starting it again on the same seat .*exit_status="signal: 9 \(SIGKILL\)"/);
    assert.ok(!run.exited);
  } finally {
    chat.close();
    const r = await host.stopHost(run, 'SIGINT');
    peers.closeAll();
    assert.ok(r.ok, r.why);
  }
});
