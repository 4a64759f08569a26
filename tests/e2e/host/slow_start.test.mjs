// A host whose AS sits on the registration for 12 s. The supervisor starts
// the EIB last in the agent's group, after the registration, so the EIB
// binds its one-shot key socket well after the authenticator began offering
// the key; the authenticator must still be offering it then, or the EIB
// gives up after its own wait and the host runs on without its broker.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { testRunDir } from '../../host/run_base.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
process.env.BRELK_RUN_DIR = testRunDir(process.env.BRELK_HOST_BUILD_DIR, 'l.');
process.env.BRELK_RENEWAL_INTERVAL_SECS = '3600';
process.argv.push('--build', process.env.BRELK_HOST_BUILD_DIR);
const host = await import(pathToFileURL(path.resolve(here, '..', '..', 'host', 'host.mjs')).href);

const kHoldMs = 12000;

// The time of the first log line holding `text`, in ms.
function stamp(log, text) {
  const line = log.split('\n').find((l) => l.includes(text));
  assert.ok(line, `the log has "${text}"`);
  return Date.parse(line.slice(0, line.indexOf(' ')));
}

test('an EIB started after a slow registration still gets its state key and takes a grant', { timeout: 400000 }, async () => {
  const run = host.newRun();
  const peers = await host.setUp(run);
  peers.as.state.holdRegistrationMs = kHoldMs;
  host.startSupervisor(run, peers);
  try {
    assert.ok(await host.waitUp(run), `the host came up; see ${run.hostLog}`);
    // The supervisor's launch waits out only the EIB's start-up grace, not
    // its state-key socket: on a loaded machine the EIB binds it after the
    // host is up.
    assert.ok(await host.waitForLog(run, 'auth-to-eib socket bound', 120000), `the EIB bound its key socket; see ${run.hostLog}`);
    const log = readFileSync(run.hostLog, 'utf8');
    const late = stamp(log, 'auth-to-eib socket bound') - stamp(log, 'Authenticator spawned');
    assert.ok(late > kHoldMs, `the EIB bound its key socket ${late} ms after the authenticator started`);

    // The EIB serves its supervisor socket only once its state is open.
    const r = await host.eibRequest(run, {
      kind: 'DeliverExchangedGrant', provider: 'gh', auth_uuid: run.authUuid, access_token: 'late-start-token',
      refresh_token: null, expires_at: Math.floor(Date.now() / 1000) + 600, scopes: ['repo'],
      account_ref: 'demo-account', allowed_tools: ['fetch_doc'],
    });
    assert.equal(r.kind, 'GrantInitiated', JSON.stringify(r));
    // The EIB serves once it has the key; the authenticator's own line
    // about the delivery may come a moment later.
    assert.ok(await host.waitForLog(run, '§45.4 EIB state-encryption key handoff complete', 60000),
              'the authenticator says it delivered');
    const after = readFileSync(run.hostLog, 'utf8');
    assert.ok(!after.includes('handoff failed after retries'), 'and never gave up');
  } finally {
    const r = await host.stopHost(run, 'SIGINT');
    peers.closeAll();
    assert.ok(r.ok, r.why);
  }
});
