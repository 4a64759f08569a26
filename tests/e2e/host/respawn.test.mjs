// A host of its own: the agent process killed outright after it has been up
// more than ten seconds is respawned at once with no strike counted, and a
// new chat connection reaches the new process; then SIGTERM stops the host
// as cleanly as SIGINT does.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync, readlinkSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { loudLinesOfStop } from './daemons.mjs';
import { testRunDir } from '../../host/run_base.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
process.env.BRELK_RUN_DIR = testRunDir(process.env.BRELK_HOST_BUILD_DIR, 'p.');
process.env.BRELK_RENEWAL_INTERVAL_SECS = '3600';
// The launcher reads its build tree from its command line.
process.argv.push('--build', process.env.BRELK_HOST_BUILD_DIR);
const host = await import(pathToFileURL(path.resolve(here, '..', '..', 'host', 'host.mjs')).href);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The agent: the one process of the run that runs the example agent's file.
function agentPids(run) {
  const out = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      if (readlinkSync(`/proc/${name}/exe`) !== host.agentBin) continue;
      if (readFileSync(`/proc/${name}/environ`, 'utf8').includes(run.dir)) out.push(Number(name));
    } catch { /* gone or not ours */ }
  }
  return out;
}

test('a killed agent is respawned and chat reaches the new one; SIGTERM stops the host cleanly', { timeout: 400000 }, async () => {
  const run = host.newRun();
  const peers = await host.setUp(run);
  host.startSupervisor(run, peers);
  try {
    assert.ok(await host.waitUp(run), `the host came up; see ${run.hostLog}`);
    const first = new host.Chat(path.join(run.dir, 'ipc', host.kAgent, 'agent-chat.sock'));
    await first.open();
    assert.deepEqual(await first.turn('hello'), { ok: true, text: 'echo: hello' });

    // Older than ten seconds, so its exit is no strike.
    await sleep(11000);
    const [agent] = agentPids(run);
    assert.ok(agent > 0, 'the agent process is found');
    process.kill(agent, 'SIGKILL');
    assert.ok(await host.waitForLog(run, 'agent process exited; respawning it', 30000), 'the respawn is logged');
    const line = readFileSync(run.hostLog, 'utf8').split('\n').find((l) => l.includes('agent process exited; respawning it'));
    assert.match(line, /strikes=0/, line);
    first.close();

    // The respawned process is reached by a new connection (held while the
    // process is looked at: the agent ends when its conversation does).
    let answer;
    let again;
    for (let i = 0; i < 50 && !answer?.ok; i++) {
      await sleep(200);
      again?.close();
      again = new host.Chat(path.join(run.dir, 'ipc', host.kAgent, 'agent-chat.sock'));
      try {
        await again.open();
        answer = await again.turn('after the respawn', 10000);
      } catch (e) { answer = { ok: false, text: e.message }; }
    }
    assert.deepEqual(answer, { ok: true, text: 'echo: after the respawn' });
    // The supervisor hands the chat channel over, then logs it.
    assert.ok(await host.waitForLog(run, 'agent process respawned', 30000), 'the respawn is logged');
    const respawned = readFileSync(run.hostLog, 'utf8').split('\n').find((l) => l.includes('agent process respawned'));
    const next = Number(/ pid=(\d+)/.exec(respawned ?? '')?.[1]);
    assert.ok(next > 0 && next !== agent, respawned);
    assert.equal(readlinkSync(`/proc/${next}/exe`), host.agentBin, 'the respawned process runs the measured agent');
    again.close();
  } finally {
    const r = await host.stopHost(run, 'SIGTERM');
    peers.closeAll();
    assert.ok(r.ok, r.why);
  }
  const log = readFileSync(run.hostLog, 'utf8');
  assert.ok(log.includes('shutdown signal received signal=SIGTERM'), 'the supervisor saw SIGTERM');
  assert.deepEqual(loudLinesOfStop(log), [], `WARN or ERROR lines at the stop in ${run.hostLog}`);
});
