// What the guide page's end-to-end tests share: the loopback catalog they save, and a wait that
// fails with what the page says, so a timed-out wait tells where the page stood.
export const CATALOG_SOURCE = { id: 'tv', name: 'Loopback list', location: 'https://lists.example/tv.m3u', kind: 'url', allowHttp: false };

export const catalogChannel = (id, name, category, providerId) => ({
  id, sourceId: 'tv', name, category, urls: [`https://streams.example/${id}.m3u8`], ...(providerId ? { providerId } : {}),
});

export const guidePreferences = { schemaVersion: 1, favorites: [], removedChannels: [], volume: 0.5, panelWidth: 300, muted: false, sources: [CATALOG_SOURCE] };

/** What the guide page says, for the message of a wait that timed out. */
export const guideState = (page) => page.evaluate(() => JSON.stringify({
  status: document.getElementById('guide-status')?.textContent,
  feedback: document.getElementById('guide-feedback')?.textContent,
  error: document.getElementById('guide-feedback')?.dataset.error ?? null,
  timeline: document.querySelector('.zv-timeline-status')?.textContent,
  timelineError: document.querySelector('.zv-timeline-error')?.textContent,
  notes: [...document.querySelectorAll('.zv-timeline-note')].map((n) => n.textContent),
  mapping: document.getElementById('guide-mapping-status')?.textContent,
  mappingTitle: document.getElementById('guide-mapping-title')?.textContent,
  view: document.getElementById('guide-view')?.dataset.value,
  day: document.getElementById('guide-day-status')?.textContent,
  rows: [...document.querySelectorAll('.zv-timeline-row')].map((row) => [row.querySelector('.zv-card-name')?.textContent,
    row.querySelector('.zv-timeline-track')?.clientWidth, [...row.querySelectorAll('.zv-timeline-cell')].map((cell) => cell.textContent)]),
}));

/** `page.waitForFunction`, failing with the guide page's state when it times out. */
export async function waitFor(page, predicate, arg, timeout = 30_000) {
  try {
    await page.waitForFunction(predicate, arg, { timeout });
  } catch (error) {
    throw new Error(`${error.message}\nguide page: ${await guideState(page).catch(() => 'unreadable')}`);
  }
}

/** Chooses an option of one of the guide page's drop-downs as a user does: its button, then the option. */
export async function chooseDropdown(page, id, value) {
  const option = `#${id} [role="option"][data-value="${value}"]`;
  // Works on the Playwright page and on the desktop window's driver alike: click and evaluate.
  const shown = () => page.evaluate((selector) => {
    const element = document.querySelector(selector);
    return Boolean(element && element.getClientRects().length > 0);
  }, option);
  // A click that lands while the page still moves the focus (a dialog opening) can see the list
  // close again at once; the user clicks once more, and so does this.
  for (let attempt = 0; attempt < 5 && !(await shown()); attempt += 1) {
    await page.click(`#${id} > .guide-dropdown-button`);
    for (const until = Date.now() + 5_000; Date.now() < until && !(await shown());) {
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
  }
  await page.click(option);
}

/** A screenshot at each size once the page has settled into it (`file` names it), back at the first size after. */
export async function shotsAtSizes(page, sizes, file) {
  for (const size of sizes) {
    await page.setViewportSize(size);
    await page.waitForTimeout(300);
    await page.screenshot({ path: file(size) });
  }
  await page.setViewportSize(sizes[0]);
}

/**
 * The user's road to the guide's setup: Settings › Advanced › "Program guide settings". With the
 * guide page closed it opens as a modal dialog, with the page open it turns to setup in place;
 * either way at the source view's add task. `driver` clicks and evaluates as a Playwright page
 * does (the desktop window's driver too); `wait(driver, predicate)` polls the page.
 */
export async function openGuideSetup(driver, wait = waitFor) {
  for (const selector of ['#settings-button', '#settings-section', '[data-settings-section="advanced"]', '#advanced-guide-button']) {
    await driver.click(selector);
  }
  await wait(driver, () => document.getElementById('guide-dialog').open && !document.getElementById('settings-dialog').open &&
    !document.querySelector('[data-guide-view="sources"]').hidden && document.getElementById('guide-source-task').dataset.value === 'add');
}

/** The views the "Guide view" list offers now, by value. */
export const offeredViews = (driver) => driver.evaluate(() => [...document.querySelectorAll('#guide-view-choices [role="option"]')]
  .filter((option) => !option.hidden).map((option) => option.dataset.value));
