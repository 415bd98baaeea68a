import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { TvFound } from '../../native/tv_replies';
import { createTvInstall, TV_TEXTS, type TvPhase } from './tv_install';

const LAUNCHER = 'com.google.android.tvlauncher';
const INSTALLER = 'com.google.android.packageinstaller';
const OWN = 'com.vyt.tv';
const LIVING_ROOM = { name: 'Living room', host: '192.168.1.30' };
const BEDROOM = { name: 'Bedroom', host: '192.168.1.31' };
const SHARE = 'http://192.168.1.5:8080/123456';

const tvStatus = (frontApp: string, connected = true) => ({ connected, model: 'Box', frontApp, changes: 1 });
const nearby = (active: boolean, extra: Record<string, unknown> = {}) => ({
  active, url: active ? SHARE : null, expiresInMs: 600_000, visitors: 0, downloads: 0, completed: 0, ended: null, checkIn: null, ...extra,
});

type Answer = unknown | (() => unknown);
/** Each command answers its script in turn, the last answer repeating; a thrown string is the core's code. */
type Script = Record<string, Answer[]>;

function scriptedCore(script: Script) {
  const calls: Array<[string, unknown]> = [];
  const used = new Map<string, number>();
  const invoke = async (command: string, args: Record<string, unknown>) => {
    calls.push([command, args]);
    const answers = script[command];
    if (!answers) throw new Error(`unscripted ${command}`);
    const turn = used.get(command) ?? 0;
    used.set(command, turn + 1);
    const answer = answers[Math.min(turn, answers.length - 1)];
    return typeof answer === 'function' ? (answer as () => unknown)() : answer;
  };
  return { bridge: { invoke }, calls, names: () => calls.map(([command]) => command) };
}

const fail = (code: string) => () => {
  throw code;
};

function recordingView() {
  const seen = { statuses: [] as string[], phases: [] as TvPhase[], forms: [] as string[], televisions: [] as TvFound[][] };
  return {
    seen,
    view: {
      status: (text: string) => void seen.statuses.push(text),
      phase: (phase: TvPhase) => void seen.phases.push(phase),
      codeForm: (state: string) => void seen.forms.push(state),
      televisions: (found: readonly TvFound[]) => void seen.televisions.push([...found]),
    },
    last: () => ({ status: seen.statuses.at(-1), phase: seen.phases.at(-1), form: seen.forms.at(-1) }),
  };
}

/** A script that reaches the guidance with one television in front of the launcher. */
const reachingGuidance = (front: Answer[], extra: Script = {}): Script => ({
  tv_find: [{ tvs: [LIVING_ROOM] }],
  tv_connect: [tvStatus(LAUNCHER)],
  nearby_status: [nearby(false), nearby(true)],
  tv_status: [tvStatus(LAUNCHER), ...front],
  tv_send_zorv: [tvStatus(LAUNCHER)],
  tv_open_zorv: [tvStatus(OWN)],
  tv_disconnect: [null],
  nearby_stop: [null],
  ...extra,
});

beforeEach(() => void vi.useFakeTimers());
afterEach(() => void vi.useRealTimers());

