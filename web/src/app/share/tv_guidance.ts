// Guidance while the program installs on a television: which step the user is at, read every
// second from the application in front on the television and the nearby download's check-in, and
// the texts of the steps and of the run's failures. Pure: the run (tv_install.ts) calls it and
// carries out the action it answers.
import type { TvStatus } from '../../native/tv_replies';

/** What kind of application is in front on the television, by its package name. */
export type FrontAppClass =
  | 'own' | 'installer' | 'settings' | 'store' | 'stub' | 'chooser' | 'home' | 'downloader' | 'other' | 'none';

/** The program's own package on the television. */
export const OWN_PACKAGE = 'com.vyt.tv';
const SETTINGS_PACKAGES = [
  'com.android.settings', 'com.android.tv.settings', 'com.google.android.settings', 'com.google.android.tv.settings',
];
// Whole package names; none of them holds "packageinstaller" or "launcher", so they are looked
// up before those parts are searched without changing any class.
const EXACT_CLASSES: ReadonlyMap<string, FrontAppClass> = new Map<string, FrontAppClass>([
  [OWN_PACKAGE, 'own'],
  ...SETTINGS_PACKAGES.map((name) => [name, 'settings'] as const),
  ['com.android.vending', 'store'],
  ['com.android.tv.frameworkpackagestubs', 'stub'],
  ['android', 'chooser'],
  ['com.esaba.downloader', 'downloader'],
]);

export function frontAppClass(packageName: string): FrontAppClass {
  if (packageName === '') return 'none';
  const exact = EXACT_CLASSES.get(packageName);
  if (exact) return exact;
  if (packageName.includes('packageinstaller')) return 'installer';
  if (packageName.includes('launcher')) return 'home';
  return 'other';
}

export type GuidanceStep =
  | 'sending' | 'choose' | 'helper' | 'downloading' | 'permission' | 'approve' | 'checking'
  | 'done' | 'older-copy' | 'unconfirmed' | 'not-installed' | 'stalled' | 'disconnected';

const FINAL_STEPS: ReadonlySet<GuidanceStep> = new Set(['done', 'older-copy', 'unconfirmed', 'not-installed', 'stalled', 'disconnected']);

export const isFinalStep = (step: GuidanceStep): boolean => FINAL_STEPS.has(step);

export interface Guidance {
  readonly step: GuidanceStep;
  /** When the step began (milliseconds). */
  readonly since: number;
  /** The application in front when sending began. */
  readonly baseline: string;
}

/** What one evaluation reads. */
export interface GuidanceReading {
  readonly status: TvStatus;
  readonly checkIn: 'same' | 'different' | null;
  readonly now: number;
}

/** The television command a transition asks for. */
export type GuidanceAction = 'get-helper' | 'send' | 'open' | null;

export interface GuidanceMove {
  readonly guidance: Guidance;
  readonly action: GuidanceAction;
}

/** How long a step may last before it gives up or moves on. */
export const GUIDANCE_LIMITS = { helperAfterMs: 8_000, helperMs: 480_000, downloadingMs: 300_000, checkingMs: 10_000 } as const;
export const GUIDANCE_INTERVAL_MS = 1_000;

type StepRule = (front: FrontAppClass, reading: GuidanceReading, guidance: Guidance, elapsed: number) => GuidanceStep | [GuidanceStep, GuidanceAction];

const fromSending: StepRule = (front, { status }, { baseline }, elapsed) => {
  const changed = status.frontApp !== baseline;
  if (front === 'chooser') return 'choose';
  if (front === 'installer') return 'approve';
  if (front === 'settings' && changed) return 'permission';
  if (front === 'downloader' || (front === 'other' && changed)) return 'downloading';
  if (front === 'stub' || elapsed >= GUIDANCE_LIMITS.helperAfterMs) return ['helper', 'get-helper'];
  return 'sending';
};

const fromChoose: StepRule = (front) => {
  if (front === 'chooser') return 'choose';
  if (front === 'installer') return 'approve';
  if (front === 'settings') return 'permission';
  if (front === 'downloader' || front === 'other') return 'downloading';
  return 'stalled';
};

const fromHelper: StepRule = (front, _reading, _guidance, elapsed) => {
  if (front === 'downloader') return ['sending', 'send'];
  return elapsed >= GUIDANCE_LIMITS.helperMs ? 'stalled' : 'helper';
};

const fromInstalling: StepRule = (front, _reading, { step }, elapsed) => {
  if (front === 'installer') return 'approve';
  if (front === 'settings') return 'permission';
  if (front === 'own') return ['checking', 'open'];
  if (step === 'permission' && (front === 'downloader' || front === 'other')) return 'downloading';
  if (step === 'downloading' && elapsed >= GUIDANCE_LIMITS.downloadingMs) return 'stalled';
  return step;
};

