// Desktop window: calls go through the script-message handler "zorvex", which answers each
// message with the reply text, or with "bytes:" and the base64 of raw bytes (a message value
// crosses as plain data only, so a raw call goes out as "raw:" and the base64 of its frame);
// events arrive through window.__zorvexDeliver, called by the shell.
const BYTES_REPLY = 'bytes:';
const RAW_CALL = 'raw:';

function decodeBytes(text) {
  const binary = atob(text.slice(BYTES_REPLY.length));
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
  return bytes.buffer;
}

function encodeBytes(bytes) {
  let binary = '';
  for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(binary);
}

function post(text, id) {
  window.webkit.messageHandlers.zorvex.postMessage(text).then(
    (reply) => {
      if (reply.startsWith(BYTES_REPLY)) receiveBytes(id, decodeBytes(reply));
      else receive(JSON.parse(reply));
    },
    (error) => settle(id, false, String(error && error.message ? error.message : error)),
  );
}

const transport = {
  send(text, id) {
    post(text, id);
  },
  sendBytes(frame, id) {
    post(RAW_CALL + encodeBytes(frame), id);
  },
};

Object.defineProperty(window, '__zorvexDeliver', { value: receive });
