// Outside peer for the attach proxy: the official TypeScript SDK's client,
// over standard input and output of a spawned command (the proxy itself, or
// socat connected to its seat). The input file holds {command, args, env,
// steps}; each step is {"list": true}, {"call": {name, arguments}} or
// {"concurrent": [calls]} or {"sleep": ms}; holdMs keeps the session open after
// the last step. Prints one JSON object: the server's record and
// each step's result or error (name, code, message).
import { readFileSync } from 'node:fs';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const input = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const transport = new StdioClientTransport({
  command: input.command,
  args: input.args ?? [],
  env: { ...process.env, ...(input.env ?? {}) },
  stderr: 'pipe',
});
let stderr = '';
transport.stderr?.on('data', (d) => { stderr += d.toString(); });

const client = new Client({ name: 'attach-test', version: '1.0.0' });
const out = { steps: [] };

async function outcome(p) {
  try {
    return { ok: await p };
  } catch (e) {
    return { error: { name: e.name, code: e.code ?? null, message: e.message } };
  }
}

try {
  await client.connect(transport);
  out.server = client.getServerVersion();
  out.capabilities = client.getServerCapabilities();
  out.instructions = client.getInstructions();
  for (const step of input.steps ?? []) {
    if (step.list) out.steps.push(await outcome(client.listTools()));
    else if (step.call) out.steps.push(await outcome(client.callTool(step.call)));
    else if (step.sleep) { await new Promise((r) => setTimeout(r, step.sleep)); out.steps.push(null); }
    else if (step.concurrent) out.steps.push(await Promise.all(step.concurrent.map((c) => outcome(client.callTool(c)))));
  }
  if (input.holdMs) await new Promise((r) => setTimeout(r, input.holdMs));
} catch (e) {
  out.connectError = { name: e.name, message: e.message };
}
await client.close().catch(() => {});
out.stderr = stderr;
process.stdout.write(JSON.stringify(out));
process.exit(0);
