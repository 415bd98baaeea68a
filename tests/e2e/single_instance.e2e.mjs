// A second start that carries a share link hands it to the running instance and ends; other
// data directories and hung receivers lead to an ordinary start.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { createServer } from 'node:net';
import { join } from 'node:path';
import { describe, it } from 'node:test';
import { bins, freshHome, startBridge, zorvexCall } from './support.mjs';

function run(args, env, timeoutMs = 20000) {
  return new Promise((resolve) => {
    const started = Date.now();
    execFile(bins.zorvex, args, { env, timeout: timeoutMs }, (error, stdout, stderr) => {
      resolve({ code: error ? error.code ?? error.signal : 0, stdout, stderr, ms: Date.now() - started });
    });
  });
}

describe('single instance', () => {
  it('hands a launch link to the running instance and exits 0 without a window', async () => {
    const session = freshHome();
    const running = await startBridge(bins.zorvex, [], session);
    try {
      // --serve would print an address if this start opened a window of its own.
      const second = await run(['--serve', '--port', '0', 'ZORV://watch?c=1&n=News'], session.env);
      assert.deepEqual([second.code, second.stdout], [0, '']);
      const taken = await zorvexCall(running.address, 'take_incoming_link');
      assert.equal(taken.stdout, '"ZORV://watch?c=1&n=News"\n');
      const again = await zorvexCall(running.address, 'take_incoming_link');
      assert.equal(again.stdout, 'null\n');

      // Another data directory names another inbox: this start does not find the running one.
      const other = await startBridge(bins.zorvex, ['zorv://watch?c=2'], {
        home: session.home,
        env: { ...session.env, VYT_DATA_DIR: join(session.home, 'other-data') },
      });
      const launchLink = await zorvexCall(other.address, 'take_incoming_link');
      assert.equal(launchLink.stdout, '"zorv://watch?c=2"\n', 'it keeps its launch link');
      await other.stop();
    } finally {
      assert.equal((await running.stop()).code, 0);
    }
  });

  it('starts normally when the running instance does not answer within 5000 ms', async () => {
    const session = freshHome();
    const hung = createServer(() => {}); // accepts and never answers
    await new Promise((resolve) => hung.listen(join(session.env.XDG_RUNTIME_DIR, 'ZorvexLinkInbox.sock'), resolve));
    try {
      const started = Date.now();
      const fallback = await startBridge(bins.zorvex, ['zorv://watch?c=3'], session);
      assert.ok(Date.now() - started >= 4900, `gave up after ${Date.now() - started} ms`);
      assert.equal((await zorvexCall(fallback.address, 'take_incoming_link')).stdout, '"zorv://watch?c=3"\n');
      await fallback.stop();
    } finally {
      hung.close();
    }
  });
});
