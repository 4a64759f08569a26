// Outside peer for the URL parser: reads a JSON array of URL texts (or of
// [reference, base] pairs, read as new URL(reference, base)) from the file
// named by the first argument and writes one JSON line per entry, with the
// components Node's WHATWG URL gives it, or {"error":true} when Node refuses
// it.
import { readFileSync } from 'node:fs';

const inputs = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const out = inputs.map((text) => {
  let u;
  try {
    u = Array.isArray(text) ? new URL(text[0], text[1]) : new URL(text);
  } catch {
    return JSON.stringify({ error: true });
  }
  const { href, origin, protocol, username, password, hostname, port, pathname, search, hash } = u;
  return JSON.stringify({ href, origin, protocol, username, password, hostname, port, pathname, search, hash });
});
process.stdout.write(out.join('\n') + '\n');
