import { describe, expect, it } from 'vitest';
import { ScanViews } from './scan_views';

/** Views over a catalog that grows as the test publishes; every redraw is logged with the count it showed. */
function harness(initial = 0) {
  let channels = initial;
  let playing = false;
  const drawn: string[] = [];
  const views = new ScanViews({
    channels: () => channels,
    settings: () => void drawn.push(`settings@${channels}`),
    list: () => void drawn.push(`list@${channels}`),
    playing: () => playing,
  });
  return {
    views,
    drawn,
    publish(count: number, sources = false) {
      channels += count;
      views.settled({ sources });
    },
    play: (on: boolean) => void (playing = on),
    lists: () => drawn.filter((entry) => entry.startsWith('list@')),
  };
}

/** 1,000 new channels in publications of 64 (the last one 40). */
const THOUSAND = [...Array.from({ length: 15 }, () => 64), 40];

describe('views during an automatic scan', () => {
  it('refreshes the list about every 300 channels of 1,000, not after each publication, and once more at the end', () => {
    const { views, publish, lists, drawn } = harness();
    views.begin();
    THOUSAND.forEach((count) => publish(count));
    expect(lists()).toEqual(['list@320', 'list@640', 'list@960']);
    expect(views.snapshot()).toMatchObject({ listPending: true, guidePending: true, listed: 960 });
    views.end();
    expect(lists()).toEqual(['list@320', 'list@640', 'list@960', 'list@1000']);
    expect(drawn.filter((entry) => entry.startsWith('settings@'))).toEqual(['settings@320', 'settings@640', 'settings@960', 'settings@1000']);
    expect(views.snapshot()).toMatchObject({ automatic: false, listPending: false, guidePending: false });
  });

  it('counts from the channels saved when the scan started', () => {
    const { views, publish, lists } = harness(500);
    views.begin();
    [200, 99, 1, 299].forEach((count) => publish(count));
    expect(lists()).toEqual(['list@800']);
  });

  it('keeps the list while something plays, catches up once playback stops, and flushes at the end', () => {
    const { views, publish, lists, drawn, play } = harness();
    views.begin();
    play(true);
    [64, 64, 64, 64, 64, 64].forEach((count) => publish(count));
    expect(lists()).toEqual([]);
    // The settings view does not move rows under the player; it follows its own steps.
    expect(drawn).toEqual(['settings@320']);
    play(false);
    publish(10);
    expect(lists()).toEqual(['list@394']);
    publish(64);
    play(true);
    publish(64);
    views.end();
    expect(lists()).toEqual(['list@394', 'list@522']);
  });

  it('redraws the whole catalog at the end when a publication changed the sources', () => {
    const { views, publish, drawn } = harness();
    views.begin();
    publish(5, true);
    expect(drawn).toEqual([]);
    expect(views.snapshot().catalogRenderPending).toBe(true);
    views.end();
    expect(drawn).toEqual(['settings@5', 'list@5']);
  });

  it('draws nothing at the end of a scan that published nothing', () => {
    const { views, drawn } = harness(42);
    views.begin();
    views.end();
    views.end();
    expect(drawn).toEqual([]);
  });
});

describe('views outside an automatic scan', () => {
  it('redraws the settings and the list after every publication', () => {
    const { publish, drawn } = harness();
    publish(3);
    publish(2);
    expect(drawn).toEqual(['settings@3', 'list@3', 'settings@5', 'list@5']);
  });
});

describe('the publication hook', () => {
  it('runs for every settled publication, also those whose redraw an automatic scan holds back', () => {
    const order: string[] = [];
    const views = new ScanViews({
      channels: () => 10,
      settings: () => void order.push('settings'),
      list: () => void order.push('list'),
      playing: () => false,
      published: () => void order.push('published'),
    });
    views.settled();
    views.begin();
    views.settled();
    views.settled({ sources: true });
    expect(order).toEqual(['published', 'settings', 'list', 'published', 'published']);
  });
});

describe('the guide after publications', () => {
  it('asks for the guide after each saved review, but only once at the end of an automatic scan', () => {
    let guides = 0;
    const views = new ScanViews({
      channels: () => 10, settings: () => undefined, list: () => undefined, playing: () => false, guides: () => void (guides += 1),
    });
    views.settled();
    expect(guides).toBe(1);
    views.begin();
    for (let i = 0; i < 5; i += 1) views.settled();
    expect(views.snapshot().guidePending).toBe(true);
    expect(guides).toBe(1);
    views.end();
    expect(guides).toBe(2);
    expect(views.snapshot().guidePending).toBe(false);
    // An automatic scan that saved nothing asks for nothing.
    views.begin();
    views.end();
    expect(guides).toBe(2);
  });
});
