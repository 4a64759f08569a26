// Outside peer for the canonical JSON writer: reads one JSON document per
// line from the file named by the first argument and writes, one per line,
// its canonical form as the npm package "canonicalize" produces it.
import { readFileSync } from 'node:fs';
import canonicalize from 'canonicalize';

const lines = readFileSync(process.argv[2], 'utf8').split('\n').filter((l) => l.length > 0);
const out = lines.map((l) => canonicalize(JSON.parse(l)));
process.stdout.write(out.join('\n') + '\n');
