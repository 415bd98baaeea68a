import { describe, expect, it } from 'vitest';
import { callNative } from '../native/bridge';
import { ActivityWake, WakeOwner } from './wake';

// Receipts reach the owner through the command map's check, as the player's own sender does.
const sendThroughMap = (reply: unknown, active: boolean) => callNative({ invoke: async () => reply }, 'set_viewing_active', { active });

const windows = (active: boolean) => ({
  schemaVersion: 1,
  adapterVersion: 'viewing-wake-v1',
  requestedActive: active,
  foreground: true,
  platform: 'windows',
  windowKeepScreenOn: null,
  webViewKeepScreenOn: null,
  decorKeepScreenOn: null,
});

function owner(reply: (active: boolean) => unknown = windows) {
  const sent: boolean[] = [];
  const notices: string[] = [];
  const wake = new WakeOwner(async (active) => {
    sent.push(active);
    return sendThroughMap(reply(active), active);
  }, (text) => notices.push(text));
  return { wake, sent, notices };
}

describe('wake receipt', () => {
  it.each([
    ['a Windows receipt for true', windows(true), true, undefined],
    ['a Windows receipt for false', windows(false), false, undefined],
    ['a Linux desktop receipt', { ...windows(true), platform: 'linux' }, true, undefined],
    ['an unknown platform', { ...windows(true), platform: 'mac' }, true, 'acknowledgement was invalid'],
    ['an echo of false for true', windows(false), true, 'acknowledgement was invalid'],
    ['an extra key', { ...windows(true), more: 1 }, true, 'acknowledgement was invalid'],
    ['an Android receipt without the window flag', { ...windows(true), platform: 'android', windowKeepScreenOn: false }, true, 'enable could not be confirmed'],
    ['an Android receipt still on after false', { ...windows(false), platform: 'android', windowKeepScreenOn: true }, false, 'disable could not be confirmed'],
    ['an Android receipt that proves it', { ...windows(true), platform: 'android', windowKeepScreenOn: true }, true, undefined],
  ])('%s', async (_name, receipt, active, error) => {
    if (error) await expect(sendThroughMap(receipt, active)).rejects.toThrow(error);
    else await expect(sendThroughMap(receipt, active)).resolves.toMatchObject({ requestedActive: active });
  });
});

describe('wake owner', () => {
  it('sends false once at first, then only changes of the wish', async () => {
    const { wake, sent } = owner();
    await wake.setActive(false);
    await wake.setActive(true);
    await wake.setActive(true);
    await wake.setForeground(false);
    await wake.setForeground(true);
    expect(sent).toEqual([false, true, false]);
    expect(wake.snapshot()).toMatchObject({ acknowledged: false, wanted: false, stage: 'idle' });
  });

  it('remembers a refused receipt after one attempt, reports it and retries on demand', async () => {
    let good = false;
    const { wake, sent, notices } = owner((active) => (good ? windows(active) : windows(!active)));
    await expect(wake.setActive(true)).rejects.toThrow('Screen wake policy could not be confirmed. Retry the action.');
    expect(sent).toEqual([true]);
    expect(notices).toEqual(['Screen sleep preference could not be applied. Playback remains available.']);
    await expect(wake.setActive(true)).rejects.toThrow('policy could not be confirmed');
    good = true;
    await wake.retry();
    expect(wake.snapshot()).toMatchObject({ acknowledged: true, failed: null });
  });

  it('refuses a wish while closing and withdraws it on close', async () => {
    const { wake, sent } = owner();
    await wake.setActive(true);
    await wake.close();
    expect(sent).toEqual([true, false]);
    await expect(wake.setActive(true)).rejects.toThrow('Screen wake owner is closing.');
  });

  it('keeps a television awake while scanning, a personal device only while playing', async () => {
    const wishes: boolean[] = [];
    const activity = new ActivityWake({ setActive: async (flag) => void wishes.push(flag) });
    activity.setScan(true);
    activity.setTelevision(true);
    activity.setTelevision(false);
    activity.setPlayback(true);
    activity.close();
    expect(wishes).toEqual([false, true, false, true, false]);
  });
});
