import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import type { ChannelRow } from './catalog_query';
import { RowDisplayCache, rowDisplay, showLogo, visibleLogoRows, type RowDisplay, type RowLogos } from './channel_rows';

// Just enough of an element for the row artwork code; the unit suite runs without a browser.
class FakeElement {
  className = '';
  alt = '';
  decoding = '';
  src = '';
  textContent: string | null = '';
  readonly dataset: Record<string, string> = {};
  children: FakeElement[] = [];
  rect = { top: 0, bottom: 0, left: 0, right: 0, width: 0, height: 0 };
  private readonly listeners = new Map<string, () => void>();
  parent: FakeElement | null = null;
  readonly classList = { contains: (name: string) => this.className.split(' ').includes(name) };
  addEventListener(type: string, listener: () => void): void { this.listeners.set(type, listener); }
  fire(type: string): void { this.listeners.get(type)?.(); }
  replaceChildren(...children: FakeElement[]): void {
    this.textContent = '';
    this.children = children;
    for (const child of children) child.parent = this;
  }
  remove(): void {
    if (this.parent) this.parent.children = this.parent.children.filter((child) => child !== this);
  }
  getBoundingClientRect(): typeof this.rect { return this.rect; }
}

const saved: Record<string, unknown> = {};
beforeEach(() => {
  for (const key of ['document', 'HTMLElement', 'innerWidth', 'innerHeight']) saved[key] = (globalThis as Record<string, unknown>)[key];
  Object.assign(globalThis, { document: { createElement: () => new FakeElement() }, HTMLElement: FakeElement, innerWidth: 360, innerHeight: 480 });
});
afterEach(() => {
  Object.assign(globalThis, saved);
});

const row: ChannelRow = { id: 'c-1', sourceId: 's', providerId: 'One.us', name: 'Alpha News', category: 'News', favorite: false };

function logos(url: string | null) {
  const rejected: string[] = [];
  const cache: RowLogos = { get: () => url, visible: () => undefined, rejected: (r) => void rejected.push(r.id) };
  return { cache, rejected };
}

describe('row artwork', () => {
  it('keeps the monogram when the cache has no logo', () => {
    const art = new FakeElement();
    art.textContent = 'AN';
    showLogo(art as unknown as HTMLElement, row, logos(null).cache, () => undefined);
    expect([art.textContent, art.children.length, art.dataset['artwork']]).toEqual(['AN', 0, undefined]);
  });

  it('shows the logo and gives the monogram back when it fails to draw', () => {
    const art = new FakeElement();
    art.textContent = 'AN';
    const { cache, rejected } = logos('data:image/png;base64,QUJD');
    let redraws = 0;
    showLogo(art as unknown as HTMLElement, row, cache, () => void (redraws += 1));
    const image = art.children[0] as FakeElement;
    expect([art.dataset['artwork'], image.className, image.alt, image.decoding, image.src])
      .toEqual(['logo', 'channel-logo-image', '', 'async', 'data:image/png;base64,QUJD']);
    image.fire('error');
    expect([art.textContent, art.children.length, art.dataset['artwork'], rejected, redraws]).toEqual(['AN', 0, undefined, ['c-1'], 1]);
  });
});

describe('rows on screen', () => {
  const box = (top: number, bottom: number, left = 0, right = 360) => ({ top, bottom, left, right, width: right - left, height: bottom - top });
  function list(rowTops: number[], listBox = box(100, 400)) {
    const listElement = new FakeElement();
    listElement.rect = listBox;
    const rows = new FakeElement();
    rows.children = rowTops.map((top, index) => {
      const element = new FakeElement();
      element.className = 'channel-row media-result-row';
      element.dataset['index'] = String(index);
      element.rect = box(top, top + 72);
      return element;
    });
    const placeholder = new FakeElement();
    placeholder.className = 'channel';
    placeholder.rect = box(150, 222);
    rows.children.push(placeholder);
    return { listElement, rows };
  }
  const rowAt = (index: number): ChannelRow | undefined =>
    index === 4 ? undefined : { ...row, id: `c-${index}` };

  it.each<[string, number[], ReturnType<typeof box> | undefined, string[]]>([
    ['rows inside the list', [100, 172, 244, 316], undefined, ['c-0', 'c-1', 'c-2', 'c-3']],
    ['rows drawn above and below the list are left out', [-44, 28, 100, 400, 472], undefined, ['c-2']],
    ['a row cut by the list edge counts', [60, 380], undefined, ['c-0', 'c-1']],
    ['a row below the window is left out though the list reaches it', [300, 500], box(100, 900), ['c-0']],
    ['a row not read yet is left out', [100, 120, 140, 160, 180], undefined, ['c-0', 'c-1', 'c-2', 'c-3']],
    ['a list not laid out gives nothing', [100], box(0, 0, 0, 0), []],
  ])('%s', (_name, tops, listBox, ids) => {
    const { listElement, rows } = list(tops, listBox);
    const found = visibleLogoRows(listElement as unknown as HTMLElement, rows as unknown as HTMLElement, rowAt);
    expect(found).toEqual(ids.map((id) => ({ id, providerId: 'One.us' })));
  });
});

describe('row sports display', () => {
  const row = (name: string, category = '', extra: Partial<ChannelRow> = {}): ChannelRow =>
    ({ id: 'c', sourceId: 's', name, category, favorite: false, ...extra });
  it.each<[string, ChannelRow, RowDisplay]>([
    ['a match-up in an NFL category', row('packers @ bears tonight', 'NFL'),
      { ppv: false, matchUp: 'Green Bay Packers @ Chicago Bears tonight', eventTitle: true }],
    ['nicknames named by the channel itself', row('NFL: Chiefs vs. Raiders'),
      { ppv: false, matchUp: 'NFL: Kansas City Chiefs vs. Las Vegas Raiders', eventTitle: true }],
    ['the user\'s category hides the source\'s NFL', row('Jets v Giants', 'Mine', { originalCategory: 'NFL' }),
      { ppv: false, matchUp: 'New York Jets v New York Giants', eventTitle: true }],
    ['nicknames without the league read only like an event', row('packers @ bears', 'Sports'), { ppv: false, eventTitle: true }],
    ['one club twice', row('Chiefs vs Chiefs', 'NFL'), { ppv: false, eventTitle: true }],
    ['three clubs', row('Jets v Giants v Bills', 'NFL'), { ppv: false, eventTitle: true }],
    ['no fixture word between the clubs', row('Jets and Giants', 'NFL'), { ppv: false, eventTitle: false }],
    ['"at" inside a word', row('Saturday Night Live'), { ppv: false, eventTitle: false }],
    ['a pay-per-view name', row('P.P.V. Fight Night'), { ppv: true, eventTitle: false }],
    ['a pay-per-view category', row('Ring One', 'PPV 2'), { ppv: true, eventTitle: false }],
    ['declared pay-per-view', row('Ring Two', '', { ppv: true }), { ppv: true, eventTitle: false }],
    ['not pay-per-view', row('Happy view'), { ppv: false, eventTitle: false }],
  ])('%s', (_name, input, display) => {
    expect(rowDisplay(input)).toEqual(display);
  });

  it('reads a row again once its name or categories change', () => {
    const cache = new RowDisplayCache();
    const first = cache.get(row('Jets v Giants', 'NFL'));
    expect(cache.get(row('Jets v Giants', 'NFL'))).toBe(first);
    expect(cache.get(row('Jets v Giants', 'News')).matchUp).toBeUndefined();
    expect(cache.get(row('Jets v Giants', 'News', { ppv: true })).ppv).toBe(true);
  });
});
