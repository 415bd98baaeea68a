// What the LAN sharing end-to-end tests share: the device browser's certificate pin, the device's
// pairing with an invitation, and the controller's round of one request and the host's answer.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';

export const PRIVATE_ADDRESS = '10.77.0.1';
export const PORT = 8443;
export const origin = `https://${PRIVATE_ADDRESS}:${PORT}`;

/** The base64 SHA-256 of the certificate's public key, as Chromium pins a certificate. */
export function spkiHash(cert) {
  const key = execFileSync('openssl', ['x509', '-in', cert, '-pubkey', '-noout']);
  const der = execFileSync('openssl', ['pkey', '-pubin', '-outform', 'der'], { input: key });
  return execFileSync('openssl', ['dgst', '-sha256', '-binary'], { input: der }).toString('base64');
}

/** Waits until `check()` holds. */
export async function until(check, what, timeout = 15_000) {
  const deadline = Date.now() + timeout;
  while (!check()) {
    if (Date.now() > deadline) assert.fail(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

/** A new page of `browser` (its own context) on the viewer page, paired with the invitation `code`. */
export async function pairDevice(browser, code) {
  const device = await (await browser.newContext({ viewport: { width: 1280, height: 800 } })).newPage();
  device.errors = [];
  device.on('pageerror', (error) => device.errors.push(error.message));
  await device.goto(`${origin}/`);
  await device.fill('#secret', code);
  await device.click('#pair button');
  return device;
}

/**
 * Pairs a controller with `code` and waits until it shows the host's `channels` choices; answers
 * the page and `send(click)`, which makes one request with `click` once the controller is ready
 * and waits for the host's answer, which must be a confirmation.
 */
export async function pairController(browser, code, channels) {
  const controller = await pairDevice(browser, code);
  // Each command carries the revision of the controller's last state poll: wait for a poll after
  // the host settled before sending the next one.
  const polls = [];
  controller.on('response', (response) => {
    if (new URL(response.url()).pathname === '/state') polls.push(Date.now());
  });
  const nextPoll = async () => {
    const seen = polls.length;
    await until(() => polls.length > seen, 'the controller\'s next state poll');
  };
  await controller.waitForFunction(() => document.getElementById('status').textContent === 'Controller connected. Channel changes need host confirmation.');
  await controller.waitForFunction((count) => document.querySelectorAll('#channel option').length === count, channels);
  const send = async (click) => {
    await nextPoll();
    await controller.waitForFunction(() => !document.querySelector('button[data-action="pause"]').disabled);
    await controller.evaluate(() => { document.getElementById('status').textContent = ''; });
    await click();
    await controller.waitForFunction(() => document.getElementById('status').textContent !== '', null, { timeout: 15_000 });
    assert.equal(await controller.textContent('#status'), 'The host confirmed your request.');
  };
  return { controller, send };
}
