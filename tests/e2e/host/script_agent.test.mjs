// A host of its own whose agent is a Python script: the class manifest names
// the script's own digest, the supervisor runs the measured file through its
// interpreter, and the script serves a tool call through its assembler seat
// (the resource server verifies the token in the header).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { testRunDir } from '../../host/run_base.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
process.env.BRELK_RUN_DIR = testRunDir(process.env.BRELK_HOST_BUILD_DIR, 's.');
process.env.BRELK_RENEWAL_INTERVAL_SECS = '3600';
process.argv.push('--build', process.env.BRELK_HOST_BUILD_DIR);
const host = await import(pathToFileURL(path.resolve(here, '..', '..', 'host', 'host.mjs')).href);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const scriptAgent = path.join(here, 'script_agent.py');

test('a script agent under its class manifest serves a tool call', { timeout: 400000 }, async () => {
  const run = host.newRun();
  run.agentBin = scriptAgent;
  const peers = await host.setUp(run);
  host.startSupervisor(run, peers);
  const chat = new host.Chat(path.join(run.dir, 'ipc', host.kAgent, 'agent-chat.sock'));
  try {
    assert.ok(await host.waitUp(run), `the host came up; see ${run.hostLog}`);
    await chat.open();
    assert.deepEqual(await chat.turn('hello'), { ok: true, text: 'script echo: hello' });
    const before = peers.rs.seen.length;
    const r = await chat.turn(`http fetch_doc ${peers.rs.origin}/docs/readme`, 60000);
    assert.ok(r.ok, `the script's call was refused: ${r.text}`);
    assert.match(r.text, /^200 /, r.text);
    const seen = peers.rs.seen.slice(before);
    assert.equal(seen.length, 1, 'the resource server saw the call');
    assert.ok(seen[0].vesk_authorization, 'with the token in the Authorization header');
    // The process serving the chat is the interpreter running the script.
    const log = readFileSync(run.hostLog, 'utf8');
    assert.ok(!log.includes('agent process exited'), 'the script agent did not exit');
    const out = readFileSync(path.join(run.dir, 'ipc', host.kAgent, 'agent-stdout.log'), 'utf8');
    assert.match(out, /^script agent started$/m, out);
    assert.match(out, /^http ok: 200 /m, out);
  } finally {
    chat.close();
    await sleep(100);
    const r = await host.stopHost(run, 'SIGINT');
    peers.closeAll();
    assert.ok(r.ok, r.why);
  }
});
