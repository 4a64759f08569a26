// Load figures of the whole example host (make bench-host): one host as
// `make run` brings it up, renewing its session every
// BRELK_RENEWAL_INTERVAL_SECS (default 45, the authenticator's own default),
// then
//   latency  BRELK_BENCH_CALLS MCP calls (default 1000) through the attach
//            seat at BRELK_BENCH_RATE a second (default 5), each followed by
//            the same call straight to the MCP upstream (straight_mcp.mjs):
//            the flight's own sequence (initialize, initialized, the host's
//            tools/call with its token, DELETE) on a kept connection, and
//            the tools/call alone on a session kept open; p50 and p99 of
//            each, and the ratios against their goals. Calls the JIT
//            refuses ("JIT pool empty", as after a renewal) are counted
//            apart and left out of the latency figures
//   agent    BRELK_BENCH_AGENT_CALLS (default 100) of the agent's HTTP calls
//            through its assembler, each against the same request (method,
//            path, headers with the token, body) sent again straight to the
//            resource server on a new connection, so the stand-in does the
//            same work on both sides, and again on a kept connection; p50
//            and p99 of each and their ratios (after three calls of warm-up),
//            the stand-in's own time in the calls through the host (its
//            pure-JS token check and sealing), and for information a bare
//            GET, which the stand-in refuses without a token check; the
//            ratios against their goals
//   memory   the sum of Pss (/proc/PID/smaps_rollup) and of VmRSS over every
//            process of the host after the warm-up
//   throughput  BRELK_BENCH_THROUGHPUT_SECS (default 60) of unpaced MCP calls
//            through the attach seat from BRELK_BENCH_CLIENTS clients at once
//            (default 4): answered calls and "JIT pool empty" refusals a
//            second, against as long of unpaced straight calls to the
//            upstream from as many clients (the flight's sequence, each
//            client on its own kept connection, with a token the host sent)
//   start    the time from `supervisor run` to the first MCP call answered
//            through the attach seat
//   cpu      CPU time (user + system, /proc/PID/stat) per tool call of the
//            assembler and of the whole host (every brelk-manager process)
//            over the latency calls, and the whole host's CPU while idle,
//            BRELK_BENCH_IDLE_SECS (default 20), as a share of one core
//   memory after N calls  the sum of Pss once BRELK_BENCH_PSS_CALLS MCP
//            calls (default 10000) have gone through the seat: calls at
//            BRELK_BENCH_FILL_RATE a second (default 9, below the ten tokens
//            a second the precompute makes) top up the latency calls
// The straight MCP calls send again the very initialize and tools/call the
// host sent (the upstream stand-in keeps them): the stand-in checks the same
// token and seals its answer on both sides, and a straight call it did not
// answer sealed counts as a failure. Not run by the tests.
//
// With --soak, instead: a host of BRELK_SOAK_AGENTS agents (default 10)
// serves BRELK_SOAK_CALLS calls (default 100000), each agent
// BRELK_SOAK_RATE a second (default 8), half of them MCP calls through its
// attach seat (seat 0), half HTTP calls of the agent through seat 1, each
// lane on a fixed schedule, so each seat stays under its share of the
// precompute's ten tokens a second. A lane whose call outlasts its period
// starts the next one at once: the rate reached is printed.
// It prints the mean latency of calls 1,001-11,000 against that of the last
// 10,000 (calls numbered in the order they start), the sum of Pss and of
// open descriptors over every host process per 1,000 calls (each process's
// own figures go to logs/soak-processes.csv in the run directory), and
// the failures (every call is expected to be answered, but for the JIT's
// "JIT pool empty" refusals after a renewal, counted apart and left out of
// the latency means).
//
//   node bench/host_load/host_load.mjs --build <build dir> [--soak]
import { spawnSync } from 'node:child_process';
import { existsSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { StraightMcp, sealed } from './straight_mcp.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const host = await import(pathToFileURL(path.resolve(here, '..', '..', 'tests', 'host', 'host.mjs')).href);

// The authenticator's own default renewal interval (the example host's
// launcher would set 30 s): each renewal re-keys the precompute and empties
// the JITs' pools, as on a host left at its defaults.
process.env.BRELK_RENEWAL_INTERVAL_SECS ??= '45';
const calls = Number(process.env.BRELK_BENCH_CALLS ?? 1000);
const rate = Number(process.env.BRELK_BENCH_RATE ?? 5);
const agentCalls = Number(process.env.BRELK_BENCH_AGENT_CALLS ?? 100);
const throughputSecs = Number(process.env.BRELK_BENCH_THROUGHPUT_SECS ?? 60);
const clients = Number(process.env.BRELK_BENCH_CLIENTS ?? 4);
const idleSecs = Number(process.env.BRELK_BENCH_IDLE_SECS ?? 20);
const pssCalls = Number(process.env.BRELK_BENCH_PSS_CALLS ?? 10000);
const fillRate = Number(process.env.BRELK_BENCH_FILL_RATE ?? 9);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const now = () => Number(process.hrtime.bigint()) / 1e6;

function quantile(xs, q) {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(q * s.length))];
}
const ms = (x) => `${x.toFixed(2)} ms`;
// A JIT with an empty pool refuses rather than waits (after a renewal, or
// past the precompute's rate): counted apart from the failures.
const poolEmpty = (text) => String(text).includes('JIT pool empty');

