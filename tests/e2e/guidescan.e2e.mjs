// From a scan to connected guides, end to end in headless Chromium: real zorvex --serve and its
// page; the steps are guidescan_steps.mjs's.
import { bins, startBridge, useBrowser } from './support.mjs';
import { describeGuideScan, SIZES } from './guidescan_steps.mjs';

const shared = useBrowser();
const isXPath = (selector) => selector.startsWith('/') || selector.startsWith('(');

describeGuideScan('a scanned playlist\'s guide reference', {
  name: 'guidescan',
  async start(session) {
    const bridge = await startBridge(bins.zorvex, [], session);
    const page = await (await shared.browser.newContext({ viewport: SIZES[0] })).newPage();
    page.on('pageerror', (error) => console.error('page error:', error.message));
    await page.goto(bridge.address);
    return {
      evaluate: (fn, arg) => page.evaluate(fn, arg),
      click: (selector) => page.click(isXPath(selector) ? `xpath=${selector}` : selector),
      fill: (selector, text) => page.fill(selector, text),
      async chooseFile(selector, path) {
        const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click(selector)]);
        await chooser.setFiles(path);
      },
      setSize: (size) => page.setViewportSize(size),
      screenshot: (path) => page.screenshot({ path }),
      async stop() {
        await page.context().close();
        await bridge.stop();
      },
    };
  },
});
