import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fakeDocument, FakeElement } from '../../diagnostics/fake_dom';
import { readUpdateCheck } from '../../native/update_replies';
import { createUpdates, sizeText, updateErrorCode, updateErrorText, type UpdatesElements } from './updates';

const RELEASE = {
  version: '0.1.34', title: 'Better', notes: 'Faster start.', published: null,
  releasePage: 'https://github.com/o/r/releases/tag/v0.1.34', bytes: 3_145_728,
};
const NEWER = { installed: '0.1.33', newer: true, latest: RELEASE };

describe('update replies and texts', () => {
  it.each([
    [{ ...NEWER, latest: { ...RELEASE, version: '1.2' } }],
    [{ ...NEWER, latest: { ...RELEASE, releasePage: 'https://elsewhere.example/o/r/releases/tag/v0.1.34' } }],
    [{ ...NEWER, latest: { ...RELEASE, bytes: -1 } }],
    [{ installed: '0.1.33', latest: null }],
    [null],
  ])('refuses the check reply %j as update-release-invalid', (reply) => {
    expect(() => readUpdateCheck(reply)).toThrow('update-release-invalid');
  });

  it('cuts the title and the notes', () => {
    const read = readUpdateCheck({ ...NEWER, latest: { ...RELEASE, title: 'T'.repeat(300), notes: 'n'.repeat(5000) } });
    expect([read.latest?.title.length, read.latest?.notes.length]).toEqual([200, 4000]);
  });

  it.each([
    [900, '1 KB'],
    [0, '0 KB'],
    [1_048_575, '1024 KB'],
    [1_048_576, '1.0 MB'],
    [3_145_728, '3.0 MB'],
  ])('shows %i bytes as %s', (bytes, text) => {
    expect(sizeText(bytes)).toBe(text);
  });

  it.each([
    ['update-timeout', 'update-timeout'],
    [new Error('update-digest-mismatch'), 'update-digest-mismatch'],
    ['application-closing', 'application-closing'],
    ['Update-Offline', 'update-unavailable'],
    [`update-${'a'.repeat(59)}`, 'update-unavailable'],
    [{ code: 'update-offline' }, 'update-unavailable'],
  ])('reads the failure %j as %s', (failure, code) => {
    expect(updateErrorCode(failure)).toBe(code);
  });

  it('has a text for each code, nothing for closing, the generic one otherwise', () => {
    expect(updateErrorText('update-canceled')).toBe('Download canceled. Nothing was changed.');
    expect(updateErrorText('application-closing')).toBe('');
    expect(updateErrorText('update-unavailable')).toBe('Checking for updates did not work this time. Try again later.');
  });
});