// Every process of the host, or with `program` only those of that program.
function memory(run, program) {
  let pss = 0;
  let rss = 0;
  let n = 0;
  for (const line of host.processesOfRun(run)) {
    const [pid, prog] = line.split(' ');
    if (program && path.basename(prog) !== program) continue;
    try {
      const rollup = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
      const status = readFileSync(`/proc/${pid}/status`, 'utf8');
      pss += Number(/^Pss:\s+(\d+)/m.exec(rollup)?.[1] ?? 0);
      rss += Number(/^VmRSS:\s+(\d+)/m.exec(status)?.[1] ?? 0);
      n += 1;
    } catch { /* gone or not ours to read */ }
  }
  return { pss, rss, n };
}

const clockTicks = Number(spawnSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).stdout.trim()) || 100;

// CPU time so far (user + system, in clock ticks) of each brelk-manager
// process of the host, by pid, with its role (the first argument).
function hostCpu(run) {
  const out = new Map();
  for (const line of host.processesOfRun(run)) {
    const [pid, prog, role] = line.split(' ');
    if (path.basename(prog) !== 'brelk-manager') continue;
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
      const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      out.set(pid, { role: role ?? '', ticks: Number(f[11]) + Number(f[12]) });
    } catch { /* gone */ }
  }
  return out;
}

// CPU seconds spent between two readings: the whole host, and by role.
// Only processes present at both readings count.
function cpuSpent(before, after) {
  const byRole = new Map();
  let total = 0;
  for (const [pid, a] of after) {
    const b = before.get(pid);
    if (!b) continue;
    const secs = (a.ticks - b.ticks) / clockTicks;
    total += secs;
    byRole.set(a.role, (byRole.get(a.role) ?? 0) + secs);
  }
  return { total, byRole };
}

// One figure against its goal, as the ratio lines of `make bench` do.
const goalLine = (name, value, unit, goal) =>
  `${name.padEnd(44)} ${value.toFixed(unit === '%' ? 2 : unit === 's' ? 3 : 2).padStart(8)} ${unit.padEnd(3)} goal <= ${goal} ${unit}  ${value <= goal ? 'meets' : 'misses'}`;

// The first MCP call answered through the attach seat: tried again every
// 20 ms from the moment the seat's socket exists. Milliseconds since `t0`.
async function firstCall(run, t0) {
  const seat = path.join(run.dir, 'ipc', host.kAgent, 'attach-seat.sock');
  const end = t0 + 120000;
  while (now() < end && !run.exited) {
    if (existsSync(seat)) {
      try {
        const c = await host.seatMcpClient(run);
        try {
          const r = await c.callTool({ name: 'fetch_doc', arguments: {} }, undefined, { timeout: 10000 });
          if (!r.isError) return now() - t0;
        } finally { await c.close().catch(() => {}); }
      } catch { /* not serving yet */ }
    }
    await sleep(20);
  }
  return NaN;
}

// One request straight to `origin` on a connection of its own (Node's
// global agent would keep one alive between calls): `sent`, when given, is
// the request the stand-in received from the host (method, path, headers
// and body), sent again as it stands; without it, a bare GET of `path`.
// With `agent`, on that agent's kept connection instead.
function directRequest(origin, path_, ca, sent, agent = false) {
  return new Promise((resolve, reject) => {
    const { method = 'GET', headers = {}, body = Buffer.alloc(0) } = sent ?? {};
    const req = https.request(`${origin}${sent?.path ?? path_}`, { method, headers, ca, agent }, (res) => {
      res.resume();
      res.on('end', () => resolve(res.statusCode));
    });
    req.on('error', reject);
    req.end(body);
  });
}

