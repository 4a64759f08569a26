// Seeded generator of small Cedar cases for cedar_oracle_diff.mjs: one to
// three policies over a small universe of entities, with random scopes and
// conditions up to a small depth, random entity attributes and hierarchies
// (cycles and absent parents included) and random requests. Texts are laid
// out with every line ending (LF, CRLF, a bare CR), comments before
// conditions, and now and then Unicode white space between tokens; patterns
// spell their stars every way; values now and then use the refused `__expr`
// escape. Only constructs both engines accept are drawn, plus a few plain
// syntax slips and those escapes; nesting stays
// far below the independent engine's stack limit. Integers in JSON stay
// within ±2^53.

// mulberry32: small, fast, and the same sequence for the same seed.
function rng(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

export function generate(seed, count) {
  const r = rng(seed);
  const int = (n) => Math.floor(r() * n);
  const pick = (xs) => xs[int(xs.length)];
  const chance = (p) => r() < p;

  const users = ['alice', 'bob', 'carol'];
  const groups = ['g1', 'g2', 'g3'];
  const docs = ['d1', 'd2'];
  const attrNames = ['a', 'b', 'level', 'tags', 'owner', 'rec', 'addr', 'lim'];
  const strings = ['', 'a', 'ab', 'abc', 'b*', 'x y', '\u00e7'];
  const bigInts = ['9223372036854775807', '-9223372036854775808', '4611686018427387904', '3037000500'];
  const ips = ['10.0.0.1', '10.0.0.0/8', '127.0.0.1', '::1', '224.1.1.1', 'ff00::/8', '192.168.1.0/24', '::ffff:1.2.3.4'];
  // A star in a pattern: only \* is literal, any other spelling a wildcard.
  const star = () => pick(['*', '*', '\\*', '\\u{2a}', '\\u{2A}', '\\x2a', '\\x2A', '\\u{0002a}']);
  const eol = () => pick(['\n', '\n', '\r\n', '\r']);
  const spaces = ['\u000b', '\u000c', '\u0085', '\u00a0', '\u1680', '\u2003', '\u200a', '\u2028', '\u2029', '\u202f', '\u205f', '\u3000'];
  const decs = ['0.0', '1.5', '-1.5', '1.5000', '922337203685477.5807', '-0.0001', '12.34'];

  const uidText = (u) => `${u.type}::"${u.id}"`;
  const anyUid = () =>
    pick([
      { type: 'User', id: pick(users) },
      { type: 'Group', id: pick(groups) },
      { type: 'Doc', id: pick(docs) },
      { type: 'Action', id: pick(['view', 'edit', 'all']) },
      { type: 'User', id: 'nobody' },
    ]);

  // A JSON attribute value (depth-bounded).
  function jsonValue(depth) {
    const k = int(depth > 1 ? 7 : 10);
    switch (k) {
      case 0: return chance(0.5);
      case 1: return int(20) - 5;
      case 2: return pick([9007199254740991, -9007199254740991, 4294967296]);
      case 3: return pick(strings);
      case 4: return { __entity: anyUid() };
      case 5: return { __extn: { fn: 'ip', arg: pick(ips) } };
      case 6: return { __extn: { fn: 'decimal', arg: pick(decs) } };
      case 7: return Array.from({ length: int(4) }, () => jsonValue(depth + 1));
      case 8: {
        const o = {};
        for (let i = int(3); i > 0; i -= 1) o[pick(attrNames)] = jsonValue(depth + 1);
        return o;
      }
      default:
        if (chance(0.005)) return null;
        if (chance(0.005)) return 1.5;
        if (chance(0.01)) return { __expr: pick(['1', 'principal', '"s"']) };
        if (chance(0.01)) return { __expr: pick([1, true, {}]) };  // a record, not the escape
        return int(3);
    }
  }

  function entities() {
    const out = [];
    const all = [
      ...users.map((id) => ({ type: 'User', id })),
      ...groups.map((id) => ({ type: 'Group', id })),
      ...docs.map((id) => ({ type: 'Doc', id })),
      { type: 'Action', id: 'view' },
      { type: 'Action', id: 'edit' },
    ];
    // Parents point one way (users to groups, a group to a later group, a
    // document to a later document or a group), with now and then an edge
    // back that closes a cycle, which both readers must refuse.
    const later = (type, list, id) => list.slice(list.indexOf(id) + 1).map((x) => ({ type, id: x }));
    for (const u of all) {
      if (chance(0.2)) continue;  // absent from the set
      const attrs = {};
      for (let i = int(4); i > 0; i -= 1) attrs[pick(attrNames)] = jsonValue(1);
      let choices;
      if (u.type === 'User') choices = groups.map((id) => ({ type: 'Group', id }));
      else if (u.type === 'Group') choices = later('Group', groups, u.id);
      else if (u.type === 'Doc') choices = [...later('Doc', docs, u.id), { type: 'Group', id: pick(groups) }];
      else choices = [{ type: 'Action', id: 'all' }];
      if (chance(0.006)) choices = [...choices, pick(all)];
      const parents = [];
      for (let i = int(3); i > 0 && choices.length; i -= 1) parents.push(pick(choices));
      out.push({ uid: u, attrs, parents });
    }
    return out;
  }

  // Expression text; every compound part is bracketed so that precedence
  // never decides what was meant.
  function expr(depth) {
    if (depth <= 0 || chance(0.25)) return leaf();
    const e = () => expr(depth - 1);
    switch (int(22)) {
      case 0: return `(${e()} && ${e()})`;
      case 1: return `(${e()} || ${e()})`;
      case 2: return `(!${e()})`;
      case 3: return `(${e()} ${pick(['==', '!='])} ${e()})`;
      case 4: return `(${e()} ${pick(['<', '<=', '>', '>='])} ${e()})`;
      case 5: return `(${e()} ${pick(['+', '-', '*'])} ${e()})`;
      case 6: return `(-${e()})`;
      case 7: return `(if ${e()} then ${e()} else ${e()})`;
      case 8: return `(${e()} has ${pick(attrNames)})`;
      case 9: return `${pick(['principal', 'resource', 'context', e()])}.${pick(attrNames)}`;
      case 10: return `${pick(['principal', 'resource', e()])}["${pick(attrNames)}"]`;
      case 11: return `(${e()} in ${pick([uidText(anyUid()), `[${uidText(anyUid())}, ${uidText(anyUid())}]`, e()])})`;
      case 12: return `(${e()} is ${pick(['User', 'Group', 'Doc'])}${chance(0.3) ? ` in ${uidText(anyUid())}` : ''})`;
      case 13: return `(${e()} like "${pick([`${star()}`, `a${star()}`, `${star()}b`, 'a\\*', '', `${star()}c${star()}`, 'x y'])}")`;
      case 14: return `[${Array.from({ length: int(3) }, e).join(', ')}]`;
      case 15: return `{${Array.from({ length: int(3) }, () => `${pick(attrNames)}: ${e()}`).join(', ')}}`;
      case 16: return `${e()}.${pick(['contains', 'containsAll', 'containsAny'])}(${e()})`;
      case 17: return `${pick([`ip("${pick(ips)}")`, e()])}.${pick(['isIpv4', 'isIpv6', 'isLoopback', 'isMulticast'])}()`;
      case 18: return `${pick([`ip("${pick(ips)}")`, e()])}.isInRange(${pick([`ip("${pick(ips)}")`, e()])})`;
      case 19: return `${pick([`decimal("${pick(decs)}")`, e()])}.${pick(['lessThan', 'lessThanOrEqual', 'greaterThan', 'greaterThanOrEqual'])}(${pick([`decimal("${pick(decs)}")`, e()])})`;
      case 20: return `(principal.${pick(attrNames)} ${pick(['==', '>', '<='])} ${leaf()})`;
      default: return `(${e()} && ${e()} && ${e()} || ${e()})`;
    }
  }

  // Mostly well-typed conditions, so that decisions other than errors come
  // up often; `expr` supplies the ill-typed parts.
  function cond(depth) {
    const c = () => (depth > 0 ? cond(depth - 1) : pick(['true', 'false', `(principal has ${pick(attrNames)})`]));
    const n = () => num(depth);
    switch (int(14)) {
      case 0: return `(${c()} && ${c()})`;
      case 1: return `(${c()} || ${c()})`;
      case 2: return `(!${c()})`;
      case 3: return `(${n()} ${pick(['<', '<=', '>', '>=', '==', '!='])} ${n()})`;
      case 4: return `(${pick(['principal', 'resource', 'context', 'principal.owner', 'resource.owner'])} has ${pick(attrNames)})`;
      case 5: return `(${pick(['principal', 'resource', 'principal.owner', 'context.a'])} in ${pick([uidText(anyUid()), `[${uidText(anyUid())}, ${uidText(anyUid())}]`])})`;
      case 6: return `(${pick(['principal', 'resource', 'resource.owner'])} is ${pick(['User', 'Group', 'Doc'])}${chance(0.4) ? ` in ${uidText(anyUid())}` : ''})`;
      case 7: return `(${pick(['"abc"', '"x y"', '"a*c"', 'principal.a', 'context.b'])} like "${pick([star(), `a${star()}`, `${star()}c`, `x${star()}y`, `${star()}b${star()}`, `a${star()}c`])}")`;
      case 8: return `(if ${c()} then ${c()} else ${c()})`;
      case 9: return `[${n()}, ${n()}].${pick(['contains', 'containsAny', 'containsAll'])}(${pick([n(), `[${n()}]`, 'principal.tags', 'context.a'])})`;
      case 10: return `ip("${pick(ips)}").${pick(['isIpv4', 'isIpv6', 'isLoopback', 'isMulticast'])}()`;
      case 11: return `${pick([`ip("${pick(ips)}")`, 'principal.addr', 'context.a'])}.isInRange(ip("${pick(ips)}"))`;
      case 12: return `${pick([`decimal("${pick(decs)}")`, 'principal.lim'])}.${pick(['lessThan', 'greaterThanOrEqual'])}(decimal("${pick(decs)}"))`;
      default: return `(${pick(['principal', 'resource', 'context', 'action'])} == ${pick([uidText(anyUid()), 'principal', 'resource.owner', 'principal.owner'])})`;
    }
  }

  function num(depth) {
    switch (int(depth > 0 ? 6 : 3)) {
      case 0: return String(int(12) - 2);
      case 1: return pick(['principal.level', 'principal.a', 'context.n', 'resource.level', 'principal.b']);
      case 2: return chance(0.8) ? String(int(100)) : pick(bigInts);
      case 3: return `(${num(depth - 1)} ${pick(['+', '-', '*'])} ${num(depth - 1)})`;
      case 4: return `(-${num(depth - 1)})`;
      default: return `(if ${cond(depth - 1)} then ${num(depth - 1)} else ${num(depth - 1)})`;
    }
  }

  function leaf() {
    switch (int(11)) {
      case 0: return pick(['true', 'false']);
      case 1: return String(int(10));
      case 2: return pick(bigInts);
      case 3: return `-${int(10)}`;
      case 4: return `"${pick(strings)}"`;
      case 5: return pick(['principal', 'action', 'resource', 'context']);
      case 6: return uidText(anyUid());
      case 7: return `ip("${pick(ips)}")`;
      case 8: return `decimal("${pick(decs)}")`;
      case 9: return `principal.${pick(attrNames)}`;
      default: return pick(['[]', '{}', '[1, 2]', 'context.n']);
    }
  }

  function scope(kind) {
    const k = int(8);
    if (kind === 'action') {
      if (k === 0) return `action == Action::"${pick(['view', 'edit', 'all'])}"`;
      if (k === 1) return `action in Action::"${pick(['view', 'all'])}"`;
      if (k === 2) return `action in [${Array.from({ length: int(3) }, () => `Action::"${pick(['view', 'edit', 'all'])}"`).join(', ')}]`;
      return 'action';
    }
    const t = kind === 'principal' ? 'User' : 'Doc';
    if (k === 0) return `${kind} == ${uidText(anyUid())}`;
    if (k === 1) return `${kind} in ${uidText(anyUid())}`;
    if (k === 2) return `${kind} is ${pick([t, 'Group'])}`;
    if (k === 3) return `${kind} is ${t} in ${uidText(anyUid())}`;
    return kind;
  }

  function policy() {
    let p = '';
    if (chance(0.2)) p += `@id("${pick(['x', 'policy0', 'policy9'])}") `;
    p += `${chance(0.7) ? 'permit' : 'forbid'}(${scope('principal')}, ${scope('action')}, ${scope('resource')})`;
    for (let i = int(3); i > 0; i -= 1) {
      // A comment before a condition ends at the line ending that follows
      // it, whichever it is; the condition after it counts.
      if (chance(0.15)) p += ` // note${eol()}`;
      p += ` ${chance(0.7) ? 'when' : 'unless'} { ${chance(0.75) ? cond(2) : expr(3)} }`;
    }
    return `${p};`;
  }

  // Replaces some spaces outside string literals by other white space.
  function respace(text) {
    let out = '';
    let inString = false;
    for (let i = 0; i < text.length; i += 1) {
      const c = text[i];
      if (inString) {
        out += c;
        if (c === '\\') {
          out += text[i + 1] ?? '';
          i += 1;
        } else if (c === '"') {
          inString = false;
        }
        continue;
      }
      if (c === '"') inString = true;
      out += c === ' ' && chance(0.3) ? pick(spaces) : c;
    }
    return out;
  }

  // A few slips that both engines must refuse at the same place.
  function slip(text) {
    switch (int(5)) {
      case 0: return text.replace(/;$/, '');
      case 1: return text.replace('(', '( ,');
      case 2: return text.replace(/\)(?=[^)]*$)/, '');
      case 3: return `${text} @`;
      default: return text.replace('when {', 'when {{');
    }
  }

  const out = [];
  for (let i = 0; i < count; i += 1) {
    let policies = Array.from({ length: 1 + int(3) }, policy).join(eol());
    if (chance(0.03)) policies = slip(policies);
    if (chance(0.1)) policies = respace(policies);
    const ctx = {};
    for (let k = int(3); k > 0; k -= 1) ctx[pick(['n', 'a', 'b', 'level'])] = jsonValue(2);
    out.push({
      name: `generated[${i}]`,
      policies,
      entities: entities(),
      request: {
        principal: { type: 'User', id: pick([...users, 'nobody']) },
        action: { type: 'Action', id: pick(['view', 'edit', 'all']) },
        resource: { type: 'Doc', id: pick([...docs, 'none']) },
        context: ctx,
      },
    });
  }
  return out;
}
