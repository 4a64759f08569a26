// A host of its own, left alone: a healthy start, a minute of idling at the
// default log level and the stop write no ERROR, no WARN and no line that
// keeps coming back (an idle host's log is for security events, not a
// heartbeat).
//
// The development posture's own warnings are the one exception, and only at
// start-up: each switch it sets announces once per process what it gives up
// (the "(dev mode; would REFUSE with hardening enforced)" checks, the
// audited opt-outs), and without per-seat principals the JIT binds its
// assembler socket itself, so the assembler, started right after it, may
// retry its first connects, as may the attach proxy, whose check of the
// assembler at its start is a connection the assembler takes for a failed
// handshake. Anything else at WARN or ERROR fails.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { loudLinesOfStop } from './daemons.mjs';
import { testRunDir } from '../../host/run_base.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
process.env.BRELK_RUN_DIR = testRunDir(process.env.BRELK_HOST_BUILD_DIR, 'q.');
// The default level, whatever the caller's shell says.
delete process.env.VESK_LOG;
// Idle means nothing due either: a session renewal is an event with a few
// lines of its own (relay connections, re-keys), not a heartbeat, so none
// falls into the quiet minute.
process.env.BRELK_RENEWAL_INTERVAL_SECS = '3600';
process.argv.push('--build', process.env.BRELK_HOST_BUILD_DIR);
const host = await import(pathToFileURL(path.resolve(here, '..', '..', 'host', 'host.mjs')).href);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A log line without what differs between two otherwise equal lines: the
// timestamp, numbers (pids, counters, durations) and hex or UUID values.
function shape(line) {
  return line
    .replace(/^\S*\d{4}-\d\d-\d\dT\S+\s*/, '')
    .replace(/[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}/gi, 'U')
    .replace(/\b[0-9a-f]{16,}\b/gi, 'H')
    .replace(/\d+(\.\d+)?/g, 'N')
    .trim();
}

// Log lines (ANSI colour removed) that name a level.
const plain = (text) => text.replace(/\x1b\[[0-9;]*m/g, '').split('\n').filter((l) => l.trim() !== '');
const kIdleMs = 60000;

// The development posture's start-up warnings (see the header).
const kPostureWarnings = [
  /\(dev mode; would REFUSE with hardening enforced\)/,
  /\(dev mode, VESK_DEV_ALLOW_UNSEAL_PEER_BYPASS=1; would REFUSE with hardening enforced\)/,
  /WARN vesk\.audit\.security: per-agent OS PRINCIPAL opted out \(VESK_DEV_ALLOW_SHARED_UID=1\)/,
  /WARN vesk\.audit\.security: VESK_CIBA_MANUAL_RELAY set /,
  /WARN vesk\.audit\.security: CIBA HOLD verdict path is ENABLED\./,
  /WARN vesk\.audit\.security: MintPolicy EXPLICITLY sets require_intent_capture=false /,
  /WARN vesk_auth_bin::runtime: VESK_AUTH_EIB_LOCAL_MASTER_KEY_HEX set /,
  /WARN vesk_assembler_bin::runtime: upstream not ready \u2014 retrying label=TQS attempt=\d+ backoff_ms=\d+ error="No such file or directory/,
  /WARN vesk_mcp_attach_proxy::seat: upstream not ready \u2014 retrying label=assembler attempt=\d+ backoff_ms=\d+ error="assembler IPC transport error: io error: (No such file or directory|Connection refused)/,
  // The attach proxy's start-up check of who answers on the assembler's
  // socket hangs up before any hello, which the assembler warns of.
  /WARN vesk_assembler_bin::runtime: agent handshake failed: (connection closed|io: (Broken pipe|Connection reset by peer))/,
];
const levelled = (l) => /^\S+\s+(ERROR|WARN)\b/.test(l);
// Nothing is due in the quiet minute, so a line seen twice in it repeats.
const kMostRepeats = 1;

test('a healthy start and a minute idle log no ERROR, no WARN and no repeating line', { timeout: 400000 }, async () => {
  const run = host.newRun();
  const peers = await host.setUp(run);
  host.startSupervisor(run, peers);
  let idle;
  let whole;
  try {
    assert.ok(await host.waitUp(run), `the host came up; see ${run.hostLog}`);
    // The host reports up before every seat has written its last start-up
    // line (on a loaded machine, two seats' "mode signal from TQS" may come
    // after it): the quiet minute starts once the log has been still for
    // five seconds. A line that kept the log from settling still shows as
    // a repeat: after two minutes the minute starts anyway.
    let upAt = readFileSync(run.hostLog, 'utf8').length;
    for (let still = 0, waited = 0; still < 5000 && waited < 120000; waited += 250) {
      await sleep(250);
      const now = readFileSync(run.hostLog, 'utf8').length;
      still = now === upAt ? still + 250 : 0;
      upAt = now;
    }
    await sleep(kIdleMs);
    assert.ok(!run.exited, 'the supervisor is still running');
    whole = readFileSync(run.hostLog, 'utf8');
    idle = whole.slice(upAt);
  } finally {
    const r = await host.stopHost(run, 'SIGINT');
    peers.closeAll();
    assert.ok(r.ok, r.why);
  }
  const startUp = plain(whole.slice(0, whole.length - idle.length));
  const loud = startUp.filter((l) => levelled(l) && !kPostureWarnings.some((w) => w.test(l)));
  assert.deepEqual(loud, [], `ERROR or WARN lines at start-up in ${run.hostLog}`);
  // A daemon that starts last (the EIB, the attach proxy) may print its
  // one-time posture warnings just after the host reports up; they are
  // start-up lines, not idle ones (a respawn would show as a repeat below).
  const idleLoud = plain(idle).filter((l) => levelled(l) && !kPostureWarnings.some((w) => w.test(l)));
  assert.deepEqual(idleLoud, [], `ERROR or WARN lines while idle in ${run.hostLog}`);
  // Its stop, too: nothing the host's own stop ends is reported as a fault.
  assert.deepEqual(loudLinesOfStop(readFileSync(run.hostLog, 'utf8')), [], `WARN or ERROR lines at the stop in ${run.hostLog}`);
  const counts = new Map();
  for (const l of plain(idle)) counts.set(shape(l), (counts.get(shape(l)) ?? 0) + 1);
  const repeating = [...counts].filter(([, n]) => n > kMostRepeats).map(([l, n]) => `${n}x ${l}`);
  assert.deepEqual(repeating, [], `lines repeating while idle in ${run.hostLog}`);
});
