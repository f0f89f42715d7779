// An independent DNS-over-QUIC server for interoperation tests: @matrixai/quic (quiche under
// Node) with a DoQ handler (RFC 9250: ALPN "doq", one query per stream behind a two-octet
// length) that forwards each query to a plain DNS server on 127.0.0.1 over UDP. Prints
// "ready HOST PORT" once it listens, and serves until SIGTERM.
//
//   node lab/npm/doq_peer.mjs --host 127.0.0.1 --cert PEM --key PEM --upstream PORT
import crypto from 'node:crypto';
import dgram from 'node:dgram';
import fs from 'node:fs';
import { QUICServer, events } from '@matrixai/quic';

const args = Object.fromEntries(
  process.argv.slice(2).reduce((pairs, word, i, all) =>
    (word.startsWith('--') ? [...pairs, [word.slice(2), all[i + 1]]] : pairs), []));

function forward(query) {
  return new Promise((resolve, reject) => {
    const socket = dgram.createSocket('udp4');
    const timer = setTimeout(() => { socket.close(); reject(new Error('upstream timeout')); }, 2000);
    socket.on('message', (reply) => { clearTimeout(timer); socket.close(); resolve(reply); });
    socket.send(query, Number(args.upstream), '127.0.0.1');
  });
}

async function serveStream(stream) {
  const chunks = [];
  for await (const chunk of stream.readable) chunks.push(Buffer.from(chunk));
  const frame = Buffer.concat(chunks);
  const query = frame.subarray(2, 2 + frame.readUInt16BE(0));
  const reply = await forward(query);
  const writer = stream.writable.getWriter();
  const length = Buffer.alloc(2);
  length.writeUInt16BE(reply.length);
  await writer.write(Buffer.concat([length, reply]));
  await writer.close();
}

// The server derives connection IDs from these signatures, and QUIC allows at most 20 octets
// for one: a truncated HMAC.
const hmac = (key, data) =>
  crypto.createHmac('sha256', Buffer.from(key)).update(Buffer.from(data)).digest().subarray(0, 20);
const server = new QUICServer({
  crypto: {
    key: crypto.randomBytes(32),
    ops: {
      sign: async (key, data) => hmac(key, data),
      verify: async (key, data, sig) => {
        const expected = hmac(key, data);
        return expected.length === sig.byteLength && crypto.timingSafeEqual(expected, Buffer.from(sig));
      },
    },
  },
  config: {
    key: fs.readFileSync(args.key, 'utf8'),
    cert: fs.readFileSync(args.cert, 'utf8'),
    applicationProtos: ['doq'],
    verifyPeer: false,
    maxIdleTimeout: 30000,
    // This server version fails on a 0-RTT packet that arrives before its connection is set
    // up (its acceptConnection reads the token of a 0-RTT header): tickets offer no early data.
    enableEarlyData: false,
  },
});
server.addEventListener(events.EventQUICServerConnection.name, (connectionEvent) => {
  connectionEvent.detail.addEventListener(events.EventQUICConnectionStream.name, (streamEvent) => {
    serveStream(streamEvent.detail).catch(() => streamEvent.detail.cancel?.());
  });
});
await server.start({ host: args.host, port: 0 });
process.stdout.write(`ready ${args.host} ${server.port}\n`);
process.on('SIGTERM', async () => {
  await server.stop({ force: true }).catch(() => {});
  process.exit(0);
});