// Every process of the host (not the bench's own socat clients): pid,
// program and role, Pss in KiB and the number of open descriptors.
function hostProcessFigures(run) {
  const out = [];
  for (const line of host.processesOfRun(run)) {
    const [pid, prog, role] = line.split(' ');
    if (path.basename(prog) === 'socat') continue;
    try {
      const rollup = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
      const fds = readdirSync(`/proc/${pid}/fd`).length;
      const env = readFileSync(`/proc/${pid}/environ`, 'utf8');
      // The agent a daemon serves: the one whose socket directory it names.
      const agent = /\/ipc\/([^/\0\s]+)\//.exec(`${env}\0${line}`)?.[1] ?? '';
      out.push({ pid: Number(pid), role: `${path.basename(prog)} ${role ?? ''}`.trim(), agent,
                 pss: Number(/^Pss:\s+(\d+)/m.exec(rollup)?.[1] ?? 0), fds });
    } catch { /* gone or not ours to read */ }
  }
  return out;
}

async function soak() {
  const agents = Number(process.env.BRELK_SOAK_AGENTS ?? 10);
  const total = Number(process.env.BRELK_SOAK_CALLS ?? 100000);
  const perAgentRate = Number(process.env.BRELK_SOAK_RATE ?? 8);
  if (total < 21000) console.log(`(a shortened soak: ${total} calls; the windows below overlap or are short)`);
  const run = host.newRun({ agents });
  console.log(`run directory: ${run.dir}`);
  const peers = await host.setUp(run);
  host.startSupervisor(run, peers);
  let failures = 0;
  let refused = 0;
  const failText = new Map();
  try {
    if (!await host.waitUp(run)) throw new Error(`the host did not come up; see ${run.hostLog}`);
    await sleep(3000);
    const lanes = [];
    for (const a of run.agents) {
      const chat = new host.Chat(path.join(run.dir, 'ipc', a.id, 'agent-chat.sock'));
      await chat.open();
      lanes.push({ id: a.id, seat: await host.seatMcpClient(run, a.id), chat });
    }
    const latency = new Float64Array(total);
    const flight = new Uint8Array(total);
    let started = 0;
    let done = 0;
    let behind = 0;
    const finished = [];
    const samples = [];
    const csv = ['calls,pid,agent,role,pss_kib,fds'];
    const sample = (calls) => {
      const figs = hostProcessFigures(run);
      for (const f of figs) csv.push(`${calls},${f.pid},${f.agent},${f.role},${f.pss},${f.fds}`);
      const s = { calls, n: figs.length, pss: figs.reduce((a, f) => a + f.pss, 0), fds: figs.reduce((a, f) => a + f.fds, 0) };
      samples.push(s);
      // The mean latency of the calls finished since the last sample.
      const recent = finished.splice(0);
      const avg = recent.length ? recent.reduce((a, x) => a + x, 0) / recent.length : NaN;
      console.log(`calls ${String(calls).padStart(6)}: ${s.n} host processes, Pss ${(s.pss / 1024).toFixed(1)} MiB, `
        + `open descriptors ${s.fds}, failures ${failures}, refused "JIT pool empty" ${refused}, mean latency since ${ms(avg)}`);
    };
    sample(0);
    // Each agent runs two lanes at half its rate each, on fixed schedules:
    // MCP calls through its attach seat (seat 0) and the agent's HTTP
    // calls through seat 1 (its chat connection serves one turn at a time).
    const gap = 2000 / perAgentRate;
    const laneCount = lanes.length * 2;
    const renewalsBefore = peers.as.state.renewals;
    const t0 = now();
    await Promise.all(lanes.flatMap((lane, k) => [0, 1].map(async (which) => {
      const first = t0 + (gap * (2 * k + which)) / laneCount;
      for (let n = 0; ; n++) {
        const due = first + n * gap;
        const wait = due - now();
        if (wait > 0) await sleep(wait);
        if (started >= total) return;
        const i = started++;
        const mcp = which === 0;
        flight[i] = which;
        const t = now();
        let why = null;
        try {
          if (mcp) {
            const r = await lane.seat.callTool({ name: 'fetch_doc', arguments: { i } }, undefined, { timeout: 60000 });
            if (r.isError) why = host.textOf(r);
          } else {
            const r = await lane.chat.turn(`http fetch_doc ${peers.rs.origin}/docs/soak`, 60000);
            if (!r.ok) why = r.text;
          }
        } catch (e) { why = String(e.message); }
        latency[i] = now() - t;
        if (why !== null && poolEmpty(why)) {
          refused += 1;
          latency[i] = NaN;
        } else finished.push(latency[i]);
        if (why !== null && !poolEmpty(why)) {
          failures += 1;
          const key = `${mcp ? 'mcp' : 'http'}: ${why}`;
          failText.set(key, (failText.get(key) ?? 0) + 1);
        }
        if (now() - due > gap) behind += 1;
        done += 1;
        if (done % 1000 === 0) sample(done);
      }
    })));
    const secs = (now() - t0) / 1000;
    writeFileSync(path.join(run.dir, 'logs', 'soak-processes.csv'), csv.join('\n') + '\n');
    for (const lane of lanes) { await lane.seat.close(); lane.chat.close(); }

    const mean = (from, to, which) => {
      let sum = 0;
      let n = 0;
      for (let i = from; i < to; i++) {
        if ((which === undefined || flight[i] === which) && !Number.isNaN(latency[i])) { sum += latency[i]; n += 1; }
      }
      return n ? sum / n : NaN;
    };
    const early = [Math.min(1000, total), Math.min(11000, total)];
    const late = [Math.max(0, total - 10000), total];
    console.log(`\nsoak, ${total} calls over ${agents} agents at ${perAgentRate}/s each, ${secs.toFixed(0)} s `
      + `(${(total / secs).toFixed(1)} calls/s; ${behind} calls ended more than one lane period after they were due)`);
    console.log(`renewal every ${process.env.BRELK_RENEWAL_INTERVAL_SECS} s per agent: ${peers.as.state.renewals - renewalsBefore} renewals; `
      + `${refused} calls refused "JIT pool empty", left out of the means`);
    for (const [name, which] of [['all calls', undefined], ['MCP through the attach seat', 0], ['agent HTTP through seat 1', 1]]) {
      const a = mean(early[0], early[1], which);
      const b = mean(late[0], late[1], which);
      console.log(`${name.padEnd(30)} mean calls ${early[0] + 1}-${early[1]} ${ms(a).padStart(11)}, `
        + `last ${late[1] - late[0]} ${ms(b).padStart(11)}, ratio ${(b / a).toFixed(2)}x`);
    }
    const [s0, s1] = [samples[1] ?? samples[0], samples[samples.length - 1]];
    console.log(`host processes at ${s0.calls} and ${s1.calls} calls: ${s0.n} and ${s1.n}; `
      + `Pss ${(s0.pss / 1024).toFixed(1)} and ${(s1.pss / 1024).toFixed(1)} MiB; open descriptors ${s0.fds} and ${s1.fds}`);
    console.log(`each process's figures per 1,000 calls: ${path.join(run.dir, 'logs', 'soak-processes.csv')}`);
    for (const [text, n] of failText) console.log(`failed ${n}x: ${text}`);
    console.log(`failures: ${failures}`);
  } finally {
    const r = await host.stopHost(run);
    console.log(r.ok ? `stop: ${r.detail}` : `stop FAILED: ${r.why}`);
    peers.closeAll();
  }
  return failures === 0 ? 0 : 1;
}

