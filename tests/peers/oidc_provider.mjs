// A real OpenID provider for the OAuth tests: npm `oidc-provider` over HTTPS
// on 127.0.0.1, with the provider's own sign-in, consent and device pages,
// and a scripted browser that walks those pages the way a user would.
//
//   node oidc_provider.mjs serve --cert F --key F --client JSON [--client JSON ...]
//        [--scope S ...] [--device-interval N] [--access-token-ttl N]
//     Serves until its standard input closes or it gets SIGTERM. When ready it
//     prints one line on standard output, {"port":N,"issuer":"https://127.0.0.1:N"},
//     and nothing else ever goes there (the library's notices go to stderr).
//     --cert / --key   PEM files of a server certificate for 127.0.0.1 (a test
//                      CA's leaf) and its private key.
//     --client JSON    one client's metadata, as oidc-provider takes it, e.g.
//                      a device-flow public client:
//                        {"client_id":"cli","token_endpoint_auth_method":"none",
//                         "grant_types":["urn:ietf:params:oauth:grant-type:device_code","refresh_token"],
//                         "response_types":[],"redirect_uris":[]}
//                      a code-flow confidential client (client_secret_basic):
//                        {"client_id":"web","client_secret":"s+e:c/ret",
//                         "token_endpoint_auth_method":"client_secret_basic",
//                         "grant_types":["authorization_code","refresh_token"],
//                         "redirect_uris":["https://127.0.0.1/cb"]}
//     --scope S        an extra scope the provider accepts (besides openid,
//                      offline_access, email and profile), e.g. "repo".
//     --device-interval N  the "interval" the device authorization answer
//                      carries (the library sends none, which means 5 s).
//     --access-token-ttl N  access token lifetime in seconds (default 3600).
//   Behaviour: the discovery document is at /.well-known/openid-configuration;
//   PKCE is required on every authorization request and only S256 is
//   accepted; every client allowed the refresh_token grant gets a refresh
//   token (no offline_access or consent prompt needed), and each refresh
//   rotates it (the old one is spent; replaying it revokes the grant);
//   revocation is on (/token/revocation). Any login name signs in with any
//   password; the subject is the login name (userinfo adds email
//   "{login}@example.com" and name). ID tokens are RS256 under a key made at
//   start, published at the jwks_uri.
//
//   node oidc_provider.mjs browse --ca F --url URL --login NAME --decision approve|deny
//        [--user-code CODE]
//     Acts as the user's browser: opens URL (an authorization request, or the
//     device flow's verification_uri with --user-code, or its
//     verification_uri_complete), follows the provider's redirects, keeps its
//     cookies, confirms or aborts the device code, signs in as NAME, consents
//     (approve) or aborts the interaction (deny). Prints one JSON line:
//     {"outcome":"redirect","location":"…"} when the provider sends the
//     browser away from itself (the code flow's redirect_uri with code or
//     error), {"outcome":"device-approved"}, or {"outcome":"device-denied"};
//     exits 1 with the reason on stderr for anything else.
//
//   node oidc_provider.mjs revoke --ca F --issuer URL --client-id ID
//        [--client-secret S] --token T [--hint refresh_token|access_token]
//     Revokes a token at the provider's revocation endpoint (HTTP Basic when a
//     secret is given); prints {"status":N}.
import { readFileSync } from 'node:fs';
import https from 'node:https';
import { createPrivateKey, generateKeyPairSync, randomBytes } from 'node:crypto';

function parseArgs(argv) {
  const out = { _: [] };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (!a.startsWith('--')) { out._.push(a); continue; }
    const key = a.slice(2);
    const value = argv[++i];
    if (value === undefined) throw new Error(`option ${a} needs a value`);
    (out[key] ??= []).push(value);
  }
  return out;
}
const one = (args, key, fallback) => {
  const v = args[key];
  if (v === undefined) {
    if (fallback !== undefined) return fallback;
    throw new Error(`missing --${key}`);
  }
  return v[v.length - 1];
};

