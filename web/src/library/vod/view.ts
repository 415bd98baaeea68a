// The on-demand browser's place in the page: its "VOD" button in the list's head, its
// filter panel in the channel browser and its gallery over the player's pane. It follows the
// account the Paid TV library presents, and hands a chosen title to the account player.
import type { AreaContext } from '../../records/area_context';
import type { View } from '../../records/view';
import { installed, shellBridge } from '../../native/bridge';
import { VodClient } from '../vod_client';
import { ViewingSettingsClient } from '../viewing_settings';
import { paidPresentation } from '../paid_presentation';
import { playAccountTitle } from '../../player';
import { showWatchView } from '../../player/watch_view';
import { mountVodBrowser, type VodBrowser, type VodFence } from './vod_browser';

export interface VodViewContext {
  readonly app: AreaContext;
  readonly mounted: { vod?: VodBrowser | undefined };
}

const NOT_PLAYABLE = 'This title could not start.';

export const vodView: View<VodViewContext> = {
  id: 'vod',
  region: 'browser',
  markup: '',
  mount({ app, mounted }) {
    const bar = document.getElementById('filter-bar');
    const browser = document.getElementById('browser');
    const stage = document.getElementById('view');
    const list = document.getElementById('channel-list');
    const root = document.getElementById('app');
    if (bar === null || browser === null || stage === null || list === null || root === null) return;
    const vodButton = document.createElement('button');
    vodButton.type = 'button';
    vodButton.id = 'vod-button';
    vodButton.textContent = 'VOD';
    // Beside the guide button of the list's head, which stays in view when the chips fold into a select.
    const guide = document.getElementById('guide-button');
    if (guide) guide.before(vodButton);
    else bar.append(vodButton);
    const settings = new ViewingSettingsClient(installed() ? shellBridge : undefined);
    const box = document.getElementById('hide-adult-channels') as HTMLInputElement | null;
    const vod = mountVodBrowser({ button: vodButton, sidebar: browser, stage }, {
      client: new VodClient(installed() ? shellBridge : undefined),
      hideAdult: () => box?.checked ?? settings.current().hideAdult,
      subscribeHideAdult: (changed) => {
        box?.addEventListener('change', changed);
        const unsubscribe = settings.subscribe(changed);
        return () => {
          box?.removeEventListener('change', changed);
          unsubscribe();
        };
      },
      run: (action) => action(),
      play: (choice, fence: VodFence) => {
        // The title plays under the revisions the gallery was loaded with.
        const shown = paidPresentation.current();
        if (shown?.mediaRevision === undefined || shown.id !== fence.accountId || shown.revision !== fence.accountRevision) {
          return Promise.reject(new Error(NOT_PLAYABLE));
        }
        // On a phone the player takes the screen while the title connects.
        showWatchView();
        return playAccountTitle(choice, { ...fence, mediaRevision: shown.mediaRevision });
      },
      channelList: list,
      app: root,
    });
    void settings.load().catch(() => undefined);
    const follow = () => vod.present(paidPresentation.current());
    const unsubscribe = paidPresentation.subscribe(follow);
    follow();
    // Paid TV shows the account's channels: the on-demand view makes way for them.
    const paidButton = document.getElementById('paid-tv-button');
    const closeForChannels = () => vod.close();
    paidButton?.addEventListener('click', closeForChannels);
    mounted.vod = vod;
    app.closeOwners.register('account-browser', () => {
      unsubscribe();
      paidButton?.removeEventListener('click', closeForChannels);
      vod.dispose();
    });
  },
};