async function main() {
  const run = host.newRun();
  console.log(`run directory: ${run.dir}`);
  const peers = await host.setUp(run);
  const t0 = now();
  host.startSupervisor(run, peers);
  let failures = 0;
  try {
    const first = await firstCall(run, t0);
    if (!await host.waitUp(run)) throw new Error(`the host did not come up; see ${run.hostLog}`);
    await sleep(3000);
    const idleBefore = hostCpu(run);
    await sleep(idleSecs * 1000);
    const idle = cpuSpent(idleBefore, hostCpu(run));
    const seat = await host.seatMcpClient(run);
    const ca = readFileSync(run.pki.caPath);
    const straight = new StraightMcp(peers.mcp.url, ca);
    // What the host last sent the upstream, by JSON-RPC method.
    const hostSent = (method) => peers.mcp.lastBody.get(method);

    // Warm-up, then memory after it.
    for (let i = 0; i < 10; i++) { await seat.callTool({ name: 'fetch_doc', arguments: {} }); await sleep(200); }
    const mem = memory(run);
    if (!hostSent('initialize')) throw new Error('no MCP flight of the host reached the upstream during the warm-up');
    const keptSession = await straight.open(hostSent('initialize'));

    // The host's tools/call sent again straight, by `send`: the stand-in
    // must have checked its token (its record of the call) and sealed its
    // answer, or the straight call is a failure.
    const straightCall = async (send) => {
      const checked = peers.mcp.seen.length;
      try {
        const result = await send();
        return sealed(result) && peers.mcp.seen[checked]?.token === true ? null : 'the stand-in did not answer sealed';
      } catch (e) { return String(e.message); }
    };

    const through = [];
    const fresh = [];
    const keptT = [];
    const refused = { latency: 0, fill: 0, agent: 0 };
    const failText = new Map();
    const failed = (what, why) => {
      failures += 1;
      const key = `${what}: ${why}`;
      failText.set(key, (failText.get(key) ?? 0) + 1);
    };
    const gap = 1000 / rate;
    const renewalsBefore = peers.as.state.renewals;
    const callsBefore = hostCpu(run);
    for (let i = 0; i < calls; i++) {
      const start = now();
      peers.mcp.lastBody.delete('tools/call');
      let t = now();
      const r = await seat.callTool({ name: 'fetch_doc', arguments: { i } });
      const took = now() - t;
      const toolsCall = hostSent('tools/call');
      if (r.isError && poolEmpty(host.textOf(r))) refused.latency += 1;
      else if (r.isError || !toolsCall) failed('MCP through the seat', r.isError ? host.textOf(r) : 'no tools/call reached the upstream');
      else {
        through.push(took);
        t = now();
        const why = await straightCall(() => straight.flight(hostSent('initialize'), toolsCall));
        fresh.push(now() - t);
        if (why !== null) failed('straight flight sequence', why);
        t = now();
        const whyKept = await straightCall(() => straight.call(keptSession, toolsCall));
        keptT.push(now() - t);
        if (whyKept !== null) failed('straight kept session', whyKept);
      }
      const spent = now() - start;
      if (spent < gap) await sleep(gap - spent);
    }
    const perCall = cpuSpent(callsBefore, hostCpu(run));
    const renewals = peers.as.state.renewals - renewalsBefore;
    await straight.close(keptSession);

    // Top up to pssCalls calls through the seat (the warm-up's ten and the
    // latency calls count), two clients on fixed schedules, then Pss.
    let through_n = 10 + calls;
    const fillers = [seat, await host.seatMcpClient(run)];
    const fillGap = (1000 * fillers.length) / fillRate;
    const fillStart = now();
    await Promise.all(fillers.map(async (c, k) => {
      for (let n = 0; ; n++) {
        const wait = fillStart + (k * fillGap) / fillers.length + n * fillGap - now();
        if (wait > 0) await sleep(wait);
        if (through_n >= pssCalls) return;
        through_n += 1;
        const r = await c.callTool({ name: 'fetch_doc', arguments: {} }, undefined, { timeout: 60000 });
        if (r.isError && poolEmpty(host.textOf(r))) refused.fill += 1;
        else if (r.isError) failed('MCP through the seat (fill)', host.textOf(r));
      }
    }));
    for (const c of fillers) await c.close();
    const memN = memory(run, 'brelk-manager');

    // The resource server stand-in's own time per request (from the request
    // to the end of its answer): through the host it checks the token in
    // pure JS and seals the answer, work the refused direct request skips.
    // The request it received is kept: the direct side sends the same one.
    const rsOwn = [];
    let rsLast = null;
    const [rsHandler] = peers.rs.server.listeners('request');
    peers.rs.server.removeAllListeners('request');
    peers.rs.server.on('request', (req, res) => {
      const t = now();
      const got = { method: req.method, path: req.url, headers: { ...req.headers }, chunks: [] };
      req.on('data', (c) => got.chunks.push(c));
      res.on('finish', () => {
        rsOwn.push(now() - t);
        const { host: _host, connection: _connection, ...headers } = got.headers;
        rsLast = { method: got.method, path: got.path, headers, body: Buffer.concat(got.chunks) };
      });
      rsHandler(req, res);
    });
    const chat = new host.Chat(path.join(run.dir, 'ipc', host.kAgent, 'agent-chat.sock'));
    await chat.open();
    const agent = [];
    const direct = [];
    const directKept = [];
    const bare = [];
    const keptAgent = new https.Agent({ keepAlive: true, maxSockets: 1, ca });
    // Warm-up, as for the MCP calls: the assembler's first call opens its
    // connection to the resource server, and with a hundred calls the p99
    // is the slowest one.
    for (let i = 0; i < 3; i++) {
      await chat.turn(`http fetch_doc ${peers.rs.origin}/docs/bench`);
      if (rsLast) await directRequest(peers.rs.origin, '', ca, rsLast, keptAgent);
      await sleep(gap);
    }
    const standIn = [];
    for (let i = 0; i < agentCalls; i++) {
      let t = now();
      rsOwn.length = 0;
      rsLast = null;
      const r = await chat.turn(`http fetch_doc ${peers.rs.origin}/docs/bench`);
      const took = now() - t;
      if (!r.ok && poolEmpty(r.text)) { refused.agent += 1; await sleep(gap); continue; }
      if (!r.ok || rsLast === null) {
        failed('agent HTTP call', r.ok ? 'no request reached the resource server' : r.text);
        await sleep(gap);
        continue;
      }
      agent.push(took);
      standIn.push(rsOwn.reduce((a, x) => a + x, 0));
      const sent = rsLast;
      t = now();
      const status = await directRequest(peers.rs.origin, '', ca, sent);
      direct.push(now() - t);
      if (status !== 200) failed('same request straight, new conn', `HTTP ${status}`);
      t = now();
      const keptStatus = await directRequest(peers.rs.origin, '', ca, sent, keptAgent);
      directKept.push(now() - t);
      if (keptStatus !== 200) failed('same request straight, kept conn', `HTTP ${keptStatus}`);
      t = now();
      await directRequest(peers.rs.origin, '/docs/bench', ca);
      bare.push(now() - t);
      await sleep(gap);
    }
    chat.close();
    keptAgent.destroy();

    // Throughput: every client calls again as soon as it has its answer.
    // The precompute mints at most ten tokens a second and a JIT with an
    // empty pool refuses rather than waits, so the seat's rate is bounded
    // by the mint rate and the rest are refusals.
    const unpaced = async (makeClient, callOnce, closeClient, secs) => {
      const tally = { answered: 0, poolEmpty: 0, other: 0, sample: '' };
      const end = now() + secs * 1000;
      await Promise.all(Array.from({ length: clients }, async () => {
        const c = await makeClient();
        try {
          while (now() < end) {
            let text;
            try { text = await callOnce(c); } catch (e) { text = String(e.message); }
            if (text === null) tally.answered += 1;
            else if (poolEmpty(text)) tally.poolEmpty += 1;
            else { tally.other += 1; tally.sample ||= text; }
          }
        } finally { await closeClient(c); }
      }));
      return tally;
    };
    await sleep(3000);
    const seatT = await unpaced(() => host.seatMcpClient(run), async (c) => {
      const r = await c.callTool({ name: 'fetch_doc', arguments: {} }, undefined, { timeout: 60000 });
      return r.isError ? host.textOf(r) : null;
    }, (c) => c.close(), throughputSecs);
    // The straight side sends the last flight the host made, whose token
    // was minted during the seat's phase (it lives for minutes).
    const [initBody, callBody] = [hostSent('initialize'), hostSent('tools/call')];
    if (!callBody) throw new Error('no MCP flight of the host reached the upstream during the throughput phase');
    const straightT = await unpaced(() => new StraightMcp(peers.mcp.url, ca), async (c) => {
      const r = await c.flight(initBody, callBody);
      return sealed(r) ? null : 'the stand-in did not answer sealed';
    }, (c) => c.destroy(), throughputSecs);
    failures += seatT.other + straightT.other;

    const q = (xs, p) => quantile(xs, p);
    const line = (name, xs) => `${name.padEnd(40)} p50 ${ms(q(xs, 0.5)).padStart(11)}  p99 ${ms(q(xs, 0.99)).padStart(11)}`;
    const info = (name, a, b) => `${name.padEnd(44)} p50 ${(q(a, 0.5) / q(b, 0.5)).toFixed(2)}x, p99 ${(q(a, 0.99) / q(b, 0.99)).toFixed(2)}x  (no goal)`;
    const ratioGoals = (name, a, b, p50Goal, p99Goal) => [
      goalLine(`${name}, p50`, q(a, 0.5) / q(b, 0.5), 'x', p50Goal),
      goalLine(`${name}, p99`, q(a, 0.99) / q(b, 0.99), 'x', p99Goal),
    ].join('\n');
    console.log(`\nlatency, ${calls} MCP calls at ${rate}/s, renewal every ${process.env.BRELK_RENEWAL_INTERVAL_SECS} s `
      + `(${renewals} renewals; ${refused.latency} calls refused "JIT pool empty", left out)`);
    console.log(line('through the attach seat', through));
    console.log(line('straight, the flight\'s sequence', fresh));
    console.log(line('straight, tools/call on a kept session', keptT));
    console.log(ratioGoals('MCP seat / straight flight sequence', through, fresh, 1.25, 1.5));
    console.log(info('MCP seat / straight kept session', through, keptT));
    console.log(`\nagent HTTP calls, ${agentCalls} (${refused.agent} refused "JIT pool empty", left out)`);
    console.log(line('through the assembler (chat turn)', agent));
    console.log(line('  of which the stand-in\'s own time', standIn));
    console.log(line('same request straight, new conn', direct));
    console.log(line('same request straight, kept conn', directKept));
    console.log(line('  a bare GET, new conn (refused)', bare));
    console.log(ratioGoals('agent call / same request, new conn', agent, direct, 1.5, 2));
    console.log(info('agent call / same request, kept conn', agent, directKept));
    console.log(`\nmemory after warm-up, ${mem.n} host processes: Pss ${(mem.pss / 1024).toFixed(1)} MiB, `
      + `VmRSS ${(mem.rss / 1024).toFixed(1)} MiB`);
    console.log(`memory after ${through_n} calls, ${memN.n} brelk-manager processes: Pss ${(memN.pss / 1024).toFixed(1)} MiB, `
      + `VmRSS ${(memN.rss / 1024).toFixed(1)} MiB`);
    console.log(`\nstart, CPU and memory against their goals`);
    console.log(goalLine('first MCP call answered after supervisor run', first / 1000, 's', 0.8));
    console.log(goalLine(`CPU per tool call, assembler (${calls} calls)`, ((perCall.byRole.get('assembler') ?? 0) * 1000) / calls, 'ms', 1.5));
    console.log(goalLine(`CPU per tool call, whole host`, (perCall.total * 1000) / calls, 'ms', 3));
    console.log(goalLine(`idle host CPU, ${idleSecs} s, share of one core`, (idle.total * 100) / idleSecs, '%', 0.5));
    console.log(goalLine(`Pss sum after ${through_n} calls`, memN.pss / 1024, 'MiB', 20));
    const roles = [...idle.byRole].filter(([, v]) => v > 0).map(([r, v]) => `${r} ${((v * 100) / idleSecs).toFixed(2)}%`);
    console.log(`idle CPU by role: ${roles.join(', ') || 'none measurable'}`);
    const perSec = (n) => (n / throughputSecs).toFixed(1);
    console.log(`\nthroughput, ${throughputSecs} s unpaced, ${clients} clients`);
    console.log(`through the attach seat             answered ${perSec(seatT.answered)}/s, "JIT pool empty" `
      + `${perSec(seatT.poolEmpty)}/s, other refusals ${perSec(seatT.other)}/s`);
    console.log(`straight, the flight's sequence     answered ${perSec(straightT.answered)}/s, not answered sealed `
      + `${perSec(straightT.other)}/s`);
    console.log(`ratio straight/seat answered: ${(straightT.answered / Math.max(1, seatT.answered)).toFixed(1)}x`);
    if (seatT.other > 0) console.log(`first other refusal through the seat: ${seatT.sample}`);
    if (straightT.other > 0) console.log(`first straight failure: ${straightT.sample}`);
    if (refused.fill > 0) console.log(`fill calls refused "JIT pool empty": ${refused.fill}`);
    for (const [text, n] of failText) console.log(`failed ${n}x: ${text}`);
    console.log(`failures: ${failures}`);
  } finally {
    const r = await host.stopHost(run);
    console.log(r.ok ? `stop: ${r.detail}` : `stop FAILED: ${r.why}`);
    peers.closeAll();
  }
  return failures === 0 ? 0 : 1;
}

process.exit(await (process.argv.includes('--soak') ? soak() : main()));
