// Scan window commits against sudden death: a loopback zorvex --serve commits windows one after
// another and is killed with SIGKILL at a random moment, again and again on the same data
// directory. After every restart the stored catalog must be the last acknowledged one or the one
// that was in flight, never a mix, and the database must pass its integrity check.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { once } from 'node:events';
import { rmSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { bins, freshHome, startBridge } from './support.mjs';
import { scanWindow, windowsStored } from './scan_windows.mjs';

const KILLS = Number(process.env.ZORVEX_CRASH_KILLS ?? 50);
const MAX_LIFE_MS = 400;

function run(program, args) {
  return new Promise((resolve) => {
    execFile(program, args, { maxBuffer: 64 << 20 }, (error, stdout, stderr) => {
      resolve({ code: error ? error.code : 0, stdout, stderr });
    });
  });
}

// The bridge of one life; it is never stopped, only killed, so the home stays.
async function start(session) {
  const { child, address } = await startBridge(bins.zorvex, [], session);
  return { child, address, exited: once(child, 'exit') };
}

test('window commits survive SIGKILL at any moment', { timeout: 420_000 }, async () => {
  const session = freshHome();
  const dataDir = join(session.home, 'data');
  session.env.VYT_DATA_DIR = dataDir;
  let acknowledged = 0;  // windows whose commit was answered
  let inFlight = false;  // a commit was sent and not answered when the process died
  let midCommitKills = 0;
  try {
    for (let round = 0; round < KILLS; round += 1) {
      const { child, address, exited } = await start(session);
      const read = await run(bins.call, [address, 'read_record_pair']);
      assert.equal(read.code, 0, `round ${round}: read_record_pair: ${read.stderr}`);
      const stored = windowsStored(JSON.parse(read.stdout));
      assert.equal(stored.torn, undefined, `round ${round}: torn catalog: ${stored.torn}`);
      const expected = inFlight ? [acknowledged, acknowledged + 1] : [acknowledged];
      assert.ok(expected.includes(stored.windows),
        `round ${round}: ${stored.windows} windows stored, ${acknowledged} acknowledged, in flight: ${inFlight}`);
      acknowledged = stored.windows;
      inFlight = false;
      const integrity = await run('sqlite3', [join(dataDir, 'zorv.sqlite3'), 'PRAGMA integrity_check']);
      assert.equal(integrity.stdout.trim(), 'ok', `round ${round}: ${integrity.stdout}${integrity.stderr}`);

      let killed = false;
      const timer = setTimeout(() => {
        killed = true;
        child.kill('SIGKILL');
      }, Math.floor(Math.random() * MAX_LIFE_MS));
      while (!killed) {
        const n = acknowledged;
        inFlight = true;
        const args = JSON.stringify({ window: scanWindow(n), requestId: `window-${n}` });
        const reply = await run(bins.call, [address, 'commit_scan_window', args]);
        if (reply.code !== 0) {
          // Only death may stop a commit; the call cannot tell whether it landed.
          assert.ok(killed, `round ${round}: commit ${n} failed: ${reply.stderr}`);
          midCommitKills += 1;
          break;
        }
        assert.deepEqual(JSON.parse(reply.stdout),
          { committed: true, catalogRevision: String(n + 1), healthRevision: String(n + 1) });
        acknowledged = n + 1;
        inFlight = false;
      }
      clearTimeout(timer);
      const [, signal] = await exited;
      assert.equal(signal, 'SIGKILL', `round ${round}: ended without the kill`);
    }
    assert.ok(acknowledged > 0, 'no window was ever committed');
    process.stdout.write(`${KILLS} kills, ${midCommitKills} during a commit, ${acknowledged} windows stored\n`);
  } finally {
    rmSync(session.home, { recursive: true, force: true });
  }
});
