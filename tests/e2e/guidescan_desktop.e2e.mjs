// From a scan to connected guides in the desktop window under Xvfb: WebKitGTK's WebDriver starts
// zorvex with automation allowed and drives the window's own webview with synthesised input; the
// steps are guidescan_steps.mjs's. Runs under xvfb-run.
import assert from 'node:assert/strict';
import { bins } from './support.mjs';
import { describeGuideScan } from './guidescan_steps.mjs';
import { startDriver, startSession, WebDriverError } from './webdriver.mjs';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** In the page: whether the element `selector` finds is there, shown and enabled. */
function actionable(selector) {
  const element = selector.startsWith('/') || selector.startsWith('(')
    ? document.evaluate(selector, document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue
    : document.querySelector(selector);
  return element !== null && element.getClientRects().length > 0 && !element.disabled;
}

/**
 * Waits for the element as a user would before acting on it, then acts; a page that redraws the
 * element between the look and the act is looked at again.
 */
async function whenActionable(session, selector, act) {
  for (const deadline = Date.now() + 30_000; ;) {
    try {
      if (await session.evaluate(actionable, selector)) return await act();
    } catch (error) {
      if (!(error instanceof WebDriverError) || !['stale element reference', 'no such element', 'element not interactable'].includes(error.code)) throw error;
    }
    if (Date.now() > deadline) throw new Error(`${selector} never became actionable`);
    await sleep(150);
  }
}

describeGuideScan('a scanned playlist\'s guide reference in the desktop window', {
  name: 'guidescan-desktop',
  async start(session) {
    assert.ok(process.env.DISPLAY, 'runs under xvfb-run');
    const driver = await startDriver(session.env);
    let window;
    try {
      window = await startSession(driver, bins.zorvex);
    } catch (error) {
      await driver.stop();
      throw error;
    }
    return {
      evaluate: (fn, arg) => window.evaluate(fn, arg),
      click: (selector) => whenActionable(window, selector, () => window.click(selector)),
      fill: (selector, text) => whenActionable(window, selector, () => window.type(selector, text)),
      async chooseFile(selector, path) {
        // Under automation the webview answers a page's file chooser as canceled, and the driver
        // sets the files of a file input instead: the page's own hidden input, kept from opening
        // its chooser once, takes the file as the user's choice.
        await window.evaluate(() => {
          const click = HTMLInputElement.prototype.click;
          HTMLInputElement.prototype.click = function open() {
            if (this.type !== 'file') return click.call(this);
            HTMLInputElement.prototype.click = click;
            this.dataset.e2ePicker = 'open';
          };
        });
        await this.click(selector);
        await window.setFiles('input[data-e2e-picker="open"]', [path]);
      },
      setSize: (size) => window.setWindowSize(size),
      screenshot: (path) => window.screenshot(path),
      stop: () => driver.stop(),
    };
  },
});
