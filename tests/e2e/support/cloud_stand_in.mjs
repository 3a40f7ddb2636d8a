// A small cloud for the browser tests: key check, miner types, registration, telemetry and
// removal, each recorded so that a test can see what the hub sent.
import http from 'node:http';

export const GOOD_KEY = '3f2b8c1e-7a4d-4e5f-9b6a-1c2d3e4f5a6b';
export const SECOND_KEY = '9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d';
export const WORKSPACES = { [GOOD_KEY]: 'Farm North', [SECOND_KEY]: 'Farm South' };

export const MINER_TYPES = [
  { id: 11, title: 'Antminer S19j Pro', code: 'antminer-s19j-pro' },
  { id: 12, title: 'Antminer S9', code: 'antminer-s9' },
  { id: 13, title: 'Antminer L3+', code: 'antminer-l3-plus' },
  { id: 14, title: 'Whatsminer M30S', code: 'whatsminer-m30s' },
];

export async function startCloud() {
  const calls = [];
  let nextId = 501;
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const body = Buffer.concat(chunks).toString();
      const key = req.headers['x-api-token'] || '';
      calls.push({ method: req.method, url: req.url, key, body });
      const answer = (status, value) => {
        res.writeHead(status, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify(value));
      };
      const url = req.url;
      if (req.method === 'GET' && url === '/api/v1/auth/hub/check-token') {
        if (WORKSPACES[key]) {
          return answer(200, { message: 'Authorization successful.', workspace_name: WORKSPACES[key] });
        }
        return answer(401, { message: 'Invalid token' });
      }
      if (req.method === 'GET' && url === '/api/v1/miner-types') return answer(200, MINER_TYPES);
      if (!WORKSPACES[key]) return answer(401, { message: 'Invalid token' });
      if (req.method === 'POST' && url.startsWith('/api/v1/miners/create/')) {
        const id = nextId++;
        return answer(201, { id, token: `miner-token-${id}` });
      }
      if (req.method === 'PATCH' && url.startsWith('/api/v1/miners/update/')) {
        return answer(200, { message: 'Updated' });
      }
      if (req.method === 'DELETE' && url.startsWith('/api/v1/miners/destroy/')) {
        return answer(200, { message: 'Miner deleted' });
      }
      return answer(404, { message: 'Not found' });
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    calls,
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections();
        server.close(resolve);
      }),
  };
}
