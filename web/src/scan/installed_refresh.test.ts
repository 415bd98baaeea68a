import { describe, expect, it, vi } from 'vitest';
import type { AreaContext } from '../records/area_context';
import { idleActivity } from '../records/shared_state';
import { Store } from '../records/store';
import { CatalogStore } from '../records/catalog_store';
import type { ResumeRequest } from './scan_host';

// The core answers only the saved scan summary: an unfinished packed scan at revision 2.
vi.mock('../native/bridge', async (original) => ({
  ...(await original<typeof import('../native/bridge')>()),
  installed: () => true,
  invoke: vi.fn(async (command: string) => {
    if (command !== 'read_scan_checkpoint_summary') throw `Command ${command} not found`;
    return {
      schemaVersion: 1, checkpointStatus: 'valid', storedVersion: 3, total: 4, checked: 1, responded: 0, published: 0,
      unfinished: true, catalogRevision: '5', checkpointRevision: '2',
    };
  }),
  listen: vi.fn(async () => async () => undefined),
}));

const { createInstalledRefresh } = await import('./installed_refresh');

function refreshOf() {
  const continued: ResumeRequest[] = [];
  const statuses: Array<string | undefined> = [];
  const context = {
    catalog: new CatalogStore({
      document: { schemaVersion: 1, sources: [{ id: 's', name: 'List', location: 'https://list.test/a.m3u', kind: 'url' }], channels: [] },
      persistedRevision: '5',
    }),
    activity: new Store(idleActivity()),
    mutateCatalog: async <T>(work: () => Promise<T>) => work(),
    preferences: { settledSnapshot: async () => ({}), snapshot: () => ({}) },
    notice: () => undefined,
    friendlyError: (error: unknown) => String(error),
  } as unknown as AreaContext;
  const refresh = createInstalledRefresh(context, {
    platform: async () => 'linux',
    continueScan: async (request) => void continued.push(request),
    status: (text) => void statuses.push(text),
  });
  return { refresh, continued, statuses };
}

describe('installed refresh', () => {
  it('continues an unfinished saved scan on an ordinary refresh', async () => {
    const { refresh, continued } = refreshOf();
    expect(await refresh.run(false)).toBe('continued');
    expect(continued).toEqual([{ jobId: null, checkpointRevision: '2', slow: false }]);
  });

  it('hands the slow intent to the refresh, which leaves the unfinished saved scan alone', async () => {
    const { refresh, continued, statuses } = refreshOf();
    expect(await refresh.run(true, undefined, 'slow')).toBe('nothing');
    expect(continued).toEqual([]);
    // The status it showed while reading is taken back: the panel shows what it showed before.
    expect(statuses).toEqual(['Reading your saved sources…', undefined]);
  });
});
