// The processes of a whole-host run, by role: what the fault tests kill.
import { readFileSync, readdirSync } from 'node:fs';

// The daemons make themselves non-dumpable, so the /proc environment that
// tells a run's processes, roles and seats apart is readable by root only:
// the tests that find daemons there skip, with this reason, for anyone else.
export const needsRoot = process.getuid() === 0
  ? false
  : 'finding the daemons of a run needs root: they are not dumpable, so only root reads their /proc environment';

// Every process whose environment names the run directory, with its
// command line and the environment members that tell seats apart.
export function runProcesses(runDir) {
  const out = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const env = readFileSync(`/proc/${name}/environ`, 'utf8').split('\0');
      if (!env.some((e) => e.includes(runDir))) continue;
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      if (stat.slice(stat.lastIndexOf(')') + 2).startsWith('Z')) continue;
      const argv = readFileSync(`/proc/${name}/cmdline`, 'utf8').split('\0').filter(Boolean);
      const vars = Object.fromEntries(env.map((e) => [e.slice(0, e.indexOf('=')), e.slice(e.indexOf('=') + 1)]));
      out.push({ pid: Number(name), argv, vars });
    } catch { /* gone, or not ours to read */ }
  }
  return out;
}

// The one process of `role` ("assembler", "tqs-jit", "tqs-precompute",
// "authenticator", "eib", "mcp", "unseal-orch", "supervisor") and seat
// `index` where seats apply; 0 when there is none.
export function daemonPid(runDir, role, index) {
  const found = runProcesses(runDir).filter((p) => {
    if (p.argv[1] !== role) return false;
    if (role === 'assembler') return p.vars.VESK_ASSEMBLER_POOL_INDEX === String(index);
    if (role === 'tqs-jit') return p.vars.VESK_TQS_JIT_INDEX === String(index);
    return true;
  });
  if (found.length > 1) throw new Error(`${found.length} processes of role ${role} ${index ?? ''}`);
  return found[0]?.pid ?? 0;
}

export function alive(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return !stat.slice(stat.lastIndexOf(')') + 2).startsWith('Z');
  } catch { return false; }
}

// The WARN and ERROR lines a host logged from its supervisor's stop on (from
// "shutdown signal received — initiating graceful shutdown"; every line when
// the stop never began): an orderly stop ends what it ends quietly, so any
// such line is a fault.
export function loudLinesOfStop(hostLog) {
  const at = hostLog.indexOf('shutdown signal received \u2014 initiating graceful shutdown');
  return hostLog.slice(Math.max(at, 0)).replace(/\x1b\[[0-9;]*m/g, '').split('\n')
    .filter((l) => /^\S+\s+(ERROR|WARN)\b/.test(l));
}
