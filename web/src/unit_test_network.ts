// Set up before every unit test file: the page's fetch reaches only this machine. An address off
// it fails at once as a network failure, so no test can ask an outside service, however it came
// by the address (the built-in service addresses included). Tests that replace fetch themselves
// are unaffected.
const realFetch = globalThis.fetch;
const LOOPBACK = /^(127\.\d{1,3}\.\d{1,3}\.\d{1,3}|localhost|\[::1\])$/;

globalThis.fetch = (input: RequestInfo | URL, init?: RequestInit): Promise<Response> => {
  const address = new URL(input instanceof Request ? input.url : String(input));
  if (!LOOPBACK.test(address.hostname)) {
    return Promise.reject(new TypeError(`fetch failed: ${address.origin} is not on this machine`));
  }
  return realFetch(input, init);
};
