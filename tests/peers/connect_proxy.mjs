// A stand-in HTTP proxy for the C++ tests, on Node's own HTTP server: it
// answers CONNECT only. Every host asked for is taken to be 127.0.0.1 (the
// origin's name is the proxy's to resolve, so a test can name its origin by
// the name in its certificate), the tunnel is opened with a 200 answer and
// bytes are relayed both ways.
//
//   node connect_proxy.mjs [STATUS]
//
// Prints "port N" once listening on 127.0.0.1. With STATUS, every CONNECT is
// refused with that status instead. When standard input closes, prints one
// line per CONNECT received, its target, a tab and its Proxy-Authorization
// value ("-" without one), then "end", and exits.
import http from 'node:http';
import net from 'node:net';

const refuse = process.argv[2] ? Number(process.argv[2]) : 0;
const seen = [];
const sockets = new Set();

const server = http.createServer((req, res) => {
  res.writeHead(405, { connection: 'close' });
  res.end();
});

server.on('connect', (req, socket, head) => {
  sockets.add(socket);
  socket.on('close', () => sockets.delete(socket));
  socket.on('error', () => socket.destroy());
  seen.push(`${req.url}\t${req.headers['proxy-authorization'] ?? '-'}`);
  if (refuse) {
    socket.end(`HTTP/1.1 ${refuse} Refused\r\nProxy-Authenticate: Basic realm="test"\r\nContent-Length: 0\r\n\r\n`);
    return;
  }
  const port = Number(req.url.slice(req.url.lastIndexOf(':') + 1));
  const upstream = net.connect(port, '127.0.0.1', () => {
    socket.write('HTTP/1.1 200 Connection established\r\n\r\n');
    if (head.length) upstream.write(head);
    upstream.pipe(socket);
    socket.pipe(upstream);
  });
  sockets.add(upstream);
  upstream.on('close', () => sockets.delete(upstream));
  upstream.on('error', () => socket.destroy());
  socket.on('close', () => upstream.destroy());
});

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`port ${server.address().port}\n`);
});

process.stdin.on('data', () => {});
process.stdin.on('end', () => {
  for (const s of seen) process.stdout.write(`${s}\n`);
  process.stdout.write('end\n');
  for (const s of sockets) s.destroy();
  server.close(() => process.exit(0));
});
