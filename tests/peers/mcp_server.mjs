// Outside peer for the MCP client: the official TypeScript SDK's server over
// streamable HTTP on 127.0.0.1. Arguments: "stateful" (answers as an event
// stream), "json" (stateful, enableJsonResponse) or "stateless"; and
// "advertise" to list the experimental capability "brelk-vesk-v7-2-5".
// Prints the port on its first line. The tool "record" answers with the raw
// text of the tools/call message it got; GET /_log gives every request seen
// (method, session id header, protocol version header, body). The tool
// "sealed" answers with an encrypted envelope given in its arguments.
import http from 'node:http';
import { randomUUID } from 'node:crypto';
import { Server } from '@modelcontextprotocol/sdk/server/index.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { CallToolRequestSchema, ListToolsRequestSchema } from '@modelcontextprotocol/sdk/types.js';

const mode = process.argv[2] ?? 'stateful';
const advertise = process.argv.includes('advertise');
const log = [];
let lastCall = '';

function makeServer() {
  const capabilities = { tools: {} };
  if (advertise) capabilities.experimental = { 'brelk-vesk-v7-2-5': {} };
  const server = new Server({ name: 'peer', version: '1.0.0' }, { capabilities });
  server.setRequestHandler(ListToolsRequestSchema, async () => ({ tools: [] }));
  server.setRequestHandler(CallToolRequestSchema, async (request) => {
    if (request.params.name === 'fails') return { content: [{ type: 'text', text: 'it failed' }], isError: true };
    // "sealed" answers with the envelope the test sealed and passed as the
    // argument "ct" (flagged as an error when "fail" is true).
    if (request.params.name === 'sealed') {
      const args = request.params.arguments ?? {};
      return {
        content: [{ type: 'text', text: 'not the envelope' }],
        _meta: { 'vesk/tbac': { token: 'AA', enc: { ct: args.ct } } },
        isError: args.fail === true,
      };
    }
    return { content: [{ type: 'text', text: lastCall }] };
  });
  return server;
}

const sessions = new Map();

const httpServer = http.createServer(async (req, res) => {
  if (req.method === 'GET' && req.url === '/_log') {
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify(log));
    return;
  }
  const chunks = [];
  for await (const c of req) chunks.push(c);
  const raw = Buffer.concat(chunks).toString('utf8');
  log.push({
    method: req.method,
    session: req.headers['mcp-session-id'] ?? null,
    version: req.headers['mcp-protocol-version'] ?? null,
    accept: req.headers['accept'] ?? null,
    body: raw,
  });
  let parsed;
  if (raw.length > 0) {
    parsed = JSON.parse(raw);
    if (parsed.method === 'tools/call') lastCall = raw;
  }
  if (mode === 'stateless') {
    const server = makeServer();
    const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: undefined });
    res.on('close', () => { transport.close(); server.close(); });
    await server.connect(transport);
    await transport.handleRequest(req, res, parsed);
    return;
  }
  const sid = req.headers['mcp-session-id'];
  let transport = sid ? sessions.get(sid) : undefined;
  if (!transport) {
    if (sid || !parsed || parsed.method !== 'initialize') {
      res.writeHead(sid ? 404 : 400).end();
      return;
    }
    transport = new StreamableHTTPServerTransport({
      sessionIdGenerator: () => randomUUID(),
      enableJsonResponse: mode === 'json',
      onsessioninitialized: (id) => sessions.set(id, transport),
    });
    transport.onclose = () => { if (transport.sessionId) sessions.delete(transport.sessionId); };
    await makeServer().connect(transport);
  }
  await transport.handleRequest(req, res, parsed);
});

httpServer.listen(0, '127.0.0.1', () => {
  process.stdout.write(`${httpServer.address().port}\n`);
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
