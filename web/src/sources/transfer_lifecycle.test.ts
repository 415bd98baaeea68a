import { describe, expect, it } from 'vitest';
import { CLEANUP_FAILED, PreparationSlot, runTransferCleanup, TransferCleanupError, type CleanupStep } from './transfer_lifecycle';

const abortOf = (signal: AbortSignal) =>
  new Promise<void>((_, reject) => signal.addEventListener('abort', () => reject(signal.reason as Error), { once: true }));

describe('transfer cleanup', () => {
  it.each([
    [[], []],
    [['operation'], ['Transfer operation did not settle successfully.']],
    [['listeners', 'dialog'], ['Transfer listener cleanup did not finish.', 'Transfer dialog cleanup did not finish.']],
    [['listeners', 'operation', 'downloads', 'dialog'], [
      'Transfer listener cleanup did not finish.', 'Transfer operation did not settle successfully.',
      'Transfer download cleanup did not finish.', 'Transfer dialog cleanup did not finish.',
    ]],
  ] as Array<[CleanupStep[], string[]]>)('failing %j runs every step and names %j', async (failing, causes) => {
    const ran: string[] = [];
    const steps = (['listeners', 'operation', 'downloads', 'dialog'] as const).map((name) =>
      [name, async () => {
        ran.push(name);
        if (failing.includes(name)) await Promise.reject(new Error(name));
      }] as const);
    const outcome = await runTransferCleanup(steps).then(() => undefined, (error: unknown) => error);
    expect(ran).toEqual(['listeners', 'operation', 'downloads', 'dialog']);
    if (causes.length === 0) {
      expect(outcome).toBeUndefined();
    } else {
      expect(outcome).toBeInstanceOf(TransferCleanupError);
      expect((outcome as TransferCleanupError).message).toBe(CLEANUP_FAILED);
      expect((outcome as TransferCleanupError).causes).toEqual(causes);
    }
  });
});

describe('file preparation slot', () => {
  it('a newer preparation aborts the running one, which no longer counts as current', async () => {
    const slot = new PreparationSlot();
    const seen: Array<[string, boolean]> = [];
    let first!: AbortSignal;
    slot.start(async (signal, current) => {
      first = signal;
      await abortOf(signal).catch(() => seen.push(['first', current()]));
    });
    let release!: () => void;
    slot.start(async (_signal, current) => {
      await new Promise<void>((resolve) => (release = resolve));
      seen.push(['second', current()]);
    });
    expect(first.aborted).toBe(true);
    expect(slot.running()).toBe(true);
    release();
    await slot.settle();
    expect(seen).toEqual([['first', false], ['second', true]]);
    expect(slot.running()).toBe(false);
  });

  it.each([
    ['nothing running', undefined, 'idle'],
    ['a preparation that ends with the abort', 'abort', 'canceled'],
    ['a preparation that swallows the abort', 'swallow', 'canceled'],
    ['a preparation whose cleanup fails', 'fail', 'cleanup-failed'],
  ] as const)('in the background, %s answers %s', async (_name, behaviour, outcome) => {
    const slot = new PreparationSlot();
    let aborted = false;
    if (behaviour) {
      slot.start(async (signal) => {
        const waited = abortOf(signal);
        aborted = true;
        if (behaviour === 'abort') return waited;
        await waited.catch(() => undefined);
        if (behaviour === 'fail') throw new Error('worker did not stop');
      });
    }
    expect(await slot.background()).toBe(outcome);
    expect(slot.running()).toBe(false);
    expect(aborted).toBe(behaviour !== undefined);
  });

  it('settling treats an abort as settled and any other failure as not', async () => {
    const slot = new PreparationSlot();
    slot.start((signal) => abortOf(signal));
    slot.abort();
    await expect(slot.settle()).resolves.toBeUndefined();
    slot.start(() => Promise.reject(new Error('lost')));
    await expect(slot.settle()).rejects.toThrow('lost');
  });
});
