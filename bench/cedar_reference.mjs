// Times the reference Cedar engine, @cedar-policy/cedar-wasm (installed
// under tests/ by `npm ci`), on the cases bench_cedar_evaluate writes: per
// bundle the policy text, the principal entity list and the request. The
// policy set is pre-parsed once (preparsePolicySet); the loop then calls
// statefulIsAuthorized with the same request and entities, warm, and
// prints "reference <bundle> <nanoseconds per decision>".
//
//   node bench/cedar_reference.mjs <cases.json>
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { pathToFileURL } from 'node:url';

const file = process.argv[2];
if (!file) {
  console.error('usage: node cedar_reference.mjs <cases.json>');
  process.exit(2);
}

let cedar;
try {
  const require = createRequire(new URL('../tests/package.json', import.meta.url));
  cedar = await import(pathToFileURL(require.resolve('@cedar-policy/cedar-wasm/nodejs')).href);
} catch (e) {
  console.error(`reference: cannot load @cedar-policy/cedar-wasm (${e.message}); run \`npm ci\` in tests/`);
  process.exit(1);
}

const cases = JSON.parse(readFileSync(file, 'utf8'));
for (const c of cases) {
  const id = `bench-${c.bundle}`;
  const pre = cedar.preparsePolicySet(id, { staticPolicies: c.policies });
  if (pre.type !== 'success') throw new Error(`${c.bundle}: the reference refuses the policy text`);
  const call = {
    principal: c.principal,
    action: c.action,
    resource: c.resource,
    context: {},
    preparsedPolicySetId: id,
    entities: c.entities,
  };
  const once = () => {
    const r = cedar.statefulIsAuthorized(call);
    if (r.type !== 'success' || r.response.decision !== 'allow') throw new Error(`${c.bundle}: not allowed`);
  };
  // Warm up, then time batches until a second has passed.
  for (let i = 0; i < 200; i += 1) once();
  let n = 0;
  const start = process.hrtime.bigint();
  let elapsed = 0n;
  while (elapsed < 1_000_000_000n) {
    for (let i = 0; i < 20; i += 1) once();
    n += 20;
    elapsed = process.hrtime.bigint() - start;
  }
  console.log(`reference ${c.bundle} ${(Number(elapsed) / n).toFixed(1)}`);
}
