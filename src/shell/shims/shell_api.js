// The page's side of the shell: window.__ZORVEX_SHELL__ over a transport. The backend puts one
// transport script after this one, inside the same function scope; it defines `transport`
// ({send(text, id), sendBytes(frame, id)}) and feeds what arrives to receive() and receiveBytes().
'use strict';

const pending = new Map();
const callbacks = new Map();
let nextCallId = 1;
let nextCallbackId = 1;

function settle(id, ok, value) {
  const call = pending.get(id);
  if (!call) return;
  pending.delete(id);
  if (ok) call.resolve(value);
  else call.reject(value);
}

function receive(message) {
  if (!message || typeof message !== 'object') return;
  if (message.kind === 'reply') {
    settle(message.id, message.ok === true, message.ok === true ? message.value : message.error);
  } else if (message.kind === 'event') {
    const callback = callbacks.get(message.handler);
    if (callback) callback(message.message);
  } else if (message.kind === 'window-event') {
    window.dispatchEvent(new CustomEvent(message.name, { detail: message.detail }));
  }
}

function receiveBytes(id, bytes) {
  settle(id, true, bytes);
}

function failAll(error) {
  for (const id of [...pending.keys()]) settle(id, false, error);
}

function invoke(cmd, args) {
  return new Promise((resolve, reject) => {
    const id = nextCallId++;
    pending.set(id, { resolve, reject });
    transport.send(JSON.stringify({ kind: 'invoke', id, cmd, args: args ?? {} }), id);
  });
}

// A call whose body is raw bytes: the call id (8 bytes, little-endian), the length of the JSON
// head (4 bytes), the head {cmd, headers}, then the body.
function rawFrame(id, cmd, headers, body) {
  const head = new TextEncoder().encode(JSON.stringify({ cmd, headers: headers ?? {} }));
  const frame = new Uint8Array(12 + head.length + body.length);
  const view = new DataView(frame.buffer);
  view.setBigUint64(0, BigInt(id), true);
  view.setUint32(8, head.length, true);
  frame.set(head, 12);
  frame.set(body, 12 + head.length);
  return frame;
}

function invokeRaw(cmd, headers, body) {
  return new Promise((resolve, reject) => {
    const id = nextCallId++;
    pending.set(id, { resolve, reject });
    transport.sendBytes(rawFrame(id, cmd, headers, body), id);
  });
}

const shell = Object.freeze({
  invoke,
  invokeRaw,
  transformCallback(callback) {
    const id = nextCallbackId++;
    callbacks.set(id, callback);
    return id;
  },
  unregisterCallback(id) {
    callbacks.delete(id);
  },
});

Object.defineProperty(window, '__ZORVEX_SHELL__', { value: shell });
Object.defineProperty(window, '__ZORVEX_INSTALLED__', { value: true });