async function serve(args) {
  // The library's notices are written with console.info, which is stdout;
  // stdout is reserved for the ready line.
  console.info = console.error;
  const { default: Provider } = await import('oidc-provider');

  const clients = (args.client ?? []).map((c) => JSON.parse(c));
  const extraScopes = args.scope ?? [];
  const deviceInterval = args['device-interval'] ? Number(one(args, 'device-interval')) : undefined;
  const accessTtl = Number(one(args, 'access-token-ttl', '3600'));
  // The key comes back as PEM and is exported from a key object of its own:
  // exporting the generated key object itself as a JWK can deadlock Node
  // (the garbage collector finalises the generation job, which takes the
  // lock the export holds).
  const { privateKey: pem } = generateKeyPairSync('rsa', {
    modulusLength: 2048,
    publicKeyEncoding: { type: 'spki', format: 'pem' },
    privateKeyEncoding: { type: 'pkcs8', format: 'pem' },
  });
  const jwk = { ...createPrivateKey(pem).export({ format: 'jwk' }), kid: 'test-rs256', alg: 'RS256', use: 'sig' };

  const server = https.createServer({ cert: readFileSync(one(args, 'cert')), key: readFileSync(one(args, 'key')) });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  const { port } = server.address();
  const issuer = `https://127.0.0.1:${port}`;

  const provider = new Provider(issuer, {
    clients,
    jwks: { keys: [jwk] },
    cookies: { keys: [randomBytes(32).toString('hex')] },
    scopes: ['openid', 'offline_access', ...extraScopes],
    claims: { openid: ['sub'], email: ['email', 'email_verified'], profile: ['name'] },
    pkce: { required: () => true },
    features: {
      devInteractions: { enabled: true },
      deviceFlow: { enabled: true },
      revocation: { enabled: true },
    },
    issueRefreshToken: async (_ctx, client) => client.grantTypeAllowed('refresh_token'),
    rotateRefreshToken: true,
    ttl: {
      AccessToken: accessTtl,
      AuthorizationCode: 600,
      DeviceCode: 600,
      IdToken: 3600,
      Interaction: 3600,
      Grant: 14 * 24 * 3600,
      RefreshToken: 14 * 24 * 3600,
      Session: 14 * 24 * 3600,
    },
    async findAccount(_ctx, sub) {
      return {
        accountId: sub,
        async claims() {
          return { sub, email: `${sub}@example.com`, email_verified: true, name: sub };
        },
      };
    },
  });
  if (deviceInterval !== undefined) {
    provider.use(async (ctx, next) => {
      await next();
      if (ctx.oidc?.route === 'device_authorization' && ctx.status === 200 && ctx.body) {
        ctx.body = { ...ctx.body, interval: deviceInterval };
      }
    });
  }
  server.on('request', provider.callback());

  // Nothing is kept, so there is nothing to wind down.
  const stop = () => process.exit(0);
  process.on('SIGTERM', stop);
  process.stdin.on('end', stop);
  process.stdin.resume();
  process.stdout.write(`${JSON.stringify({ port, issuer })}\n`);
}

// A small cookie jar: name and path, sent on requests under the path.
class Jar {
  constructor() { this.cookies = new Map(); }
  take(setCookie) {
    for (const line of setCookie ?? []) {
      const [pair, ...attrs] = line.split(';').map((s) => s.trim());
      const eq = pair.indexOf('=');
      const name = pair.slice(0, eq);
      const value = pair.slice(eq + 1);
      let path = '/';
      let gone = value === '';
      for (const a of attrs) {
        const [k, v] = a.split('=');
        if (k.toLowerCase() === 'path') path = v;
        if (k.toLowerCase() === 'expires' && Date.parse(v) < Date.now()) gone = true;
        if (k.toLowerCase() === 'max-age' && Number(v) <= 0) gone = true;
      }
      const key = `${name}\0${path}`;
      if (gone) this.cookies.delete(key);
      else this.cookies.set(key, { name, value, path });
    }
  }
  header(pathname) {
    const sent = [...this.cookies.values()].filter(
      (c) => pathname === c.path || pathname.startsWith(c.path.endsWith('/') ? c.path : `${c.path}/`),
    );
    return sent.map((c) => `${c.name}=${c.value}`).join('; ');
  }
}

function request(ca, jar, method, url, form, headers = {}) {
  const u = new URL(url);
  const body = form ? new URLSearchParams(form).toString() : undefined;
  const h = { ...headers };
  const cookie = jar?.header(u.pathname);
  if (cookie) h.cookie = cookie;
  if (body !== undefined) {
    h['content-type'] = 'application/x-www-form-urlencoded';
    h['content-length'] = Buffer.byteLength(body);
  }
  return new Promise((resolve, reject) => {
    const req = https.request(u, { method, ca, headers: h }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        jar?.take(res.headers['set-cookie']);
        resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString('utf8') });
      });
    });
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

const unescapeHtml = (s) => s.replace(/&quot;/g, '"').replace(/&#39;/g, "'").replace(/&#x27;/g, "'")
  .replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&amp;/g, '&');

