// The whole host in the hardened posture, as root on one machine: per-agent
// band principals and the sandbox, no development switch, the supervisor in
// pid, mount and IPC namespaces of its own (declared to the orchestrator as
// a deployment does), the org token handed over in the register request and
// the OAuth grant delivered already exchanged. The confined daemons have no
// network of their own: the seats start on their first dial, proxy flights
// pass the supervisor's relay, direct and MCP flights fail at connect and
// say so, and the egress broker refuses a CONNECT outside the lanes and
// reports its decision.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { appendFileSync, readFileSync, readdirSync, readlinkSync, rmSync, statSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { deliverGrant, hardenedHost, skipReason } from './hardened_support.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const skip = skipReason();
if (skip) {
  process.stdout.write(`hardened whole-host test skipped: ${skip}\n`);
  test('the hardened posture on one machine', { skip }, () => {});
} else {
  const host = await hardenedHost();

  const logText = (run) => readFileSync(run.hostLog, 'utf8');
  const count = (run, text) => logText(run).split(text).length - 1;

  // One SOCKS5 CONNECT by name on the agent's egress broker, from a process
  // of the agent's own uid (the broker admits no other peer); the reply code.
  function socksConnect(sockPath, uid, hostName, port) {
    const script = [
      'import socket,struct,sys',
      's=socket.socket(socket.AF_UNIX);s.settimeout(20);s.connect(sys.argv[1])',
      's.sendall(b"\\x05\\x01\\x00");g=s.recv(2)',
      'h=sys.argv[2].encode();s.sendall(b"\\x05\\x01\\x00\\x03"+bytes([len(h)])+h+struct.pack(">H",int(sys.argv[3])))',
      'r=s.recv(2);print(g.hex(),r[1] if len(r)>1 else "none")',
    ].join('\n');
    const r = spawnSync('/usr/bin/python3', ['-c', script, sockPath, hostName, String(port)],
                        { uid, gid: uid, encoding: 'utf8', timeout: 30000, cwd: '/' });
    return { status: r.status, out: r.stdout.trim(), err: r.stderr.trim() };
  }

  // The process of the run started for `role` (its first argument).
  function processOfRole(run, role) {
    for (const name of readdirSync('/proc')) {
      if (!/^\d+$/.test(name)) continue;
      try {
        const argv = readFileSync(`/proc/${name}/cmdline`, 'utf8').split('\0');
        if (argv[1] !== role) continue;
        if (readFileSync(`/proc/${name}/environ`, 'utf8').includes(run.dir)) return Number(name);
      } catch { /* gone */ }
    }
    return 0;
  }
  const uidOf = (pid) => Number(/^Uid:\s+(\d+)/m.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
  const statusOf = (pid, key) => new RegExp(`^${key}:\\s*(.*)$`, 'm').exec(readFileSync(`/proc/${pid}/status`, 'utf8'))?.[1];
  // A process's pids from this /proc's namespace down to its own.
  const nsPids = (pid) => statusOf(pid, 'NSpid').split(/\s+/).map(Number);

  // The agent: the process of the run that is the second of its own PID
  // namespace (its first is the init that started it).
  function agentProcess(run) {
    for (const name of readdirSync('/proc')) {
      if (!/^\d+$/.test(name)) continue;
      try {
        if (nsPids(name).at(-1) !== 2) continue;
        if (readFileSync(`/proc/${name}/environ`, 'utf8').includes(`VESK_AGENT_SOCKET_DIR=${path.join(run.dir, 'ipc', host.kAgent)}`)) {
          return Number(name);
        }
      } catch { /* gone */ }
    }
    return 0;
  }

  // Zombies whose parent is `pid`.
  function zombiesOf(pid) {
    const out = [];
    for (const name of readdirSync('/proc')) {
      if (!/^\d+$/.test(name)) continue;
      try {
        if (statusOf(name, 'PPid') === String(pid) && statusOf(name, 'State').startsWith('Z')) out.push(Number(name));
      } catch { /* gone */ }
    }
    return out;
  }

  // A process of the agent's uid inside the agent's namespaces (pid, mount
  // with its /proc, IPC, network). It reads pids from `pidFile` over and
  // over until the word "stop", tries on each a signal, a pidfd (the way to
  // another process's descriptors) and a trace, and looks for it in /proc;
  // then prints what each try met per pid, one line each.
  function attackerInAgentNamespaces(agent, uid, pidFile) {
    const script = [
      'import ctypes, errno, os, sys, time',
      'libc = ctypes.CDLL(None, use_errno=True)',
      'PTRACE_SEIZE, PTRACE_DETACH = 0x4206, 17',
      'def tries(pid):',
      '  out = set()',
      '  try:',
      '    os.kill(pid, 0); out.add("signalled")',
      '  except OSError as e: out.add("kill:" + errno.errorcode[e.errno])',
      '  try:',
      '    os.close(os.pidfd_open(pid)); out.add("pidfd-opened")',
      '  except OSError as e: out.add("pidfd:" + errno.errorcode[e.errno])',
      '  if libc.ptrace(PTRACE_SEIZE, pid, None, None) == 0:',
      '    out.add("traced"); libc.ptrace(PTRACE_DETACH, pid, None, None)',
      '  else: out.add("ptrace:" + errno.errorcode[ctypes.get_errno()])',
      '  out.add("in-proc" if os.path.exists("/proc/%d" % pid) else "not-in-proc")',
      '  return out',
      'seen = {}',
      'print("ready", flush=True)',
      'while True:',
      '  words = open(sys.argv[1]).read().split()',
      '  if "stop" in words: break',
      '  for w in words: seen.setdefault(int(w), set()).update(tries(int(w)))',
      '  time.sleep(0.002)',
      'for pid, what in sorted(seen.items()): print(pid, ",".join(sorted(what)), flush=True)',
    ].join('\n');
    const child = spawn('nsenter', ['--target', String(agent), '--pid', '--mount', '--ipc', '--net',
      `--setuid=${uid}`, `--setgid=${uid}`, '--', '/usr/bin/python3', '-c', script, pidFile],
    { cwd: '/', stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { err += d; });
    const ended = new Promise((resolve) => child.on('close', (code) => resolve({ code, out, err })));
    return { ready: async () => { for (let i = 0; i < 300 && !out.includes('ready'); i++) await sleep(100); return out.includes('ready'); }, ended };
  }

  // Every secret the stand-ins issued (peers/issued-secrets, hex), looked
  // for in the host's logs as text, hex of either case, Base64 (standard or
  // URL-safe, padded or not) and raw bytes; the names of those found.
  function secretsIn(run) {
    const logs = readdirSync(path.join(run.dir, 'logs')).map((f) => readFileSync(path.join(run.dir, 'logs', f)));
    const found = [];
    for (const line of readFileSync(path.join(run.dir, 'peers', 'issued-secrets'), 'utf8').split('\n')) {
      const [name, value] = line.split(' ');
      if (!value) continue;
      const bytes = Buffer.from(value, 'hex');
      const forms = [value, value.toLowerCase(), value.toUpperCase(), bytes.toString('base64'),
        bytes.toString('base64').replace(/=+$/, ''), bytes.toString('base64url')].map((f) => Buffer.from(f));
      forms.push(bytes);
      if (logs.some((l) => forms.some((f) => f.length >= 12 && l.includes(f)))) found.push(name);
    }
    return found;
  }

  test('the hardened posture on one machine: lazy seats, relayed proxy flights, refused direct flights and egress',
       { timeout: 500000 }, async (t) => {
    const run = host.newRun({ hardened: true });
    const peers = await host.setUp(run);
    host.startSupervisor(run, peers);
    await run.supPidReady;
    let stopped = false;
    try {
      assert.ok(await host.waitForLog(run, 'supervisor graph launched', 120000), `the host came up; see ${run.hostLog}`);
      const log = logText(run);
      // No development switch is set and no opt-out is in force.
      const supEnv = readFileSync(`/proc/${run.supPid}/environ`, 'utf8').split('\0');
      assert.deepEqual(supEnv.filter((e) => /^(VESK_DEV_|VESK_ALLOW_UNHARDENED_DEV=)/.test(e)), []);
      assert.ok(supEnv.includes('VESK_AGENT_NS_ISOLATION=pid,mnt,ipc'));
      assert.doesNotMatch(log, /opted out|VESK_DEV_|VESK_ALLOW_UNHARDENED_DEV/);
      const principals = log.split('\n').find((l) => l.includes('resolved the per-agent principal UIDs'));
      assert.ok(principals, 'the per-agent principals were resolved');
      const uid = (name) => Number(new RegExp(`${name}=(\\d+)`).exec(principals)?.[1]);
      const llmUid = uid('llm_uid');
      const credUid = uid('cred_uid');
      for (const name of ['cred_uid', 'llm_uid', 'assembler_uid']) {
        assert.ok(uid(name) >= 60000 && uid(name) <= 64999, `${name} is a band uid: ${principals}`);
      }
      // Each daemon of the agent runs as its principal, in a network
      // namespace that is not the host's.
      const hostNet = readlinkSync('/proc/self/ns/net');
      const confined = { authenticator: uid('cred_uid'), 'tqs-precompute': uid('cred_uid'), eib: uid('cred_uid') };
      for (const [role, want] of Object.entries(confined)) {
        const pid = processOfRole(run, role);
        assert.ok(pid, `the ${role} runs`);
        assert.equal(uidOf(pid), want, `the ${role} runs as its principal`);
        assert.notEqual(readlinkSync(`/proc/${pid}/ns/net`), hostNet, `the ${role} has a network namespace of its own`);
      }
      // The EIB's state directory is its principal's, made by the supervisor
      // below the run's root-owned eib/, where the agent's uid can put
      // nothing (another agent's state directory least of all).
      const eibParent = path.join(run.dir, 'eib');
      const stateDir = statSync(path.join(eibParent, host.kAgent));
      assert.deepEqual([stateDir.uid, stateDir.mode & 0o7777], [credUid, 0o700], 'the state directory is the EIB\'s');
      const parentDir = statSync(eibParent);
      assert.deepEqual([parentDir.uid, parentDir.mode & 0o7777], [0, 0o711], 'only root writes its parent');
      const planted = spawnSync('mkdir', [path.join(eibParent, 'other-agent')], { uid: llmUid, gid: llmUid, cwd: '/', encoding: 'utf8' });
      assert.notEqual(planted.status, 0, 'the agent\'s uid made a directory beside the EIB\'s');
      assert.match(planted.stderr, /Permission denied/);

      // The confined authenticator got its org token in the register request.
      assert.match(log, /org token fetched for the confined authenticator/);
      assert.match(log, /Authenticator registration completed/);

      // Lazy seats: armed, no pair until a seat is dialled. The attach
      // proxy's start-up check of its assembler's uid is a real connection
      // to seat 0, so that seat's pair may already be up; seat 1 (the
      // agent's) stays unstarted until the agent's first call.
      assert.equal(count(run, 'seat pair spawned agent=demo index=1'), 0, 'no pair for seat 1 before its first dial');
      assert.equal(count(run, 'seat armed \u2014 endpoint bound, pair not spawned'), 2);

      // The MCP flight: the attach proxy dials seat 0, whose pair starts; the
      // assembler has no network, so the call fails at connect, with a text
      // that says so, and nothing reaches the upstream.
      const mcpBefore = peers.mcp.seen.length;
      const client = await host.seatMcpClient(run);
      let mcpText;
      try {
        const names = (await client.listTools()).tools.map((t) => t.name).sort();
        assert.deepEqual(names, ['admin_reset', 'delete_doc', 'fetch_doc']);
        assert.ok(await host.waitForLog(run, 'seat pair spawned', 60000), 'the first dial started a seat pair');
        // Until the new pair's JIT is warm the seat answers "not active".
        let r;
        for (let i = 0; i < 60; i++) {
          r = await client.callTool({ name: 'fetch_doc', arguments: { doc: 'readme' } }).catch((e) => ({ isError: true, error: e }));
          mcpText = r.error ? String(r.error.message) : host.textOf(r);
          if (!/not active|pool empty/i.test(mcpText)) break;
          await sleep(1000);
        }
        assert.ok(r.isError || r.error, `the MCP flight failed: ${mcpText}`);
      } finally {
        await client.close().catch(() => {});
      }
      assert.match(mcpText, /connect/i, `the MCP flight's failure names the connect: ${mcpText}`);
      assert.equal(peers.mcp.seen.length, mcpBefore, 'nothing reached the MCP upstream');
      t.diagnostic(`MCP flight: ${mcpText}`);

      // The direct flight from the agent (seat 1) fails the same way.
      const chat = new host.Chat(path.join(run.dir, 'ipc', host.kAgent, 'agent-chat.sock'));
      run.chat = chat;
      await chat.open();
      const rsBefore = peers.rs.seen.length;
      // The agent's first call dials seat 1, whose pair starts then; until
      // its JIT is warm the seat answers "not active".
      let direct;
      for (let i = 0; i < 60; i++) {
        direct = await chat.turn(`http fetch_doc ${peers.rs.origin}/docs/readme`, 60000);
        if (direct.ok || !/not active|pool empty/i.test(direct.text)) break;
        await sleep(1000);
      }
      assert.equal(direct.ok, false, `the direct flight failed: ${direct.text}`);
      assert.match(direct.text, /connect/i, `the direct flight's failure names the connect: ${direct.text}`);
      assert.equal(peers.rs.seen.length, rsBefore, 'nothing reached the resource server');
      t.diagnostic(`direct flight: ${direct.text}`);
      assert.equal(count(run, 'seat pair spawned'), 2, 'both seats have their pair now');

      await deliverGrant(host, run, peers);

      // The proxy flight passes the supervisor's relay to the RSV.
      const rsvBefore = peers.rsv.seen.length;
      // A seat just started holds few tokens (the precompute makes ten a
      // second for both seats): an empty pool is its throttle, not a fault.
      let proxied;
      for (let i = 0; i < 30; i++) {
        proxied = await chat.turn(`proxy gh fetch_doc ${peers.rs.origin}/docs/readme`, 60000);
        if (proxied.ok || !/pool empty/i.test(proxied.text)) break;
        await sleep(200);
      }
      assert.ok(proxied.ok, `the proxy flight was answered: ${proxied.text}`);
      const seen = peers.rsv.seen.slice(rsvBefore);
      assert.equal(seen.length, 1);
      assert.ok(seen[0].supervisor_bearer && seen[0].oauth_bearer, 'the proxy saw the supervisor\'s and the OAuth bearer');
      t.diagnostic(`proxy flight: ${proxied.text}`);

      // A CONNECT outside the lanes is refused, and its decision collected.
      const sock = path.join(run.dir, 'ipc', host.kAgent, 'egress-broker.sock');
      const socks = socksConnect(sock, llmUid, 'outside.example', 443);
      assert.equal(socks.status, 0, `the SOCKS client ran: ${socks.err}`);
      assert.equal(socks.out, '0500 2', `the broker refused the CONNECT with 0x02: ${socks.out}`);
      let decision;
      for (let i = 0; i < 100 && !decision; i++) {
        decision = peers.sink.seen.find((s) => s.path === '/v1/egress' && JSON.stringify(s.body).includes('outside.example'));
        if (!decision) await sleep(200);
      }
      assert.ok(decision, 'the egress decision reached the collector');
      assert.ok(decision.authorised, 'with the ingest token');
      t.diagnostic(`egress decision collected: ${JSON.stringify(decision.body).slice(0, 300)}`);

      // The agent runs in a PID namespace of its own, as its second process,
      // under an init that stays root.
      const agent = agentProcess(run);
      assert.ok(agent, 'the agent is the second process of a PID namespace of its own');
      const init = Number(statusOf(agent, 'PPid'));
      assert.equal(nsPids(init).at(-1), 1, 'its parent is the first');
      assert.equal(uidOf(init), 0, 'which stays root');
      assert.equal(uidOf(agent), llmUid);

      // A process of the agent's uid in its namespaces, started before the
      // attach proxy is started again, can reach neither the proxy that runs
      // nor the one that comes: no signal, no pidfd (so no descriptor of its
      // taken), no trace, no /proc entry. The proxy, killed from outside,
      // comes back on the seat with a WARN that says how it ended.
      const proxy = processOfRole(run, 'mcp');
      assert.equal(uidOf(proxy), llmUid, 'the attach proxy runs as the agent\'s uid');
      const pidFile = path.join(run.dir, 'attacked-pids');
      const proxyPids = nsPids(proxy);  // as the host and the supervisor's namespace name it
      writeFileSync(pidFile, `${proxyPids.join(' ')}\n`, { mode: 0o644 });
      const attacker = attackerInAgentNamespaces(agent, llmUid, pidFile);
      assert.ok(await attacker.ready(), 'the attacker started');
      process.kill(proxy, 'SIGKILL');
      assert.ok(await host.waitForLog(run, 'attach proxy started again on the same seat', 60000), 'the proxy came back');
      let again = 0;
      for (let i = 0; i < 100 && (!again || again === proxy); i++) { again = processOfRole(run, 'mcp'); await sleep(50); }
      assert.ok(again && again !== proxy, 'a new attach proxy runs');
      const againPids = nsPids(again);
      appendFileSync(pidFile, `${againPids.join(' ')}\n`);
      await sleep(2000);
      appendFileSync(pidFile, 'stop\n');
      const attacked = await attacker.ended;
      assert.equal(attacked.code, 0, `the attacker ran: ${attacked.err}`);
      const lines = attacked.out.split('\n').filter((l) => /^\d+ /.test(l));
      assert.equal(lines.length, proxyPids.length + againPids.length, attacked.out);
      for (const line of lines) {
        assert.match(line, /^\d+ kill:ESRCH,not-in-proc,pidfd:ESRCH,ptrace:ESRCH$/, `a proxy was reached: ${line}`);
      }
      assert.equal(statusOf(again, 'TracerPid'), '0');
      const exited = logText(run).split('\n').find((l) => l.includes('attach proxy exited; starting it again on the same seat'));
      assert.match(exited, / WARN .*exit_status="signal: 9 \(SIGKILL\)"/, exited);
      const seatClient = await host.seatMcpClient(run);
      try {
        const names = (await seatClient.listTools()).tools.map((t) => t.name).sort();
        assert.deepEqual(names, ['admin_reset', 'delete_doc', 'fetch_doc'], 'the seat is served again');
      } finally {
        await seatClient.close().catch(() => {});
      }

      // A process orphaned in the agent's namespace is reaped by its init.
      const orphaning = spawnSync('nsenter', ['--target', String(agent), '--pid', '--mount', `--setuid=${llmUid}`,
        `--setgid=${llmUid}`, '--', '/bin/sh', '-c', '(sh -c "exit 0" &); (sh -c "exit 0" &)'], { cwd: '/', encoding: 'utf8' });
      assert.equal(orphaning.status, 0, orphaning.stderr);
      await sleep(500);
      assert.deepEqual(zombiesOf(init), [], 'no orphan is left a zombie');

      // The agent, killed, is started again under a new init, and serves.
      // Killed before its chat is closed: the demo agent ends of itself,
      // with status 0, when its chat channel ends.
      process.kill(agent, 'SIGKILL');
      run.chat.close();
      assert.ok(await host.waitForLog(run, 'agent process respawned', 60000), 'the agent was respawned');
      assert.match(logText(run), /the agent's init reports a death by signal N as exit status 128 \+ N.* exit_status="exit status: 137" signal="signal: 9 \(SIGKILL\)"/);
      let answer;
      for (let i = 0; i < 50 && !answer?.ok; i++) {
        run.chat?.close();
        run.chat = new host.Chat(path.join(run.dir, 'ipc', host.kAgent, 'agent-chat.sock'));
        try {
          await run.chat.open();
          answer = await run.chat.turn('after the respawn', 10000);
        } catch (e) { answer = { ok: false, text: e.message }; }
        if (!answer.ok) await sleep(200);
      }
      assert.deepEqual(answer, { ok: true, text: 'echo: after the respawn' });
      assert.notEqual(agentProcess(run), agent, 'a new agent serves');

      const r = await host.stopHost(run);
      stopped = true;
      // The org token now travels through the supervisor: neither it nor
      // any other secret reached the logs.
      assert.deepEqual(secretsIn(run), [], 'no secret in logs/');
      assert.ok(r.ok, r.why);
      // The key store's wrapping key was in the cred principal's keyring;
      // the run's entry goes with the run.
      const left = spawnSync('keyctl', ['search', '@u', 'user', `vesk-keystore:${run.authUuid}`], { uid: credUid, gid: credUid });
      assert.notEqual(left.status, 0, 'no keyring entry of the run is left');
      t.diagnostic(`stop: ${r.detail}`);
    } finally {
      if (!stopped && run.sup && !run.exited) { try { process.kill(-run.sup.pid, 'SIGKILL'); } catch { /* gone */ } }
      // A failed run still takes its keyring entry (the cred principal's)
      // with it.
      if (!stopped) host.purgeKeyring(run);
      peers.closeAll();
      // Program copies (when the build was out of the principals' reach)
      // are large and /run is memory; the rest of the run is kept.
      rmSync(path.join(run.dir, 'bin'), { recursive: true, force: true });
    }
  });
}
