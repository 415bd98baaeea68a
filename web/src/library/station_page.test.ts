import { describe, expect, it } from 'vitest';
import { PAGE_TEXTS, StationPage, pageRect } from './station_page';

function fakePage(answers: Partial<Record<string, Array<unknown>>> = {}) {
  const calls: Array<Record<string, unknown>> = [];
  const changes: unknown[] = [];
  const timers: Array<() => void> = [];
  const page = new StationPage({
    bridge: {
      invoke: async (_command, args) => {
        calls.push(args);
        const action = args['action'] as string;
        const answer = answers[action]?.shift();
        if (typeof answer === 'string') throw answer;
        // The core's records: the status, or the action's one boolean member.
        if (answer !== undefined && answer !== null) {
          const status = answer as { url: string; title: string; open: boolean };
          return status.open ? { open: true, schemaVersion: 1, title: status.title, url: status.url } : { open: false, schemaVersion: 1 };
        }
        const member = { open: 'opened', enter: 'entered', close: 'closed', place: 'placed', play: 'sent', mute: 'sent' }[action] ?? 'shown';
        return action === 'status' ? { open: false, schemaVersion: 1 } : { schemaVersion: 1, [member]: true };
      },
    },
    stageBox: () => ({ left: 10.4, top: 20, width: 0.2, height: 300, right: 0, bottom: 0, x: 0, y: 0, toJSON: () => ({}) }),
    pixelRatio: () => 2,
    changed: (status) => changes.push(status),
    setInterval: (run) => timers.push(run),
    clearInterval: () => undefined,
  });
  return { page, calls, changes, timers };
}

describe('station page', () => {
  it('places the page in device pixels, at least one pixel each way', () => {
    expect(pageRect({ left: 10.4, top: 20, width: 0.2, height: 300 }, 2)).toEqual({ left: 21, top: 40, width: 1, height: 600 });
  });

  it('opens over the stage, enters a page still open and reopens one that no longer is', async () => {
    const { page, calls } = fakePage({ status: [{ url: 'https://a.example/', title: 'A', open: true }, { url: '', title: '', open: false }] });
    expect(await page.open('https://a.example/')).toBe(true);
    expect(calls[0]).toEqual({ action: 'open', url: 'https://a.example/', rect: [21, 40, 1, 600] });
    await page.open('https://a.example/');
    await page.open('https://a.example/');
    expect(calls.map((call) => call['action'])).toEqual(['open', 'status', 'enter', 'status', 'open']);
  });

  it('names the failures of opening and closing, keeping a failed close to retry', async () => {
    const { page, calls } = fakePage({ open: ['web-page-unavailable', 'not-implemented', null], close: ['web-page-failed', null] });
    await expect(page.open('https://a.example/')).rejects.toThrow(PAGE_TEXTS.unavailable);
    await expect(page.open('https://a.example/')).rejects.toThrow(PAGE_TEXTS.failed);
    await page.open('https://a.example/');
    await expect(page.close()).rejects.toThrow(PAGE_TEXTS.closeFailed);
    expect(page.cleanupPending).toBe(true);
    await page.close();
    expect(page.cleanupPending).toBe(false);
    expect(calls.filter((call) => call['action'] === 'close')).toHaveLength(2);
  });

  it('reads the status while open and forgets a page that stopped working', async () => {
    const { page, changes, timers } = fakePage({ status: [{ url: 'https://a.example/b', title: 'B', open: true }] });
    await page.open('https://a.example/');
    expect(timers).toHaveLength(1);
    timers[0]!();
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(changes).toEqual([{ url: 'https://a.example/b', title: 'B', open: true }]);
    page.lost();
    expect(page.url).toBeUndefined();
    expect(changes.at(-1)).toBeNull();
  });
});