// Every form of a page: its id, action and the inputs that carry a value.
function formsOf(html) {
  const forms = [];
  for (const m of html.matchAll(/<form\b([^>]*)>([\s\S]*?)<\/form>/g)) {
    const attr = (src, name) => {
      const a = new RegExp(`\\b${name}="([^"]*)"`).exec(src);
      return a ? unescapeHtml(a[1]) : undefined;
    };
    const fields = {};
    for (const i of m[2].matchAll(/<input\b([^>]*)>/g)) {
      const name = attr(i[1], 'name');
      const value = attr(i[1], 'value');
      if (name !== undefined && value !== undefined) fields[name] = value;
    }
    forms.push({ id: attr(m[1], 'id'), action: attr(m[1], 'action'), fields });
  }
  return forms;
}

async function browse(args) {
  const ca = readFileSync(one(args, 'ca'));
  const login = one(args, 'login');
  const decision = one(args, 'decision');
  if (decision !== 'approve' && decision !== 'deny') throw new Error('--decision is approve or deny');
  const userCode = args['user-code'] ? one(args, 'user-code') : undefined;
  const jar = new Jar();
  let url = one(args, 'url');
  const origin = new URL(url).origin;
  let res = await request(ca, jar, 'GET', url);
  for (let step = 0; step < 30; step++) {
    if (res.status >= 300 && res.status < 400) {
      const next = new URL(res.headers.location, url).href;
      if (new URL(next).origin !== origin) return { outcome: 'redirect', location: next };
      url = next;
      res = await request(ca, jar, 'GET', url);
      continue;
    }
    const forms = formsOf(res.body);
    const post = async (form, extra) => {
      url = new URL(form.action, url).href;
      res = await request(ca, jar, 'POST', url, { ...form.fields, ...extra });
    };
    const input = forms.find((f) => f.id === 'op.deviceInputForm');
    const confirm = forms.find((f) => f.id === 'op.deviceConfirmForm');
    const prompt = forms.find((f) => f.fields.prompt === 'login' || f.fields.prompt === 'consent');
    if (res.status === 200 && /<title>Sign-in Success<\/title>/.test(res.body)) return { outcome: 'device-approved' };
    if (/The Sign-in request was interrupted/.test(res.body)) return { outcome: 'device-denied' };
    if (res.status === 200 && input) {
      if (!userCode) throw new Error('the provider asks for the user code; pass --user-code');
      await post(input, { user_code: userCode });
    } else if (res.status === 200 && confirm) {
      await post(confirm, decision === 'deny' ? { abort: 'yes' } : {});
    } else if (res.status === 200 && prompt?.fields.prompt === 'login') {
      if (decision === 'deny') {
        const abort = /href="([^"]*\/abort)"/.exec(res.body);
        if (!abort) throw new Error('no abort link on the sign-in page');
        url = new URL(unescapeHtml(abort[1]), url).href;
        res = await request(ca, jar, 'GET', url);
      } else {
        await post(prompt, { login, password: 'any' });
      }
    } else if (res.status === 200 && prompt?.fields.prompt === 'consent') {
      await post(prompt, {});
    } else if (res.status === 200 && forms.length === 1 && !forms[0].id) {
      // The auto-submitting form the verification_uri_complete answers with.
      await post(forms[0], {});
    } else {
      throw new Error(`unexpected page at ${url}: HTTP ${res.status}: ${res.body.slice(0, 400)}`);
    }
  }
  throw new Error('too many steps');
}

async function revoke(args) {
  const ca = readFileSync(one(args, 'ca'));
  const issuer = one(args, 'issuer');
  const id = one(args, 'client-id');
  const secret = args['client-secret'] ? one(args, 'client-secret') : undefined;
  const form = { token: one(args, 'token'), token_type_hint: one(args, 'hint', 'refresh_token') };
  const headers = {};
  if (secret !== undefined) {
    const enc = (s) => encodeURIComponent(s).replace(/%20/g, '+');
    headers.authorization = `Basic ${Buffer.from(`${enc(id)}:${enc(secret)}`).toString('base64')}`;
  } else {
    form.client_id = id;
  }
  const doc = await request(ca, null, 'GET', `${issuer}/.well-known/openid-configuration`);
  const endpoint = JSON.parse(doc.body).revocation_endpoint;
  const res = await request(ca, null, 'POST', endpoint, form, headers);
  return { status: res.status };
}

try {
  const args = parseArgs(process.argv.slice(2));
  const mode = args._[0];
  if (mode === 'serve') await serve(args);
  else if (mode === 'browse') process.stdout.write(`${JSON.stringify(await browse(args))}\n`);
  else if (mode === 'revoke') process.stdout.write(`${JSON.stringify(await revoke(args))}\n`);
  else throw new Error('usage: oidc_provider.mjs serve|browse|revoke …');
} catch (e) {
  process.stderr.write(`oidc_provider.mjs: ${e.message}\n`);
  process.exit(1);
}
