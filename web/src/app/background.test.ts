import { describe, expect, it } from 'vitest';
import { assign, foregroundViewing, idleActivity } from '../records/shared_state';
import { Store } from '../records/store';
import { BACKGROUND_CLEANUP_FAILED, createBackgroundOwner, noticeFilter, SCAN_RESUME_FAILED } from './background';
import type { AppContext } from './types';

const notice = (sequence: number, foreground: boolean) => ({ schemaVersion: 1, sequence, foreground });

// A promise the test settles by hand, to hold a suspension open.
function deferred() {
  let resolve!: () => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<void>((ok, fail) => {
    resolve = ok;
    reject = fail;
  });
  return { promise, resolve, reject };
}

function application(scan: { suspend?: () => Promise<void>; resume?: () => Promise<void> } = {}) {
  const calls: string[] = [];
  const notices: string[] = [];
  const page = { hidden: false };
  const browser = { inert: false };
  const context = {
    ready: true,
    activity: new Store(idleActivity()),
    viewing: new Store(foregroundViewing()),
    library: new Store({ libraryIntent: 0, liveBrowseSuspended: false }),
    liveBrowseJobs: { join: async () => void calls.push('browse-joined') },
    pageState: new Store({ primaryIntent: 0 }),
    element: () => browser,
    notice: (text: string) => void notices.push(text),
    renderCatalog: () => void calls.push('render'),
    sourceScan: {
      suspend: scan.suspend ?? (async () => void calls.push('scan-suspend')),
      resume: scan.resume ?? (async () => void calls.push('scan-resume')),
    },
  };
  const owner = createBackgroundOwner(context as unknown as AppContext, () => page.hidden);
  // Lets every queued continuation run.
  const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
  return { owner, context, calls, notices, page, browser, settle };
}

describe('background notices', () => {
  it.each<[string, unknown, boolean, boolean]>([
    ['no detail', undefined, false, true],
    ['a background notice', notice(1, false), false, true],
    ['a foreground notice given as background', notice(1, true), false, false],
    ['another schema', { ...notice(1, false), schemaVersion: 2 }, false, false],
    ['an extra property', { ...notice(1, false), extra: true }, false, false],
    ['sequence 0', notice(0, false), false, false],
    ['a fractional sequence', notice(1.5, false), false, false],
    ['an object of another prototype', Object.assign(Object.create({ inherited: 1 }), notice(1, false)), false, false],
  ])('takes %s: %s', (_, detail, foreground, accepted) => {
    expect(noticeFilter()(detail, foreground)).toBe(accepted);
  });

  it('ignores a sequence not above the last accepted one', () => {
    const valid = noticeFilter();
    expect([valid(notice(7, false), false), valid(notice(5, true), true), valid(notice(7, true), true), valid(notice(8, true), true)])
      .toEqual([true, false, false, true]);
  });
});

describe('the source scan in the background', () => {
  it('is suspended with live browsing and resumed on the foreground notice', async () => {
    const { owner, context, calls, notices, browser, settle } = application();
    owner.background(notice(1, false));
    expect([context.viewing.get().nativeForeground, context.library.get().liveBrowseSuspended, browser.inert]).toEqual([false, true, true]);
    await settle();
    expect(calls).toEqual(['browse-joined', 'scan-suspend']);
    owner.foreground(notice(2, true));
    await settle();
    expect(calls).toEqual(['browse-joined', 'scan-suspend', 'render', 'scan-resume']);
    expect([context.library.get().liveBrowseSuspended, browser.inert, notices]).toEqual([false, false, []]);
  });

  it('waits for a suspension still saving the scan, then resumes once', async () => {
    const saving = deferred();
    const { owner, calls, settle } = application({ suspend: () => saving.promise });
    owner.background(notice(1, false));
    owner.foreground(notice(2, true));
    await settle();
    expect(calls).toEqual(['browse-joined']);
    saving.resolve();
    await settle();
    expect(calls).toEqual(['browse-joined', 'render', 'scan-resume']);
  });

  it('follows the page visibility as well', async () => {
    const { owner, calls, page, settle } = application();
    page.hidden = true;
    owner.visibility();
    await settle();
    // Still hidden when the suspension ends: nothing resumes.
    expect(calls).toEqual(['browse-joined', 'scan-suspend']);
    page.hidden = false;
    owner.visibility();
    await settle();
    expect(calls.slice(2)).toEqual(['render', 'scan-resume']);
  });

  it.each<[string, (context: ReturnType<typeof application>) => void]>([
    ['the page is hidden meanwhile', ({ page }) => void (page.hidden = true)],
    ['the application started closing', ({ context }) => assign(context.activity, { closing: true })],
  ])('does not resume when %s', async (_, change) => {
    const app = application();
    app.owner.background(notice(1, false));
    change(app);
    app.owner.foreground(notice(2, true));
    await app.settle();
    expect(app.calls).toEqual(['browse-joined', 'scan-suspend']);
  });

  it('says when the scan could not be taken up, and only then', async () => {
    const { owner, notices, settle } = application({ resume: () => Promise.reject(new Error('Channel checks unavailable')) });
    owner.background(notice(1, false));
    await settle();
    owner.foreground(notice(2, true));
    await settle();
    expect(notices).toEqual([SCAN_RESUME_FAILED]);
  });

  it('a scan that could not be put away is said and not resumed by the suspension', async () => {
    const { owner, calls, notices, settle } = application({ suspend: () => Promise.reject(new Error('stuck')) });
    owner.background(notice(1, false));
    await settle();
    expect(notices).toEqual([BACKGROUND_CLEANUP_FAILED]);
    expect(calls).toEqual(['browse-joined']);
  });
});
