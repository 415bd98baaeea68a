// Desktop window: calls go through the script-message handler "zorvex", which answers each
// message with the reply text (or an ArrayBuffer for raw bytes); events arrive through
// window.__zorvexDeliver, called by the shell.
const transport = {
  send(text, id) {
    window.webkit.messageHandlers.zorvex.postMessage(text).then(
      (reply) => {
        if (reply instanceof ArrayBuffer) receiveBytes(id, reply);
        else receive(JSON.parse(reply));
      },
      (error) => settle(id, false, String(error && error.message ? error.message : error)),
    );
  },
};

Object.defineProperty(window, '__zorvexDeliver', { value: receive });
