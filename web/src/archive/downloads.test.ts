import { describe, expect, it } from 'vitest';
import type { NativeBridge } from '../native/bridge';
import { readDownloadList, readDownloadRemove } from '../native/archive_download_replies';
import { DownloadController, type DownloadSnapshot } from './download_controller';
import { DOWNLOAD_MESSAGES, downloadCategory, downloadsClient, progressFilter } from './downloads_client';
import { fakeArchiveCore, fakeRef, type FakeArchiveCore } from './fake_archive_core';

const REQUEST = 'dl-1';
const FILE = fakeRef(2, 0);
const JOB = fakeRef(5, 1);
const progress = (phase: string, receivedBytes: string, totalBytes: string | null, extra: Record<string, unknown> = {}) => ({
  schemaVersion: 1, requestId: REQUEST, fileRef: FILE, jobId: JOB, phase, receivedBytes, totalBytes, ...extra,
});

describe('download progress', () => {
  it('takes a job forward only: bytes never back, phases in order, one job, one total', () => {
    const accept = progressFilter(REQUEST, FILE);
    const taken = [
      progress('preparing', '0', null),
      progress('downloading', '500', '1000'),
      progress('downloading', '400', '1000'),
      progress('downloading', '600', '1000', { jobId: fakeRef(5, 2) }),
      progress('downloading', '700', '2000'),
      progress('preparing', '800', '1000'),
      progress('downloading', '800', '1000', { requestId: 'other' }),
      progress('downloading', '1001', '1000'),
      progress('downloading', '900', '1000'),
      progress('verifying', '1000', '1000'),
    ].map((event) => accept(event)?.receivedBytes);
    expect(taken).toEqual(['0', '500', undefined, undefined, undefined, undefined, undefined, undefined, '900', '1000']);
  });

  it.each<[string, string]>([
    ['archive-download-disk-full', 'storage'],
    ['archive-proxy-timeout', 'network'],
    ['archive-download-checksum-mismatch', 'integrity'],
    ['archive-revision-stale', 'stale'],
    ['archive-download-busy', 'busy'],
    ['archive-download-cleanup', 'cleanup'],
    ['archive-download-repair-required', 'repair'],
    ['archive-download-something-new', 'failed'],
  ])('the code %s is a %s failure', (code, category) => {
    expect(downloadCategory(code)).toBe(category);
  });
});

describe('download replies', () => {
  const entry = (n: number, fileRef = fakeRef(2, n)) => ({
    downloadRef: fakeRef(6, n), fileRef, titleRef: fakeRef(1, 0), title: 'Harbor Lights', fileTitle: 'Episode 1', fileName: 'episode_1.mp4',
    sizeBytes: '1000', completedMs: 1, integrity: 'size-verified', available: true,
  });
  const list = (entries: unknown[]) => ({ schemaVersion: 1, revision: '3', entries });
  it.each<[string, unknown, boolean]>([
    ['256 entries', list(Array.from({ length: 256 }, (_, i) => entry(i))), true],
    ['257 entries', list(Array.from({ length: 257 }, (_, i) => entry(i))), false],
    ['one file twice', list([entry(1), entry(2, fakeRef(2, 1))]), false],
    ['a pending cleanup on an available copy', list([{ ...entry(1), cleanupPending: true }]), false],
    ['a size given as a number', list([{ ...entry(1), sizeBytes: 1000 }]), false],
  ])('a list of %s', (_, reply, ok) => {
    if (ok) expect(readDownloadList(reply).entries.length).toBeGreaterThan(0);
    else expect(() => readDownloadList(reply)).toThrow();
  });

  it.each<[boolean, string, boolean]>([
    [false, '4', true],
    [false, '5', false],
    [true, '5', true],
    [true, '4', false],
  ])('a removal with changed %s at revision %s: accepted %s', (changed, revision, ok) => {
    const reply = { schemaVersion: 1, committed: true, revision, changed, downloadRef: fakeRef(6, 1), cleanupPending: false };
    const read = () => readDownloadRemove(reply, { schemaVersion: 1, downloadRef: fakeRef(6, 1), expectedRevision: '4' });
    if (ok) expect(read()).toEqual(reply);
    else expect(() => read()).toThrow();
  });
});

function setUp(core = fakeArchiveCore({ titles: 4 })) {
  let n = 0;
  const bridge: NativeBridge = { invoke: (command, args) => core.invoke(command, args), idFactory: () => `dl-${++n}` };
  const client = downloadsClient(bridge, (event, handler) => core.listen(event, handler));
  let scope: string | null = 'archive-storage-1';
  const controller = new DownloadController(client, { readyScope: () => scope });
  const seen: DownloadSnapshot[] = [];
  controller.subscribe((snapshot) => seen.push(snapshot));
  const file = core.files.get(core.titles[0]!.titleRef)![0]!;
  return { core, client, controller, seen, file, setScope: (next: string | null) => void (scope = next) };
}

const sent = (core: FakeArchiveCore, command: string) => core.calls.filter((call) => call.command === command).length;

