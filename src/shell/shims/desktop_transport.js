// Desktop window: calls go through the script-message handler "zorvex", which answers each
// message with the reply text, or with "bytes:" and the base64 of raw bytes (a reply value
// reaches the page as plain data only); events arrive through window.__zorvexDeliver, called by
// the shell.
const BYTES_REPLY = 'bytes:';

function decodeBytes(text) {
  const binary = atob(text.slice(BYTES_REPLY.length));
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
  return bytes.buffer;
}

const transport = {
  send(text, id) {
    window.webkit.messageHandlers.zorvex.postMessage(text).then(
      (reply) => {
        if (reply.startsWith(BYTES_REPLY)) receiveBytes(id, decodeBytes(reply));
        else receive(JSON.parse(reply));
      },
      (error) => settle(id, false, String(error && error.message ? error.message : error)),
    );
  },
};

Object.defineProperty(window, '__zorvexDeliver', { value: receive });
