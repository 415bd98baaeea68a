// The guide end to end through the browser bridge: real zorvex --serve, its commands called from a
// page, and guides generated at test time on a loopback server. A guide fetched from its address
// is previewed in each of its forms, committed with matching, read, refreshed (a new document,
// then not modified) and removed; the same guide uploaded in chunks is committed the same way; a
// preview cancelled while it fetches and while it parses leaves the stored guide as it was; and
// SIGTERM while an upload, a preview and a refresh run closes cleanly.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { once } from 'node:events';
import { readdirSync } from 'node:fs';
import { join, relative } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { promisify } from 'node:util';
import { after, before, describe, it } from 'node:test';
import { freshHome, invokeError, invokeValue, openLibrary, shellInvoke, startCatalogBridge, useBrowser } from './support.mjs';
import { LAST_MODIFIED, makeGuide, previewCounts, useGuideServer } from './guide_server.mjs';

const shared = useBrowser();
const guides = useGuideServer();
const run = promisify(execFile);

const HOUR = 3_600_000;
const GUIDE_CHANNELS = [
  { id: 'alpha.e2e', names: ['Alpha One', 'Alpha'] },
  { id: 'bravo.e2e', names: ['Bravo TV'] },
  { id: 'charlie.e2e', names: ['Charlie'] },
  // No catalog channel carries this one: it is stored, its programmes are not.
  { id: 'delta.e2e', names: ['Delta Kids'] },
];
const MAPPED = new Set(['alpha.e2e', 'bravo.e2e', 'charlie.e2e']);
const CATALOG_SOURCE = { id: 'tv', name: 'Loopback list', location: 'https://lists.example/tv.m3u', kind: 'url', allowHttp: false };
const catalogChannel = (id, name, providerId) => ({
  id, sourceId: 'tv', name, category: 'News', urls: [`https://streams.example/${id}.m3u8`], ...(providerId ? { providerId } : {}),
});
// Three channels whose provider ids are guide channel ids; one whose provider id is not; one without.
const CATALOG_CHANNELS = [
  catalogChannel('c-alpha', 'Alpha One', 'alpha.e2e'),
  catalogChannel('c-bravo', 'Bravo TV', 'bravo.e2e'),
  catalogChannel('c-charlie', 'Charlie', 'charlie.e2e'),
  catalogChannel('c-echo', 'Echo', 'echo.e2e'),
  catalogChannel('c-plain', 'Plain'),
];
const APP_CHANNEL = { 'alpha.e2e': 'c-alpha', 'bravo.e2e': 'c-bravo', 'charlie.e2e': 'c-charlie' };
const MATCHED = { matched: 3, unmatched: 2, preservedMappings: 0 };

/** A bridge whose catalog holds the channels above, and a page on it that runs no app bundle. */
async function startGuideBridge() {
  const session = freshHome();
  const bridge = await startCatalogBridge(shared.browser, {
    catalog: { schemaVersion: 1, sources: [CATALOG_SOURCE], channels: CATALOG_CHANNELS },
    preferences: { schemaVersion: 1, favorites: [], removedChannels: [], volume: 0.5, panelWidth: 300, muted: false, sources: [CATALOG_SOURCE] },
    requestId: 'guide-seed',
    session,
  });
  const page = await (await shared.browser.newContext()).newPage();
  // The page's own bundle would start the app's guide scheduler; every call here is the test's.
  await page.route('**/assets/*.js', (route) => route.abort());
  await page.goto(bridge.address);
  // The app's first read of its library verifies the stored pair; work under a request id is
  // admitted only after it.
  await invokeValue(page, 'read_record_pair');
  return { bridge, page, dataDir: session.env.VYT_DATA_DIR };
}

/**
 * That bridge and page for the tests of the enclosing describe, made before them (then
 * `prepare(running)` runs) and ended after them; its fields are set once the tests run.
 */
function useGuideBridge(prepare) {
  const running = {};
  before(async () => {
    Object.assign(running, await startGuideBridge());
    await prepare?.(running);
  });
  after(async () => {
    await running.page?.context().close();
    await running.bridge?.stop();
  });
  return running;
}

