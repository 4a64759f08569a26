// Where a run of the example host may live: the run directory of `make run`
// (tests/host/host.mjs) and those of the whole-host tests (tests/e2e/host/),
// chosen here for both. The places are those the unit tests' socket
// directories are chosen among, in the same order and by the same test
// (tests/support/socket_root.hpp, README "Building and testing"): the build
// tree, then /run as root, or $XDG_RUNTIME_DIR and then $HOME as any other
// user; a place is skipped when a directory on its way up to / may be
// changed by anyone but root or this uid (the hardened binds refuse such an
// ancestor, /tmp among them), as root when one of them keeps other uids
// out (band principals must reach what the run gives them), and when the
// run's socket paths below it would pass 103 bytes. So a clone under /tmp,
// or in root's 0700 home, still runs its host, in the next place that can
// hold it.
import { chmodSync, existsSync, lstatSync, mkdirSync, mkdtempSync, readdirSync, realpathSync, statSync } from 'node:fs';
import path from 'node:path';

// The longest socket path of a run below its directory:
// "/orch/unseal/<32 hex>.sock" (50 bytes); a socket path holds 103 bytes.
const kLongestSocketSuffix = '/orch/unseal/'.length + 32 + '.sock'.length;
const kSocketPathMax = 103;

// The directory the whole-host tests' runs go into, below the chosen place.
const kTestRuns = 'brelk-host-runs';

// The first directory from `dir` up to / (links resolved) for which `why`
// gives a reason, with that reason; null when none does.
function firstRefusal(dir, why) {
  let p;
  try { p = realpathSync(dir); } catch (e) { return `${dir}: ${e.code ?? e.message}`; }
  for (;;) {
    const st = statSync(p);
    const reason = why(p, st);
    if (reason) return reason;
    const up = path.dirname(p);
    if (up === p) return null;
    p = up;
  }
}

// Refuses a run directory the host cannot safely live in, given as
// BRELK_RUN_DIR or to be made in a chosen place; the reason, or null. Every
// existing directory on its way must be owned by root or this uid and be
// neither group- nor other-writable: another user could replace the run
// directory, and the hardened binds refuse its sockets.
export function runDirProblem(dir) {
  const uid = process.getuid();
  const abs = path.resolve(dir);
  if (abs === '/tmp' || abs.startsWith('/tmp/')) {
    return `${dir} is under /tmp, which the hardened binds refuse; choose another BRELK_RUN_DIR`;
  }
  if (abs.length + kLongestSocketSuffix > kSocketPathMax) {
    return `${dir} is ${abs.length} bytes; socket paths under it need at most ${kSocketPathMax - kLongestSocketSuffix}`
      + ' (103-byte socket paths); choose a shorter BRELK_RUN_DIR';
  }
  if (existsSync(abs)) {
    const st = lstatSync(abs);
    if (!st.isDirectory()) return `${dir} exists and is not a directory`;
    if (readdirSync(abs).length > 0) return `${dir} is not empty; give an absent or empty BRELK_RUN_DIR`;
  }
  let existing = abs;
  while (!existsSync(existing)) existing = path.dirname(existing);
  return firstRefusal(existing, (p, st) => {
    if (st.uid !== 0 && st.uid !== uid) return `${p} is owned by uid ${st.uid}, neither root nor you`;
    if ((st.mode & 0o022) !== 0) {
      return `${p} is group- or other-writable (mode ${(st.mode & 0o7777).toString(8)}); another user could `
        + 'replace the run directory';
    }
    return null;
  });
}

// The places, best first, each with the reason it cannot hold a run whose
// directory is `leaf` below it (null when it can).
export function runPlaces(build, leaf) {
  const root = process.getuid() === 0;
  const places = root
    ? [['the build tree', build], ['/run', '/run']]
    : [['the build tree', build], ['$XDG_RUNTIME_DIR', process.env.XDG_RUNTIME_DIR], ['$HOME', process.env.HOME]];
  return places.map(([name, dir]) => {
    if (!dir) return { name, dir, why: `${name} is not set` };
    if (!path.isAbsolute(dir)) return { name, dir, why: `${name} (${dir}) is not an absolute path` };
    if (!existsSync(dir) || !statSync(dir).isDirectory()) return { name, dir, why: `${dir} is not a directory` };
    let why = runDirProblem(path.join(dir, leaf));
    if (!why && root) {
      why = firstRefusal(dir, (p, st) => ((st.mode & 0o001) === 0
        ? `${p} cannot be traversed by other users (mode ${(st.mode & 0o7777).toString(8)}), as band principals must`
        : null));
    }
    return { name, dir, why };
  });
}

// The first place that can hold a run whose directory is `leaf` below it;
// an error naming every place and why it cannot, when none can.
export function runBase(build, leaf) {
  const places = runPlaces(build, leaf);
  const chosen = places.find((p) => !p.why);
  if (chosen) return chosen.dir;
  throw new Error(`no place for a run directory (${places.map((p) => p.why).join('; ')}); set BRELK_RUN_DIR`);
}

// A fresh run directory for a whole-host test, `<place>/brelk-host-runs/
// <prefix>XXXXXX`: 0700, below a 0711 directory as root (the band
// principals of a hardened run pass through it), 0700 otherwise.
export function testRunDir(build, prefix) {
  const base = runBase(build, path.join(kTestRuns, `${prefix}XXXXXX`));
  const runs = path.join(base, kTestRuns);
  const mode = process.getuid() === 0 ? 0o711 : 0o700;
  mkdirSync(runs, { recursive: true, mode });
  chmodSync(runs, mode);
  return mkdtempSync(path.join(runs, prefix));
}
