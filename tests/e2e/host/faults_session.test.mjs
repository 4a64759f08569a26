// Hosts of their own whose session daemons are killed while the agent's
// delete waits on a person's approval. The TQS precompute: both JITs lose
// it, drain their pools and end the session's holds "session_replaced", so
// the held call ends. The authenticator: its precompute ends, then the same.
// No call outlives its deadline, the supervisor logs no complaint, the
// authenticator's key file and records still open to what the server last
// acknowledged, and the later stop exits 0 clean.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { alive, daemonPid, needsRoot } from './daemons.mjs';
import { checkSealed, openSealed } from './sealed.mjs';
import { testRunDir } from '../../host/run_base.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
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

const count = (text, what) => text.split(what).length - 1;

// Brings a host up, holds the agent's delete, runs `kill` and checks the
// cascade, then stops the host.
async function killDuringHold(prefix, kill) {
  process.env.BRELK_RUN_DIR = testRunDir(process.env.BRELK_HOST_BUILD_DIR, prefix);
  const run = host.newRun();
  const peers = await host.setUp(run);
  host.startSupervisor(run, peers);
  const chat = new host.Chat(path.join(run.dir, 'ipc', host.kAgent, 'agent-chat.sock'));
  try {
    assert.ok(await host.waitUp(run), `the host came up; see ${run.hostLog}`);
    await chat.open();
    const from = readFileSync(run.hostLog, 'utf8').length;
    const since = () => readFileSync(run.hostLog, 'utf8').slice(from);
    const before = peers.rs.seen.length;
    const turn = chat.turn(`http delete_doc ${peers.rs.origin}/docs/old delete`, 150000).catch((e) => ({ ok: false, text: e.message }));
    await until('a held call on the control socket', 90000,
                async () => (await host.controlRequest(run, 14, '{}')).body?.pending);
    await until('the assembler polling the hold', 15000, () => since().includes('entering Profile-E poll loop'));
    const started = Date.now();
    await kill(run, since, peers);
    const r = await turn;
    // The assembler's one answer for a hold that ended without a token.
    assert.deepEqual(r, { ok: false, text: 'human approval pending or denied' });
    assert.ok(Date.now() - started < 30000, 'the held call ended soon after');
    assert.equal(peers.rs.seen.length, before, 'the delete reached no resource server');
    // Both JITs drained their pools and ended the session's hold.
    await until('both JITs draining', 15000, () => count(since(), 'Precompute connection closed') >= 2);
    assert.match(since(), /event=tqs\.ciba\.session_replaced_purge\b.*\binvalidated_pending=1\b/);
    assert.match(since(), /CIBA poll loop: terminal non-approved status/);
    assert.deepEqual(since().split('\n').filter((l) => /^\S+\s+(WARN|ERROR) vesk_supervisor/.test(l)), []);
    assert.ok(!run.exited);
  } finally {
    chat.close();
    const r = await host.stopHost(run, 'SIGINT');
    peers.closeAll();
    assert.ok(r.ok, r.why);
  }
}

test('the TQS precompute killed during a hold: the JITs drain and the hold ends session_replaced', { timeout: 300000, skip: needsRoot }, async () => {
  await killDuringHold('c.', async (run) => {
    const pid = daemonPid(run.dir, 'tqs-precompute');
    assert.ok(pid > 0);
    process.kill(pid, 'SIGKILL');
  });
});

test('the authenticator killed during a hold: its precompute ends, then the JITs drain and the hold ends', { timeout: 300000, skip: needsRoot }, async () => {
  await killDuringHold('a.', async (run, since, peers) => {
    const auth = daemonPid(run.dir, 'authenticator');
    const precompute = daemonPid(run.dir, 'tqs-precompute');
    assert.ok(auth > 0 && precompute > 0);
    process.kill(auth, 'SIGKILL');
    await until('the precompute ending', 30000, () => !alive(precompute));
    const sealed = openSealed(run);
    checkSealed(sealed, peers.as.state.last);
    assert.deepEqual([Object.keys(sealed.keys).length, Object.keys(sealed.records).length], [1, 3]);
  });
});