/** Runs SQL on the core's database while it runs (its writers wait for ours). */
async function sql(dataDir, text) {
  const { stdout } = await run('sqlite3', ['-cmd', '.timeout 10000', join(dataDir, 'zorv.sqlite3'), text]);
  return stdout.trim();
}

/**
 * Moves the source's last update and last refresh attempt four hours back, as if that much time
 * had passed: the refresh then finds it due.
 */
async function makeDue(dataDir, sourceId) {
  await sql(dataDir, `UPDATE guide_source SET updated_ms=updated_ms-${4 * HOUR} WHERE id='${sourceId}';`);
  const state = await sql(dataDir, "SELECT count(*) FROM sqlite_master WHERE type='table' AND name='guide_refresh_state';");
  if (state === '1') {
    await sql(dataDir, `UPDATE guide_refresh_state SET attempted_ms=attempted_ms-${4 * HOUR} WHERE source_id='${sourceId}';`);
  }
}

const urlSource = (id, path) => ({ id, name: `Guide ${id}`, location: `${guides.base}${path}`, kind: 'url', allowHttp: true, revision: 0, updatedMs: null });
const fileSource = (id) => ({ id, name: `Guide ${id}`, location: 'guide.xml', kind: 'file', allowHttp: false, revision: 0, updatedMs: null });

async function saveSource(page, source) {
  const saved = await invokeValue(page, 'guide_save_source', { source, expectedRevision: 0 });
  assert.deepEqual(saved, { ...source, revision: 1, updatedMs: null });
  return saved;
}

/** The preview's reply without its ticket, which must be 32 lowercase hexadecimal digits. */
function withoutTicket(preview) {
  const { ticket, ...rest } = preview;
  assert.match(ticket, /^[0-9a-f]{32}$/);
  return rest;
}

/** The programme rows the core must answer for one mapped guide channel inside the window. */
function expectedRows(guide, sourceId, channel, startMs, endMs) {
  return guide.programmes
    .filter((p) => p.channel === channel && p.startMs < endMs && p.stopMs > startMs)
    .map((p) => ({
      catalogSourceId: 'tv', appChannelId: APP_CHANNEL[channel], guideSourceId: sourceId, xmltvChannelId: channel,
      startMs: p.startMs, stopMs: p.stopMs, title: p.title, description: p.description,
      categories: [{ text: p.category, language: 'en' }],
    }));
}

/** One channel's programmes in the window, with their ordinals checked and then left out. */
async function programmesOf(page, sourceId, appChannelId, startMs, endMs) {
  const query = { guideSourceId: sourceId, appChannelIds: [appChannelId], windowStartMs: startMs, windowEndMs: endMs, pageSize: 100 };
  const page1 = await invokeValue(page, 'guide_programs', { query });
  assert.equal(page1.nextCursor, null);
  const ordinals = page1.programs.map((p) => p.ordinal);
  assert.deepEqual([...ordinals].sort((a, b) => a - b), ordinals, 'rows come in stored order');
  return { ...page1, programs: page1.programs.map(({ ordinal, ...row }) => row) };
}

/** What is stored of a source: its record, its coverage (without the instant it was assessed at). */
async function storedGuide(page, sourceId) {
  const sources = await invokeValue(page, 'guide_sources');
  const coverage = await invokeValue(page, 'guide_coverage', { sourceId });
  delete coverage.mappedTargets.assessedMs;
  return { source: sources.find((s) => s.id === sourceId), coverage };
}

/** `promise`, or a failure naming `what` when it has not settled within `ms`: a case never hangs. */
function within(promise, what, ms = 30_000) {
  const late = sleep(ms, null, { ref: false }).then(() => { throw new Error(`timed out waiting for ${what}`); });
  return Promise.race([promise, late]);
}

/** Every file under `directory`, relative to it. */
function filesUnder(directory) {
  return readdirSync(directory, { recursive: true, withFileTypes: true })
    .filter((entry) => entry.isFile())
    .map((entry) => relative(directory, join(entry.parentPath ?? entry.path, entry.name)))
    .sort();
}

const storedProgrammes = (guide) => guide.programmes.filter((p) => MAPPED.has(p.channel)).length;

