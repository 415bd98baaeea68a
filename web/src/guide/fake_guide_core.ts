// A stand-in for the core's guide commands in unit tests: each command answers through the
// handler a test gives it (a value, or a function of the arguments), and every call is recorded.
import type { CommandName } from '../native/bridge';
import type { GuideTransport } from './guide_call';

export type Handler = unknown | ((args: Record<string, unknown>, call: number) => unknown);

export interface FakeGuideCore extends GuideTransport {
  calls: Array<{ command: CommandName; args: Record<string, unknown> }>;
  handlers: Partial<Record<CommandName, Handler>>;
  rawCalls: Array<{ command: CommandName; headers: Record<string, string>; body: Uint8Array }>;
  /** Commands that never answer until `release` is called. */
  held: Set<CommandName>;
  release(command: CommandName): void;
  named(command: CommandName): Array<Record<string, unknown>>;
  isInstalled: boolean;
}

/** Throws a core refusal from a handler: the core rejects with its error code text. */
export const refuse = (code: string) => (): never => {
  throw code;
};

export function fakeGuideCore(handlers: Partial<Record<CommandName, Handler>> = {}): FakeGuideCore {
  let ids = 0;
  const waiting = new Map<CommandName, Array<() => void>>();
  const answer = async (command: CommandName, args: Record<string, unknown>) => {
    core.calls.push({ command, args });
    if (core.held.has(command)) await new Promise<void>((resume) => waiting.set(command, [...(waiting.get(command) ?? []), resume]));
    if (command === 'cancel_playlist' && !(command in core.handlers)) return null;
    if (!(command in core.handlers)) throw 'not-implemented';
    const handler = core.handlers[command];
    const count = core.calls.filter((c) => c.command === command).length;
    return typeof handler === 'function' ? (handler as (a: Record<string, unknown>, n: number) => unknown)(args, count) : structuredClone(handler);
  };
  const core: FakeGuideCore = {
    calls: [],
    rawCalls: [],
    handlers,
    held: new Set(),
    isInstalled: true,
    installed: () => core.isInstalled,
    uuid: () => `00000000-0000-4000-8000-${String(++ids).padStart(12, '0')}`,
    invoke: answer,
    invokeRaw: async (command, headers, body) => {
      core.rawCalls.push({ command, headers, body });
      return answer(command, { ...headers });
    },
    release(command) {
      for (const resume of waiting.get(command) ?? []) resume();
      waiting.delete(command);
    },
    named: (command) => core.calls.filter((c) => c.command === command).map((c) => c.args),
  };
  return core;
}

/** A clock whose time moves only when a test advances it, running the timers that fall due. */
export function fakeClock(startMs: number) {
  let now = startMs;
  let next = 1;
  const timers = new Map<number, { at: number; run: () => void }>();
  return {
    now: () => now,
    setTimeout: (run: () => void, ms: number) => {
      const id = next++;
      timers.set(id, { at: now + ms, run });
      return id;
    },
    clearTimeout: (handle: unknown) => void timers.delete(handle as number),
    /** The delays of the timers now armed. */
    pending: () => [...timers.values()].map((t) => t.at - now),
    set: (ms: number) => {
      now = ms;
    },
    async advance(ms: number) {
      now += ms;
      for (const [id, timer] of [...timers]) {
        if (timer.at <= now) {
          timers.delete(id);
          timer.run();
        }
      }
      for (let i = 0; i < 20; i += 1) await Promise.resolve();
    },
  };
}
