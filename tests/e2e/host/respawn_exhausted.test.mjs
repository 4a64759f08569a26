// A host of its own whose agent ends as soon as it starts (the example
// agent's DEMO_AGENT_EXIT_AT_START switch, forwarded by env_passthrough): the
// supervisor starts it six times, then gives up with the audit event
// "agent.respawn.exhausted" (strikes 6 of at most 5) and starts it no more,
// while the rest of the host still serves calls through the attach seat.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { testRunDir } from '../../host/run_base.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
process.env.BRELK_RUN_DIR = testRunDir(process.env.BRELK_HOST_BUILD_DIR, 'x.');
process.env.BRELK_RENEWAL_INTERVAL_SECS = '3600';
process.argv.push('--build', process.env.BRELK_HOST_BUILD_DIR);
const host = await import(pathToFileURL(path.resolve(here, '..', '..', 'host', 'host.mjs')).href);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const count = (text, what) => text.split(what).length - 1;

test('an agent that exits at once is started six times, then given up; the host still serves calls', { timeout: 400000 }, async () => {
  const run = host.newRun();
  run.extraEnv = { DEMO_AGENT_EXIT_AT_START: '1' };
  const peers = await host.setUp(run);
  // The switch reaches the agent through its env_passthrough, in the
  // agent's own table of the configuration.
  const configPath = path.join(run.dir, 'config.toml');
  const config = readFileSync(configPath, 'utf8');
  const withSwitch = config.replace(/^(subject_os_uid = \d+)$/m, '$1\nenv_passthrough = ["DEMO_AGENT_EXIT_AT_START"]');
  assert.notEqual(withSwitch, config, 'the agent table was found');
  writeFileSync(configPath, withSwitch);
  host.startSupervisor(run, peers);
  let log;
  try {
    assert.ok(await host.waitUp(run), `the host came up; see ${run.hostLog}`);
    assert.ok(await host.waitForLog(run, 'agent.respawn.exhausted', 120000), `the give-up is logged; see ${run.hostLog}`);
    // Long enough for a seventh start to show if one came.
    await sleep(5000);
    log = readFileSync(run.hostLog, 'utf8');
    const exhausted = log.split('\n').filter((l) => l.includes('event=agent.respawn.exhausted'));
    assert.equal(exhausted.length, 1, exhausted.join('\n'));
    assert.match(exhausted[0], /\bWARN\b/, exhausted[0]);
    assert.match(exhausted[0], /\bstrikes=6\b/, exhausted[0]);
    assert.match(exhausted[0], /\bmax_strikes=5\b/, exhausted[0]);
    assert.match(exhausted[0], /\bagent=demo\b/, exhausted[0]);
    // Six starts: the launch and five respawns, each after an exit counted
    // as a strike.
    assert.equal(count(log, 'agent process exited; respawning it'), 5, log.slice(-6000));
    assert.equal(count(log, 'agent process respawned and its chat channel restored'), 5, log.slice(-6000));
    const strikes = log.split('\n').filter((l) => l.includes('agent process exited; respawning it'))
      .map((l) => Number(/\bstrikes=(\d+)/.exec(l)?.[1]));
    assert.deepEqual(strikes, [1, 2, 3, 4, 5]);
    // Each start truncates the agent's output file: it holds the last one's.
    const agentOut = readFileSync(path.join(run.dir, 'ipc', host.kAgent, 'agent-stdout.log'), 'utf8');
    assert.match(agentOut, /demo agent exiting at start/, agentOut);

    // The rest of the host serves on: a call through the attach seat.
    const before = peers.mcp.seen.length;
    const r = await host.withMcpClient(run, (c) => c.callTool({ name: 'fetch_doc', arguments: { doc: 'after-give-up' } }));
    assert.ok(!r.isError, host.textOf(r));
    assert.equal(peers.mcp.seen.length, before + 1, 'the upstream saw the call');
    assert.ok(!run.exited, 'the supervisor is still running');
    assert.equal(count(readFileSync(run.hostLog, 'utf8'), 'agent process respawned and its chat channel restored'), 5,
                 'no seventh start');
  } finally {
    const r = await host.stopHost(run, 'SIGINT');
    peers.closeAll();
    assert.ok(r.ok, r.why);
  }
});
