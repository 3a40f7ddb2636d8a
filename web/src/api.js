// The hub's own JSON API. Requests go to the page's origin, so the session cookie set by a
// successful authorisation travels with every call.
import router from './router.js';

export class ApiError extends Error {
  constructor(message, status = 0, data = null) {
    super(message);
    this.status = status;
    this.data = data;
  }
}

function parse(text) {
  if (!text) return null;
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

function messageOf(data) {
  if (data && typeof data === 'object') {
    if (typeof data.message === 'string' && data.message) return data.message;
    if (data.result && typeof data.result === 'object' && typeof data.result.message === 'string') {
      return data.result.message;
    }
    if (typeof data.result === 'string' && data.result) return data.result;
  }
  if (typeof data === 'string') return data.trim();
  return '';
}

// Sends one request and answers the decoded body. `accept` lists extra statuses whose body is
// still the answer (a scan whose miner types could not be fetched answers 404 with its list).
export async function request(method, path, body, { accept = [], raw = false } = {}) {
  const init = { method, credentials: 'same-origin', headers: { Accept: 'application/json' } };
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  let res;
  try {
    res = await fetch(path, init);
  } catch (e) {
    throw new ApiError(e && e.message ? e.message : String(e));
  }
  const text = await res.text();
  const data = raw && res.ok ? text : parse(text);
  if (res.status === 401) {
    if (router.currentRoute.value.path !== '/auth') router.push('/auth');
    throw new ApiError('Unauthorized', 401, data);
  }
  if (!res.ok && !accept.includes(res.status)) {
    throw new ApiError(messageOf(data) || `${res.status} ${res.statusText}`, res.status, data);
  }
  return data;
}

export const api = {
  authorize: (token) => request('POST', '/api/v1/devices/authorization', { token }),
  signOut: () => request('POST', '/api/v1/sign_out'),
  listTokens: () => request('GET', '/api/v1/list_tokens'),
  removeToken: (id) => request('DELETE', '/api/v1/remove_token', { id }),
  listDevices: () => request('GET', '/api/v1/devices/list'),
  scan: (type, value) =>
    request('POST', '/api/v1/devices/scan_network', { ips: [{ type, value }] }, { accept: [404] }),
  minerTypes: () => request('GET', '/api/v1/devices/miner_types'),
  append: (devices) => request('POST', '/api/v1/devices/append', { devices }),
  removeDevice: (id) => request('DELETE', '/api/v1/devices/remove', { id }),
  changePassword: (id, login, password) =>
    request('PATCH', '/api/v1/devices/change_password', { id, login, password }),
  config: () => request('GET', '/api/v1/config'),
  updateConfig: (config) => request('POST', '/api/v1/config/update', { config }),
  logs: () => request('GET', '/api/v1/logs', undefined, { raw: true }),
};
