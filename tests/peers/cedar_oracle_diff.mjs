// Differential check of our Cedar engine against @cedar-policy/cedar-wasm.
//
//   node cedar_oracle_diff.mjs <path to cedar_case_driver> [--seed N] [--count N]
//
// Every case (the tables of cedar_cases.mjs, then a seeded batch of generated
// ones) goes to the independent engine and, as one JSON line each, to our
// driver. Compared per case: parse outcome, JSON form of each policy, entity
// reader outcome, request (context) outcome, decision, and the sets of
// determining and errored policy ids. Error texts are not compared: each side
// words its own. A case marked `ours` states what we answer where we keep a
// narrower grammar on purpose ('parse-error', 'entities-error' or
// 'request-error': our bounds on nesting); the script checks that the oracle
// takes the case and that we refuse it there. A case marked `beyond` goes
// past what the independent engine can even take in (its JSON input is read
// with a recursion limit, and a deeper value throws): the oracle must throw or
// refuse, and we must refuse at the stage named, without crashing.
// A case marked `json: false` leaves the JSON form uncompared, for texts
// whose conversion overflows the independent engine's stack.
//
// The seed is random unless given (or set in CEDAR_DIFF_SEED) and printed on
// failure so that a failing batch can be replayed.
import { spawnSync } from 'node:child_process';
import { tables } from './cedar_cases.mjs';
import { generate } from './cedar_case_gen.mjs';

const args = process.argv.slice(2);
const driver = args[0];
if (!driver) {
  console.error('usage: node cedar_oracle_diff.mjs <cedar_case_driver> [--seed N] [--count N]');
  process.exit(2);
}
const opt = (name, dflt) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : dflt;
};
const seed = Number(opt('--seed', process.env.CEDAR_DIFF_SEED ?? Math.floor(Math.random() * 2 ** 31)));
const count = Number(opt('--count', 400));

let cedar;
try {
  cedar = await import('@cedar-policy/cedar-wasm/nodejs');
} catch (e) {
  console.error(`cedar_oracle_diff: cannot load @cedar-policy/cedar-wasm (${e.message}); run \`npm ci\` in tests/`);
  process.exit(1);
}

const DEFAULT_REQUEST = {
  principal: { type: 'User', id: 'alice' },
  action: { type: 'Action', id: 'view' },
  resource: { type: 'Doc', id: 'd1' },
  context: {},
};

// Flattens the tables into cases with every member filled in.
function expand() {
  const out = [];
  for (const t of tables) {
    t.cases.forEach((c, i) => {
      const one = typeof c === 'string' ? { policies: c } : c;
      out.push({
        name: `${t.name}[${i}]${one.note ? ` (${one.note})` : ''}`,
        policies: one.policies ?? '',
        entities: one.entities ?? t.entities ?? [],
        request: { ...DEFAULT_REQUEST, ...(t.request ?? {}), ...(one.request ?? {}) },
        ours: one.ours,
        beyond: one.beyond,
        json: one.json ?? true,
      });
    });
  }
  return out;
}

const ids = (list) => [...list].sort();

// What the independent engine makes of a case, in the driver's shape.
function oracle(c) {
  const out = {};
  const parsed = cedar.checkParsePolicySet({ staticPolicies: c.policies });
  out.parse = parsed.type === 'success' ? 'ok' : 'error';
  if (parsed.type === 'success' && c.json !== false) {
    const parts = cedar.policySetTextToParts(c.policies);
    if (parts.type !== 'success') throw new Error(`policySetTextToParts failed on parsed text: ${c.policies}`);
    // Parts come in the order of their ids as strings ("policy10" before
    // "policy2"); key them by id.
    const byId = {};
    const idsSorted = parts.policies.map((_, i) => `policy${i}`).sort();
    parts.policies.forEach((p, i) => {
      const j = cedar.policyToJson(p);
      if (j.type !== 'success') throw new Error(`policyToJson failed on ${p}`);
      byId[idsSorted[i]] = j.json;
    });
    out.json = parts.policies.map((_, i) => byId[`policy${i}`]);
  }
  const ents = cedar.checkParseEntities({ entities: c.entities });
  out.entities = ents.type === 'success' ? 'ok' : 'error';
  if (out.parse !== 'ok' || out.entities !== 'ok') return out;
  const ctx = cedar.checkParseContext({ context: c.request.context });
  if (ctx.type !== 'success') {
    out.request = 'error';
    return out;
  }
  const r = cedar.isAuthorized({ ...c.request, policies: { staticPolicies: c.policies }, entities: c.entities });
  if (r.type !== 'success') {
    out.request = 'error';
    return out;
  }
  out.request = 'ok';
  out.decision = r.response.decision;
  out.reason = ids(r.response.diagnostics.reason);
  out.errored = ids(r.response.diagnostics.errors.map((e) => e.policyId));
  return out;
}

// Stable text of a JSON value with object members sorted, for comparison.
function canon(v) {
  if (Array.isArray(v)) return `[${v.map(canon).join(',')}]`;
  if (v && typeof v === 'object') {
    return `{${Object.keys(v)
      .sort()
      .map((k) => `${JSON.stringify(k)}:${canon(v[k])}`)
      .join(',')}}`;
  }
  return JSON.stringify(v);
}

const FIELDS = ['parse', 'json', 'entities', 'request', 'decision', 'reason', 'errored'];

