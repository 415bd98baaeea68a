import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type * as Bridge from './bridge';

// Each test takes a fresh module: a noted loss lasts for the page's life.
let bridge: typeof Bridge;
beforeEach(async () => {
  vi.resetModules();
  bridge = await import('./bridge');
});
afterEach(() => {
  delete (globalThis as { window?: unknown }).window;
});

/** A shell whose every call fails with `error`. */
function failingShell(error: unknown) {
  (globalThis as { window?: unknown }).window = {
    __ZORVEX_INSTALLED__: true,
    __ZORVEX_SHELL__: {
      invoke: () => Promise.reject(error),
      transformCallback: () => 1,
      unregisterCallback: () => undefined,
    },
  };
}

function watch(target = new EventTarget()) {
  const losses: string[] = [];
  const stop = bridge.watchNativeConnection((loss) => losses.push(loss), target as unknown as Window);
  return { losses, stop, target };
}

describe('losing the core', () => {
  it.each([
    ['a command refused for this page', 'native-command-origin-refused', 'refused'],
    ['a shell call refused for this page', 'shell-command-refused', 'refused'],
    ['a call cut off by the closed connection', 'shell-disconnected', 'closed'],
    ['a storage failure', 'storage-busy', undefined],
    ['a failure of the call itself', new Error('shell-disconnected'), undefined],
  ])('%s', async (_name, error, loss) => {
    failingShell(error);
    const { losses } = watch();
    await expect(bridge.invoke('read_record_pair')).rejects.toBe(error);
    expect(bridge.nativeConnectionLoss()).toBe(loss);
    expect(losses).toEqual(loss ? [loss] : []);
  });

  it('notes a refused event listener, and keeps the first cause', async () => {
    failingShell('shell-command-refused');
    const { losses, target } = watch();
    await expect(bridge.listen('native-close-starting', () => undefined)).rejects.toBe('shell-command-refused');
    target.dispatchEvent(new Event(bridge.CONNECTION_CLOSED_EVENT));
    expect(losses).toEqual(['refused']);
    expect(bridge.nativeConnectionLoss()).toBe('refused');
  });

  it('hears the transport close with no call waiting, and tells a late watcher at once', () => {
    const { losses, stop, target } = watch();
    target.dispatchEvent(new Event(bridge.CONNECTION_CLOSED_EVENT));
    target.dispatchEvent(new Event(bridge.CONNECTION_CLOSED_EVENT));
    expect(losses).toEqual(['closed']);
    stop();
    expect(watch().losses).toEqual(['closed']);
  });
});
