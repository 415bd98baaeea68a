import { describe, expect, it } from 'vitest';
import {
  channelChecksClient, CHECKS_INVALID, CHECKS_NOT_RECORDED, CHECKS_RECEIPT_INVALID, MARKS_UNREADABLE, readCheckMarks,
  SCAN_CHECK_RECEIPT_INVALID, SCAN_CHECK_TIME_INVALID, START_RECEIPT_INVALID, START_TIME_INVALID, type ChannelCheckObservation,
} from './channel_checks';

const mark = (change: Record<string, unknown> = {}) => ({
  channelId: 'c1', checkedMs: 10, okMs: null, firstFailMs: 5, lastFailMs: 10, verdict: 'TimedOut', notResponding: false, ...change,
});
const view = (change: Record<string, unknown> = {}) => ({ schemaVersion: 1, nowMs: 20, checks: [mark()], slowChannels: ['c1'], ...change });

describe('check marks', () => {
  it('reads a valid reply, with or without the slow list', () => {
    expect(readCheckMarks(view())).toEqual({ nowMs: 20, checks: [mark()], slowChannels: ['c1'] });
    const { slowChannels: _omitted, ...bare } = view();
    expect(readCheckMarks(bare).slowChannels).toEqual([]);
    expect(readCheckMarks(view({ checks: [mark({ channelId: 'x'.repeat(16_384) })] })).checks).toHaveLength(1);
  });

  it.each<[string, unknown]>([
    ['another schema', view({ schemaVersion: 2 })],
    ['an extra member', view({ extra: 1 })],
    ['a negative clock', view({ nowMs: -1 })],
    ['a mark without its verdict', view({ checks: [{ ...mark(), verdict: undefined }] })],
    ['a verdict the core never keeps', view({ checks: [mark({ verdict: 'NotChecked' })] })],
    ['an empty channel identity', view({ checks: [mark({ channelId: '' })] })],
    ['a channel identity of 16,385 characters', view({ checks: [mark({ channelId: 'x'.repeat(16_385) })] })],
    ['a C1 control character', view({ checks: [mark({ channelId: 'a\u0085b' })] })],
    ['a fractional time', view({ checks: [mark({ okMs: 1.5 })] })],
    ['a textual flag', view({ checks: [mark({ notResponding: 'true' })] })],
    ['a slow identity with a control character', view({ slowChannels: ['a\nb'] })],
    ['200,001 slow identities', view({ slowChannels: Array.from({ length: 200_001 }, () => 'c') })],
    ['a list', []],
  ])('refuses %s', (_, reply) => {
    expect(() => readCheckMarks(reply)).toThrow(MARKS_UNREADABLE);
  });
});

// A core stand-in that answers each command as told and keeps what it was sent.
function core(reply: unknown, refuse?: string) {
  const calls: Array<[string, Record<string, unknown>]> = [];
  const bridge = {
    invoke: (command: string, args: Record<string, unknown>) => {
      calls.push([command, args]);
      return refuse === undefined ? Promise.resolve(reply) : Promise.reject(refuse);
    },
    idFactory: () => 'r1',
  };
  return { calls, client: channelChecksClient(bridge) };
}

const observation = (change: Partial<ChannelCheckObservation> = {}): ChannelCheckObservation => ({ channelId: 'c1', verdict: 'TimedOut', ...change });

