import { describe, expect, it } from 'vitest';
import { readNearbyStatus, type AppIdentity } from '../../native/commands';
import { canSendFile, nearbyCounts, nearbyFailureText, offersTelevision, readyText, shareActionText, timeLeft } from './send_app';

const ACTIVE = { active: true, url: 'http://192.168.1.5:8080/123456', expiresInMs: 61_500, visitors: 1, downloads: 2, completed: 1, ended: null, checkIn: null };

describe('the nearby status reply', () => {
  it.each([
    ['a well-formed share', ACTIVE, { ...ACTIVE }],
    ['a five-digit code', { ...ACTIVE, url: 'http://192.168.1.5:8080/12345' }, { ...ACTIVE, active: false, url: null }],
    ['a host name', { ...ACTIVE, url: 'http://phone.lan:8080/123456' }, { ...ACTIVE, active: false, url: null }],
    ['https', { ...ACTIVE, url: 'https://192.168.1.5:8080/123456' }, { ...ACTIVE, active: false, url: null }],
    ['active as text', { ...ACTIVE, active: 'true' }, { ...ACTIVE, active: false }],
    ['bad numbers and enums', { ...ACTIVE, visitors: -1, downloads: 1.5, completed: '3', expiresInMs: 2 ** 60, ended: 'stop', checkIn: 'yes' },
      { ...ACTIVE, visitors: 0, downloads: 0, completed: 0, expiresInMs: 0 }],
    ['an ended share', { active: false, url: null, ended: 'guesses' },
      { active: false, url: null, expiresInMs: 0, visitors: 0, downloads: 0, completed: 0, ended: 'guesses', checkIn: null }],
    ['not an object', 'x', { active: false, url: null, expiresInMs: 0, visitors: 0, downloads: 0, completed: 0, ended: null, checkIn: null }],
  ])('%s', (_name, reply, read) => {
    expect(readNearbyStatus(reply)).toEqual(read);
  });
});

describe('the nearby panel texts', () => {
  it('counts down in minutes and seconds and counts in the singular', () => {
    expect(timeLeft(61_500)).toBe('1:02');
    expect(timeLeft(60_000)).toBe('1:00');
    expect(timeLeft(-5)).toBe('0:00');
    expect(nearbyCounts(readNearbyStatus(ACTIVE), 61_500)).toBe('1 connected · 2 downloads · 1:02 left');
    expect(nearbyCounts(readNearbyStatus({ ...ACTIVE, downloads: 1, visitors: 3 }), 9_000)).toBe('3 connected · 1 download · 0:09 left');
    expect(readyText(0)).toBe('');
    expect(readyText(1)).toBe('Totally tubular! 1 friend is ready to rock.');
    expect(readyText(4)).toBe('Totally tubular! 4 friends are ready to rock.');
  });

  it.each([
    ['nearby-no-network', 'Connect this device to Wi-Fi first. Friends join the same Wi-Fi to download it.'],
    ['share-app-development', 'Sharing the app itself works from official releases. Send the link or QR code instead.'],
    ['application-closing', ''],
    ['nearby-unavailable', 'Sharing nearby could not start. Try again.'],
    ['storage-lock', 'Sharing nearby could not start. Try again.'],
  ])('a nearby failure %s', (code, text) => {
    expect(nearbyFailureText(code)).toBe(text);
  });

  it.each([
    ['share-no-target', 'No app on this device can send it. Copy the link instead.'],
    ['share-background', ''],
    ['share-app-unavailable', 'The app file could not be prepared. Send the download link instead.'],
    ['not-implemented', 'Sharing is not available here. Copy the link instead.'],
  ])('a share failure %s', (code, text) => {
    expect(shareActionText(code)).toBe(text);
    expect(shareActionText(new Error(code))).toBe(text);
  });
});

describe('whether the file can be sent', () => {
  const identity = (change: Partial<AppIdentity>): AppIdentity => ({
    version: '1.0.0', platform: 'Linux', architecture: 'x86_64', build: 'release', signers: [], official: false, split: false, ...change,
  });
  it.each([
    [identity({}), true],
    [identity({ build: 'development' }), true],
    [identity({ platform: 'Windows', build: 'development' }), true],
    [identity({ platform: 'Android', official: false }), false],
    [identity({ platform: 'Android', official: true }), true],
    [identity({ platform: 'Android', official: true, split: true }), false],
  ])('%o', (copy, can) => {
    expect(canSendFile(copy)).toBe(can);
  });

  // The television panel is activated on a phone only; this desktop build never shows it.
  it.each([
    [identity({}), false],
    [identity({ platform: 'Windows', official: true }), false],
    [identity({ platform: 'Other', official: true }), false],
    [undefined, false],
    [identity({ platform: 'Android', official: true }), true],
    [identity({ platform: 'Android', split: true }), true],
  ])('television offered to %o: %s', (copy, offered) => {
    expect(offersTelevision(copy)).toBe(offered);
  });
});