// The guide that is fetched and uploaded; its descriptions make the file span several chunks.
const GUIDE_SHAPE = { channels: GUIDE_CHANNELS, nowMs: Date.now(), hoursAfter: 40, descriptionBytes: 300 };
const GUIDE = makeGuide(GUIDE_SHAPE);

describe('a guide fetched from its address', () => {
  const now = GUIDE_SHAPE.nowMs;
  const guide = GUIDE;
  const renewed = makeGuide({ ...GUIDE_SHAPE, titlePrefix: 'Episode' });
  const window = [now - HOUR, now + 4 * HOUR];
  let updatedMs;
  const running = useGuideBridge();

  it('is saved, previewed in each form it is served in, and committed with matching', async () => {
    const { page } = running;
    const source = await saveSource(page, urlSource('loop', '/guide.xml'));
    const tickets = [];
    for (const form of ['gzip-file', 'gzip-encoding', 'plain']) {
      guides.serve('/guide.xml', guide.xml, { form });
      const preview = await invokeValue(page, 'guide_preview', { sourceId: source.id, requestId: `preview-${form}` });
      assert.deepEqual(withoutTicket(preview), { sourceId: 'loop', sourceRevision: 1, ...previewCounts(guide, GUIDE_CHANNELS.length) }, form);
      tickets.push(preview.ticket);
    }
    // Each preview of the source dropped the ticket of the one before it.
    assert.equal(await invokeError(page, 'guide_commit', { ticket: tickets[0], expectedRevision: 1, allowEmpty: false }), 'guide-preview-expired');
    const committed = await invokeValue(page, 'guide_commit_and_match', { ticket: tickets[2], expectedRevision: 1, allowEmpty: false });
    assert.deepEqual(committed, { sourceRevision: 2, ...MATCHED });
    assert.equal(await invokeError(page, 'guide_commit', { ticket: tickets[2], expectedRevision: 1, allowEmpty: false }), 'guide-preview-expired');
  });

  it('shows what is on now beside each mapped channel in the app\'s list, and nothing beside the others', async () => {
    const app = await openLibrary(shared.browser, running.bridge.address);
    try {
      // The subtitle shows the running programme; the hidden details say what is on now and next.
      const row = (id) => app.evaluate((channel) => {
        const button = document.querySelector(`[data-channel="${channel}"]`);
        return button === null ? null : {
          subtitle: button.querySelector('.media-result-subtitle').textContent,
          current: button.querySelector('.channel-guide-current')?.textContent ?? null,
          next: button.querySelector('.channel-guide-next')?.textContent ?? null,
          progress: button.querySelector('.channel-program-progress')?.value ?? null,
        };
      }, id);
      await app.waitForFunction(() => document.querySelectorAll('.channel-guide-details .channel-program-progress').length === 3, null,
        { timeout: 30_000 });
      for (const channel of MAPPED) {
        const atMs = Date.now();
        const current = guide.programmes.find((p) => p.channel === channel && p.startMs <= atMs && atMs < p.stopMs);
        const shown = await row(APP_CHANNEL[channel]);
        const title = current.title.replace(/ \d+ /, ' \\d+ ');
        assert.match(shown.subtitle, new RegExp(`^${title}$`), channel);
        assert.match(shown.current, new RegExp(`^Now: ${title}$`), channel);
        assert.match(shown.next, new RegExp(`^Next: .+ · Show \\d+ on ${channel}$`), channel);
        assert.ok(shown.progress >= 0 && shown.progress <= 1, channel);
      }
      // Unmapped channels keep their category and say they have no guide.
      for (const id of ['c-echo', 'c-plain']) {
        const shown = await row(id);
        assert.equal(shown.current ?? 'No program guide connected yet', 'No program guide connected yet', id);
        assert.equal(shown.progress, null, id);
      }
    } finally {
      await app.context().close();
    }
  });

  it('answers the programmes of a mapped channel, and none of a channel it left unmapped', async () => {
    const { page } = running;
    for (const channel of MAPPED) {
      const rows = await programmesOf(page, 'loop', APP_CHANNEL[channel], ...window);
      assert.deepEqual(rows.programs, expectedRows(guide, 'loop', channel, ...window), channel);
      assert.equal(rows.sourceRevision, 2);
    }
    assert.deepEqual((await programmesOf(page, 'loop', 'c-echo', ...window)).programs, []);
    const { coverage } = await storedGuide(page, 'loop');
    assert.equal(coverage.channelCount, GUIDE_CHANNELS.length);
    assert.equal(coverage.programCount, storedProgrammes(guide), 'only the programmes of mapped channels are kept');
    assert.equal(coverage.mappedTargets.targetCount, MAPPED.size);
  });

  it('refreshes when due: first a new document, then not modified with the validators it kept', async () => {
    const { page, dataDir } = running;
    const plan = await invokeValue(page, 'guide_refresh_plan');
    const entry = plan.sources.find((s) => s.sourceId === 'loop');
    assert.equal(entry?.sourceRevision, 2, JSON.stringify(plan));
    assert.ok(entry.nextDueMs >= plan.nowMs + HOUR - 60_000, 'a source committed just now is due in an hour at the earliest');
    const early = await invokeValue(page, 'guide_refresh_due', { sourceId: 'loop', expectedRevision: 2, requestId: 'refresh-early' });
    assert.deepEqual([early.status, early.sourceRevision, early.nextDueMs], ['not-due', 2, entry.nextDueMs]);

    guides.serve('/guide.xml', renewed.xml);
    await makeDue(dataDir, 'loop');
    const refreshed = await invokeValue(page, 'guide_refresh_due', { sourceId: 'loop', expectedRevision: 2, requestId: 'refresh-1' });
    assert.deepEqual({ ...refreshed, nextDueMs: 0, updatedMs: 0 },
      { requestId: 'refresh-1', sourceId: 'loop', status: 'refreshed', sourceRevision: 3, nextDueMs: 0, updatedMs: 0 });
    assert.ok(refreshed.updatedMs >= now && refreshed.nextDueMs >= refreshed.updatedMs + HOUR, JSON.stringify(refreshed));
    const first = guides.requests.filter((r) => r.path === '/guide.xml').at(-1);
    assert.deepEqual([first.status, first.headers['if-none-match'], first.headers['if-modified-since']], [200, undefined, undefined]);
    const rows = await programmesOf(page, 'loop', 'c-alpha', ...window);
    assert.deepEqual(rows.programs, expectedRows(renewed, 'loop', 'alpha.e2e', ...window));

    await makeDue(dataDir, 'loop');
    updatedMs = (await invokeValue(page, 'guide_sources')).find((s) => s.id === 'loop').updatedMs;
    const confirmed = await invokeValue(page, 'guide_refresh_due', { sourceId: 'loop', expectedRevision: 3, requestId: 'refresh-2' });
    assert.deepEqual({ ...confirmed, nextDueMs: 0 },
      { requestId: 'refresh-2', sourceId: 'loop', status: 'not-modified', sourceRevision: 3, nextDueMs: 0, updatedMs });
    const second = guides.requests.filter((r) => r.path === '/guide.xml').at(-1);
    assert.deepEqual([second.headers['if-none-match'], second.headers['if-modified-since'], second.status],
      [guides.tag('/guide.xml'), LAST_MODIFIED, 304]);
    assert.deepEqual((await programmesOf(page, 'loop', 'c-alpha', ...window)).programs, rows.programs, 'the stored schedule stays');
  });

  it('keeps the stored guide of a source whose fetch fails, and tries it again an hour later at the earliest', async () => {
    const { page, dataDir } = running;
    const kept = await programmesOf(page, 'loop', 'c-alpha', ...window);
    guides.remove('/guide.xml');
    await makeDue(dataDir, 'loop');
    const attempted = Date.now();
    assert.equal(await invokeError(page, 'guide_refresh_due', { sourceId: 'loop', expectedRevision: 3, requestId: 'refresh-3' }), 'http-404');
    assert.deepEqual(await programmesOf(page, 'loop', 'c-alpha', ...window), kept);
    const entry = (await invokeValue(page, 'guide_refresh_plan')).sources.find((s) => s.sourceId === 'loop');
    assert.equal(entry.sourceRevision, 3);
    assert.ok(entry.nextDueMs >= attempted + HOUR, `next due ${entry.nextDueMs - attempted} ms after the failed attempt`);
  });

  it('is removed with its schedule', async () => {
    const { page } = running;
    const { revision } = (await invokeValue(page, 'guide_sources')).find((s) => s.id === 'loop');
    assert.equal(await invokeError(page, 'guide_remove_source', { id: 'loop', expectedRevision: revision - 1 }), 'guide-stale-revision');
    assert.equal(await invokeValue(page, 'guide_remove_source', { id: 'loop', expectedRevision: revision }), null);
    assert.deepEqual(await invokeValue(page, 'guide_sources'), []);
    assert.equal(await invokeError(page, 'guide_coverage', { sourceId: 'loop' }), 'guide-source-missing');
    const everySource = { guideSourceId: '', appChannelIds: [], windowStartMs: window[0], windowEndMs: window[1], pageSize: 100 };
    assert.deepEqual((await invokeValue(page, 'guide_programs', { query: everySource })).programs, []);
  });
});

