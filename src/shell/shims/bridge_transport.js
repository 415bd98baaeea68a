// Browser bridge: one WebSocket to the bridge of the same origin. The per-launch token comes
// in the address the bridge printed; it is moved out of the address bar into this tab's
// session storage, so reloading the tab keeps it and copying the address does not leak it.
const TOKEN_KEY = 'zorvex.bridge-token';
const params = new URLSearchParams(location.search);
if (params.has('token')) {
  sessionStorage.setItem(TOKEN_KEY, params.get('token') ?? '');
  params.delete('token');
  const query = params.toString();
  history.replaceState(history.state, '', location.pathname + (query ? `?${query}` : '') + location.hash);
}
const token = sessionStorage.getItem(TOKEN_KEY) ?? '';

const focusFrame = (focused) => JSON.stringify({ kind: 'focus', focused });

let socket = null;
let queue = [];

function connect() {
  const current = new WebSocket(`ws://${location.host}/__zorvex/ipc?token=${encodeURIComponent(token)}`);
  current.binaryType = 'arraybuffer';
  current.onopen = () => {
    // The core keeps one focus state for the window: a page that opens focused (and so gets no
    // focus event) says so first, or a blur another tab sent on leaving would still hold.
    current.send(focusFrame(document.hasFocus()));
    for (const frame of queue) current.send(frame);
    queue = [];
  };
  current.onmessage = (event) => {
    if (typeof event.data === 'string') {
      receive(JSON.parse(event.data));
    } else {
      const id = Number(new DataView(event.data).getBigUint64(0, true));
      receiveBytes(id, event.data.slice(8));
    }
  };
  current.onclose = () => {
    if (socket === current) socket = null;
    queue = [];
    failAll('shell-disconnected');
    // The program closed or restarted: tell the page even when no call was waiting.
    window.dispatchEvent(new CustomEvent('native-connection-closed'));
  };
  socket = current;
}

// Text and binary frames alike: a raw call travels as one binary frame.
function sendFrame(frame) {
  if (!socket) connect();
  if (socket.readyState === WebSocket.OPEN) socket.send(frame);
  else queue.push(frame);
}

const transport = {
  send(text) {
    sendFrame(text);
  },
  sendBytes(frame) {
    sendFrame(frame);
  },
};

connect();
window.addEventListener('focus', () => transport.send(focusFrame(true)));
window.addEventListener('blur', () => transport.send(focusFrame(false)));