const fromApprove: StepRule = (front) => {
  if (front === 'installer' || front === 'store') return 'approve';
  if (front === 'settings') return 'permission';
  return ['checking', 'open'];
};

const fromChecking: StepRule = (front, { checkIn }, _guidance, elapsed) => {
  if (checkIn === 'different') return 'older-copy';
  if (front === 'installer' || front === 'store') return 'approve';
  if (elapsed >= GUIDANCE_LIMITS.checkingMs) return front === 'own' ? 'unconfirmed' : 'not-installed';
  return 'checking';
};

const STEP_RULES: Readonly<Partial<Record<GuidanceStep, StepRule>>> = {
  sending: fromSending,
  choose: fromChoose,
  helper: fromHelper,
  downloading: fromInstalling,
  permission: fromInstalling,
  approve: fromApprove,
  checking: fromChecking,
};

/** The guidance at the first evaluation: sending, from the application in front now. */
export function startGuidance(baseline: string, now: number): Guidance {
  return { step: 'sending', since: now, baseline };
}

/**
 * One evaluation. A final step never changes; a step that stays keeps its start, so its limits
 * count from when it began. Going back to sending (the helper is in front) takes a new baseline.
 */
export function nextGuidance(guidance: Guidance, reading: GuidanceReading): GuidanceMove {
  const rule = STEP_RULES[guidance.step];
  if (!rule) return { guidance, action: null };
  if (!reading.status.connected) return moved(guidance, 'disconnected', null, reading);
  if (reading.checkIn === 'same') return moved(guidance, 'done', null, reading);
  const outcome = rule(frontAppClass(reading.status.frontApp), reading, guidance, reading.now - guidance.since);
  const [step, action] = typeof outcome === 'string' ? [outcome, null] : outcome;
  return moved(guidance, step, action, reading);
}

function moved(guidance: Guidance, step: GuidanceStep, action: GuidanceAction, reading: GuidanceReading): GuidanceMove {
  if (action === 'send') return { guidance: { step, since: reading.now, baseline: reading.status.frontApp }, action };
  if (step === guidance.step) return { guidance, action };
  return { guidance: { ...guidance, step, since: reading.now }, action };
}

/** The line shown for a step; "not-installed" depends on whether a download completed. */
export function stepText(step: GuidanceStep, downloaded: boolean): string {
  switch (step) {
    case 'sending':
    case 'downloading':
      return 'Sending Zorvex…';
    case 'choose':
      return 'On your TV, pick an app to open it.';
    case 'helper':
      return 'Your TV needs a download helper. Press Install on your TV to continue.';
    case 'permission':
    case 'approve':
      return 'Please approve on your TV.';
    case 'checking':
      return 'Checking your TV…';
    case 'done':
      return 'Ready! Zorvex is installed.';
    case 'older-copy':
      return 'Your TV has an older Zorvex. Uninstall it on your TV, then try again.';
    case 'unconfirmed':
      return 'Zorvex is on your TV, but its version couldn\'t be checked.';
    case 'not-installed':
      return downloaded ? 'Downloaded, but not installed. If your TV has an older Zorvex, uninstall it first.' : 'Couldn\'t install Zorvex.';
    case 'stalled':
      return 'Couldn\'t finish sending.';
    case 'disconnected':
      return 'Couldn\'t connect.';
  }
}

const TV_CODE = /^(tv|nearby|share)-[a-z-]{1,40}$/;

/** A failure as its code: a "tv-", "nearby-" or "share-" code is kept, anything else is "tv-unavailable". */
export function tvErrorCode(failure: unknown): string {
  const message = typeof failure === 'string' ? failure : failure instanceof Error ? failure.message : '';
  return TV_CODE.test(message) ? message : 'tv-unavailable';
}

const PAIRING_UNFINISHED = 'Your TV didn\'t finish pairing.';
const ERROR_TEXTS: Readonly<Record<string, string>> = {
  'tv-pair-wrong-code': 'That code didn\'t match.',
  'tv-pair-refused': PAIRING_UNFINISHED,
  'tv-pair-expired': PAIRING_UNFINISHED,
  'tv-pair-failed': PAIRING_UNFINISHED,
  'tv-asleep': 'Your TV didn\'t wake. Turn it on with its remote, then try again.',
  'nearby-no-network': 'Connect this phone to the same Wi-Fi as your TV.',
  'share-app-development': 'Install on TV works from official releases of Zorvex.',
  'share-app-split': 'This copy of Zorvex can\'t be sent.',
};

/** The text of a failed run. */
export function tvErrorText(failure: unknown): string {
  return ERROR_TEXTS[tvErrorCode(failure)] ?? 'Couldn\'t connect.';
}