describe('a television install run', () => {
  it('finds the one television, sends, follows the prompts to ready and gives back what it took', async () => {
    const core = scriptedCore(reachingGuidance([tvStatus(INSTALLER), tvStatus(OWN), tvStatus(OWN)], {
      nearby_status: [nearby(false), nearby(true), nearby(true), nearby(true, { checkIn: 'same', completed: 1 })],
    }));
    const { view, seen, last } = recordingView();
    const install = createTvInstall(core.bridge, view);
    await install.start();
    expect(core.calls.slice(0, 5)).toEqual([
      ['tv_find', {}], ['tv_connect', { host: LIVING_ROOM.host }], ['nearby_status', {}], ['tv_status', {}], ['tv_send_zorv', {}],
    ]);
    expect(last()).toMatchObject({ status: 'Sending Zorvex…', phase: 'running' });

    await vi.advanceTimersByTimeAsync(1_000);
    expect(last().status).toBe('Please approve on your TV.');
    await vi.advanceTimersByTimeAsync(1_000);
    expect(last().status).toBe('Checking your TV…');
    expect(core.names()).toContain('tv_open_zorv');
    await vi.advanceTimersByTimeAsync(1_000);
    expect(last()).toMatchObject({ status: 'Ready! Zorvex is installed.', phase: 'done' });
    // The run started the share, so its end stops it, and disconnects the television once.
    expect(core.names().filter((name) => name === 'tv_disconnect' || name === 'nearby_stop')).toEqual(['tv_disconnect', 'nearby_stop']);
    const called = core.calls.length;
    await vi.advanceTimersByTimeAsync(5_000);
    expect(core.calls.length).toBe(called);
    expect(seen.statuses).toContain(TV_TEXTS.finding);
  });

  it('pairs when asked: a wrong code asks again with the field selected, the right one connects and sends', async () => {
    const core = scriptedCore(reachingGuidance([], {
      tv_connect: [fail('tv-not-paired'), tvStatus(LAUNCHER)],
      tv_pair_start: [null],
      tv_pair_finish: [fail('tv-pair-wrong-code'), null],
    }));
    const { view, last } = recordingView();
    const install = createTvInstall(core.bridge, view);
    await install.start();
    expect(core.calls.at(-1)).toEqual(['tv_pair_start', { host: LIVING_ROOM.host, name: 'Living room' }]);
    expect(last()).toMatchObject({ status: 'Enter the code shown on your TV.', form: 'shown', phase: 'running' });

    await install.pair('AB12CD');
    expect(last()).toMatchObject({ status: 'That code didn\'t match. Enter the code shown on your TV.', form: 'retry', phase: 'running' });
    expect(core.names()).not.toContain('tv_send_zorv');

    await install.pair('AB12CE');
    expect(core.calls.filter(([name]) => name === 'tv_pair_finish').map(([, args]) => args)).toEqual([{ code: 'AB12CD' }, { code: 'AB12CE' }]);
    expect(core.names().slice(-4)).toEqual(['tv_connect', 'nearby_status', 'tv_status', 'tv_send_zorv']);
    expect(last()).toMatchObject({ status: 'Sending Zorvex…', form: 'hidden' });
  });

  it('offers several televisions to pick from and connects the one picked', async () => {
    const core = scriptedCore(reachingGuidance([], { tv_find: [{ tvs: [LIVING_ROOM, { name: 'Bad', host: 'tv.lan' }, BEDROOM] }] }));
    const { view, seen, last } = recordingView();
    const install = createTvInstall(core.bridge, view);
    await install.start();
    expect(last().status).toBe('Pick your TV.');
    expect(seen.televisions.at(-1)).toEqual([LIVING_ROOM, BEDROOM]);
    expect(core.names()).toEqual(['tv_find']);
    await install.pick(BEDROOM);
    await install.pick(LIVING_ROOM);
    expect(core.calls.filter(([name]) => name === 'tv_connect')).toEqual([['tv_connect', { host: BEDROOM.host }]]);
    expect(seen.televisions.at(-1)).toEqual([]);
  });

  it.each([
    ['no television', { tv_find: [{ tvs: [] }] }, 'Couldn\'t find a TV on this Wi-Fi.', []],
    ['a connect refused', { tv_connect: [fail('tv-asleep')] }, 'Your TV didn\'t wake. Turn it on with its remote, then try again.', []],
    ['a connect answering not connected', { tv_connect: [tvStatus(LAUNCHER, false)] }, 'Couldn\'t connect.', []],
    ['a pairing that cannot start', { tv_connect: [fail('tv-not-paired')], tv_pair_start: [fail('tv-pair-refused')] }, 'Your TV didn\'t finish pairing.', []],
    ['no Wi-Fi for the share', { tv_send_zorv: [fail('nearby-no-network')] }, 'Connect this phone to the same Wi-Fi as your TV.', ['tv_disconnect', 'nearby_stop']],
    ['a reply out of shape', { tv_find: [() => { throw new Error('TypeError: boom'); }] }, 'Couldn\'t connect.', []],
  ])('fails with %s and offers Try Again', async (_name, change, text, released) => {
    const core = scriptedCore(reachingGuidance([], change as Script));
    const { view, last } = recordingView();
    await createTvInstall(core.bridge, view).start();
    expect(last()).toMatchObject({ status: text, phase: 'failed', form: 'hidden' });
    expect(core.names().filter((name) => name === 'tv_disconnect' || name === 'nearby_stop')).toEqual(released);
  });

  it('ends with the guidance: a lost television is "Couldn\'t connect." and the download is remembered for not-installed', async () => {
    const lost = scriptedCore(reachingGuidance([tvStatus(LAUNCHER, false)]));
    const first = recordingView();
    await createTvInstall(lost.bridge, first.view).start();
    await vi.advanceTimersByTimeAsync(1_000);
    expect(first.last()).toMatchObject({ status: 'Couldn\'t connect.', phase: 'failed' });

    // Own app in front at once, a completed download, but no check-in: not installed after 10 s.
    const unknown = scriptedCore(reachingGuidance([tvStatus(INSTALLER), tvStatus(LAUNCHER)], {
      nearby_status: [nearby(false), nearby(true, { completed: 1 }), nearby(true)],
    }));
    const second = recordingView();
    await createTvInstall(unknown.bridge, second.view).start();
    await vi.advanceTimersByTimeAsync(13_000);
    expect(second.last()).toMatchObject({
      status: 'Downloaded, but not installed. If your TV has an older Zorvex, uninstall it first.', phase: 'failed',
    });
  });

  it('Stop gives back the connection, and the share only when this run started it', async () => {
    for (const [before, stopped] of [[nearby(false), ['tv_disconnect', 'nearby_stop']], [nearby(true), ['tv_disconnect']]] as const) {
      const core = scriptedCore(reachingGuidance([], { nearby_status: [before, nearby(true)] }));
      const { view, last } = recordingView();
      const install = createTvInstall(core.bridge, view);
      await install.start();
      await vi.advanceTimersByTimeAsync(2_000);
      await install.stop();
      expect(core.names().filter((name) => name === 'tv_disconnect' || name === 'nearby_stop')).toEqual(stopped);
      expect(last()).toMatchObject({ status: '', phase: 'idle', form: 'hidden' });
      const called = core.calls.length;
      await vi.advanceTimersByTimeAsync(5_000);
      expect(core.calls.length).toBe(called);
    }
  });

  it('drops the steps of a stale run: a connect that answers after Stop sends nothing', async () => {
    let answer: (status: unknown) => void = () => undefined;
    const core = scriptedCore(reachingGuidance([], { tv_connect: [() => new Promise((resolve) => (answer = resolve))] }));
    const { view, seen } = recordingView();
    const install = createTvInstall(core.bridge, view);
    const run = install.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(core.names()).toEqual(['tv_find', 'tv_connect']);
    await install.stop();
    const shown = seen.statuses.length;
    answer(tvStatus(LAUNCHER));
    await run;
    await vi.advanceTimersByTimeAsync(3_000);
    expect(core.names()).toEqual(['tv_find', 'tv_connect']);
    expect(seen.statuses.length).toBe(shown);
    expect(seen.phases.at(-1)).toBe('idle');
  });

  it('a new run cleans up the one before, whose late poll changes nothing', async () => {
    let answer: (status: unknown) => void = () => undefined;
    const core = scriptedCore(reachingGuidance([() => new Promise((resolve) => (answer = resolve)), tvStatus(LAUNCHER)]));
    const { view, last } = recordingView();
    const install = createTvInstall(core.bridge, view);
    await install.start();
    await vi.advanceTimersByTimeAsync(1_000);
    await install.start();
    const names = core.names();
    const second = names.lastIndexOf('tv_find');
    expect(names.slice(second - 2, second)).toEqual(['tv_disconnect', 'nearby_stop']);
    expect(last()).toMatchObject({ status: 'Sending Zorvex…', phase: 'running' });
    answer(tvStatus(INSTALLER));
    await vi.advanceTimersByTimeAsync(0);
    expect(last().status).toBe('Sending Zorvex…');
  });

  it('disposal ends the run without touching the panel, and no run starts after it', async () => {
    const core = scriptedCore(reachingGuidance([]));
    const { view, seen } = recordingView();
    const install = createTvInstall(core.bridge, view);
    await install.start();
    const phases = seen.phases.length;
    await install.dispose();
    expect(core.names().slice(-2)).toEqual(['tv_disconnect', 'nearby_stop']);
    await install.start();
    await vi.advanceTimersByTimeAsync(3_000);
    expect(seen.phases.length).toBe(phases);
    expect(core.names().filter((name) => name === 'tv_find')).toHaveLength(1);
  });

  it('forgets paired televisions, and says why when it cannot', async () => {
    const core = scriptedCore({ tv_forget: [null, fail('tv-unavailable')] });
    const { view, last } = recordingView();
    const install = createTvInstall(core.bridge, view);
    expect(await install.forget()).toBe(true);
    expect(await install.forget()).toBe(false);
    expect(last().status).toBe('Couldn\'t connect.');
  });
});
