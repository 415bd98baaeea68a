import { describe, expect, it } from 'vitest';
import { createBootstrapBoundary, createStartupObserver, stageMessage, type StartupStage } from './bootstrap';

describe('start-up observer', () => {
  it('times stages with a clock that never runs backwards', async () => {
    const readings = [100, 110, 105, Number.NaN, 130, 140, 150];
    const observer = createStartupObserver(() => readings.shift() ?? 150);
    const attempt = observer.begin();
    await attempt.run('read-record-pair', () => 'pair');
    await expect(attempt.run('preferences', () => Promise.reject(new Error('bad')))).rejects.toThrow('bad');
    await expect(
      attempt.run('capabilities', () => Promise.reject(new DOMException('stop', 'AbortError'))),
    ).rejects.toThrow('stop');
    attempt.finish('failed');
    const snapshot = observer.snapshot();
    expect(snapshot.stages.map((s) => [s.stage, s.state])).toEqual([
      ['read-record-pair', 'completed'],
      ['preferences', 'failed'],
      ['capabilities', 'cancelled'],
    ]);
    for (const stage of snapshot.stages) expect(stage.settledMs).toBeGreaterThanOrEqual(stage.enteredMs);
    expect(snapshot.stages[0]!.settledMs).toBe(10); // 105 and NaN read as the last good 110
    expect(snapshot.state).toBe('failed');
  });

  it('lists pending stages in stage order and refuses unknown stages', async () => {
    const observer = createStartupObserver(() => 0);
    const attempt = observer.begin();
    let release!: () => void;
    const held = new Promise<void>((resolve) => (release = resolve));
    const late = attempt.run('runtime-info', () => held);
    const early = attempt.run('close-bridge', () => held);
    expect(observer.snapshot().pendingStages).toEqual(['close-bridge', 'runtime-info']);
    release();
    await Promise.all([late, early]);
    await expect(attempt.run('unknown' as StartupStage, () => 1)).rejects.toThrow('Startup stage is invalid.');
    expect(observer.begin().generation).toBe(2);
  });

  it.each<[StartupStage | undefined, string]>([
    ['read-record-pair', 'Opening your saved channels and shows. Checking a large library can take a little longer.'],
    ['apply-settings', 'Restoring your viewing preferences.'],
    ['retry-storage', 'Retrying your saved library.'],
    ['runtime-info', 'Preparing Zorvex. Your saved library is not ready yet.'],
    [undefined, 'Preparing Zorvex. Your saved library is not ready yet.'],
  ])('the status view reads %s as its message', (stage, message) => {
    expect(stageMessage(stage)).toBe(message);
  });
});

describe('bootstrap boundary', () => {
  it('runs known stages only while loading', () => {
    const boundary = createBootstrapBoundary();
    expect(boundary.run('shell', () => 7)).toBe(7);
    expect(() => boundary.run('unknown', () => 0)).toThrow('Zorvex could not finish opening.');
    boundary.mounted();
    expect(() => boundary.run('settings', () => 0)).toThrow('Zorvex could not finish opening.');
    const snapshot = boundary.snapshot();
    expect(snapshot).toMatchObject({ schemaVersion: 1, stage: 'shell', phase: 'mounted', canRetry: false, canClose: false });
  });
});
