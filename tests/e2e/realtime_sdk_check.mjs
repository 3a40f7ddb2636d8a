// Cross-check of the fake real-time server with the official JS SDK. Run by
// tests/integration/realtime_sdk_test.cpp with the server's URL:
//   node realtime_sdk_check.mjs ws://127.0.0.1:<port>/connection/websocket
// A subscriber waits for a pushed command, a publisher publishes telemetry, and both leave when
// the test pushes {"action":"finish"}. Every step prints one line; any failure exits with 1.
import { Centrifuge } from 'centrifuge';
import WebSocket from 'ws';

const url = process.argv[2];
if (!url || !/^wss?:\/\/127\.0\.0\.1:\d+\//.test(url)) {
  console.log('usage: node realtime_sdk_check.mjs ws://127.0.0.1:<port>/connection/websocket');
  process.exit(2);
}

const CONTROL = 'private:miners#KEY-42';
const PUBLIC = 'public:miners#KEY';
const TELEMETRY = { mac: 'AA:BB', hashrate: 101.5, temps: [60, 61] };

function fail(msg) {
  console.log(`FAIL ${msg}`);
  process.exit(1);
}
setTimeout(() => fail('timeout'), 30000).unref();

const subscriber = new Centrifuge(url, { websocket: WebSocket, token: 'tok-js-sub' });
const publisher = new Centrifuge(url, { websocket: WebSocket, token: 'tok-js-pub' });
for (const [name, c] of [['subscriber', subscriber], ['publisher', publisher]]) {
  c.on('error', (ctx) => console.log(`${name} error ${JSON.stringify(ctx.error)}`));
  c.on('disconnected', (ctx) => console.log(`${name} disconnected ${ctx.code} ${ctx.reason}`));
}

const sub = subscriber.newSubscription(CONTROL);
let published = false;
sub.on('subscribed', () => console.log('subscribed'));
sub.on('error', (ctx) => fail(`subscription error ${JSON.stringify(ctx.error)}`));
sub.on('publication', async (ctx) => {
  console.log(`publication ${JSON.stringify(ctx.data)}`);
  if (ctx.data.action === 'finish') {
    subscriber.disconnect();
    publisher.disconnect();
    console.log('done');
    process.exit(0);
  }
  if (ctx.data.action !== 'reboot' || published) return;
  published = true;
  publisher.connect();
  try {
    await publisher.ready(10000);
    await publisher.publish(PUBLIC, TELEMETRY);
    console.log('published');
  } catch (e) {
    fail(`publish ${JSON.stringify(e)}`);
  }
});

sub.subscribe();
subscriber.connect();
subscriber.on('connected', (ctx) => console.log(`connected ${ctx.client}`));
