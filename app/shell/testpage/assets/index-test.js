// A stand-in page until the web front-end lands: it proves the table, the command channel
// and the events of both transports. In the window the shell's user script gives
// window.__LUMETTO__ (the invoke key, emit, listen); over the HTTP mode the cookie carries
// the token and events come from /events.
const shell = window.__LUMETTO__;

export async function invoke(name, args = {}) {
  const headers = { 'Content-Type': 'application/json' };
  if (shell && shell.key) headers['X-Lumetto-Key'] = shell.key;
  const reply = await fetch('/ipc/' + encodeURIComponent(name), {
    method: 'POST', headers, body: JSON.stringify(args),
  });
  const type = reply.headers.get('Content-Type') || '';
  if (!reply.ok) throw new Error(await reply.text());
  if (type.startsWith('application/octet-stream')) return new Uint8Array(await reply.arrayBuffer());
  return reply.json();
}

const listeners = new Map();
export function listen(name, callback) {
  if (!listeners.has(name)) {
    listeners.set(name, []);
    if (shell && shell.listen) shell.listen(name, (payload) => fire(name, payload));
  }
  listeners.get(name).push(callback);
}
function fire(name, payload) {
  for (const callback of listeners.get(name) || []) callback(payload);
}

const seen = [];
if (!shell) {
  const stream = new EventSource('/events');
  stream.onopen = () => { document.body.dataset.events = 'open'; };
  stream.onmessage = () => {};
  for (const name of ['google-connected', 'google-import-finished', 'library-changed']) {
    stream.addEventListener(name, (event) => fire(name, JSON.parse(event.data)));
  }
}
for (const name of ['google-connected', 'google-import-finished', 'library-changed']) {
  listen(name, (payload) => {
    seen.push({ name, payload });
    const line = document.createElement('li');
    line.textContent = name + ' ' + JSON.stringify(payload);
    document.getElementById('events').append(line);
  });
}

window.lumettoTest = { invoke, listen, seen };

const root = document.getElementById('root');
root.innerHTML = '<h1>Lumetto</h1><p id="status">…</p><ul id="events"></ul>' +
  '<p><a id="outside" href="https://example.com/" target="_blank">example.com</a></p>';
invoke('manual_camera_available')
  .then((value) => { document.getElementById('status').textContent = '연결됨 ' + value; })
  .catch((error) => { document.getElementById('status').textContent = String(error); });
