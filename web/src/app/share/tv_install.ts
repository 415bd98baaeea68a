// A run that installs the program on a television of this Wi-Fi: find the television (or let the
// user pick one), connect, pair with the code the television shows when it asks, send the program
// through the nearby download, then follow the television every second with the guidance until a
// final step. Each run takes a ticket: a step of an older run changes nothing. A run holds what it
// must give back (the connection, and the nearby share when it started it); cleaning up gives
// them back once, whether the run ended, failed, was stopped or the panel was disposed.
import { callNative, type NativeBridge } from '../../native/bridge';
import type { TvFound, TvStatus } from '../../native/tv_replies';
import {
  GUIDANCE_INTERVAL_MS,
  isFinalStep,
  nextGuidance,
  startGuidance,
  stepText,
  tvErrorCode,
  tvErrorText,
  type Guidance,
  type GuidanceAction,
} from './tv_guidance';

/** What the panel shows around the run: its steps (idle), a run going on, or how it ended. */
export type TvPhase = 'idle' | 'running' | 'failed' | 'done';

/** The panel as the run drives it. */
export interface TvRunView {
  status(text: string): void;
  /** The televisions to pick from; an empty list hides it. */
  televisions(found: readonly TvFound[]): void;
  /** The code form: hidden, shown empty, or shown again with its field selected after a wrong code. */
  codeForm(state: 'hidden' | 'shown' | 'retry'): void;
  phase(phase: TvPhase): void;
}

export const TV_TEXTS = {
  finding: 'Finding your TV…',
  noneFound: 'Couldn\'t find a TV on this Wi-Fi.',
  pick: 'Pick your TV.',
  enterCode: 'Enter the code shown on your TV.',
  wrongCode: 'That code didn\'t match. Enter the code shown on your TV.',
  sending: 'Sending Zorvex…',
} as const;

const ACTION_COMMANDS = { 'get-helper': 'tv_get_helper', send: 'tv_send_zorv', open: 'tv_open_zorv' } as const;

interface Run {
  readonly ticket: number;
  television?: TvFound;
  connected: boolean;
  /** This run started the nearby share, so its cleanup stops it. */
  ownsNearby: boolean;
  pairing: boolean;
  /** Ended by itself (a failure or a final step); only a new run follows. */
  over: boolean;
  downloaded: boolean;
  guidance?: Guidance;
  timer?: ReturnType<typeof setTimeout> | undefined;
}

export interface TvInstall {
  /** Cleans up the run before and starts a new one ("Install on TV", "Try Again"). */
  start(): Promise<void>;
  /** The television chosen among several. */
  pick(television: TvFound): Promise<void>;
  /** The code the user read on the television. */
  pair(code: string): Promise<void>;
  /** Ends the run and resets the panel. */
  stop(): Promise<void>;
  /** After "Done": the panel as before any run. */
  reset(): void;
  /** Forgets every paired television; true when the core did. */
  forget(): Promise<boolean>;
  /** Ends the run without touching the panel; no run starts afterwards. */
  dispose(): Promise<void>;
}