describe('the download controller', () => {
  it('downloads a file through its phases into the list', async () => {
    const { controller, seen, file, core } = setUp();
    await controller.refresh();
    await controller.download(file.fileRef, core.revision);
    const states = seen.map((snapshot) => snapshot.state);
    expect(states).toEqual(expect.arrayContaining(['reading', 'idle', 'preparing', 'downloading', 'verifying', 'saving', 'saved']));
    expect(states.indexOf('downloading')).toBeLessThan(states.indexOf('saved'));
    const last = controller.snapshot();
    expect(last).toMatchObject({ revision: '1', state: 'saved', message: 'Saved on this device.', activeFileRef: null, progress: null });
    expect(last.entries.map((entry) => entry.fileRef)).toEqual([file.fileRef]);
    expect(Object.isFrozen(last) && Object.isFrozen(last.entries)).toBe(true);
    expect(sent(core, 'start_archive_download')).toBe(1);
  });

  it('refuses a second download while one runs without sending it, and cancels the first', async () => {
    const { controller, core, file } = setUp();
    await controller.refresh();
    core.held.add('start_archive_download');
    const first = controller.download(file.fileRef, core.revision);
    await expect(controller.download(fakeRef(2, 1), core.revision)).rejects.toThrow(DOWNLOAD_MESSAGES.busy);
    expect(sent(core, 'start_archive_download')).toBe(1);
    const canceled = controller.cancel();
    expect(controller.snapshot()).toMatchObject({ state: 'canceling', message: 'Canceling download…' });
    await canceled;
    await first.catch(() => undefined);
    expect(controller.snapshot()).toMatchObject({ state: 'canceled', message: 'Download canceled. Saved videos are preserved.', entries: [] });
  });

  it('after a failed stop refuses every download as cleanup until a cancel succeeds', async () => {
    const { controller, core, file } = setUp();
    await controller.refresh();
    core.held.add('start_archive_download');
    core.failures.set('stop_archive_downloads', ['archive-download-cleanup-failed']);
    const first = controller.download(file.fileRef, core.revision).catch(() => undefined);
    await controller.cancel();
    core.release('start_archive_download');
    await first;
    expect(controller.snapshot()).toMatchObject({ state: 'failed', cleanupPending: true, message: DOWNLOAD_MESSAGES.cleanup });
    core.held.delete('start_archive_download');
    await expect(controller.download(file.fileRef, core.revision)).rejects.toThrow(DOWNLOAD_MESSAGES.cleanup);
    await controller.cancel();
    expect(controller.snapshot().cleanupPending).toBe(false);
    await controller.refresh();
    await controller.download(file.fileRef, core.revision);
    expect(controller.snapshot().state).toBe('saved');
  });

  it('refuses a start receipt for another file as a failed download', async () => {
    const { controller, core, file } = setUp();
    await controller.refresh();
    const other = core.files.get(core.titles[1]!.titleRef)![0]!;
    core.replies.set('start_archive_download', {
      schemaVersion: 1, committed: true, revision: '1', changed: true,
      entry: { downloadRef: fakeRef(6, 9), fileRef: other.fileRef, titleRef: core.titles[1]!.titleRef, title: 'T', fileTitle: 'F', fileName: 'f.mp4',
        sizeBytes: '10', completedMs: 1, integrity: 'size-verified', available: true },
    });
    await expect(controller.download(file.fileRef, core.revision)).rejects.toThrow(DOWNLOAD_MESSAGES.failed);
    expect(controller.snapshot()).toMatchObject({ state: 'failed', entries: [] });
  });

  it('keeps a removed download whose file cleanup is pending, and retries it on cancel', async () => {
    const { controller, core, file } = setUp();
    await controller.refresh();
    await controller.download(file.fileRef, core.revision);
    const downloadRef = controller.snapshot().entries[0]!.downloadRef;
    core.replies.set('remove_archive_download', { schemaVersion: 1, committed: true, revision: '2', changed: true, downloadRef, cleanupPending: true });
    await controller.remove(downloadRef, '1');
    expect(controller.snapshot()).toMatchObject({ state: 'failed', message: 'Download removed. File cleanup needs a retry.' });
    expect(controller.snapshot().entries[0]).toMatchObject({ available: false, cleanupPending: true });
    // The fake already removed it; the retry sent with the receipt's revision succeeds.
    core.downloadRevision = '2';
    await controller.cancel();
    expect(controller.snapshot().entries).toEqual([]);
    expect(sent(core, 'remove_archive_download')).toBe(2);
  });

  it('refuses a download under a scope the list was not read in, and outside the installed application', async () => {
    const { controller, core, file, setScope } = setUp();
    await controller.refresh();
    setScope('archive-storage-2');
    await expect(controller.download(file.fileRef, core.revision)).rejects.toThrow(DOWNLOAD_MESSAGES.stale);
    expect(controller.snapshot().entries).toEqual([]);
    const outside = new DownloadController(downloadsClient(undefined, undefined), { readyScope: () => 'archive-storage-1' });
    await outside.refresh();
    expect(outside.snapshot()).toMatchObject({ state: 'failed', message: DOWNLOAD_MESSAGES.unavailable });
  });
});
