import { describe, expect, it } from 'vitest';
import { readTvFound, readTvStatus } from '../../native/tv_replies';
import {
  frontAppClass,
  nextGuidance,
  stepText,
  tvErrorCode,
  tvErrorText,
  type Guidance,
  type GuidanceStep,
} from './tv_guidance';

const LAUNCHER = 'com.google.android.tvlauncher';
const INSTALLER = 'com.google.android.packageinstaller';
const SETTINGS = 'com.android.tv.settings';
const DOWNLOADER = 'com.esaba.downloader';
const OWN = 'com.vyt.tv';
const OTHER = 'org.example.files';

const status = (frontApp: string, connected = true) => ({ connected, model: 'Box', frontApp, changes: 0 });
const at = (step: GuidanceStep, baseline = LAUNCHER): Guidance => ({ step, since: 1_000, baseline });
const evaluate = (guidance: Guidance, frontApp: string, elapsed: number, checkIn: 'same' | 'different' | null = null, connected = true) =>
  nextGuidance(guidance, { status: status(frontApp, connected), checkIn, now: guidance.since + elapsed });

describe('the application in front', () => {
  it.each([
    [OWN, 'own'],
    [INSTALLER, 'installer'],
    ['com.android.packageinstaller', 'installer'],
    ['com.android.settings', 'settings'],
    ['com.google.android.tv.settings', 'settings'],
    ['com.android.settings.extra', 'other'],
    ['com.android.vending', 'store'],
    ['com.android.tv.frameworkpackagestubs', 'stub'],
    ['android', 'chooser'],
    [LAUNCHER, 'home'],
    [DOWNLOADER, 'downloader'],
    ['constructor', 'other'],
    [OTHER, 'other'],
    ['', 'none'],
  ])('%s is %s', (name, kind) => {
    expect(frontAppClass(name)).toBe(kind);
  });
});

describe('the guidance step', () => {
  // [from, baseline, in front, ms in the step, check-in, next step, action]
  it.each([
    // Sending: the settings application that was in front from the start is not a permission prompt.
    ['sending', SETTINGS, SETTINGS, 7_999, null, 'sending', null],
    ['sending', SETTINGS, SETTINGS, 8_000, null, 'helper', 'get-helper'],
    ['sending', SETTINGS, OTHER, 2_000, null, 'downloading', null],
    ['sending', LAUNCHER, SETTINGS, 2_000, null, 'permission', null],
    ['sending', LAUNCHER, 'android', 1_000, null, 'choose', null],
    ['sending', LAUNCHER, INSTALLER, 1_000, null, 'approve', null],
    ['sending', LAUNCHER, DOWNLOADER, 1_000, null, 'downloading', null],
    ['sending', OTHER, OTHER, 1_000, null, 'sending', null],
    ['sending', LAUNCHER, 'com.android.tv.frameworkpackagestubs', 1_000, null, 'helper', 'get-helper'],
    ['sending', LAUNCHER, LAUNCHER, 8_000, null, 'helper', 'get-helper'],
    // Choose stays only while the chooser is in front.
    ['choose', LAUNCHER, 'android', 60_000, null, 'choose', null],
    ['choose', LAUNCHER, OTHER, 1_000, null, 'downloading', null],
    ['choose', LAUNCHER, SETTINGS, 1_000, null, 'permission', null],
    ['choose', LAUNCHER, LAUNCHER, 1_000, null, 'stalled', null],
    // The helper: back to sending once the downloader is in front.
    ['helper', LAUNCHER, DOWNLOADER, 3_000, null, 'sending', 'send'],
    ['helper', LAUNCHER, 'com.android.vending', 479_999, null, 'helper', null],
    ['helper', LAUNCHER, 'com.android.vending', 480_000, null, 'stalled', null],
    // Downloading and permission.
    ['downloading', LAUNCHER, OWN, 1_000, null, 'checking', 'open'],
    ['downloading', LAUNCHER, INSTALLER, 1_000, null, 'approve', null],
    ['downloading', LAUNCHER, SETTINGS, 1_000, null, 'permission', null],
    ['downloading', LAUNCHER, DOWNLOADER, 299_999, null, 'downloading', null],
    ['downloading', LAUNCHER, DOWNLOADER, 300_000, null, 'stalled', null],
    ['permission', LAUNCHER, DOWNLOADER, 1_000, null, 'downloading', null],
    ['permission', LAUNCHER, SETTINGS, 300_000, null, 'permission', null],
    ['permission', LAUNCHER, OWN, 1_000, null, 'checking', 'open'],
    // Approve stays while the installer or the store is in front.
    ['approve', LAUNCHER, 'com.android.vending', 1_000, null, 'approve', null],
    ['approve', LAUNCHER, SETTINGS, 1_000, null, 'permission', null],
    ['approve', LAUNCHER, LAUNCHER, 1_000, null, 'checking', 'open'],
    // Checking.
    ['checking', LAUNCHER, OWN, 1_000, 'different', 'older-copy', null],
    ['checking', LAUNCHER, INSTALLER, 1_000, null, 'approve', null],
    ['checking', LAUNCHER, OWN, 9_999, null, 'checking', null],
    ['checking', LAUNCHER, OWN, 10_000, null, 'unconfirmed', null],
    ['checking', LAUNCHER, LAUNCHER, 10_000, null, 'not-installed', null],
  ] as const)('%s (baseline %s), %s in front after %i ms, check-in %s → %s', (from, baseline, front, elapsed, checkIn, step, action) => {
    const move = evaluate(at(from, baseline), front, elapsed, checkIn);
    expect([move.guidance.step, move.action]).toEqual([step, action]);
  });

  it('ends ready at check-in "same" from every step that is not final, and a lost connection ends it', () => {
    const open: GuidanceStep[] = ['sending', 'choose', 'helper', 'downloading', 'permission', 'approve', 'checking'];
    for (const step of open) {
      expect(evaluate(at(step), INSTALLER, 500, 'same').guidance.step, step).toBe('done');
      expect(evaluate(at(step), INSTALLER, 500, 'same', false).guidance.step, step).toBe('disconnected');
    }
    expect(stepText('done', false)).toBe('Ready! Zorvex is installed.');
  });

  it('never leaves a final step', () => {
    const final: GuidanceStep[] = ['done', 'older-copy', 'unconfirmed', 'not-installed', 'stalled', 'disconnected'];
    for (const step of final) {
      const guidance = at(step);
      expect(evaluate(guidance, INSTALLER, 900_000, 'same', false)).toEqual({ guidance, action: null });
    }
  });

  it('counts a step from when it began: staying keeps the start, moving restarts it, the helper takes a new baseline', () => {
    const stayed = evaluate(at('downloading'), DOWNLOADER, 5_000);
    expect(stayed.guidance).toEqual(at('downloading'));
    const moved = evaluate(at('downloading'), SETTINGS, 5_000);
    expect(moved.guidance).toEqual({ step: 'permission', since: 6_000, baseline: LAUNCHER });
    const resent = evaluate(at('helper'), DOWNLOADER, 5_000);
    expect(resent.guidance).toEqual({ step: 'sending', since: 6_000, baseline: DOWNLOADER });
    // After the resend the helper's 8 seconds count again from its start.
    expect(evaluate(resent.guidance, LAUNCHER, 7_999).guidance.step).toBe('sending');
    expect(evaluate(resent.guidance, LAUNCHER, 8_000)).toMatchObject({ guidance: { step: 'helper' }, action: 'get-helper' });
  });

  it('says "not installed" after a completed download and "could not install" before one', () => {
    expect(stepText('not-installed', true)).toBe('Downloaded, but not installed. If your TV has an older Zorvex, uninstall it first.');
    expect(stepText('not-installed', false)).toBe('Couldn\'t install Zorvex.');
  });
});