describe('saved channel checks client', () => {
  it('records a batch as one request and answers the count kept', async () => {
    const { calls, client } = core({ schemaVersion: 1, recorded: 1 });
    const batch = [observation({ checkedUrls: ['https://a.test/1', 'https://b.test/1'] }), observation({ channelId: 'c2', verdict: 'Reachable' })];
    expect(await client.record(batch)).toBe(1);
    expect(calls).toEqual([['record_channel_checks', { request: { schemaVersion: 1, observations: batch }, requestId: 'r1' }]]);
  });

  it.each<[string, ChannelCheckObservation[]]>([
    ['no observation', []],
    ['201 observations', Array.from({ length: 201 }, (_, i) => observation({ channelId: `c${i}` }))],
    ['a verdict that is not kept', [observation({ verdict: 'Canceled' })]],
    ['one checked address', [observation({ checkedUrls: ['https://a.test/1'] })]],
    ['17 checked addresses', [observation({ checkedUrls: Array.from({ length: 17 }, (_, i) => `https://a.test/${i}`) })]],
    ['an empty channel identity', [observation({ channelId: '' })]],
  ])('refuses %s before asking the core', async (_, batch) => {
    const { calls, client } = core({ schemaVersion: 1, recorded: 0 });
    await expect(client.record(batch)).rejects.toThrow(CHECKS_INVALID);
    expect(calls).toEqual([]);
  });

  it('takes the batch bound itself', async () => {
    const { client } = core({ schemaVersion: 1, recorded: 200 });
    expect(await client.record(Array.from({ length: 200 }, (_, i) => observation({ channelId: `c${i}` })))).toBe(200);
  });

  it.each<[string, unknown]>([
    ['more recorded than sent', { schemaVersion: 1, recorded: 2 }],
    ['a negative count', { schemaVersion: 1, recorded: -1 }],
    ['another schema', { schemaVersion: 2, recorded: 1 }],
    ['an extra member', { schemaVersion: 1, recorded: 1, marked: 0 }],
  ])('refuses a receipt with %s', async (_, receipt) => {
    await expect(core(receipt).client.record([observation()])).rejects.toThrow(CHECKS_RECEIPT_INVALID);
  });

  it.each<[string, string]>([
    ['channel-check-invalid', CHECKS_INVALID],
    ['sqlite-busy', CHECKS_NOT_RECORDED],
  ])('words a refusal %s', async (refusal, message) => {
    await expect(core(undefined, refusal).client.record([observation()])).rejects.toThrow(message);
  });

  it('turns a scan into marks from its start, with the slow pass named', async () => {
    const { calls, client } = core({ schemaVersion: 1, recorded: 3, marked: 2 });
    expect(await client.recordScan(0, true)).toBe(3);
    expect(await client.recordScan(500, false)).toBe(3);
    expect(calls.map(([command, args]) => [command, args])).toEqual([
      ['record_scan_channel_checks', { sinceMs: 0, slowPass: true, requestId: 'r1' }],
      ['record_scan_channel_checks', { sinceMs: 500, requestId: 'r1' }],
    ]);
  });

  it.each([-1, 1.5, Number.NaN])('refuses the scan time %s locally', async (sinceMs) => {
    const { calls, client } = core({ schemaVersion: 1, recorded: 0 });
    await expect(client.recordScan(sinceMs, false)).rejects.toThrow(SCAN_CHECK_TIME_INVALID);
    expect(calls).toEqual([]);
  });

  it.each<[string, unknown]>([
    ['no count', { schemaVersion: 1 }],
    ['a textual count', { schemaVersion: 1, recorded: '3' }],
    ['a negative mark count', { schemaVersion: 1, recorded: 3, marked: -1 }],
    ['nothing', null],
  ])('refuses a scan receipt with %s', async (_, receipt) => {
    await expect(core(receipt).client.recordScan(0, false)).rejects.toThrow(SCAN_CHECK_RECEIPT_INVALID);
  });

  it.each<[number, unknown, boolean | null]>([
    [0, { schemaVersion: 1, slow: false }, false],
    [120_000, { schemaVersion: 1, slow: true }, true],
    [4_000, { schemaVersion: 1, slow: null }, null],
  ])('records a start of %s ms', async (startMs, receipt, slow) => {
    const { calls, client } = core(receipt);
    expect(await client.recordStart('c1', startMs)).toBe(slow);
    expect(calls).toEqual([['record_channel_start', { channelId: 'c1', startMs, requestId: 'r1' }]]);
  });

  it.each<[string, string, number, unknown, string]>([
    ['a start past 120 seconds', 'c1', 120_001, null, START_TIME_INVALID],
    ['a negative start', 'c1', -1, null, START_TIME_INVALID],
    ['an empty channel', '', 10, null, START_TIME_INVALID],
    ['a receipt without the flag', 'c1', 10, { schemaVersion: 1 }, START_RECEIPT_INVALID],
    ['a textual flag', 'c1', 10, { schemaVersion: 1, slow: 'yes' }, START_RECEIPT_INVALID],
  ])('refuses %s', async (_, channelId, startMs, receipt, message) => {
    await expect(core(receipt).client.recordStart(channelId, startMs)).rejects.toThrow(message);
  });
});