/**
 * One call with a raw body over the page's bridge, as the page sends it: a binary WebSocket frame
 * of the call id (8 bytes), the head's length (4 bytes), the JSON head {cmd, headers} and the
 * body. Answers the reply message.
 */
// A call with a raw body through the page's own shell: one binary frame on the bridge.
function rawInvoke(page, cmd, headers, body) {
  return page.evaluate(async ({ cmd, headers, body64 }) => {
    const body = Uint8Array.from(atob(body64), (c) => c.charCodeAt(0));
    try {
      return { ok: true, value: await window.__ZORVEX_SHELL__.invokeRaw(cmd, headers, body) };
    } catch (error) {
      return { ok: false, error: String(error) };
    }
  }, { cmd, headers, body64: Buffer.from(body).toString('base64') });
}

describe('the same guide uploaded as a file in chunks', () => {
  const now = GUIDE_SHAPE.nowMs;
  const guide = GUIDE;
  const bytes = Buffer.from(guide.xml);
  const running = useGuideBridge();

  it('is previewed at its finish, committed with matching and read back', async () => {
    const { page } = running;
    await saveSource(page, fileSource('upload'));
    const begun = await invokeValue(page, 'guide_file_begin', { sourceId: 'upload', requestId: 'upload-1', totalBytes: bytes.length });
    assert.match(begun.uploadId, /^[0-9a-f]{32}$/);
    assert.equal(begun.chunkBytes, 32_768);
    let chunks = 0;
    for (let offset = 0; offset < bytes.length; offset += begun.chunkBytes, chunks += 1) {
      const chunk = [...bytes.subarray(offset, offset + begun.chunkBytes)];
      const appended = await invokeValue(page, 'guide_file_append', { uploadId: begun.uploadId, offset, bytes: chunk });
      assert.deepEqual(appended, { receivedBytes: offset + chunk.length });
    }
    assert.ok(chunks >= 3, `${bytes.length} bytes in ${chunks} chunks`);
    const preview = await invokeValue(page, 'guide_file_finish', { uploadId: begun.uploadId });
    assert.deepEqual(withoutTicket(preview), { sourceId: 'upload', sourceRevision: 1, ...previewCounts(guide, GUIDE_CHANNELS.length) });
    assert.equal(await invokeError(page, 'guide_file_finish', { uploadId: begun.uploadId }), 'guide-upload-expired');

    const committed = await invokeValue(page, 'guide_commit_and_match', { ticket: preview.ticket, expectedRevision: 1, allowEmpty: false });
    assert.deepEqual(committed, { sourceRevision: 2, ...MATCHED });
    const window = [now - HOUR, now + 6 * HOUR];
    const rows = await programmesOf(page, 'upload', 'c-bravo', ...window);
    assert.deepEqual(rows.programs, expectedRows(guide, 'upload', 'bravo.e2e', ...window));
    assert.equal((await storedGuide(page, 'upload')).coverage.programCount, storedProgrammes(guide));
  });

  it('is previewed from one request body with its two headers, and committed', async () => {
    const { page } = running;
    await saveSource(page, fileSource('whole'));
    const refused = await rawInvoke(page, 'guide_preview_file', { 'X-Zorv-Guide-Source': 'whole' }, bytes);
    assert.deepEqual([refused.ok, refused.error], [false, 'guide-file-header-invalid'], 'without its request header');
    const answered = await rawInvoke(page, 'guide_preview_file',
      { 'X-Zorv-Guide-Source': 'whole', 'X-Zorv-Guide-Request': 'whole-1' }, bytes);
    assert.equal(answered.ok, true, answered.error);
    const preview = answered.value;
    assert.deepEqual(withoutTicket(preview), { sourceId: 'whole', sourceRevision: 1, ...previewCounts(guide, GUIDE_CHANNELS.length) });
    const committed = await invokeValue(page, 'guide_commit_and_match', { ticket: preview.ticket, expectedRevision: 1, allowEmpty: false });
    assert.equal(committed.sourceRevision, 2);
    assert.equal((await storedGuide(page, 'whole')).coverage.programCount, storedProgrammes(guide));
  });
});

