import { afterEach, describe, expect, it } from 'vitest';
import { installed, invoke, listen, type ShellApi } from './bridge';

// A stand-in for the shell API that the backends inject.
function fakeShell(answers: Record<string, (args: Record<string, unknown>) => unknown>) {
  const calls: { command: string; args: Record<string, unknown> }[] = [];
  const callbacks = new Map<number, (message: unknown) => void>();
  let next = 10;
  const shell: ShellApi = {
    invoke(command, args) {
      calls.push({ command, args });
      const answer = answers[command];
      return answer ? Promise.resolve().then(() => answer(args)) : Promise.reject(`Command ${command} not found`);
    },
    transformCallback(callback) {
      next += 1;
      callbacks.set(next, callback);
      return next;
    },
    unregisterCallback(id) {
      callbacks.delete(id);
    },
  };
  return { shell, calls, callbacks };
}

function install(shell: ShellApi | undefined, flag: boolean) {
  (globalThis as { window?: unknown }).window = { __ZORVEX_SHELL__: shell, __ZORVEX_INSTALLED__: flag };
}

afterEach(() => {
  delete (globalThis as { window?: unknown }).window;
});

describe('installed flag', () => {
  it.each([
    { shell: true, flag: true, expected: true },
    { shell: true, flag: false, expected: false },
    { shell: false, flag: true, expected: false },
  ])('shell=$shell flag=$flag is $expected', ({ shell, flag, expected }) => {
    install(shell ? fakeShell({}).shell : undefined, flag);
    expect(installed()).toBe(expected);
  });

  it('is false with no window at all, and invoke then calls nothing', async () => {
    expect(installed()).toBe(false);
    await expect(invoke('runtime_info')).rejects.toThrow('The installed application is not available.');
  });
});

describe('listen', () => {
  it.each([
    { options: {}, target: { kind: 'Any' } },
    { options: { target: 'main' }, target: { kind: 'AnyLabel', label: 'main' } },
    { options: { target: { kind: 'AnyLabel', label: 'x' } as const }, target: { kind: 'AnyLabel', label: 'x' } },
  ])('registers the handler with target $target', async ({ options, target }) => {
    const { shell, calls } = fakeShell({ 'plugin:event|listen': () => 5 });
    install(shell, true);
    await listen('incoming-link', () => undefined, options);
    expect(calls).toEqual([{ command: 'plugin:event|listen', args: { event: 'incoming-link', target, handler: 11 } }]);
  });

  it('delivers messages to the handler and removes both registrations on unlisten', async () => {
    const { shell, calls, callbacks } = fakeShell({ 'plugin:event|listen': () => 5, 'plugin:event|unlisten': () => null });
    install(shell, true);
    const seen: unknown[] = [];
    const unlisten = await listen<{ url: string }>('incoming-link', (event) => seen.push(event.payload));
    callbacks.get(11)?.({ event: 'incoming-link', id: 5, payload: { url: 'zorv://watch?c=1' } });
    expect(seen).toEqual([{ url: 'zorv://watch?c=1' }]);
    await unlisten();
    expect(callbacks.has(11)).toBe(false);
    expect(calls.at(-1)).toEqual({ command: 'plugin:event|unlisten', args: { event: 'incoming-link', eventId: 5 } });
  });

  it('drops the local registration when the shell refuses the listener', async () => {
    const { shell, callbacks } = fakeShell({
      'plugin:event|listen': () => {
        throw 'shell-command-refused';
      },
    });
    install(shell, true);
    await expect(listen('incoming-link', () => undefined)).rejects.toBe('shell-command-refused');
    expect(callbacks.size).toBe(0);
  });
});
