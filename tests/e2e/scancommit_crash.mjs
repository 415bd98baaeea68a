// Scan window commits against sudden death: a loopback zorvex --serve commits windows one after
// another and is killed with SIGKILL at a random moment, again and again on the same data
// directory. After every restart the stored catalog must be the last acknowledged one or the one
// that was in flight, never a mix, and the database must pass its integrity check.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { call, crashLoop, mustCall } from './crash_loop.mjs';
import { scanWindow, windowsStored } from './scan_windows.mjs';

const KILLS = Number(process.env.ZORVEX_CRASH_KILLS ?? 50);
const MAX_LIFE_MS = 400;

test('window commits survive SIGKILL at any moment', { timeout: 420_000 }, async () => {
  let acknowledged = 0;  // windows whose commit was answered
  let inFlight = false;  // a commit was sent and not answered when the process died
  let midCommitKills = 0;
  await crashLoop({
    kills: KILLS,
    maxLifeMs: MAX_LIFE_MS,
    async check(round, address) {
      const stored = windowsStored(await mustCall(address, 'read_record_pair'));
      assert.equal(stored.torn, undefined, `round ${round}: torn catalog: ${stored.torn}`);
      const expected = inFlight ? [acknowledged, acknowledged + 1] : [acknowledged];
      assert.ok(expected.includes(stored.windows),
        `round ${round}: ${stored.windows} windows stored, ${acknowledged} acknowledged, in flight: ${inFlight}`);
      acknowledged = stored.windows;
      inFlight = false;
    },
    async work(address, killed, round) {
      while (!killed()) {
        const n = acknowledged;
        inFlight = true;
        const reply = await call(address, 'commit_scan_window', { window: scanWindow(n) });
        if (reply.error !== undefined) {
          // Only death may stop a commit; the call cannot tell whether it landed.
          assert.ok(killed(), `round ${round}: commit ${n} failed: ${reply.error}`);
          midCommitKills += 1;
          return;
        }
        assert.deepEqual(reply.value, { committed: true, catalogRevision: String(n + 1), healthRevision: String(n + 1) });
        acknowledged = n + 1;
        inFlight = false;
      }
    },
  });
  assert.ok(acknowledged > 0, 'no window was ever committed');
  process.stdout.write(`${KILLS} kills, ${midCommitKills} during a commit, ${acknowledged} windows stored\n`);
});
