// Where a host's run directory goes (tests/host/run_base.mjs), for build
// trees a clone may have: one under /tmp, below a group-writable directory,
// below one other users cannot pass (root's 0700 home) or too deep for the
// run's socket paths is passed over, with its reason, and the next place
// that can hold a host is taken. The places are made here, below the real
// build tree, so nothing outside it is touched.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import path from 'node:path';
import { runBase, runPlaces } from '../../host/run_base.mjs';

const build = process.env.BRELK_HOST_BUILD_DIR;
const root = process.getuid() === 0;
// A short run directory name: the rows' own directories take room.
const leaf = 'x.XXXXXX';

test('a build tree that cannot hold a host is passed over for the next place', (t) => {
  // The rows are made below the build tree: it must hold a host itself.
  const own = runPlaces(build, path.join('rp.XXXXXX', 'o', 'build', leaf))[0].why;
  if (own) {
    t.skip(`the build tree cannot hold a host here: ${own}`);
    return;
  }
  const scratch = mkdtempSync(path.join(build, 'rp.'));
  chmodSync(scratch, 0o755);
  const tmp = mkdtempSync('/tmp/run-places.');
  try {
    const open = path.join(scratch, 'o');
    const shared = path.join(scratch, 's');
    const closed = path.join(scratch, 'c');
    for (const [dir, mode] of [[open, 0o755], [shared, 0o775], [closed, 0o700]]) {
      mkdirSync(path.join(dir, 'build'), { recursive: true });
      chmodSync(dir, mode);
    }
    const deep = path.join(open, 'd'.repeat(60), 'build');
    mkdirSync(deep, { recursive: true });
    mkdirSync(path.join(tmp, 'build'));
    const rows = [
      { build: path.join(tmp, 'build'), why: /under \/tmp/ },
      { build: path.join(shared, 'build'), why: /group- or other-writable/ },
      { build: deep, why: /bytes; socket paths under it need at most 53 / },
      // Only root's runs need other users through (band principals).
      { build: path.join(closed, 'build'), why: root ? /cannot be traversed by other users/ : null },
      { build: path.join(open, 'build'), why: null },
    ];
    for (const row of rows) {
      const [first, ...rest] = runPlaces(row.build, leaf);
      assert.equal(first.dir, row.build);
      if (row.why === null) {
        assert.equal(first.why, null, `${row.build}: ${first.why}`);
        assert.equal(runBase(row.build, leaf), row.build);
        continue;
      }
      assert.match(first.why ?? '', row.why, row.build);
      const next = rest.find((p) => !p.why);
      if (next) assert.equal(runBase(row.build, leaf), next.dir);
      else assert.throws(() => runBase(row.build, leaf), /no place for a run directory \(.*\); set BRELK_RUN_DIR/);
      // As root the next place is /run, which can always hold a host.
      if (root) assert.equal(next?.dir, '/run');
    }
  } finally {
    rmSync(scratch, { recursive: true, force: true });
    rmSync(tmp, { recursive: true, force: true });
  }
});