describe('failures of a run', () => {
  it.each([
    ['tv-pair-wrong-code', 'tv-pair-wrong-code', 'That code didn\'t match.'],
    ['tv-pair-expired', 'tv-pair-expired', 'Your TV didn\'t finish pairing.'],
    ['tv-asleep', 'tv-asleep', 'Your TV didn\'t wake. Turn it on with its remote, then try again.'],
    [new Error('nearby-no-network'), 'nearby-no-network', 'Connect this phone to the same Wi-Fi as your TV.'],
    ['share-app-development', 'share-app-development', 'Install on TV works from official releases of Zorvex.'],
    ['share-app-split', 'share-app-split', 'This copy of Zorvex can\'t be sent.'],
    ['tv-address', 'tv-address', 'Couldn\'t connect.'],
    ['tv-Asleep', 'tv-unavailable', 'Couldn\'t connect.'],
    ['storage-lock', 'tv-unavailable', 'Couldn\'t connect.'],
    [new Error('The casting service answered with an unexpected reply.'), 'tv-unavailable', 'Couldn\'t connect.'],
    [`tv-${'a'.repeat(41)}`, 'tv-unavailable', 'Couldn\'t connect.'],
  ])('%s is %s', (failure, code, text) => {
    expect(tvErrorCode(failure)).toBe(code);
    expect(tvErrorText(failure)).toBe(text);
  });
});

describe('the television replies', () => {
  it('keeps televisions with a dotted IPv4 host, names them and keeps at most 16', () => {
    expect(readTvFound({ tvs: [
      { name: 'Living room', host: '192.168.1.30' },
      { name: '', host: '10.0.0.7' },
      { host: '10.0.0.8' },
      { name: 'N'.repeat(90), host: '10.0.0.9' },
      { name: 'Host name', host: 'tv.lan' },
      { name: 'Too big', host: '10.0.0.256' },
      { name: 'IPv6', host: 'fd00::1' },
      'not a record',
    ] })).toEqual([
      { name: 'Living room', host: '192.168.1.30' },
      { name: 'TV', host: '10.0.0.7' },
      { name: 'TV', host: '10.0.0.8' },
      { name: 'N'.repeat(80), host: '10.0.0.9' },
    ]);
    const many = Array.from({ length: 20 }, (_, i) => ({ name: `TV ${i}`, host: `10.0.0.${i + 1}` }));
    expect(readTvFound({ tvs: many })).toHaveLength(16);
    expect(readTvFound(null)).toEqual([]);
  });

  it.each([
    ['a full status', { connected: true, model: 'Box', frontApp: INSTALLER, changes: 4 }, { connected: true, model: 'Box', frontApp: INSTALLER, changes: 4 }],
    ['connected as text', { connected: 'true', frontApp: OWN }, { connected: false, model: '', frontApp: OWN, changes: 0 }],
    ['a front app out of shape', { connected: true, frontApp: 'com.x/evil', changes: 1.5 }, { connected: true, model: '', frontApp: '', changes: 0 }],
    ['a front app too long', { connected: true, frontApp: 'a'.repeat(201) }, { connected: true, model: '', frontApp: '', changes: 0 }],
    ['not a record', 'x', { connected: false, model: '', frontApp: '', changes: 0 }],
  ])('%s', (_name, reply, read) => {
    expect(readTvStatus(reply)).toEqual(read);
  });
});
