// Every call of the page goes through here: JSON requests whose failures
// carry a short text for the section to show, and the one event stream.

export class ApiError extends Error {
  constructor(text, status = 0) {
    super(text);
    this.status = status;
  }
}

// The address of a route, however the page was opened: fetch refuses a URL
// that carries a user name and password (http://user:pass@host/), and the
// browser sends the credentials it already holds for the host by itself.
export function url(path) {
  const u = new URL(path, location.href);
  u.username = '';
  u.password = '';
  return u.href;
}

async function request(method, path, body) {
  const opts = { method, cache: 'no-store', headers: {} };
  if (body !== undefined) {
    opts.headers['Content-Type'] = 'application/json';
    opts.body = JSON.stringify(body);
  }
  let resp;
  try {
    resp = await fetch(url(path), opts);
  } catch {
    throw new ApiError('无法连接服务器');
  }
  const text = await resp.text();
  let data = null;
  try {
    data = text ? JSON.parse(text) : null;
  } catch {
    if (resp.ok) throw new ApiError('服务器返回了无法解析的内容', resp.status);
  }
  if (!resp.ok) {
    let why = data && typeof data.error === 'string' ? data.error : `HTTP ${resp.status}`;
    if (resp.status === 401) why = '需要重新登录（HTTP 401）';
    else if (resp.status === 502 || resp.status === 503 || resp.status === 504) why = `服务器暂时不可用（HTTP ${resp.status}）`;
    throw new ApiError(why, resp.status);
  }
  return data;
}

export const get = (path) => request('GET', path);
export const post = (path, body) => request('POST', path, body);
export const put = (path, body) => request('PUT', path, body);

const FIRST_RETRY_MS = 1000;
const LAST_RETRY_MS = 15000;

// The event stream: the current summary at once, then every change. A stream
// that ends for any reason (a proxy's 502 while the server restarts, a 401,
// the server gone) is opened again after a delay that doubles up to 15 s.
// state() hears 'open' (first time), 'reopened' (after a break: the caller
// fetches what the stream could not carry), 'retry' or 'unsupported'.
// query() gives the query of each connection (the notifications' since).
export function openStream(handlers, state, query = () => '') {
  if (!window.EventSource) {
    state('unsupported');
    return;
  }
  let es = null;
  let delay = FIRST_RETRY_MS;
  let timer = null;
  let opened = false;
  let broken = false;
  const connect = () => {
    clearTimeout(timer);
    timer = null;
    const q = query();
    es = new EventSource(url('/api/v1/events' + (q ? '?' + q : '')));
    es.onopen = () => {
      delay = FIRST_RETRY_MS;
      state(broken ? 'reopened' : 'open');
      opened = true;
      broken = false;
    };
    // EventSource retries some failures by itself and gives up on others
    // (any answer that is not a stream): the page retries them all alike.
    es.onerror = () => {
      es.close();
      es = null;
      broken = opened || broken;
      state('retry');
      timer = setTimeout(connect, delay);
      delay = Math.min(delay * 2, LAST_RETRY_MS);
    };
    for (const [name, fn] of Object.entries(handlers)) {
      es.addEventListener(name, (ev) => {
        let data;
        try {
          data = JSON.parse(ev.data);
        } catch {
          return; // a broken frame is skipped
        }
        fn(data);
      });
    }
  };
  // A waiting retry runs at once when the owner comes back to the tab or the
  // device's network returns.
  const now = () => {
    if (timer) connect();
  };
  window.addEventListener('online', now);
  document.addEventListener('visibilitychange', () => document.visibilityState === 'visible' && now());
  connect();
}
