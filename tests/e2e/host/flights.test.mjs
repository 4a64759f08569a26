// A host of its own, renewing every 10 s, on which the stand-ins say what
// they verified of each flight: the direct call's "Authorization: VESK"
// token; the proxy flight's supervisor bearer, live OAuth bearer and token;
// the MCP flight's _meta members in order. Then the renewals: a new session
// id and the next call verified under it; the EIB's refresh at half the
// access token's lifetime changes the next proxy flight's bearer; the
// enrolled-instance record. Last, a delete through the attach proxy, which
// cannot resolve a person's approval, is refused with its fixed text and
// reaches no upstream.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { testRunDir } from '../../host/run_base.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
process.env.BRELK_RUN_DIR = testRunDir(process.env.BRELK_HOST_BUILD_DIR, 'f.');
const kRenewalSecs = 10;
process.env.BRELK_RENEWAL_INTERVAL_SECS = String(kRenewalSecs);
process.argv.push('--build', process.env.BRELK_HOST_BUILD_DIR);
const host = await import(pathToFileURL(path.resolve(here, '..', '..', 'host', 'host.mjs')).href);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const kPending = 'human approval pending or denied (step-up not resolvable via attach proxy)';

// A renewal empties the JITs' pools, which refuse rather than wait: a call
// starts only between 3 s after the last registration or renewal and 4 s
// before the next one is due, and 400 ms after the previous call.
async function pace(peers) {
  await sleep(400);
  for (;;) {
    const { registeredAt, lastRenewalAt } = peers.as.state;
    const last = Math.max(registeredAt, lastRenewalAt);
    const now = Date.now();
    if (now < last + 3000) { await sleep(last + 3000 - now); continue; }
    const due = last + kRenewalSecs * 1000;
    if (now > due - 4000 && now < due + 5000) { await sleep(200); continue; }
    return;
  }
}

async function until(what, ms, ok) {
  const end = Date.now() + ms;
  while (!ok()) {
    if (Date.now() > end) throw new Error(`${what} did not happen within ${ms / 1000} s`);
    await sleep(200);
  }
}

