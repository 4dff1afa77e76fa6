// Every call of the page goes through here: JSON requests whose failures
// carry a short text for the section to show, and the one event stream.

export class ApiError extends Error {
  constructor(text, status = 0) {
    super(text);
    this.status = status;
  }
}

async function request(method, path, body) {
  const opts = { method, cache: 'no-store', headers: {} };
  if (body !== undefined) {
    opts.headers['Content-Type'] = 'application/json';
    opts.body = JSON.stringify(body);
  }
  let resp;
  try {
    resp = await fetch(path, opts);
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
    const why = data && typeof data.error === 'string' ? data.error : `HTTP ${resp.status}`;
    throw new ApiError(why, resp.status);
  }
  return data;
}

export const get = (path) => request('GET', path);
export const post = (path, body) => request('POST', path, body);
export const put = (path, body) => request('PUT', path, body);

// The event stream: the current summary at once, then every change.
// EventSource reconnects by itself; state() hears 'open', 'retry' or 'closed'.
export function openStream(handlers, state) {
  if (!window.EventSource) {
    state('unsupported');
    return null;
  }
  const es = new EventSource('/api/v1/events');
  es.onopen = () => state('open');
  es.onerror = () => state(es.readyState === EventSource.CLOSED ? 'closed' : 'retry');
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
  return es;
}
