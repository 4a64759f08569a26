// A host of its own whose supervisor is killed outright: every process it
// started exits on its own (SIGTERM on its parent's death), and a new `supervisor run` on the same
// configuration and run directory comes up and serves calls (through the
// attach seat and the agent's seat), then stops 0 clean; the same start
// made once more beside it is refused and leaves it be. The OAuth grant the
// EIB acknowledged before the kill is still there: its sealed state file
// opened to it, and the agent's proxy call is served with it. The agent's
// key file and sealed records, opened by independent code with the UAK from
// the kernel keyring, hold what the authorization server last acknowledged:
// the identity key it registered and the session it granted.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { runProcesses, needsRoot } from './daemons.mjs';
import { checkSealed, openSealed } from './sealed.mjs';
import { secondStartRefused } from './second_start.mjs';
import { testRunDir } from '../../host/run_base.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
process.env.BRELK_RUN_DIR = testRunDir(process.env.BRELK_HOST_BUILD_DIR, 'v.');
process.env.BRELK_RENEWAL_INTERVAL_SECS = '3600';
process.argv.push('--build', process.env.BRELK_HOST_BUILD_DIR);
const host = await import(pathToFileURL(path.resolve(here, '..', '..', 'host', 'host.mjs')).href);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const count = (text, what) => text.split(what).length - 1;

async function until(what, ms, ok) {
  const end = Date.now() + ms;
  while (!(await ok())) {
    if (Date.now() > end) throw new Error(`${what} did not happen within ${ms / 1000} s`);
    await sleep(100);
  }
}

// The processes of the run other than this test and the clients it started.
const hostProcesses = (run) => runProcesses(run.dir).filter((p) => p.pid !== process.pid && p.argv[0] !== 'socat');

// A call through the attach seat and one through the agent's seat, on the
// chat connection the caller holds (an agent process serves one).
async function serves(run, peers, chat) {
  const before = peers.mcp.seen.length;
  const r = await host.withMcpClient(run, (c) => c.callTool({ name: 'fetch_doc', arguments: { doc: 'readme' } }, undefined, { timeout: 60000 }));
  assert.ok(!r.isError, host.textOf(r));
  assert.equal(peers.mcp.seen.slice(before).filter((s) => s.token).length, 1);
  await sleep(400);
  const rsBefore = peers.rs.seen.length;
  const t = await chat.turn(`http fetch_doc ${peers.rs.origin}/docs/readme`, 60000);
  assert.ok(t.ok, t.text);
  assert.equal(peers.rs.seen.slice(rsBefore).filter((s) => s.vesk_authorization).length, 1);
}

test('a supervisor killed outright takes every child with it; a new one on that configuration serves', { timeout: 400000, skip: needsRoot }, async () => {
  const run = host.newRun();
  // The grant must outlive the restart, however long a loaded machine
  // takes over it: a new broker reads the grant back but not the provider
  // settings its refresh needs, so a token that expired meanwhile would
  // stay expired.
  const peers = await host.setUp(run, { oauthLifetime: 900 });
  const chatAt = path.join(run.dir, 'ipc', host.kAgent, 'agent-chat.sock');
  host.startSupervisor(run, peers);
  let passed = false;
  try {
    assert.ok(await host.waitUp(run), `the host came up; see ${run.hostLog}`);
    const first = new host.Chat(chatAt);
    await first.open();
    await serves(run, peers, first);
    const g = await host.oauthGrant(run, peers);
    assert.equal(g.kind, 'GrantInitiated', JSON.stringify(g));
    const children = hostProcesses(run).filter((p) => p.pid !== run.sup.pid);
    assert.ok(children.length >= 9, children.map((p) => p.argv.join(' ')).join('\n'));

    // The driver does not clean up after this supervisor: it is meant to end.
    run.stopping = true;
    process.kill(run.sup.pid, 'SIGKILL');
    // A liveness bound: their orderly exits take a moment (at most a few
    // seconds on a loaded two-core machine); a child left without its
    // parent's-death signal would run on for good.
    await until('every process of the run ending', 30000, () => hostProcesses(run).length === 0)
      .catch((e) => { throw new Error(`${e.message}: ${hostProcesses(run).map((p) => `${p.pid} ${p.argv.join(' ')}`).join('; ')}`); });
    await until('the supervisor reaped', 30000, () => run.exited);
    first.close();

    // The key file and the records, as the killed host left them: one
    // registration, so one key file and its three records.
    const killed = openSealed(run);
    const keyId = checkSealed(killed, peers.as.state.last);
    assert.deepEqual([Object.keys(killed.keys).length, Object.keys(killed.records).length], [1, 3]);
    const registrations = peers.as.state.registrations;

    // A new supervisor on the same configuration.
    const log = readFileSync(run.hostLog, 'utf8');
    const launched = count(log, 'supervisor graph launched');
    const ready = count(log, 'ModeSignal(Active) sent');
    run.exited = false;
    run.stopping = false;
    host.startSupervisor(run, peers);
    await until('the new supervisor\'s launch', 120000,
                () => run.exited || count(readFileSync(run.hostLog, 'utf8'), 'supervisor graph launched') > launched);
    assert.ok(!run.exited, `the new supervisor ended ${run.exitText}; see ${run.hostLog}`);
    await until('both seats ready again', 120000,
                () => run.exited || count(readFileSync(run.hostLog, 'utf8'), 'ModeSignal(Active) sent') >= ready + 2);
    assert.ok(!run.exited, `the new supervisor ended ${run.exitText}; see ${run.hostLog}`);
    // The same start again beside it is refused and touches nothing of it:
    // the calls below are served.
    await secondStartRefused(host, run, peers, run.sup.pid);
    await sleep(400);
    const chat = new host.Chat(chatAt);
    try {
      await chat.open();
      await serves(run, peers, chat);
      // The grant, read back from the EIB's sealed state by the new EIB.
      await sleep(400);
      const before = peers.rsv.seen.length;
      const r = await chat.turn(`proxy gh fetch_doc ${peers.rs.origin}/docs/readme`, 60000);
      assert.ok(r.ok, r.text);
      const seen = peers.rsv.seen.slice(before);
      assert.equal(seen.length, 1);
      assert.ok(seen[0].oauth_bearer && seen[0].token, JSON.stringify(seen[0]));
      // Start-up recovery looks for an identity key under the agent's auth
      // UUID, while a registration keeps its key under a key id of its own;
      // so the new host registers its agent anew. Its new key file and
      // records open to the new registration; the killed host's key and
      // its records went once the new registration committed (no restart
      // can resume the session it replaced, and nothing recovers the rest).
      assert.equal(peers.as.state.registrations, registrations + 1);
      const now = openSealed(run);
      assert.notEqual(checkSealed(now, peers.as.state.last), keyId);
      assert.equal(now.keys[keyId], undefined, keyId);
      for (const id of Object.keys(killed.records)) assert.equal(now.records[id], undefined, id);
      assert.deepEqual([Object.keys(now.keys).length, Object.keys(now.records).length], [1, 3]);
    } finally { chat.close(); }
    passed = true;
  } finally {
    // A host that ended early still has its keyring entry taken; a failure
    // above is the one to report, not the stop that could not follow it.
    const r = await host.stopHost(run, 'SIGINT');
    peers.closeAll();
    if (passed) assert.ok(r.ok, r.why);
  }
});
