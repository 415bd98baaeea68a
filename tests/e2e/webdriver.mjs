// A small WebDriver client for WebKitGTK's driver: it starts the driver, which starts the desktop
// program with automation allowed (VYT_TEST_AUTOMATION=1) and takes its window as the session's
// browsing context; commands are the standard ones over HTTP with JSON bodies. Clicks and typing
// are synthesised by the driver as real input to the window's own view.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { readFileSync, writeFileSync } from 'node:fs';
import { closedPort, LOOPBACK_SERVICES } from './support.mjs';

// The key of an element reference in the standard's JSON.
const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** An error answered by the driver, with its code ("no such element", "javascript error" ...). */
export class WebDriverError extends Error {
  constructor(command, value) {
    super(`${command}: ${value.error}: ${value.message}`);
    this.code = value.error;
  }
}

async function call(base, method, path, body) {
  const response = await fetch(`${base}${path}`, {
    method,
    headers: body === undefined ? {} : { 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const { value } = await response.json();
  if (!response.ok) throw new WebDriverError(`${method} ${path}`, value);
  return value;
}

/** Whether process `pid` runs (one that ended but is not reaped yet does not). */
function running(pid) {
  try {
    return !/^\d+ \(.*\) Z/.test(readFileSync(`/proc/${pid}/stat`, 'utf8'));
  } catch {
    return false;
  }
}

/** The processes `pid` started that still run. */
function runningChildren(pid) {
  try {
    return readFileSync(`/proc/${pid}/task/${pid}/children`, 'utf8').split(/\s+/).filter(Boolean).map(Number).filter(running);
  } catch {
    return [];
  }
}

/** Asks `pid` to close with SIGTERM (again after two seconds), SIGKILL after ten; answers when it ended. */
async function endProgram(pid) {
  const signals = [[0, 'SIGTERM'], [2_000, 'SIGTERM'], [10_000, 'SIGKILL']];
  const started = Date.now();
  while (running(pid)) {
    if (signals.length > 0 && Date.now() - started >= signals[0][0]) process.kill(pid, signals.shift()[1]);
    await sleep(100);
  }
}

/**
 * Starts WebKitWebDriver on a free loopback port with `env` (which the program it starts
 * inherits, with automation switched on and the page's service settings on loopback); answers
 * once the driver takes requests.
 */
export async function startDriver(env) {
  const port = await closedPort();
  const child = spawn('WebKitWebDriver', [`--port=${port}`], {
    // The page starts with its service settings on loopback, as the tests' browser pages do.
    env: { ...env, VYT_TEST_AUTOMATION: '1', VYT_TEST_PAGE_STORAGE: JSON.stringify(LOOPBACK_SERVICES) },
    stdio: ['ignore', 'inherit', 'inherit'],
  });
  const exited = once(child, 'exit');
  const base = `http://127.0.0.1:${port}`;
  for (const deadline = Date.now() + 20_000; ;) {
    if (child.exitCode !== null) throw new Error(`WebKitWebDriver exited with ${child.exitCode}`);
    try {
      const status = await call(base, 'GET', '/status');
      if (status.ready) break;
    } catch (error) {
      if (Date.now() > deadline) throw error;
    }
    await sleep(100);
  }
  return {
    base,
    child,
    /** Ends the programs the driver started, through their close protocol, then the driver. */
    async stop() {
      await Promise.all(runningChildren(child.pid).map(endProgram));
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      await exited;
    },
  };
}

/** A session whose browsing context is the window of `binary` started with `args`. */
export async function startSession(driver, binary, args = []) {
  const created = await call(driver.base, 'POST', '/session', {
    capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args } } },
  });
  const base = `${driver.base}/session/${created.sessionId}`;
  const send = (method, path, body) => call(base, method, path, body);
  const find = async (selector) => {
    const using = selector.startsWith('/') || selector.startsWith('(') ? 'xpath' : 'css selector';
    return (await send('POST', '/element', { using, value: selector }))[ELEMENT];
  };
  return {
    capabilities: created.capabilities,
    /** Runs `fn(arg)` in the page and answers its value (a promise is awaited). */
    evaluate: (fn, arg = null) => send('POST', '/execute/sync', {
      script: `return (${fn}).apply(null, arguments);`, args: [arg],
    }),
    find,
    /** Clicks the element `selector` (CSS, or XPath when it starts with "/" or "(") finds. */
    async click(selector) {
      await send('POST', `/element/${await find(selector)}/click`, {});
    },
    /** Clears the text field and types `text` into it. */
    async type(selector, text) {
      const element = await find(selector);
      await send('POST', `/element/${element}/clear`, {});
      await send('POST', `/element/${element}/value`, { text });
    },
    /** Presses and releases `key` (a character, or a WebDriver key code such as '\uE00C' for Escape). */
    async press(key) {
      await send('POST', '/actions', {
        actions: [{ type: 'key', id: 'keyboard', actions: [{ type: 'keyDown', value: key }, { type: 'keyUp', value: key }] }],
      });
    },
    /** Sets the files of the file input `selector` finds (it need not be shown). */
    async setFiles(selector, paths) {
      await send('POST', `/element/${await find(selector)}/value`, { text: paths.join('\n') });
    },
    async screenshot(path) {
      writeFileSync(path, Buffer.from(await send('GET', '/screenshot'), 'base64'));
    },
    setWindowSize: ({ width, height }) => send('POST', '/window/rect', { width, height }),
    async close() {
      await send('DELETE', '');
    },
  };
}

/** Waits until `check()` answers a truthy value; a driver error counts as not yet. */
export async function until(check, what, timeout = 60_000) {
  for (const deadline = Date.now() + timeout; ;) {
    try {
      const value = await check();
      if (value) return value;
    } catch (error) {
      if (!(error instanceof WebDriverError)) throw error;
    }
    if (Date.now() > deadline) throw new Error(`${what}: not within ${timeout} ms`);
    await sleep(150);
  }
}