describe('the updates section', () => {
  let elements: Record<keyof UpdatesElements, FakeElement>;
  let replies: Map<string, () => Promise<unknown>>;
  let calls: Array<[string, Record<string, unknown>]>;
  let progress: ((event: { payload: unknown }) => void) | undefined;
  let unlistened = 0;
  let restarted = 0;
  let installed = true;

  const make = () =>
    createUpdates({
      elements: elements as unknown as UpdatesElements,
      installed: () => installed,
      invoke: (command, args) => {
        calls.push([command, args]);
        return replies.get(command)?.() ?? Promise.reject(new Error('unexpected'));
      },
      listen: (_event, handler) => {
        progress = handler;
        return Promise.resolve(() => {
          unlistened += 1;
          progress = undefined;
          return Promise.resolve();
        });
      },
      restart: () => void (restarted += 1),
    });
  const choices = () => elements.choices.children.map((button) => button.textContent);
  const press = async (label: string) => {
    const button = elements.choices.children.find((candidate) => candidate.textContent === label);
    if (!button) throw new Error(`no choice ${label} among ${choices().join(', ')}`);
    button.click();
    await vi.waitFor(() => expect(elements.check.disabled).toBe(false));
  };
  const checkNow = async () => {
    elements.check.click();
    await vi.waitFor(() => expect(elements.check.disabled).toBe(false));
  };

  beforeEach(() => {
    vi.stubGlobal('document', fakeDocument);
    const names = ['check', 'result', 'heading', 'installed', 'available', 'notes', 'choices', 'status'];
    elements = Object.fromEntries(names.map((name) => [name, new FakeElement(name === 'check' ? 'button' : 'div')])) as never;
    elements.result.hidden = true;
    replies = new Map([['update_check', () => Promise.resolve(NEWER)]]);
    calls = [];
    unlistened = 0;
    restarted = 0;
    installed = true;
  });
  afterEach(() => vi.unstubAllGlobals());

  it('checks, downloads with progress, installs and restarts', async () => {
    make();
    await checkNow();
    expect(elements.heading.textContent).toBe('Update available');
    expect([elements.installed.textContent, elements.available.textContent]).toEqual(['0.1.33', '0.1.34']);
    expect(elements.notes.textContent).toBe('Faster start.');
    expect(elements.status.textContent).toBe('Better · 3.0 MB');
    expect(choices()).toEqual(['Download update', 'Not now']);
    expect(elements.result.hidden).toBe(false);

    let finish: (reply: unknown) => void = () => undefined;
    replies.set('update_download', () => new Promise((resolve) => (finish = resolve)));
    elements.choices.children[0]!.click();
    await vi.waitFor(() => expect(calls.at(-1)?.[0]).toBe('update_download'));
    expect(progress).toBeDefined();
    expect(choices()).toEqual(['Cancel download']);
    expect(elements.check.disabled).toBe(true);
    progress!({ payload: { received: 524_288, total: 3_145_728 } });
    expect(elements.status.textContent).toBe('Downloading… 16% of 3.0 MB');
    progress!({ payload: { received: 1, total: 0 } });  // not shown
    expect(elements.status.textContent).toBe('Downloading… 16% of 3.0 MB');
    finish({ version: '0.1.34', bytes: 3_145_728, verified: true });
    await vi.waitFor(() => expect(elements.check.disabled).toBe(false));
    expect(unlistened).toBe(1);
    expect(elements.heading.textContent).toBe('Version 0.1.34 is downloaded');
    expect(elements.status.textContent).toBe('The download matches the official release. Nothing changes until you install it.');

    replies.set('update_install', () => Promise.resolve({ installerOpened: false, restartRequired: true }));
    await press('Install update');
    expect(elements.heading.textContent).toBe('Version 0.1.34 is installed');
    expect(choices()).toEqual(['Restart now', 'Later']);

    replies.set('update_restart', () => Promise.resolve(null));
    await press('Restart now');
    expect(elements.status.textContent).toBe('Closing Zorvex to start the new version…');
    expect(restarted).toBe(1);
    expect(calls.map(([command, args]) => [command, args['version']])).toEqual([
      ['update_check', undefined], ['update_download', '0.1.34'], ['update_install', '0.1.34'], ['update_restart', undefined],
    ]);
  });

  it('cancels a download and offers it again; a failed install keeps its choices', async () => {
    make();
    await checkNow();
    let fail: (reason: unknown) => void = () => undefined;
    replies.set('update_download', () => new Promise((_resolve, reject) => (fail = reject)));
    replies.set('update_cancel', () => {
      fail('update-canceled');
      return Promise.resolve(null);
    });
    elements.choices.children[0]!.click();
    await vi.waitFor(() => expect(calls.at(-1)?.[0]).toBe('update_download'));
    expect(choices()).toEqual(['Cancel download']);
    await press('Cancel download');
    expect(elements.status.textContent).toBe('Download canceled. Nothing was changed.');
    expect(choices()).toEqual(['Download update', 'Not now']);
    expect(unlistened).toBe(1);

    replies.set('update_download', () => Promise.resolve({ version: '0.1.34', bytes: 3_145_728, verified: true }));
    await press('Download update');
    replies.set('update_install', () => Promise.reject('update-development-build'));
    await press('Install update');
    expect(elements.status.textContent).toBe('This is a development build. Updates are for the packaged Zorvex.');
    expect(choices()).toEqual(['Install update', 'Not now']);
    await press('Not now');
    expect(elements.result.hidden).toBe(true);
    expect(elements.status.textContent).toBe('');
    expect(elements.check.focused).toBe(1);
  });

  it.each([
    [{ installed: '0.1.33', newer: false, latest: { ...RELEASE, bytes: 0 } }, 'Zorvex is up to date (version 0.1.33).'],
    [{ installed: '0.1.33', newer: false, latest: null }, 'No public Zorvex release was found on GitHub yet.'],
    [{ ...NEWER, latest: { ...RELEASE, version: '1.2' } }, 'Checking for updates did not work this time. Try again later.'],
  ])('a check answering %j says %s', async (reply, text) => {
    replies.set('update_check', () => Promise.resolve(reply));
    make();
    await checkNow();
    expect(elements.status.textContent).toBe(text);
    expect(elements.result.hidden).toBe(true);
  });

  it('the browser preview checks nothing; after disposal nothing is written', async () => {
    installed = false;
    const section = make();
    await checkNow();
    expect(elements.status.textContent).toBe('Updates are checked in the installed app.');
    expect(calls).toEqual([]);
    installed = true;
    let answer: (reply: unknown) => void = () => undefined;
    replies.set('update_check', () => new Promise((resolve) => (answer = resolve)));
    elements.check.click();
    await vi.waitFor(() => expect(calls.length).toBe(1));
    section.dispose();
    answer(NEWER);
    await Promise.resolve();
    expect(elements.status.textContent).toBe('Checking GitHub…');
    expect(elements.check.listenerCount()).toBe(0);
  });
});
