// What the trial signer checks before it signs a class manifest: every
// condition under which the system's verifier would refuse the signed file
// as Malformed, said by member and with what to change. The system itself
// only reports "Malformed"; this is where an operator learns why.
//
// parseManifestText keeps what JSON.parse would lose: integers of any size
// (as BigInt), a member given twice, and a number written with a fraction,
// an exponent or a sign (kept as its text, so the check can name it).

const MAX_DEPTH = 128;

// A number that is not a plain non-negative integer, kept as written.
export class WrittenNumber {
  constructor(text) {
    this.text = text;
  }
}

// Where a value sits, as an operator would write it:
// runtime.egress.lanes["web"].endpoints[0].host
export function memberPath(parts) {
  let out = '';
  for (const p of parts) {
    if (typeof p === 'number') out += `[${p}]`;
    else if (p.map) out += `[${JSON.stringify(p.key)}]`;
    else out += out === '' ? p.key : `.${p.key}`;
  }
  return out === '' ? 'the manifest' : out;
}

// Parses the file's text (already decoded from UTF-8). Objects come back
// without a prototype, so a member named "__proto__" is an ordinary member.
// Throws an Error whose message names the place and the fault.
export function parseManifestText(text) {
  let i = 0;
  const where = () => {
    const before = text.slice(0, i);
    const line = before.split('\n').length;
    return `line ${line} column ${i - before.lastIndexOf('\n')}`;
  };
  const fail = (what) => {
    throw new Error(`${what} at ${where()}`);
  };
  const ws = () => {
    while (i < text.length && ' \t\n\r'.includes(text[i])) ++i;
  };
  const NUMBER = /-?(?:0|[1-9][0-9]*)(?:\.[0-9]+)?(?:[eE][+-]?[0-9]+)?/y;
  const string = () => {
    const start = i++;
    while (i < text.length && text[i] !== '"') i += text[i] === '\\' ? 2 : 1;
    if (i >= text.length) fail('unterminated string');
    ++i;
    try {
      return JSON.parse(text.slice(start, i));
    } catch {
      i = start;
      return fail('invalid string (a raw control character or a bad escape)');
    }
  };
  const value = (path, depth) => {
    if (depth > MAX_DEPTH) fail('nested too deeply');
    ws();
    const c = text[i];
    if (c === '{') {
      ++i;
      const obj = Object.create(null);
      ws();
      if (text[i] === '}') {
        ++i;
        return obj;
      }
      for (;;) {
        ws();
        if (text[i] !== '"') fail('expected a member name');
        const key = string();
        if (Object.hasOwn(obj, key)) {
          throw new Error(`${memberPath(path)} names ${JSON.stringify(key)} twice: keep one (${where()})`);
        }
        ws();
        if (text[i] !== ':') fail("expected ':'");
        ++i;
        obj[key] = value([...path, { key }], depth + 1);
        ws();
        if (text[i] === ',') {
          ++i;
          continue;
        }
        if (text[i] === '}') {
          ++i;
          return obj;
        }
        fail("expected ',' or '}'");
      }
    }
    if (c === '[') {
      ++i;
      const arr = [];
      ws();
      if (text[i] === ']') {
        ++i;
        return arr;
      }
      for (;;) {
        arr.push(value([...path, arr.length], depth + 1));
        ws();
        if (text[i] === ',') {
          ++i;
          continue;
        }
        if (text[i] === ']') {
          ++i;
          return arr;
        }
        fail("expected ',' or ']'");
      }
    }
    if (c === '"') return string();
    for (const [word, v] of [['true', true], ['false', false], ['null', null]]) {
      if (text.startsWith(word, i)) {
        i += word.length;
        return v;
      }
    }
    NUMBER.lastIndex = i;
    const m = NUMBER.exec(text);
    if (!m) fail('expected a JSON value');
    i += m[0].length;
    return /^(?:0|[1-9][0-9]*)$/.test(m[0]) ? BigInt(m[0]) : new WrittenNumber(m[0]);
  };
  const v = value([], 0);
  ws();
  if (i < text.length) fail('unexpected text after the JSON value');
  return v;
}

// --- The egress texts, as the verifier tests them ---------------------------

