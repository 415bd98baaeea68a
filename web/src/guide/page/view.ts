// The guide page: a page of the primary view. Opening it shows the timeline of the saved
// channels; closing it settles its previews and mapping work first. Its owner registers for the close.
import './guide.css';
import markup from './guide.html?raw';
import type { AreaContext } from '../../records/area_context';
import type { PrimaryPage, View } from '../../records/view';
import type { MountedPlayer } from '../../player';
import { CHANNEL_GONE, type GuideHost } from '../guide_host';
import { GuidePage } from './guide_page';
import { guideSetupLink } from './setup_mode';
import { LogoCache } from '../../library/logo_cache';
import { installed, requestNative, shellBridge } from '../../native/bridge';
import { mountPaidGuide } from '../paid_page/mount';
import { playAccountChannel } from '../../player';

export interface GuidePageViewContext {
  readonly app: AreaContext & {
    readonly guideHost?: GuideHost | undefined;
    readonly switchPrimaryPage: (page: 'watch' | 'guide', argument?: string) => Promise<void>;
    readonly presentPrimaryPage: (page: 'watch' | 'guide') => void;
    readonly wakeDailyRefresh?: (() => Promise<void>) | undefined;
  };
  readonly mounted: { readonly player?: MountedPlayer | undefined };
}

export const guidePageView: View<GuidePageViewContext> = {
  id: 'guide',
  region: 'pages',
  markup,
  mount({ app, mounted }): PrimaryPage {
    const dialog = app.element('guide-dialog') as HTMLDialogElement;
    const guideHost = app.guideHost;
    const button = document.getElementById('guide-button');
    if (guideHost === undefined) return { open: () => undefined, close: () => undefined };
    let navigating = false;
    // The guide's own logo cache: it fetches only while the guide page is shown.
    const logos = new LogoCache({
      readyScope() {
        if (!installed() || !app.ready || app.activity.get().closing || document.hidden) return null;
        if (app.pageState.get().primaryPage !== 'guide' || !dialog.open) return null;
        const revision = app.catalog.persistedRevision;
        return { key: `${app.library.get().archiveStorageEpoch}:${revision}`, revision };
      },
      changed: () => page.refreshArtwork(),
      transport: (command, args, signal) => requestNative(shellBridge, command, args, { signal, ignoreCancellationFailure: true }),
    });
    // The guide's channel selection is the player's: a catalog channel, with its other addresses.
    guideHost.attachViewing({
      selected: () => mounted.player?.snapshot().selection ?? null,
      play: async (channel) => {
        const saved = app.catalog.document.channels.find((c) => c.id === channel.id && c.sourceId === channel.sourceId);
        const url = saved?.urls[0];
        if (mounted.player === undefined || saved === undefined || url === undefined) throw new Error(CHANNEL_GONE);
        const allowHttp = app.catalog.document.sources.find((s) => s.id === saved.sourceId)?.allowHttp === true;
        await mounted.player.play({ id: saved.id, name: saved.name, url }, { alternates: saved.urls.slice(1), allowHttp });
      },
    });
    const page: GuidePage = new GuidePage(dialog, {
      logos,
      guide: guideHost,
      channels: () => guideHost.options.channels(),
      now: () => guideHost.now(),
      watch: async (channel) => {
        await guideHost.watch(channel);
        // The guide covers the player's pane: watching returns to it.
        if (app.pageState.get().primaryPage === 'guide') await app.switchPrimaryPage('watch');
      },
      // The page shows as soon as it opens, so its first rows appear while the rest still load.
      opened: () => app.presentPrimaryPage('guide'),
      // Closing from inside the page returns the primary view to watching.
      closed: () => {
        if (!navigating && app.pageState.get().primaryPage === 'guide') void app.switchPrimaryPage('watch').catch(() => undefined);
      },
    });
    if (button !== null) {
      button.hidden = false;
      button.addEventListener('click', () => {
        const target = app.pageState.get().primaryPage === 'guide' ? 'watch' : 'guide';
        void app.switchPrimaryPage(target).catch(() => undefined);
      });
    }
    // Hidden, the page pauses its work; a catalog change reloads what it shows.
    const onVisibility = () => void page.setForeground(!document.hidden);
    document.addEventListener('visibilitychange', onVisibility);
    const unsubscribe = app.catalog.subscribe(() => void page.catalogChanged());
    // The line of the selected channel follows the player's selection.
    let selectedId = mounted.player?.snapshot().selection?.id;
    const unsubscribePlayer = mounted.player?.subscribe((snapshot) => {
      if (snapshot.selection?.id === selectedId) return;
      selectedId = snapshot.selection?.id;
      page.selectedChannelChanged();
    });
    // Settings' "Program guide settings" opens the page in setup mode.
    guideSetupLink.set({ openAdvanced: () => page.openAdvanced() });
    app.closeOwners.register('guide', async () => {
      guideSetupLink.set({ openAdvanced: null });
      document.removeEventListener('visibilitychange', onVisibility);
      unsubscribe();
      unsubscribePlayer?.();
      await page.dispose();
      await logos.dispose();
    });
    // While the Paid TV library presents an account, the guide is that account's own.
    const toWatch = () => {
      if (app.pageState.get().primaryPage === 'guide') void app.switchPrimaryPage('watch').catch(() => undefined);
    };
    const paid = mountPaidGuide(app, {
      now: () => guideHost.now(),
      geography: () => guideHost.options.geography(),
      browseScope: () => guideHost.options.browseScope(),
      formatTime: (ms) => guideHost.formatTime(ms),
      playAccountChannel,
      opened: () => void app.wakeDailyRefresh?.().catch(() => undefined),
      closed: toWatch,
      watched: toWatch,
    });
    return {
      open: async (search) => {
        if (await paid?.open()) return;
        await page.open(search);
      },
      close: async () => {
        await paid?.close();
        // A modal guide (setup, or a mapping) stays over the app while the primary view changes.
        if (!page.shownAsPage) return;
        navigating = true;
        try {
          if (!(await page.close())) throw new Error('The guide page could not close.');
        } finally {
          navigating = false;
        }
      },
    };
  },
};
