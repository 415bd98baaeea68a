import { describe, expect, it } from 'vitest';
import { createLinkOpener, LINK_SETTINGS, outsideLinks, shownAddress, type OutsideLink } from './about_links';

const storage = (values: Record<string, string>) => ({ getItem: (key: string) => values[key] ?? null });

const LINK: OutsideLink = {
  target: 'coffee', name: 'Buy Me a Coffee', detail: 'A quick one-time thank-you', href: 'https://www.example.test/zv', shown: 'example.test/zv',
};

describe('About outside links', () => {
  it.each([
    ['https://www.example.test/zv', 'example.test/zv'],
    ['https://example.test/', 'example.test/'],
    ['https://wwwx.example.test/', 'wwwx.example.test/'],
  ])('shows %s as %s', (href, shown) => {
    expect(shownAddress(href)).toBe(shown);
  });

  it('offers only the links whose address is a usable HTTPS setting, in their order', () => {
    const links = outsideLinks(storage({
      [LINK_SETTINGS.opencollective]: 'https://collective.example.test/zv',
      [LINK_SETTINGS.github]: 'https://www.code.example.test/sponsors/zv',
      [LINK_SETTINGS.coffee]: 'http://coffee.example.test/zv',
      [LINK_SETTINGS.author]: 'https://user:secret@author.example.test/',
    }));
    expect(links.author).toBeUndefined();
    expect(links.support.map(({ target, name, detail, shown }) => [target, name, detail, shown])).toEqual([
      ['github', 'GitHub Sponsors', 'Monthly or one-time sponsorship', 'code.example.test/sponsors/zv'],
      ['opencollective', 'Open Collective', 'Open, transparent project funding', 'collective.example.test/zv'],
    ]);
    expect(outsideLinks(storage({})).support).toEqual([]);
  });
});

describe('opening a link', () => {
  const opener = (installed: boolean, invoke: (command: string, args: Record<string, unknown>) => Promise<unknown>) => {
    const statuses: string[] = [];
    const tabs: string[] = [];
    const calls: unknown[] = [];
    const open = createLinkOpener({
      installed: () => installed,
      invoke: (command, args) => {
        calls.push([command, args]);
        return invoke(command, args);
      },
      openTab: (href) => tabs.push(href),
      status: (text) => statuses.push(text),
    });
    return { open, statuses, tabs, calls };
  };

  it.each([
    ['the core opens it', () => Promise.resolve({ opened: true, target: 'coffee' }), ['Opening your browser…', '']],
    ['the core cannot open it', () => Promise.reject('not-implemented'), ['Opening your browser…', 'Could not open your browser. Visit example.test/zv']],
  ])('installed, asks the core by target and says when %s', async (_name, invoke, statuses) => {
    const run = opener(true, invoke);
    await run.open.open(LINK);
    expect(run.calls).toEqual([['open_donation', { target: 'coffee' }]]);
    expect(run.statuses).toEqual(statuses);
    expect(run.tabs).toEqual([]);
  });

  it('opens one link at a time', async () => {
    let finish: () => void = () => undefined;
    const run = opener(true, () => new Promise<void>((resolve) => (finish = resolve)));
    const first = run.open.open(LINK);
    await run.open.open(LINK);
    finish();
    await first;
    expect(run.calls).toHaveLength(1);
    void run.open.open(LINK);
    expect(run.calls).toHaveLength(2);
  });

  it('in the browser preview opens a tab and names the address in case it was blocked', async () => {
    const run = opener(false, () => Promise.reject(new Error('no core')));
    await run.open.open(LINK);
    expect(run.tabs).toEqual(['https://www.example.test/zv']);
    expect(run.calls).toEqual([]);
    expect(run.statuses).toEqual(['If your browser blocked the link, visit example.test/zv']);
  });
});
