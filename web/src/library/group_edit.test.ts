import { describe, expect, it } from 'vitest';
import {
  GroupEditError, IDENTITY_INVALID, INTERRUPTED, NOT_INSTALLED, NOT_SAVED, RECEIPT_INVALID, RELOAD_NEEDED, STALE, UNAVAILABLE,
  checkGroupReceipt, createGroupEditor, removalBatches, type GroupAction, type GroupEditHost,
} from './group_edit';

const receipt = (view: string) => ({ schemaVersion: 1, committed: true, catalogRevision: '4', viewRevision: view, affectedCount: 2 });

/** A core that answers the group command from a script, recording every call. */
function host(answers: Array<unknown | { fail: string }>, overrides: Partial<GroupEditHost> = {}) {
  const calls: Array<{ command: string; args: Record<string, unknown> }> = [];
  let fences = 0;
  let committed = 0;
  let ids = 0;
  let chain: Promise<unknown> = Promise.resolve();
  const h: GroupEditHost = {
    bridge: {
      invoke: async (command, args) => {
        calls.push({ command, args });
        const answer = answers.shift();
        if (typeof answer === 'object' && answer !== null && 'fail' in answer) throw (answer as { fail: string }).fail;
        return answer;
      },
      idFactory: () => `id-${++ids}`,
    },
    installed: () => true,
    unavailable: () => false,
    interrupted: () => false,
    fence: async () => ({ catalogRevision: '4', viewRevision: String(10 + fences++) }),
    chain: (work) => {
      const step = chain.then(work, work);
      chain = step.catch(() => undefined);
      return step;
    },
    committed: () => void (committed += 1),
    ...overrides,
  };
  return { h, calls, counts: () => ({ fences, committed }) };
}

describe('group edit', () => {
  it('sends the fence revisions with one request id for the bridge and the request', async () => {
    const { h, calls, counts } = host([receipt('11')]);
    const editor = createGroupEditor(h);
    await expect(editor.editPublicChannelGroup('c1', { kind: 'category', value: 'Kids' })).resolves.toEqual(receipt('11'));
    expect(calls).toEqual([{
      command: 'mutate_catalog_group',
      args: {
        request: {
          schemaVersion: 1, requestId: 'id-1', channelId: 'c1', expectedCatalogRevision: '4', expectedViewRevision: '10',
          action: { kind: 'category', value: 'Kids' },
        },
        requestId: 'id-1',
      },
    }]);
    expect(counts()).toEqual({ fences: 1, committed: 1 });
  });

  it('retries a stale favourite once on a fresh fence; a stale removal is reported', async () => {
    const favourite = host([{ fail: 'catalog-group-revision-stale' }, receipt('12')]);
    await createGroupEditor(favourite.h).editPublicChannelGroup('c1', { kind: 'favorite', value: true });
    expect(favourite.calls.map((c) => (c.args['request'] as { expectedViewRevision: string }).expectedViewRevision)).toEqual(['10', '11']);

    const twice = host([{ fail: 'catalog-group-revision-stale' }, { fail: 'catalog-group-revision-stale' }]);
    await expect(createGroupEditor(twice.h).editPublicChannelGroup('c1', { kind: 'favorite', value: false })).rejects.toThrow(STALE);
    expect(twice.calls).toHaveLength(2);

    const removal = host([{ fail: 'catalog-group-revision-stale' }]);
    const error = await createGroupEditor(removal.h).editPublicChannelGroup('c1', { kind: 'remove' }).catch((e: unknown) => e);
    expect(error).toBeInstanceOf(GroupEditError);
    expect((error as GroupEditError).stale).toBe(true);
    expect(removal.calls).toHaveLength(1);
    expect(removal.counts().committed).toBe(0);
  });

  it.each<[string, string, GroupAction, string[], Partial<GroupEditHost>, unknown[], string]>([
    ['closing', 'c1', { kind: 'remove' }, [], { unavailable: () => true }, [], UNAVAILABLE],
    ['interrupted after the fence', 'c1', { kind: 'remove' }, [], { interrupted: () => true }, [], INTERRUPTED],
    ['empty channel id', '', { kind: 'remove' }, [], {}, [], IDENTITY_INVALID],
    ['channel id too long', 'x'.repeat(16_385), { kind: 'remove' }, [], {}, [], IDENTITY_INVALID],
    ['more ids with a favourite', 'c1', { kind: 'favorite', value: true }, ['c2'], {}, [], IDENTITY_INVALID],
    ['5,001 more ids', 'c1', { kind: 'remove' }, Array.from({ length: 5_001 }, (_, i) => `m${i}`), {}, [], IDENTITY_INVALID],
    ['a fence revision that is not decimal', 'c1', { kind: 'remove' }, [], { fence: async () => ({ catalogRevision: '04', viewRevision: '1' }) }, [], IDENTITY_INVALID],
    ['outside the installed application', 'c1', { kind: 'remove' }, [], { installed: () => false }, [], NOT_INSTALLED],
    ['another core failure', 'c1', { kind: 'remove' }, [], {}, [{ fail: 'catalog-group-selection-stale' }], NOT_SAVED],
    ['an acknowledgment with an extra key', 'c1', { kind: 'remove' }, [], {}, [{ ...receipt('11'), extra: 1 }], RECEIPT_INVALID],
    ['a refresh that fails after the commit', 'c1', { kind: 'remove' }, [], { committed: () => { throw new Error('x'); } }, [receipt('11')], RELOAD_NEEDED],
  ])('fails when %s', async (_name, id, action, more, overrides, answers, message) => {
    const sent = answers.length;
    const { h, calls } = host(answers, overrides);
    await expect(createGroupEditor(h).editPublicChannelGroup(id, action, more)).rejects.toThrow(message);
    expect(calls).toHaveLength(sent);
  });

  it.each([
    ['affected 0', { ...receipt('1'), affectedCount: 0 }],
    ['affected 100,001', { ...receipt('1'), affectedCount: 100_001 }],
    ['not committed', { ...receipt('1'), committed: false }],
    ['a numeric revision', { ...receipt('1'), viewRevision: 1 }],
    ['a missing key', { schemaVersion: 1, committed: true, catalogRevision: '1', viewRevision: '1' }],
  ])('refuses an acknowledgment with %s', (_name, reply) => {
    expect(() => checkGroupReceipt(reply)).toThrow(RECEIPT_INVALID);
  });

  it('runs edits one after another and can leave the refresh to the caller', async () => {
    const { h, calls, counts } = host([receipt('11'), receipt('12')]);
    const editor = createGroupEditor(h);
    await Promise.all([
      editor.editPublicChannelGroup('a', { kind: 'favorite', value: true }, [], false),
      editor.editPublicChannelGroup('b', { kind: 'remove' }, ['c', 'd']),
    ]);
    expect(calls.map((c) => (c.args['request'] as { channelId: string }).channelId)).toEqual(['a', 'b']);
    expect((calls[1]!.args['request'] as { moreChannelIds: string[] }).moreChannelIds).toEqual(['c', 'd']);
    expect(counts().committed).toBe(1);
  });

  it('removes 12,000 channels in three commands of 5,001, 5,001 and 1,998', () => {
    const ids = Array.from({ length: 12_000 }, (_, i) => `c${i}`);
    const batches = removalBatches(ids);
    expect(batches.map((b) => 1 + b.moreChannelIds.length)).toEqual([5_001, 5_001, 1_998]);
    expect(batches.flatMap((b) => [b.channelId, ...b.moreChannelIds])).toEqual(ids);
    expect(removalBatches([])).toEqual([]);
  });
});
