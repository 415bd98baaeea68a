import { describe, expect, it } from 'vitest';
import { StartTimeline } from './start_timeline';

describe('start timeline', () => {
  it('keeps the first mark of each stage in whole milliseconds since the request', () => {
    let now = 1000;
    const timeline = new StartTimeline(() => now);
    timeline.enterPlayer();
    now = 1250.6;
    timeline.mark('engine-start');
    now = 1900;
    timeline.mark('engine-start');
    timeline.mark('Bad Name');
    timeline.mark('too-early', 999);
    timeline.fact('source-checked', true);
    timeline.fact('source-checked', false);
    timeline.count('retries');
    timeline.count('retries');
    expect(timeline.snapshot()).toEqual([
      { kind: 'player', stages: { requested: 0, 'player-select': 0, 'engine-start': 251 }, facts: { 'source-checked': true, retries: 2 } },
    ]);
  });

  it('opens a new record per start and keeps the last 12', () => {
    const timeline = new StartTimeline(() => 0);
    timeline.begin('player');
    timeline.enterPlayer(); // the opened record had not reached the player yet
    expect(timeline.snapshot()).toHaveLength(1);
    for (let i = 0; i < 20; i += 1) timeline.enterPlayer();
    expect(timeline.snapshot()).toHaveLength(12);
  });
});
