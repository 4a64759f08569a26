// A second start of the same supervisor beside a running host, made the way
// the driver (and the README) starts one: it must end at once, refused with
// the text that says a supervisor already runs there and under which pid,
// and leave every socket and directory of the running host as it was.
import assert from 'node:assert/strict';
import { existsSync, lstatSync, readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Every entry below `dir`, with its inode and owner.
function tree(dir) {
  const out = [];
  const walk = (d) => {
    let names;
    try { names = readdirSync(d); } catch { return; }
    for (const n of names.sort()) {
      const p = path.join(d, n);
      let st;
      try { st = lstatSync(p); } catch { continue; }
      out.push(`${p} ino=${st.ino} uid=${st.uid}`);
      if (st.isDirectory()) walk(p);
    }
  };
  walk(dir);
  return out;
}

// `holderPid` is the running supervisor's pid as this test sees it.
export async function secondStartRefused(host, run, peers, holderPid) {
  const ipc = path.join(run.dir, 'ipc');
  const orch = path.join(run.dir, 'orch');
  // The running host changes its own tree until each EIB has traded its key
  // hand-off socket for its assembler socket, which may come after the
  // seats are ready: the snapshot is taken once every EIB has, and its
  // socket is there (the EIB logs its loop just before it binds).
  const count = (text, what) => text.split(what).length - 1;
  const settled = () => {
    const log = readFileSync(run.hostLog, 'utf8');
    const endpoints = [...log.matchAll(/eib-assembler accept loop running endpoint=(\S+)/g)].map((m) => m[1]);
    return count(log, 'eib-assembler accept loop running') >= count(log, 'auth-to-eib socket bound')
      && endpoints.every((e) => existsSync(e));
  };
  const until = Date.now() + 120000;
  while (!settled() && !run.exited && Date.now() < until) await sleep(100);
  assert.ok(settled(), `every EIB of the running host reached its assembler socket; see ${run.hostLog}`);
  const before = [tree(ipc), tree(orch)];
  assert.ok(before[0].some((e) => e.includes('agent-chat.sock')), 'the running host\'s sockets are there to compare');
  const twin = { ...run, hostLog: path.join(run.dir, 'logs', 'second-start.log'), exited: false, stopping: true };
  const started = Date.now();
  host.startSupervisor(twin, peers);
  const end = Date.now() + 60000;
  while (!twin.exited && Date.now() < end) await sleep(100);
  assert.ok(twin.exited, 'the second start ended');
  assert.notEqual(twin.exitCode, 0, `the second start was refused: it ended ${twin.exitText}`);
  const text = readFileSync(twin.hostLog, 'utf8');
  const lock = path.join(ipc, '.supervisor.lock');
  assert.ok(text.includes(`a supervisor already runs on the IPC directory "${ipc}" (pid ${holderPid}, holding "${lock}"). `
                          + 'This start is refused before it touched anything'), text);
  assert.doesNotMatch(text, /allocated the unseal orchestrator|Orchestrator ready|Shutdown complete/);
  assert.deepEqual([tree(ipc), tree(orch)], before, 'every socket and directory of the running host is as it was');
  return { text, ms: Date.now() - started };
}
