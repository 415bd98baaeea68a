import { describe, expect, it, vi } from 'vitest';
import type { FavoritesStatus } from '../../native/favorites_replies';
import { SESSION_TEXTS, followSession, pairingText, transferErrorText } from './favorites_session';

const run = async (statuses: FavoritesStatus[], taken: string | null = null, abortAfter?: number) => {
  vi.useFakeTimers();
  const controller = new AbortController();
  const calls: string[] = [];
  let polls = 0;
  const core = {
    status: async () => {
      polls += 1;
      if (abortAfter !== undefined && polls > abortAfter) controller.abort();
      return statuses[Math.min(polls - 1, statuses.length - 1)];
    },
    take: async () => {
      calls.push('take');
      return taken;
    },
  };
  const view = { code: (code: string) => calls.push(`code ${code}`), confirmed: () => calls.push('confirmed'), status: (text: string) => calls.push(text) };
  const ended = followSession(core, 'id', view, controller.signal);
  await vi.runAllTimersAsync();
  vi.useRealTimers();
  return { ended: await ended, calls };
};

describe('following a session', () => {
  it('shows each new code once, then ends with what the receiver took', async () => {
    const { ended, calls } = await run([
      { phase: 'waiting' }, { phase: 'pairing', code: '12345678' }, { phase: 'pairing', code: '12345678' },
      { phase: 'transferring' }, { phase: 'received' },
    ], '{"list":1}');
    expect(ended).toEqual({ kind: 'received', list: '{"list":1}' });
    expect(calls).toEqual(['code 12345678', SESSION_TEXTS.compare, 'confirmed', SESSION_TEXTS.waitingBoth, 'take']);
  });

  it.each([
    [{ phase: 'sent' } as FavoritesStatus, { kind: 'sent' }],
    [{ phase: 'failed', reason: 'favorites-session-expired' } as FavoritesStatus, { kind: 'ended', text: 'Pairing timed out. Start a new transfer.' }],
    [{ phase: 'idle' } as FavoritesStatus, { kind: 'ended', text: 'The devices could not finish connecting. Try again or use a favorites file.' }],
  ])('ends on %o', async (status, expected) => {
    expect((await run([status])).ended).toEqual(expected);
  });

  it('ends as canceled when its signal aborts', async () => {
    expect((await run([{ phase: 'waiting' }], null, 2)).ended).toEqual({ kind: 'ended', text: SESSION_TEXTS.canceled });
  });
});

describe('texts', () => {
  it.each([
    ['favorites-invalid-address', 'Enter the local address and port shown on the receiving device.'],
    ['favorites-session-active', 'A favorites transfer is still active. Try again in a moment.'],
    ['Network is down right now', 'Network is down right now'],
    ['See https://example.com now', 'Favorites could not be transferred. Try again or use a favorites file.'],
    ['lowercase start here', 'Favorites could not be transferred. Try again or use a favorites file.'],
    ['A' + 'b'.repeat(200) + ' x', 'Favorites could not be transferred. Try again or use a favorites file.'],
  ])('%s reads "%s"', (reason, text) => {
    expect(transferErrorText(reason)).toBe(text);
  });
  it('splits the code in two groups of four', () => {
    expect(pairingText('00000042')).toBe('Pairing code 0000 0042');
  });
});
