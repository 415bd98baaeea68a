import { describe, expect, it } from 'vitest';
import { BROWSE_CLEANUP_FAILED, importJobs, liveBrowseJobs, type JoinedJobs } from './joined_jobs';

/** A read that ends only when its signal aborts, the way the catalog query ends. */
const abortableRead = (signal: AbortSignal) =>
  new Promise<string>((_resolve, reject) => signal.addEventListener('abort', () => reject(signal.reason)));

describe('live browse jobs', () => {
  it('aborts every read, waits for it and for the paused work, and forgets it', async () => {
    const jobs = liveBrowseJobs();
    const order: string[] = [];
    const reads = [jobs.track(new AbortController().signal, abortableRead), jobs.track(new AbortController().signal, abortableRead)];
    jobs.onJoin(async () => {
      await Promise.resolve();
      order.push('logos paused');
    });
    expect(jobs.size).toBe(2);
    await jobs.join();
    order.push('joined');
    expect(order).toEqual(['logos paused', 'joined']);
    expect(jobs.size).toBe(0);
    for (const read of reads) await expect(read).rejects.toMatchObject({ name: 'AbortError', message: 'Channel browsing suspended.' });
  });

  it('lets the caller abort its own read without the join', async () => {
    const jobs = liveBrowseJobs();
    const caller = new AbortController();
    const read = jobs.track(caller.signal, abortableRead);
    caller.abort(new DOMException('superseded', 'AbortError'));
    await expect(read).rejects.toMatchObject({ message: 'superseded' });
    await Promise.resolve();
    expect(jobs.size).toBe(0);
  });

  it.each([
    ['a read that fails otherwise', (jobs: JoinedJobs) => {
      void jobs.track(new AbortController().signal, (signal) =>
        new Promise((_resolve, reject) => signal.addEventListener('abort', () => reject(new Error('catalog-query-failed'))))).catch(() => undefined);
    }],
    ['a read that throws before it starts', (jobs: JoinedJobs) => {
      void jobs.track(new AbortController().signal, () => { throw new Error('no core'); }).catch(() => undefined);
    }],
    ['paused work that fails', (jobs: JoinedJobs) => void jobs.onJoin(() => Promise.reject(new Error('logo read stuck')))],
  ])('cannot confirm the cleanup after %s', async (_name, arrange) => {
    const jobs = liveBrowseJobs();
    arrange(jobs);
    await expect(jobs.join()).rejects.toThrow(BROWSE_CLEANUP_FAILED);
    expect(BROWSE_CLEANUP_FAILED).toBe('Channel browsing cleanup could not be confirmed.');
  });

  it('stops pausing work once its owner removed it', async () => {
    const jobs = liveBrowseJobs();
    let paused = 0;
    const remove = jobs.onJoin(async () => void (paused += 1));
    await jobs.join();
    remove();
    await jobs.join();
    expect(paused).toBe(1);
  });
});

describe('import jobs', () => {
  it('are aborted by closing, and a job that fails otherwise leaves the source cleanup unconfirmed', async () => {
    const jobs = importJobs();
    const aborted = jobs.track(undefined, abortableRead);
    await jobs.join();
    await expect(aborted).rejects.toMatchObject({ name: 'AbortError', message: 'Application closing.' });
    void jobs.track(undefined, () => Promise.reject(new Error('Playlist could not be read.'))).catch(() => undefined);
    // The failed job is still held when closing joins it.
    await expect(jobs.join()).rejects.toThrow('Source activity cleanup could not be confirmed.');
  });
});
