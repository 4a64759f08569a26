// A hardened host starts again as soon as it has stopped, as root on one
// machine. The agent's key files are wrapped under a key held in the kernel
// keyring of its credential principal's uid, so the agent must come back
// under that uid: a start right after a clean stop takes it back at once
// (the stop ended every process under it and gave it back before the band
// file went with the IPC directory, so there is no cooldown left to wait
// out); so does a start after the supervisor was killed, once its processes
// are gone; and a start after a
// reboot (the keyring emptied) moves the unreadable key files aside and
// registers the agent as on every start. Every run serves a proxy flight.
// The same start made beside the running host is refused and leaves it be.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, readFileSync, readdirSync, rmSync, statSync } from 'node:fs';
import path from 'node:path';
import { deliverGrant, hardenedHost, proxyFlight, skipReason } from './hardened_support.mjs';
import { secondStartRefused } from './second_start.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const skip = skipReason();
if (skip) {
  process.stdout.write(`hardened restart test skipped: ${skip}\n`);
  test('a hardened host starts again at once', { skip }, () => {});
} else {
  const host = await hardenedHost();
  // One start of the supervisor on the run; the log text it writes is the
  // host log past `from`.
  function start(run, peers) {
    const from = statSync(run.hostLog, { throwIfNoEntry: false })?.size ?? 0;
    Object.assign(run, { exited: false, stopping: false, supPid: undefined, exitCode: undefined });
    host.startSupervisor(run, peers);
    return { from, text: () => readFileSync(run.hostLog).subarray(from).toString('utf8') };
  }

  async function waitFor(run, leg, text, ms) {
    const end = Date.now() + ms;
    while (Date.now() < end) {
      if (leg.text().includes(text)) return true;
      if (run.exited) return false;
      await sleep(200);
    }
    return false;
  }

  // Up and serving: the graph launched, the grant delivered, one proxy
  // flight answered through the supervisor's relay.
  async function serve(t, run, peers, leg, name) {
    await run.supPidReady;
    assert.ok(await waitFor(run, leg, 'supervisor graph launched', 240000),
              `${name}: the host came up; its last lines: ${leg.text().split('\n').slice(-8).join('\n')}`);
    await deliverGrant(host, run, peers);
    const chat = new host.Chat(path.join(run.dir, 'ipc', host.kAgent, 'agent-chat.sock'));
    run.chat = chat;
    await chat.open();
    const rsvBefore = peers.rsv.seen.length;
    const proxied = await proxyFlight(run, peers, chat);
    assert.ok(proxied.ok, `${name}: the proxy flight was answered: ${proxied.text}`);
    assert.equal(peers.rsv.seen.length, rsvBefore + 1, `${name}: the flight reached the RSV`);
    t.diagnostic(`${name}: proxy flight: ${proxied.text.slice(0, 120)}`);
  }

  // A clean stop that leaves the keyring as it is (host.stopHost takes the
  // entry away, as the end of a run should).
  async function stopKeepingKeys(run, signal = 'SIGTERM') {
    run.chat?.close();
    run.stopping = true;
    process.kill(run.supPid, signal);
    const end = Date.now() + 60000;
    while (!run.exited && Date.now() < end) await sleep(100);
    assert.ok(run.exited, `the supervisor ended within 60 s of ${signal}`);
    if (signal === 'SIGTERM') assert.equal(run.exitCode, 0, `the supervisor exited ${run.exitText}`);
  }

  // Every process of the run gone: a killed supervisor's children go with
  // its pid namespace, which may take a moment.
  async function runGone(run) {
    const end = Date.now() + 60000;
    while (host.processesOfRun(run).length > 0 && Date.now() < end) await sleep(200);
    assert.deepEqual(host.processesOfRun(run), [], 'no process of the killed run is left');
  }

  // Whether a live process runs under `uid`. Root tests of other files hand
  // out the same band uids (the band is the machine's), and the start after
  // a kill takes the uid back only when nothing runs under it: such a test's
  // short-lived process is waited out rather than taken for this run's.
  const uidBusy = (uid) => readdirSync('/proc').some((pid) => {
    if (!/^\d+$/.test(pid)) return false;
    let status;
    try { status = readFileSync(`/proc/${pid}/status`, 'utf8'); } catch { return false; }
    if (/\nState:\tZ/.test(status)) return false;
    return (/\nUid:([^\n]*)/.exec(status)?.[1] ?? '').trim().split(/\s+/).map(Number).includes(uid);
  });
  async function uidFree(uid) {
    const end = Date.now() + 120000;
    while (uidBusy(uid) && Date.now() < end) await sleep(200);
    assert.ok(!uidBusy(uid), `nothing runs under uid ${uid} within 120 s of the kill`);
  }

  const field = (text, line, name) => new RegExp(`${name}=(\\S+)`).exec(text.split('\n').find((l) => l.includes(line)) ?? '')?.[1];
  // The agent instance the start's register exchange named, whether the
  // authenticator enrolled it then or had it already.
  const registered = (text) => field(text, 'Authenticator already registered', 'registered_agent')
    ?? field(text, 'Authenticator registration completed', 'registered_agent');

  test('a hardened host starts again at once, after a stop, a kill and a reboot, under the uid its keys belong to',
       { timeout: 1100000 }, async (t) => {
    const run = host.newRun({ hardened: true });
    // Long-lived access tokens: the confined EIB cannot refresh them.
    const peers = await host.setUp(run, { oauthLifetime: 3600 });
    const keyDir = path.join(run.dir, 'keys', 'sealed', run.authUuid);
    let stopped = false;
    try {
      // The first start: a fresh agent.
      const first = start(run, peers);
      await serve(t, run, peers, first, 'first start');
      // The same start again beside it is refused and touches nothing of
      // it: the EIB still takes a grant through its socket afterwards.
      const twice = await secondStartRefused(host, run, peers, run.supPid);
      t.diagnostic(`second start refused after ${twice.ms} ms`);
      await deliverGrant(host, run, peers);
      const credUid = Number(field(first.text(), 'resolved the per-agent principal UIDs', 'cred_uid'));
      const agentId = registered(first.text());
      assert.ok(credUid >= 60000 && credUid <= 64999, `a band uid: ${credUid}`);
      assert.ok(agentId, 'the agent was registered');
      assert.equal(statSync(keyDir).uid, credUid, 'the key directory is the credential principal\'s');
      await stopKeepingKeys(run);

      // The stop left no IPC directory, and so no band file to make the
      // next start wait: at once again, under the same uid.
      assert.ok(!existsSync(path.join(run.dir, 'ipc')), 'the clean stop left no IPC directory');
      const second = start(run, peers);
      await serve(t, run, peers, second, 'start after a clean stop');
      let text = second.text();
      assert.doesNotMatch(text, /for the uid band's cooldown/, 'nothing to wait for');
      assert.equal(Number(field(text, 'resolved the per-agent principal UIDs', 'cred_uid')), credUid);
      assert.equal(registered(text), agentId, 'the same agent');
      assert.doesNotMatch(text, /Socket wait timeout|holds no UAK/);
      assert.equal(statSync(keyDir).uid, credUid);
      // The EIB sealed its grant at the stop, in the state directory the
      // supervisor made its own, and opened it again at this start.
      assert.equal(field(text, 'EIB state loaded', 'grants'), '1', 'the EIB loaded the grant it had saved');
      const stateDir = statSync(path.join(run.dir, 'eib', host.kAgent));
      assert.deepEqual([stateDir.uid, stateDir.mode & 0o7777], [credUid, 0o700]);

      // A supervisor killed outright never releases its uids; once its
      // processes are gone the next start takes the agent's uid back at once.
      process.kill(run.supPid, 'SIGKILL');
      run.stopping = true;
      for (let i = 0; i < 600 && !run.exited; i++) await sleep(100);
      await runGone(run);
      await uidFree(credUid);
      const third = start(run, peers);
      await serve(t, run, peers, third, 'start after a kill');
      text = third.text();
      assert.doesNotMatch(text, /for the uid band's cooldown/, 'nothing to wait for');
      assert.equal(Number(field(text, 'resolved the per-agent principal UIDs', 'cred_uid')), credUid);
      assert.equal(registered(text), agentId, 'the same agent');
      await stopKeepingKeys(run);

      // A reboot empties the kernel keyring. This agent is registered anew
      // at every start (a new key each time, the earlier ones never read
      // again), so the files it cannot open any more are moved aside, not
      // deleted, and it starts as ever.
      const before = readdirSync(keyDir).filter((n) => n.endsWith('.vsik') || n.endsWith('.vsrb')).sort();
      assert.ok(before.length > 0, 'the key store holds files');
      assert.ok(host.purgeKeyring(run), 'the keyring entry was emptied');
      const fourth = start(run, peers);
      await serve(t, run, peers, fourth, 'start after a reboot');
      text = fourth.text();
      const moved = text.split('\n').find((l) => l.includes('moved them aside unread to'));
      assert.ok(moved, 'the start said where the unreadable key files went');
      t.diagnostic(`moved-aside line: ${moved}`);
      const aside = /moved_to=(\S+)/.exec(moved)?.[1];
      assert.equal(path.dirname(aside), keyDir);
      assert.deepEqual(readdirSync(aside).filter((n) => before.includes(n)).sort(), before, 'every file kept');
      assert.equal(Number(field(text, 'resolved the per-agent principal UIDs', 'cred_uid')), credUid);
      // Registered as on every start: a new key under a new wrapping key.
      assert.equal(registered(text), agentId, 'the same agent');
      assert.match(text, /no persisted IK_i — fresh agent/);
      assert.ok(readdirSync(keyDir).some((n) => n.endsWith('.vsik')), 'a new key file beside the set-aside ones');
      assert.doesNotMatch(text, /Socket wait timeout|holds no UAK/);

      const r = await host.stopHost(run);
      stopped = true;
      assert.ok(r.ok, r.why);
      const left = spawnSync('keyctl', ['search', '@u', 'user', `vesk-keystore:${run.authUuid}`], { uid: credUid, gid: credUid });
      assert.notEqual(left.status, 0, 'no keyring entry of the run is left');

      // A start that would run the credential principal under another uid
      // (here: every daemon as the supervisor's, root) is refused before it
      // launches anything, and the key directory stays the agent's.
      run.extraEnv = { VESK_DEV_ALLOW_SHARED_UID: '1' };
      const refused = start(run, peers);
      run.stopping = true;
      for (let i = 0; i < 600 && !run.exited; i++) await sleep(100);
      assert.ok(run.exited && run.exitCode !== 0, `the start was refused: ${run.exitText}`);
      text = refused.text();
      const refusal = text.split('\n').find((l) => l.includes('Refusing to launch anything'));
      assert.ok(refusal, `the refusal says why: ${text.split('\n').slice(-4).join('\n')}`);
      assert.ok(refusal.includes(`the key directory "${keyDir}" belongs to uid ${credUid}`), refusal);
      assert.match(refusal, /agent demo: .*would run the agent's credential principal as uid 0, which cannot open them/);
      assert.doesNotMatch(text, /Orchestrator ready|Authenticator spawned|Precompute-TQS ready/);
      assert.equal(statSync(keyDir).uid, credUid, 'the key directory was left as it was');
      t.diagnostic(`refusal: ${refusal}`);
    } finally {
      if (!stopped && run.sup && !run.exited) { try { process.kill(-run.sup.pid, 'SIGKILL'); } catch { /* gone */ } }
      if (!stopped) host.purgeKeyring(run);
      peers.closeAll();
      rmSync(path.join(run.dir, 'bin'), { recursive: true, force: true });
    }
  });
}
