// The work of scripts/sign-class-manifest (see there): node
// scripts/sign-class-manifest.mjs <manifest.json> <admin-secret-file> <signed-file>
import { writeFileSync } from 'node:fs';
import { signManifest } from '../tests/peers/sign_manifest.mjs';
import { adminSecret, readObject } from './lib/admin-secret.mjs';

const [manifestPath, secretPath, outPath] = process.argv.slice(2);
const die = (text) => {
  process.stderr.write(`scripts/sign-class-manifest: ${text}\n`);
  process.exit(1);
};

const secret = adminSecret(secretPath, die);
const manifest = readObject(manifestPath, die);
manifest.issued_at = Math.floor(Date.now() / 1000);
const { pub, text } = signManifest(secret, manifest);
writeFileSync(outPath, text);
const expires = new Date((manifest.issued_at + Number(manifest.max_age_secs ?? 0)) * 1000).toISOString();
process.stderr.write(`signed ${outPath}: org_id ${manifest.org_id}, agent_class ${manifest.agent_class}, valid until ${expires}\n`);
process.stdout.write(pub + '\n');