describe('a preview cancelled by its request id', () => {
  const now = Date.now();
  const guide = makeGuide({ channels: GUIDE_CHANNELS, nowMs: now });
  // Large enough that its decoding and parsing outlast the wait before the cancellation.
  const large = makeGuide({
    channels: Array.from({ length: 200 }, (_, i) => ({ id: `big${i}.e2e`, names: [`Big ${i}`] })),
    nowMs: now, slotMinutes: 5, hoursBefore: 1, hoursAfter: 60, descriptionBytes: 100,
  });
  let stored;
  const running = useGuideBridge(async ({ page }) => {
    guides.serve('/cancel.xml', guide.xml);
    await saveSource(page, urlSource('cancel', '/cancel.xml'));
    const preview = await invokeValue(page, 'guide_preview', { sourceId: 'cancel', requestId: 'cancel-setup' });
    await invokeValue(page, 'guide_commit_and_match', { ticket: preview.ticket, expectedRevision: 1, allowEmpty: false });
    stored = await storedGuide(page, 'cancel');
  });

  it('answers "canceled" during the fetch and keeps the stored guide', async () => {
    const { page } = running;
    guides.serve('/cancel.xml', makeGuide({ channels: GUIDE_CHANNELS, nowMs: now, titlePrefix: 'Other' }).xml, { stall: true });
    const seen = guides.requests.filter((r) => r.path === '/cancel.xml').length;
    const preview = shellInvoke(page, 'guide_preview', { sourceId: 'cancel', requestId: 'cancel-fetch' });
    await within(guides.arrived('/cancel.xml', seen + 1), 'the preview\'s fetch');
    assert.equal(await invokeValue(page, 'cancel_playlist', { requestId: 'cancel-fetch' }), null);
    assert.deepEqual(await within(preview, 'the cancelled preview'), { ok: false, error: 'canceled' });
    assert.deepEqual(await storedGuide(page, 'cancel'), stored);
  });

  it('answers "canceled" during the parse and keeps the stored guide', async () => {
    const { page } = running;
    guides.serve('/cancel.xml', large.xml, { form: 'gzip-file' });
    const sent = guides.sent('/cancel.xml');
    const preview = shellInvoke(page, 'guide_preview', { sourceId: 'cancel', requestId: 'cancel-parse' });
    await within(sent, 'the large guide to be sent');
    await sleep(100);
    assert.equal(await invokeValue(page, 'cancel_playlist', { requestId: 'cancel-parse' }), null);
    assert.deepEqual(await within(preview, 'the cancelled preview'), { ok: false, error: 'canceled' }, `a guide of ${large.xml.length} bytes was parsed before the cancellation`);
    assert.deepEqual(await storedGuide(page, 'cancel'), stored);
  });

  it('leaves no ticket behind: a due refresh is admitted and commits', async () => {
    // A held ticket, upload or operation would make the refresh answer "deferred".
    const { page, dataDir } = running;
    guides.serve('/cancel.xml', guide.xml);
    await makeDue(dataDir, 'cancel');
    const refreshed = await invokeValue(page, 'guide_refresh_due', { sourceId: 'cancel', expectedRevision: 2, requestId: 'cancel-refresh' });
    assert.deepEqual([refreshed.status, refreshed.sourceRevision], ['refreshed', 3]);
  });
});

