// What the account end-to-end tests share: the loopback test provider run as a program of its
// own, and a walk of the files a run left behind for the secret scans.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { bins, dataUnderHome, freshHome, startBridge } from './support.mjs';

/**
 * Starts the provider program; resolves with its port, panel address and playlist address. With
 * `mediaDirectory` its live channels play the media files there (and its playlist lists HLS).
 */
export async function startProvider(user, password, streams, mediaDirectory) {
  const args = [user, password, String(streams), ...(mediaDirectory ? [mediaDirectory] : [])];
  const child = spawn(bins.accountProvider, args, { stdio: ['pipe', 'pipe', 'inherit'] });
  const [line] = await once(createInterface({ input: child.stdout }), 'line');
  const [port, serverUrl, playlistUrl] = line.split(' ');
  return { port, serverUrl, playlistUrl, stop: () => child.stdin.end() };
}

/** Every regular file under `root`. */
export function filesUnder(root) {
  const found = [];
  const walk = (dir) => {
    for (const name of readdirSync(dir)) {
      const path = join(dir, name);
      const kind = statSync(path);
      if (kind.isDirectory()) walk(path);
      else if (kind.isFile()) found.push(path);  // not the link inbox's socket
    }
  };
  walk(root);
  return found;
}

/** The files under `root` whose bytes hold `text`. */
export const filesHolding = (root, text) => filesUnder(root).filter((path) => readFileSync(path).includes(text));

/**
 * Starts the test provider and the program in a fresh home that reaches it through the test-only
 * reroute; fills `running` with `provider`, `home` (the data directory, the vault beside it and
 * the protection key) and `bridge`.
 */
export async function startAccountSession(running, user, password, streams, mediaDirectory) {
  running.provider = await startProvider(user, password, streams, mediaDirectory);
  const session = freshHome();
  dataUnderHome(session);
  session.env.VYT_TEST_ACCOUNT_PROVIDER_PORT = running.provider.port;
  running.home = session.home;
  running.bridge = await startBridge(bins.zorvex, [], session);
}
