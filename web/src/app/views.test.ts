import { describe, expect, it } from 'vitest';
import type { View } from '../records/view';
import { ViewRegistry } from './views';

// A shell's placeholder as compose uses it: the region it names, the markup it is filled with,
// and what it was replaced by.
class Placeholder {
  innerHTML = '';
  replacedWith: string | undefined;
  constructor(readonly dataset: Record<string, string>) {}
  get content() {
    return this.innerHTML;
  }
  replaceWith(content: string) {
    this.replacedWith = content;
  }
}

const shell = (...regions: string[]) => {
  const placeholders = regions.map((region) => new Placeholder({ views: region }));
  const root = {
    querySelectorAll: (selector: string) => (selector === 'template[data-views]' ? placeholders : []),
  } as unknown as ParentNode;
  const filled = () => Object.fromEntries(placeholders.map((p) => [p.dataset['views'], p.replacedWith]));
  return { root, filled };
};

const view = (id: string, region: 'browser' | 'player' | 'dialogs', log: string[] = []): View<string> => ({
  id, region, markup: `\n  <div id="${id}"></div>\n`, mount: (context) => void log.push(`${id}:${context}`),
});

describe('view registry', () => {
  it('fills each region with its views in registration order and leaves an empty region empty', () => {
    const views = new ViewRegistry<string>([view('settings', 'dialogs'), view('list', 'browser'), view('about', 'dialogs')]);
    const { root, filled } = shell('browser', 'player', 'pages', 'dialogs');
    views.compose(root);
    expect(filled()).toEqual({
      browser: '<div id="list"></div>',
      player: '',
      pages: '',
      dialogs: '<div id="settings"></div>\n<div id="about"></div>',
    });
  });

  it('mounts every view once, in registration order, and keeps the pages it mounted', () => {
    const log: string[] = [];
    const page = { open: () => undefined, close: () => undefined };
    const views = new ViewRegistry<string>([
      view('watch', 'player', log),
      { id: 'transfer', region: 'dialogs', markup: '<dialog></dialog>' },
      view('list', 'browser', log),
      { id: 'guide', region: 'pages', markup: '<section></section>', mount: (context) => (log.push(`guide:${context}`), page) },
    ]);
    views.compose(shell('browser', 'player', 'pages', 'dialogs').root);
    views.mount('first');
    views.mount('again');
    expect(log).toEqual(['watch:first', 'list:first', 'guide:first']);
    expect(views.get('guide')).toBe(page);
    expect(views.get('watch')).toBeUndefined();
  });

  it('refuses what would lose or misplace a view', () => {
    const cases: Array<[string, () => void, RegExp]> = [
      ['the same id twice', () => new ViewRegistry([view('a', 'browser'), view('a', 'dialogs')]), /registered twice/],
      ['a shell without the region', () => new ViewRegistry([view('a', 'player')]).compose(shell('browser').root), /no region "player"/],
      ['an unknown region', () => new ViewRegistry([]).compose(shell('sidebar').root), /"sidebar" is unknown or repeated/],
      ['a repeated region', () => new ViewRegistry([]).compose(shell('browser', 'browser').root), /"browser" is unknown or repeated/],
      ['mounting before composing', () => new ViewRegistry<string>([view('a', 'browser')]).mount(''), /after the shell is composed/],
      ['composing twice', () => {
        const views = new ViewRegistry([]);
        views.compose(shell().root);
        views.compose(shell().root);
      }, /composed once/],
      ['a view after composing', () => {
        const views = new ViewRegistry<string>([]);
        views.compose(shell('browser').root);
        views.register(view('late', 'browser'));
      }, /came after the shell was composed/],
    ];
    for (const [name, attempt, error] of cases) expect(attempt, name).toThrow(error);
  });
});
