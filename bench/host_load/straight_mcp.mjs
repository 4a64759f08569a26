// The MCP upstream called straight, past the host, by a client of the
// bench's own: the exchanges of the assembler's MCP flight (initialize,
// notifications/initialized, one tools/call, DELETE of the session), with the
// headers the host's client sends, on one connection kept alive as the
// host's HTTP client keeps its connection to an origin (up to 4 s idle).
// The initialize and tools/call bodies are the ones the host itself sent
// (the stand-in keeps them), so the tools/call carries the host's own token
// and the stand-in checks it and seals its answer exactly as for the host.
import https from 'node:https';

export class StraightMcp {
  constructor(url, ca) {
    this.url = new URL(url);
    this.agent = new https.Agent({ keepAlive: true, maxSockets: 1, timeout: 4000, ca });
  }

  // One HTTP exchange on the kept connection: status, headers, body text.
  exchange(method, headers, body) {
    return new Promise((resolve, reject) => {
      const req = https.request(this.url, { method, headers, agent: this.agent }, (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, text: Buffer.concat(chunks).toString('utf8') }));
        res.on('error', reject);
      });
      req.on('error', reject);
      req.end(body);
    });
  }

  headers(session, body) {
    const h = { accept: 'application/json, text/event-stream' };
    if (body) h['content-type'] = 'application/json';
    if (session) {
      h['mcp-session-id'] = session.id;
      h['mcp-protocol-version'] = session.version;
    }
    return h;
  }

  // The JSON-RPC result of one request's answer (the stand-in answers in
  // JSON, not in an event stream).
  static resultOf(what, r) {
    if (r.status !== 200) throw new Error(`${what}: HTTP ${r.status}: ${r.text.slice(0, 200)}`);
    const m = JSON.parse(r.text);
    if (m.error) throw new Error(`${what}: error ${m.error.code}: ${m.error.message}`);
    return m.result;
  }

  // initialize with the host's body, then notifications/initialized.
  async open(initializeBody) {
    const r = await this.exchange('POST', this.headers(null, true), initializeBody);
    const result = StraightMcp.resultOf('initialize', r);
    const session = { id: r.headers['mcp-session-id'], version: result?.protocolVersion };
    if (!session.id) throw new Error('initialize: no session id');
    const n = await this.exchange('POST', this.headers(session, true), JSON.stringify({ jsonrpc: '2.0', method: 'notifications/initialized' }));
    if (n.status < 200 || n.status > 299) throw new Error(`notifications/initialized: HTTP ${n.status}`);
    return session;
  }

  // The host's tools/call on an open session: its result.
  async call(session, toolsCallBody) {
    return StraightMcp.resultOf('tools/call', await this.exchange('POST', this.headers(session, true), toolsCallBody));
  }

  async close(session) {
    const r = await this.exchange('DELETE', this.headers(session, false));
    if (r.status !== 200 && r.status !== 405) throw new Error(`DELETE: HTTP ${r.status}`);
  }

  // The flight's whole sequence: the tools/call result. The session is
  // deleted whether or not the call succeeded, as the flight does.
  async flight(initializeBody, toolsCallBody) {
    const session = await this.open(initializeBody);
    try {
      return await this.call(session, toolsCallBody);
    } finally {
      await this.close(session);
    }
  }

  destroy() { this.agent.destroy(); }
}

// True when the tool result is the stand-in's sealed answer: it checked
// the token and sealed the answer under the token's response key.
export const sealed = (result) => !result?.isError && typeof result?._meta?.['vesk/tbac']?.enc?.ct === 'string';
