// The work of scripts/sign-rs-allowlist (see there): node
// scripts/sign-rs-allowlist.mjs <allowlist.json> <admin-secret-file> <signed-file>
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { signAllowlist } from '../tests/peers/sign_manifest.mjs';
import { adminSecret, readObject } from './lib/admin-secret.mjs';

const [inPath, secretPath, outPath] = process.argv.slice(2);
const die = (text) => {
  process.stderr.write(`scripts/sign-rs-allowlist: ${text}\n`);
  process.exit(1);
};

// The supervisor reads the pair as <agent_class>.rs-allowlist.json and
// <agent_class>.rs-allowlist.sig: a signed file of another name would be
// a signature nobody checks.
const suffix = '.rs-allowlist.json';
if (!path.basename(outPath).endsWith(suffix) || path.basename(outPath) === suffix) {
  die(`${outPath}: name the signed file <agent_class>${suffix}, as the supervisor reads it`);
}
const sigPath = outPath.slice(0, -'.json'.length) + '.sig';
const secret = adminSecret(secretPath, die);
const doc = readObject(inPath, die);
const cls = path.basename(outPath).slice(0, -suffix.length);
if (doc.agent_class !== cls) die(`${inPath} names agent_class ${JSON.stringify(doc.agent_class)}, but the signed file is for ${cls}`);
doc.issued_at = Date.now();
const { pub, text, sig } = signAllowlist(secret, doc);
writeFileSync(outPath, text);
writeFileSync(sigPath, sig);
const until = doc.max_age_ms === undefined ? 'no expiry' : `valid until ${new Date(doc.issued_at + Number(doc.max_age_ms)).toISOString()}`;
process.stderr.write(`signed ${outPath} and ${path.basename(sigPath)}: org_id ${doc.org_id}, agent_class ${doc.agent_class}, version ${doc.version}, ${until}\n`);
process.stdout.write(pub + '\n');