describe('SIGTERM while an upload, a preview and a refresh run', () => {
  const now = Date.now();
  const guide = makeGuide({ channels: GUIDE_CHANNELS, nowMs: now });

  const running = useGuideBridge();

  it('cancels them, settles the close and exits with 0, leaving no temporary file', async () => {
    const { bridge, page, dataDir } = running;
    // The page acknowledges the close as the app's own would.
    await page.evaluate(async () => {
      const shell = window.__ZORVEX_SHELL__;
      await shell.invoke('plugin:event|listen', {
        event: 'native-close-starting',
        target: { kind: 'Any' },
        handler: shell.transformCallback(({ payload }) => {
          shell.invoke('acknowledge_cleanup', { requestId: payload.requestId, generation: payload.generation, result: 'drained' });
        }),
      });
    });
    guides.serve('/close-refresh.xml', guide.xml);
    await saveSource(page, urlSource('due', '/close-refresh.xml'));
    const preview = await invokeValue(page, 'guide_preview', { sourceId: 'due', requestId: 'close-setup' });
    await invokeValue(page, 'guide_commit_and_match', { ticket: preview.ticket, expectedRevision: 1, allowEmpty: false });
    await saveSource(page, fileSource('file'));
    await saveSource(page, urlSource('other', '/close-preview.xml'));
    const filesBefore = filesUnder(dataDir);

    // The refresh first: it is admitted only while the owner is idle. It holds the parser permit
    // while its fetch stalls, so the preview waits for that permit.
    guides.serve('/close-refresh.xml', makeGuide({ channels: GUIDE_CHANNELS, nowMs: now, titlePrefix: 'New' }).xml, { stall: true });
    guides.serve('/close-preview.xml', guide.xml, { stall: true });
    await makeDue(dataDir, 'due');
    // Calls still open when the process ends fail in the page; the page itself may go first.
    const call = (command, args) => shellInvoke(page, command, args).catch((error) => ({ ok: false, error: String(error) }));
    const replies = [call('guide_refresh_due', { sourceId: 'due', expectedRevision: 2, requestId: 'close-refresh' })];
    await within(guides.arrived('/close-refresh.xml', 2), 'the refresh\'s fetch');
    const bytes = Buffer.from(guide.xml);
    const upload = await invokeValue(page, 'guide_file_begin', { sourceId: 'file', requestId: 'close-upload', totalBytes: bytes.length });
    await invokeValue(page, 'guide_file_append', { uploadId: upload.uploadId, offset: 0, bytes: [...bytes.subarray(0, 1000)] });
    replies.push(call('guide_preview', { sourceId: 'other', requestId: 'close-preview' }));
    // Once the preview holds its request id, an upload begun under that id is refused for it;
    // until then it is refused as busy (one upload at a time), which changes nothing.
    const probe = { sourceId: 'file', requestId: 'close-preview', totalBytes: 10 };
    for (let code; (code = await invokeError(page, 'guide_file_begin', probe)) !== 'duplicate-request-id'; await sleep(20)) {
      assert.equal(code, 'guide-upload-busy');
    }

    bridge.child.kill('SIGTERM');
    const exit = await Promise.race([once(bridge.child, 'exit'), sleep(30_000, null, { ref: false })]);
    if (!exit) bridge.child.kill('SIGKILL');
    assert.deepEqual(exit, [0, null], bridge.stderr());
    assert.match(bridge.stderr(), /^\[Zorv close\] trigger=signal page=listening outcome=settled$/m);
    // The close ended both calls before the process went: each answered its own code.
    for (const reply of await within(Promise.all(replies), 'the answers of the running calls')) {
      assert.ok(!reply.ok && ['canceled', 'application-closing'].includes(reply.error), JSON.stringify(reply));
    }
    assert.deepEqual(filesUnder(dataDir).filter((file) => !filesBefore.includes(file)), [], 'no file was left behind');
  });
});