function differences(want, got, fields = FIELDS) {
  const diffs = [];
  for (const f of fields) {
    if (canon(want[f]) !== canon(got[f])) diffs.push(`${f}: oracle ${canon(want[f])} / ours ${canon(got[f])}`);
  }
  return diffs;
}

// JSON text of a value at any depth: JSON.stringify recurses and gives out
// on the deep values some cases carry.
function jsonText(value) {
  let out = '';
  const stack = [{ v: value }];
  while (stack.length) {
    const top = stack.pop();
    if (top.text !== undefined) {
      out += top.text;
      continue;
    }
    const v = top.v;
    if (Array.isArray(v)) {
      stack.push({ text: ']' });
      for (let i = v.length - 1; i >= 0; i -= 1) {
        stack.push({ v: v[i] });
        if (i > 0) stack.push({ text: ',' });
      }
      stack.push({ text: '[' });
    } else if (v && typeof v === 'object') {
      const keys = Object.keys(v).filter((k) => v[k] !== undefined);
      stack.push({ text: '}' });
      for (let i = keys.length - 1; i >= 0; i -= 1) {
        stack.push({ v: v[keys[i]] });
        stack.push({ text: `${i > 0 ? ',' : ''}${JSON.stringify(keys[i])}:` });
      }
      stack.push({ text: '{' });
    } else {
      out += JSON.stringify(v);
    }
  }
  return out;
}

const tableCases = expand();
const genCases = generate(seed, count);
const all = [...tableCases, ...genCases];

const input = all
  .map((c) => jsonText({ policies: c.policies, entities: c.entities, request: c.request }))
  .join('\n');
const run = spawnSync(driver, [], { input: `${input}\n`, maxBuffer: 256 * 1024 * 1024, encoding: 'utf8' });
if (run.error || run.status !== 0) {
  console.error(`cedar_oracle_diff: driver ${driver} failed: ${run.error?.message ?? `status ${run.status}`}`);
  console.error(run.stderr);
  process.exit(1);
}
const lines = run.stdout.split('\n').filter((l) => l.length > 0);
if (lines.length !== all.length) {
  console.error(`cedar_oracle_diff: driver answered ${lines.length} lines for ${all.length} cases`);
  process.exit(1);
}

let failures = 0;
const report = (c, diffs, got) => {
  failures += 1;
  console.error(`MISMATCH ${c.name}\n  policies: ${JSON.stringify(c.policies.length > 2000 ? `${c.policies.slice(0, 2000)}...` : c.policies)}`);
  const clip = (t) => (t.length > 2000 ? `${t.slice(0, 2000)}...` : t);
  if (c.entities.length) console.error(`  entities: ${clip(jsonText(c.entities))}`);
  console.error(`  request: ${clip(jsonText(c.request))}`);
  for (const d of diffs) console.error(`  ${d}`);
  if (got.message) console.error(`  our message: ${got.message}`);
};

all.forEach((c, i) => {
  const got = JSON.parse(lines[i]);
  if (got.error) {
    report(c, [`driver refused the case: ${got.error}`], got);
    return;
  }
  if (c.beyond) {
    // Past the independent engine's input limits: it must not take the
    // case, and we must refuse it at the stage named.
    let took;
    try {
      const w = oracle(c);
      took = c.beyond === 'entities-error' ? w.entities === 'ok' : w.request === 'ok';
    } catch {
      took = false;
    }
    const stage = c.beyond === 'entities-error' ? 'entities' : 'request';
    const diffs = [];
    if (took) diffs.push('the oracle takes this case; mark it `ours` instead of `beyond`');
    if (got[stage] !== 'error') diffs.push(`${stage}: want error / ours ${canon(got[stage])}`);
    if (diffs.length) report(c, diffs, got);
    return;
  }
  let want;
  try {
    want = oracle(c);
  } catch (e) {
    // A stack overflow inside the independent engine leaves it unusable, so
    // the run ends here. Such texts are ours alone: keep them out.
    report(c, [`the independent engine failed: ${e.message}`], got);
    console.error(`cedar_oracle_diff: stopped after the independent engine failed (seed ${seed})`);
    process.exit(1);
  }
  if (c.ours) {
    // A construct we refuse on purpose: the oracle must take it, and we must
    // refuse it at the stage named.
    const expected =
      c.ours === 'parse-error'
        ? { parse: 'error', entities: want.entities }
        : c.ours === 'entities-error'
          ? { parse: want.parse, json: want.json, entities: 'error' }
          : { parse: want.parse, json: want.json, entities: want.entities, request: 'error' };
    const diffs = differences(expected, got);
    const stage = c.ours === 'parse-error' ? want.parse : c.ours === 'entities-error' ? want.entities : want.request;
    if (stage !== 'ok') diffs.push('the oracle refuses this case too; drop the `ours` mark');
    if (diffs.length) report(c, diffs, got);
    return;
  }
  const diffs = differences(want, got, c.json === false ? FIELDS.filter((f) => f !== 'json') : FIELDS);
  if (diffs.length) report(c, diffs, got);
});

if (failures) {
  console.error(`cedar_oracle_diff: ${failures} of ${all.length} cases differ (generator seed ${seed}; replay with --seed ${seed})`);
  process.exit(1);
}
console.log(`cedar_oracle_diff: ${all.length} cases agree (${tableCases.length} from tables, ${genCases.length} generated, seed ${seed})`);
