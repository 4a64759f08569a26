// Outside peer for the URL parser: reads a JSON array of URL texts from the
// file named by the first argument and writes one JSON line per text, with
// the components Node's WHATWG URL gives it, or {"error":true} when Node
// refuses it.
import { readFileSync } from 'node:fs';

const inputs = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const out = inputs.map((text) => {
  let u;
  try {
    u = new URL(text);
  } catch {
    return JSON.stringify({ error: true });
  }
  const { href, origin, protocol, username, password, hostname, port, pathname, search, hash } = u;
  return JSON.stringify({ href, origin, protocol, username, password, hostname, port, pathname, search, hash });
});
process.stdout.write(out.join('\n') + '\n');