test('flights, renewals and the attach proxy\'s refusal of a held call, as the stand-ins verified them', { timeout: 400000 }, async (t) => {
  const run = host.newRun();
  const peers = await host.setUp(run);
  host.startSupervisor(run, peers);
  const chat = new host.Chat(path.join(run.dir, 'ipc', host.kAgent, 'agent-chat.sock'));
  try {
    assert.ok(await host.waitUp(run), `the host came up; see ${run.hostLog}`);
    await chat.open();
    let firstSession;

    await t.test('MCP flight: the token in _meta "vesk/tbac", then "brelk" carrying the same token', async () => {
      await pace(peers);
      const before = peers.mcp.seen.length;
      const r = await host.withMcpClient(run, (c) => c.callTool({ name: 'fetch_doc', arguments: { doc: 'readme' } }));
      assert.ok(!r.isError, host.textOf(r));
      assert.equal(host.textOf(r), 'demo document: hello from the MCP upstream');
      const seen = peers.mcp.seen.slice(before);
      assert.equal(seen.length, 1);
      assert.deepEqual(seen[0].meta_keys, ['vesk/tbac', 'brelk']);
      assert.ok(seen[0].token && seen[0].same_token, JSON.stringify(seen[0]));
      firstSession = seen[0].session;
    });

    await t.test('direct flight: "Authorization: VESK" verified by the resource server', async () => {
      await pace(peers);
      const before = peers.rs.seen.length;
      const r = await chat.turn(`http fetch_doc ${peers.rs.origin}/docs/readme`);
      assert.ok(r.ok, r.text);
      const seen = peers.rs.seen.slice(before);
      assert.equal(seen.length, 1);
      assert.equal(seen[0].vesk_authorization, true, seen[0].why);
    });

    let firstBearer;
    await t.test('proxy flight: the supervisor\'s bearer, a live OAuth bearer and the token, the request opened', async () => {
      await pace(peers);
      const g = await host.oauthGrant(run, peers);
      assert.equal(g.kind, 'GrantInitiated', JSON.stringify(g));
      await pace(peers);
      const before = peers.rsv.seen.length;
      const r = await chat.turn(`proxy gh fetch_doc ${peers.rs.origin}/docs/readme`);
      assert.ok(r.ok, r.text);
      const seen = peers.rsv.seen.slice(before);
      assert.equal(seen.length, 1);
      assert.ok(seen[0].supervisor_bearer && seen[0].oauth_bearer && seen[0].token && seen[0].request_opened,
                JSON.stringify(seen[0]));
      firstBearer = seen[0].bearer_digest;
    });

    await t.test('the EIB\'s half-lifetime refresh changes the next proxy flight\'s bearer', async () => {
      // The provider's access tokens live 40 s: the refresh comes at about 20 s.
      const refreshed = peers.oauth.state.refreshed;
      await until('an OAuth refresh', 90000, () => peers.oauth.state.refreshed > refreshed || run.exited);
      await pace(peers);
      const before = peers.rsv.seen.length;
      const r = await chat.turn(`proxy gh fetch_doc ${peers.rs.origin}/docs/again`);
      assert.ok(r.ok, r.text);
      const seen = peers.rsv.seen.slice(before);
      assert.equal(seen.length, 1);
      assert.ok(seen[0].supervisor_bearer && seen[0].oauth_bearer && seen[0].token, JSON.stringify(seen[0]));
      assert.notEqual(seen[0].bearer_digest, firstBearer, 'the refreshed bearer was sent');
    });

    await t.test('renewal: a new session id, and the next call verified under it', async () => {
      await until('a renewal', 60000, () => peers.as.state.renewals > 0 || run.exited);
      await pace(peers);
      const session = String(peers.as.state.numericSession);
      assert.notEqual(session, firstSession);
      const before = peers.mcp.seen.length;
      const r = await host.withMcpClient(run, (c) => c.callTool({ name: 'fetch_doc', arguments: { doc: 'renewed' } }));
      assert.ok(!r.isError, host.textOf(r));
      const seen = peers.mcp.seen.slice(before);
      assert.equal(seen.length, 1);
      assert.equal(seen[0].token, true, seen[0].why);
      // A renewal may have come between the pace and the call.
      assert.ok(Number(seen[0].session) >= Number(session), `verified under ${seen[0].session}, renewed to ${session}`);
    });

    await t.test('the enrolled-instance record: five members, with the ingest bearer', async () => {
      const records = peers.sink.seen.filter((e) => e.path === '/v1/agent-instances');
      assert.equal(records.length, 1, JSON.stringify(records));
      assert.equal(records[0].authorised, true);
      assert.equal(typeof records[0].body, 'object');
      assert.equal(Object.keys(records[0].body).length, 5, JSON.stringify(Object.keys(records[0].body)));
    });

    await t.test('a delete held for approval through the attach proxy and declined is refused with the fixed text', async () => {
      await pace(peers);
      const before = peers.mcp.seen.length;
      const renewals = peers.as.state.renewals;
      const call = host.withMcpClient(run, (c) => c.callTool({ name: 'delete_doc', arguments: { doc: 'old' } }))
        .then((r) => ({ r }), (e) => ({ thrown: e }));
      // The call waits on its hold; the person declines it on the control
      // socket.
      let pending = null;
      for (const end = Date.now() + 20000; !pending && Date.now() < end && !run.exited; await sleep(100)) {
        pending = (await host.controlRequest(run, 14, '{}')).body?.pending ?? null;
      }
      assert.ok(pending, 'the delete was held');
      assert.equal(pending.tool, 'delete_doc');
      const d = await host.controlRequest(run, 16, JSON.stringify({ pending_id: pending.pending_id, approve: false, reason: 'user_rejected' }));
      assert.ok(d.body?.ok, JSON.stringify(d.body));
      const { r, thrown } = await call;
      const text = thrown ? String(thrown.message) : host.textOf(r);
      assert.ok(thrown || r.isError, `the declined delete was answered: ${text}`);
      assert.ok(text.includes(kPending), text);
      assert.equal(peers.as.state.renewals, renewals, 'no renewal came between (it would end the hold itself)');
      assert.ok(!peers.mcp.seen.slice(before).some((e) => e.tool === 'delete_doc'), 'the delete reached the upstream');
      const log = readFileSync(run.hostLog, 'utf8');
      assert.match(log, new RegExp(`event=auth\\.ciba\\.manual_denied pending_id=${pending.pending_id}`));
    });
  } finally {
    chat.close();
    const r = await host.stopHost(run, 'SIGINT');
    peers.closeAll();
    assert.ok(r.ok, r.why);
  }
});
