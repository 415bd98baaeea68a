// Sudden death, again and again, on one data directory: every life starts zorvex --serve on the
// same home, lets the test look at what the last life left, then lets it write until SIGKILL
// arrives at a random moment. The bridge is never stopped, only killed, so the home stays.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { once } from 'node:events';
import { rmSync } from 'node:fs';
import { join } from 'node:path';
import { bins, freshHome, startBridge } from './support.mjs';

/** Runs a program to its end; never rejects, the exit code says how it went. */
export function run(program, args) {
  return new Promise((resolve) => {
    execFile(program, args, { maxBuffer: 64 << 20 }, (error, stdout, stderr) => {
      resolve({ code: error ? error.code : 0, stdout, stderr });
    });
  });
}

let requests = 0;

/** Calls a command of the life at `address`: { value } or, when the call failed, { error }. */
export async function call(address, command, args) {
  const argv = [address, command];
  if (args !== undefined) argv.push(JSON.stringify({ ...args, requestId: `crash-${requests += 1}` }));
  const reply = await run(bins.call, argv);
  return reply.code === 0 ? { value: JSON.parse(reply.stdout) } : { error: reply.stderr.trim() || `exit ${reply.code}` };
}

/** Like call, for a command that must succeed because its life is not over yet. */
export async function mustCall(address, command, args) {
  const { value, error } = await call(address, command, args);
  assert.equal(error, undefined, `${command} failed: ${error}`);
  return value;
}

/**
 * Calls a command while the life may end at any moment: its value, or null when the call failed
 * because the program was killed. A failure while the program lives fails the test.
 */
export async function callOrDie(address, killed, command, args) {
  const { value, error } = await call(address, command, args);
  if (error === undefined) return value;
  assert.ok(killed(), `${command} failed while the program lived: ${error}`);
  return null;
}

/**
 * Runs `kills` lives. Each life: `check(round, address)` looks at what the earlier lives left,
 * the database must pass its integrity check, then `work(address, killed)` writes until it sees
 * `killed()` (it must stop at the first failed call once killed, and fail a call otherwise).
 * `prepare(address)` runs once in the first life, before any kill is armed.
 * With `lastLifeUntil`, the last life gets no random kill: it works until `lastLifeUntil()`
 * holds (or two minutes pass), so that on a slow machine at least one piece of work can finish.
 */
export async function crashLoop({ kills, maxLifeMs, prepare, check, work, lastLifeUntil }) {
  const session = freshHome();
  const dataDir = join(session.home, 'data');
  session.env.VYT_DATA_DIR = dataDir;
  try {
    for (let round = 0; round < kills; round += 1) {
      const { child, address } = await startBridge(bins.zorvex, [], session);
      const exited = once(child, 'exit');
      await mustCall(address, 'read_record_pair');  // waits for storage start-up and verifies it
      if (round === 0 && prepare) await prepare(address);
      await check(round, address);
      const integrity = await run('sqlite3', [join(dataDir, 'zorv.sqlite3'), 'PRAGMA integrity_check']);
      assert.equal(integrity.stdout.trim(), 'ok', `round ${round}: ${integrity.stdout}${integrity.stderr}`);

      let killed = false;
      const calm = lastLifeUntil !== undefined && round === kills - 1;
      const timer = calm ? undefined : setTimeout(() => {
        killed = true;
        child.kill('SIGKILL');
      }, Math.floor(Math.random() * maxLifeMs));
      const deadline = Date.now() + 120_000;
      const over = calm ? () => killed || lastLifeUntil() || Date.now() > deadline : () => killed;
      await work(address, over, round);
      if (!killed) {
        killed = true;
        child.kill('SIGKILL');
      }
      clearTimeout(timer);
      const [, signal] = await exited;
      assert.equal(signal, 'SIGKILL', `round ${round}: ended without the kill`);
    }
  } finally {
    rmSync(session.home, { recursive: true, force: true });
  }
}
