// The Paid TV guide page in the primary view: the guide button opens it in place of the free
// guide while the Paid TV library presents an account. Its owner registers for the close.
import type { AreaContext } from '../../records/area_context';
import { installed, shellBridge } from '../../native/bridge';
import { AccountGuideClient, type AccountGuideChannel } from '../../library/account_guide_client';
import { paidPresentation } from '../../library/paid_presentation';
import { normalizeLocation } from '../listed_channels';
import { PaidGuidePage } from './paid_guide_page';
import type { TimelineBrowseScope } from '../timeline/timeline';

/** Plays an account channel under the account fence; the account player offers it. */
export type PlayAccountChannel = (channel: AccountGuideChannel, scope: { accountId: string; accountRevision: string; mediaRevision: string }) => Promise<void>;

export interface PaidGuideMountHooks {
  formatTime(ms: number): string;
  now(): number;
  /** The channel list's location filter (the Paid TV library's too). */
  geography(): unknown;
  /** The channel list's browse scope, which the timeline takes over. */
  browseScope(): TimelineBrowseScope;
  playAccountChannel?: PlayAccountChannel | undefined;
  /** Wakes the daily guide refresh. */
  opened?(): void;
  /** Returns the primary view to watching. */
  closed(): void;
  /** Watching began: the primary view returns to the player. */
  watched?(): void;
}

export interface MountedPaidGuide {
  /** The page, once it was first opened. */
  page(): PaidGuidePage | undefined;
  /** Opens the page for the presented account; false when no account is presented. */
  open(): Promise<boolean>;
  close(): Promise<void>;
}

export function mountPaidGuide(app: AreaContext, hooks: PaidGuideMountHooks): MountedPaidGuide | undefined {
  const host = document.getElementById('primary-view-host');
  if (host === null) return undefined;
  // The page and its timeline join the document when first opened, so a page that never shows
  // an account guide holds only the free guide's timeline.
  let page: PaidGuidePage | undefined;
  const create = () => new PaidGuidePage(host, {
    guide: new AccountGuideClient(installed() ? shellBridge : undefined),
    now: hooks.now,
    formatTime: hooks.formatTime,
    location: () => normalizeLocation(hooks.geography()),
    browseScope: () => hooks.browseScope(),
    selected: () => paidPresentation.current(),
    ...(hooks.playAccountChannel ? {
      watch: async (channel: AccountGuideChannel, fence: { accountId: string; accountRevision: string }) => {
        const shown = paidPresentation.current();
        if (shown?.mediaRevision === undefined) throw new Error('This Paid TV account is no longer selected.');
        await hooks.playAccountChannel!(channel, { ...fence, mediaRevision: shown.mediaRevision });
        hooks.watched?.();
      },
    } : {}),
    ...(hooks.opened ? { opened: hooks.opened } : {}),
    guideChanged: () => paidPresentation.guideChanged(),
    closed: hooks.closed,
  });
  // Another account, or none, takes the page away from the one it showed.
  const unsubscribe = paidPresentation.subscribe(() => {
    const account = paidPresentation.current();
    if (!page?.open) return;
    if (account === null) hooks.closed();
    else void page.show(account);
  });
  app.closeOwners.register('guide', async () => {
    unsubscribe();
    await page?.dispose();
  });
  return {
    page: () => page,
    async open() {
      const account = paidPresentation.current();
      if (account === null) return false;
      page ??= create();
      await page.show(account);
      page.focus();
      return true;
    },
    async close() {
      if (page?.open) await page.hide();
    },
  };
}