const isDigit = (c) => c >= '0' && c <= '9';
const isAlpha = (c) => (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
const isHex = (c) => isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');

function validLabels(labels) {
  for (const l of labels) {
    if (l.length === 0 || l.length > 63 || l.startsWith('-') || l.endsWith('-')) return false;
    for (const c of l) if (!isAlpha(c) && !isDigit(c) && c !== '-') return false;
  }
  // An all-numeric last label would let an IPv4 literal pass as a name.
  return [...labels[labels.length - 1]].some((c) => !isDigit(c));
}

export function validHostPattern(p) {
  if (p.length === 0 || p.length > 253 || /[^\x00-\x7f]/.test(p)) return false;
  let labels = p.split('.');
  if (labels[0] === '*') {
    labels = labels.slice(1);
    if (labels.length < 2) return false;
  }
  return validLabels(labels);
}

function validIpv4(s) {
  const octets = s.split('.');
  return octets.length === 4 && octets.every((o) => /^(?:0|[1-9][0-9]{0,2})$/.test(o) && Number(o) <= 255);
}

function validIpv6(s) {
  const halves = s.split('::');
  if (halves.length > 2) return false;
  let groups = 0;
  for (let h = 0; h < halves.length; ++h) {
    if (halves[h] === '') continue;
    const parts = halves[h].split(':');
    for (let k = 0; k < parts.length; ++k) {
      const last = h === halves.length - 1 && k === parts.length - 1;
      if (last && parts[k].includes('.')) {
        if (!validIpv4(parts[k])) return false;
        groups += 2;
      } else if (parts[k].length >= 1 && parts[k].length <= 4 && [...parts[k]].every(isHex)) {
        groups += 1;
      } else {
        return false;
      }
    }
  }
  // "::" stands for at least one zero group.
  return halves.length === 2 ? groups <= 7 : groups === 8;
}

export function validCidr(s) {
  const slash = s.indexOf('/');
  if (slash < 0) return false;
  const addr = s.slice(0, slash);
  const prefix = s.slice(slash + 1).replace(/^\+/, '');
  if (!/^[0-9]+$/.test(prefix) || Number(prefix) > 255) return false;
  if (validIpv4(addr)) return Number(prefix) <= 32;
  if (validIpv6(addr)) return Number(prefix) <= 128;
  return false;
}

// --- The closed schema ------------------------------------------------------

const text = { what: 'a text', test: (v) => typeof v === 'string' };
const flag = { what: 'true or false', test: (v) => typeof v === 'boolean' };
const uint = (bits) => ({ int: (1n << BigInt(bits)) - 1n });
const oneOf = (...names) => ({ names });
const list = (of, extra) => ({ list: of, ...extra });
const mapOf = (of, extra) => ({ map: of, ...extra });
const record = (members) => ({ members });

const endpoint = record({
  host: {
    ...text,
    required: true,
    check: (v) =>
      validHostPattern(v)
        ? null
        : `is not a host name or a wildcard whose whole leading label is "*" (${JSON.stringify(v)}): write an ASCII ` +
          'name such as api.example.com or *.example.com, without a port, a trailing dot or an IP address',
  },
  port: { ...uint(16), required: true },
  allowed_ips: list(
    {
      ...text,
      check: (v) =>
        validCidr(v)
          ? null
          : `is not a CIDR block (${JSON.stringify(v)}): write an address and a prefix length, such as ` +
            '10.0.0.0/8 or fd00::/8',
    },
    { omitEmpty: 'leave allowed_ips out of an endpoint that names no address block' },
  ),
});

const lane = record({ endpoints: { ...list(endpoint), required: true } });

const runtime = record({
  profile: { ...oneOf('Enterprise', 'Standard'), required: true },
  assembler_pool_n: { ...uint(32), required: true },
  eib_required: { ...flag, required: true },
  provider_sidecars: { ...list(text), required: true },
  mcp_transports: { ...list(text), required: true },
  allowed_workload_selectors: { ...list(text), required: true },
  egress: record({
    lanes: {
      ...mapOf(lane, {
        omitEmpty: 'name at least one lane, or leave runtime.egress out for a class with no egress',
      }),
      required: true,
    },
  }),
});

const tool = record({
  target_rs_url: { ...text, required: true },
  http_method: { ...text, required: true },
  action: { ...list(text), required: true },
  resource: { ...text, required: true },
  provider: { ...text, required: true },
});

const manifest = record({
  org_id: { ...text, required: true },
  agent_class: { ...text, required: true },
  version: { ...uint(64), required: true },
  status: { ...oneOf('active', 'superseded'), required: true },
  issued_at: { ...uint(64), required: true },
  max_age_secs: { ...uint(64), required: true },
  entitled_tools: { ...mapOf(tool), required: true },
  runtime: { ...runtime, required: true },
  min_binary_version: text,
  admin_signature: text,
  admin_signing_kid: { ...text, omitEmptyText: 'give the signing key\'s identifier, or leave admin_signing_kid out' },
});

function describe(spec) {
  if (spec.int !== undefined) return `a whole number from 0 to ${spec.int}`;
  if (spec.names) return `one of ${spec.names.map((n) => JSON.stringify(n)).join(', ')} (exactly so written)`;
  if (spec.list) return `an array of ${spec.list.members ? 'objects' : 'texts'}`;
  if (spec.map || spec.members) return 'a JSON object';
  return spec.what;
}

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v) && !(v instanceof WrittenNumber);

