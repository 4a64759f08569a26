// The work of scripts/sign-class-manifest (see there): node
// scripts/sign-class-manifest.mjs <manifest.json> <admin-secret-file> <signed-file>
import { readFileSync, writeFileSync } from 'node:fs';
import { signManifestValue } from '../tests/peers/sign_manifest.mjs';
import { adminSecret } from './lib/admin-secret.mjs';
import { manifestProblems, parseManifestText } from './lib/class-manifest-check.mjs';

const [manifestPath, secretPath, outPath] = process.argv.slice(2);
const die = (text) => {
  process.stderr.write(`scripts/sign-class-manifest: ${text}\n`);
  process.exit(1);
};

// The manifest first: a refused one makes no secret file.
let bytes, source, manifest;
try {
  bytes = readFileSync(manifestPath);
} catch (e) {
  die(`${manifestPath}: ${e.message}`);
}
try {
  source = new TextDecoder('utf-8', { fatal: true }).decode(bytes);
} catch {
  die(`${manifestPath} is not UTF-8 text: save it as UTF-8`);
}
try {
  manifest = parseManifestText(source);
} catch (e) {
  die(`${manifestPath} is not JSON the signer can read: ${e.message}`);
}
if (manifest === null || typeof manifest !== 'object' || Array.isArray(manifest)) die(`${manifestPath} is no JSON object`);
// Both are replaced: the signature by the new one, issued_at by now.
delete manifest.admin_signature;
manifest.issued_at = BigInt(Math.floor(Date.now() / 1000));
const problems = manifestProblems(manifest);
if (problems.length > 0) {
  die(
    `refusing to sign ${manifestPath}: the supervisor, the attach proxy and \`class validate\` would refuse the ` +
      `signed file as Malformed:\n${problems.map((p) => `  ${p}\n`).join('')}nothing was signed or written`,
  );
}

const secret = adminSecret(secretPath, die);
const { pub, text } = signManifestValue(secret, manifest);
writeFileSync(outPath, text);
const end = manifest.issued_at + manifest.max_age_secs;
const until = end <= 8640000000000n ? new Date(Number(end) * 1000).toISOString() : `Unix time ${end}`;
process.stderr.write(`signed ${outPath}: org_id ${manifest.org_id}, agent_class ${manifest.agent_class}, valid until ${until}\n`);
process.stdout.write(pub + '\n');