export function createTvInstall(bridge: Pick<NativeBridge, 'invoke'>, view: TvRunView): TvInstall {
  let ticket = 0;
  let run: Run | undefined;
  let disposed = false;
  const live = (current: Run) => run === current && current.ticket === ticket;

  const cleanup = async (ended: Run | undefined) => {
    if (!ended) return;
    if (ended.timer !== undefined) clearTimeout(ended.timer);
    ended.timer = undefined;
    const releases: Array<Promise<unknown>> = [];
    if (ended.connected) releases.push(callNative(bridge, 'tv_disconnect'));
    if (ended.ownsNearby) releases.push(callNative(bridge, 'nearby_stop'));
    ended.connected = false;
    ended.ownsNearby = false;
    await Promise.all(releases.map((release) => release.catch(() => undefined)));
  };

  const finish = (current: Run, phase: 'failed' | 'done', text: string) => {
    current.over = true;
    view.status(text);
    view.televisions([]);
    view.codeForm('hidden');
    view.phase(phase);
    return cleanup(current);
  };

  /** Runs one step of `current`; a failure of a live run ends it with the failure's text. */
  const guarded = async (current: Run, step: () => Promise<void>) => {
    try {
      await step();
    } catch (failure) {
      if (live(current)) await finish(current, 'failed', tvErrorText(failure));
    }
  };

  const poll = async (current: Run) => {
    current.timer = undefined;
    const status = await callNative(bridge, 'tv_status');
    if (!live(current)) return;
    const nearby = await callNative(bridge, 'nearby_status');
    if (!live(current) || !current.guidance) return;
    if (nearby.completed > 0) current.downloaded = true;
    const move = nextGuidance(current.guidance, { status, checkIn: nearby.checkIn, now: Date.now() });
    current.guidance = move.guidance;
    await act(move.action);
    if (!live(current)) return;
    const { step } = move.guidance;
    if (isFinalStep(step)) return void (await finish(current, step === 'done' ? 'done' : 'failed', stepText(step, current.downloaded)));
    view.status(stepText(step, current.downloaded));
    schedule(current);
  };
  const act = async (action: GuidanceAction): Promise<TvStatus | undefined> =>
    action ? callNative(bridge, ACTION_COMMANDS[action]) : undefined;
  const schedule = (current: Run) => {
    current.timer = setTimeout(() => void guarded(current, () => poll(current)), GUIDANCE_INTERVAL_MS);
  };

  const send = async (current: Run) => {
    view.status(TV_TEXTS.sending);
    const nearby = await callNative(bridge, 'nearby_status');
    if (!live(current)) return;
    current.ownsNearby = !nearby.active;
    const before = await callNative(bridge, 'tv_status');
    if (!live(current)) return;
    await callNative(bridge, 'tv_send_zorv');
    if (!live(current)) return;
    current.guidance = startGuidance(before.frontApp, Date.now());
    schedule(current);
  };

  const connect = async (current: Run, television: TvFound) => {
    current.television = television;
    view.status(TV_TEXTS.finding);
    let status: TvStatus;
    try {
      status = await callNative(bridge, 'tv_connect', { host: television.host });
    } catch (failure) {
      if (!live(current) || tvErrorCode(failure) !== 'tv-not-paired') throw failure;
      await callNative(bridge, 'tv_pair_start', { host: television.host, name: television.name });
      if (!live(current)) return;
      view.status(TV_TEXTS.enterCode);
      view.codeForm('shown');
      return;
    }
    if (!live(current)) return;
    if (!status.connected) throw new Error('tv-unavailable');
    current.connected = true;
    view.codeForm('hidden');
    await send(current);
  };

  const find = async (current: Run) => {
    view.status(TV_TEXTS.finding);
    const found = await callNative(bridge, 'tv_find');
    if (!live(current)) return;
    if (found.length === 0) return void (await finish(current, 'failed', TV_TEXTS.noneFound));
    if (found.length === 1) return connect(current, found[0]!);
    view.status(TV_TEXTS.pick);
    view.televisions(found);
  };

  const pairWith = async (current: Run, television: TvFound, code: string) => {
    try {
      await callNative(bridge, 'tv_pair_finish', { code });
    } catch (failure) {
      if (!live(current) || tvErrorCode(failure) !== 'tv-pair-wrong-code') throw failure;
      view.status(TV_TEXTS.wrongCode);
      view.codeForm('retry');
      return;
    }
    if (live(current)) await connect(current, television);
  };

  const showIdle = () => {
    view.status('');
    view.televisions([]);
    view.codeForm('hidden');
    view.phase('idle');
  };

  /** Advances the ticket: whatever the old run still awaits finds itself stale. */
  const retire = () => {
    const ended = run;
    ticket += 1;
    run = undefined;
    return cleanup(ended);
  };

  return {
    async start() {
      if (disposed) return;
      const previous = run;
      const current: Run = { ticket: ++ticket, connected: false, ownsNearby: false, pairing: false, over: false, downloaded: false };
      run = current;
      view.televisions([]);
      view.codeForm('hidden');
      view.phase('running');
      await cleanup(previous);
      if (live(current)) await guarded(current, () => find(current));
    },
    async pick(television) {
      const current = run;
      if (!current || current.over || current.television) return;
      view.televisions([]);
      await guarded(current, () => connect(current, television));
    },
    async pair(code) {
      const current = run;
      if (!current?.television || current.over || current.connected || current.pairing) return;
      current.pairing = true;
      try {
        await guarded(current, () => pairWith(current, current.television!, code));
      } finally {
        current.pairing = false;
      }
    },
    async stop() {
      showIdle();
      await retire();
    },
    reset() {
      showIdle();
      void retire();
    },
    async forget() {
      try {
        await callNative(bridge, 'tv_forget');
        return true;
      } catch (failure) {
        view.status(tvErrorText(failure));
        return false;
      }
    },
    async dispose() {
      disposed = true;
      await retire();
    },
  };
}