// A text JSON.stringify would write with an escape the canonical form does
// not use: an unpaired UTF-16 surrogate, which is no Unicode character.
const unpaired = (s) => /[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/.test(s);

function checkValue(spec, v, path, out) {
  const at = memberPath(path);
  if (v === null) {
    out.push(
      spec.required
        ? `${at} is null: give it ${describe(spec)}`
        : `${at} is null: leave the member out (the signed form never holds null)`,
    );
    return;
  }
  if (spec.int !== undefined) {
    if (typeof v !== 'bigint' || v > spec.int) {
      const shown = v instanceof WrittenNumber ? ` (${v.text})` : '';
      out.push(`${at} must be ${describe(spec)}, without sign, fraction or exponent${shown}`);
    }
    return;
  }
  if (spec.names) {
    if (!spec.names.includes(v)) out.push(`${at} must be ${describe(spec)}`);
    return;
  }
  if (spec.list) {
    if (!Array.isArray(v)) return void out.push(`${at} must be ${describe(spec)}`);
    if (v.length === 0 && spec.omitEmpty) return void out.push(`${at} is empty: ${spec.omitEmpty}`);
    v.forEach((e, k) => checkValue(spec.list, e, [...path, k], out));
    return;
  }
  if (spec.map) {
    if (!isObject(v)) return void out.push(`${at} must be ${describe(spec)}`);
    const keys = Object.keys(v);
    if (keys.length === 0 && spec.omitEmpty) return void out.push(`${at} is empty: ${spec.omitEmpty}`);
    for (const key of keys) {
      if (unpaired(key)) out.push(`${at} has a name with an unpaired UTF-16 surrogate: write valid Unicode`);
      checkValue(spec.map, v[key], [...path, { key, map: true }], out);
    }
    return;
  }
  if (spec.members) {
    if (!isObject(v)) return void out.push(`${at} must be ${describe(spec)}`);
    for (const key of Object.keys(v)) {
      if (!Object.hasOwn(spec.members, key)) {
        out.push(`${memberPath([...path, { key }])} is not a member here: remove it (names are case-sensitive)`);
      }
    }
    for (const [key, member] of Object.entries(spec.members)) {
      if (Object.hasOwn(v, key)) checkValue(member, v[key], [...path, { key }], out);
      else if (member.required) out.push(`${memberPath([...path, { key }])} is missing: add it (${describe(member)})`);
    }
    return;
  }
  if (!spec.test(v)) return void out.push(`${at} must be ${describe(spec)}`);
  if (typeof v === 'string') {
    if (unpaired(v)) return void out.push(`${at} holds an unpaired UTF-16 surrogate: write valid Unicode`);
    if (v === '' && spec.omitEmptyText) return void out.push(`${at} is empty: ${spec.omitEmptyText}`);
  }
  const problem = spec.check?.(v);
  if (problem) out.push(`${at} ${problem}`);
}

// Every reason the verifier would call the signed form of `m` Malformed, one
// text per fault; empty when there is none. `admin_signature` is not looked
// at beyond its type: the signer replaces it.
export function manifestProblems(m) {
  const out = [];
  checkValue(manifest, m, [], out);
  return out;
}
