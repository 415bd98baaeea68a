// The "Local TV and radio" panel (in the browser region, in the channel list's place) and its
// stage above the player: the station page's strip, the stage's message and the radio card.
import './local_panel.css';
import panelMarkup from './local_panel.html?raw';
import stageMarkup from './local_stage.html?raw';
import { installed, shellBridge } from '../../native/bridge';
import { configuredAddress, WEB_SEARCH_SETTING } from '../../sources/service_addresses';
import type { AreaContext } from '../../records/area_context';
import type { View } from '../../records/view';
import type { MountedPlayer } from '../../player';
import { mountLocalPanel, type LocalPanel } from '../local_panel';
import { showWatchView } from '../../player/watch_view';

export interface LocalPanelViewContext {
  readonly app: AreaContext;
  readonly mounted: { readonly player?: MountedPlayer | undefined; localPanel?: LocalPanel | undefined };
}

const android = () => /\bAndroid\b/.test(globalThis.navigator?.userAgent ?? '');

export const localPanelView: View<LocalPanelViewContext> = {
  id: 'local-panel',
  region: 'browser',
  markup: panelMarkup,
  mount({ app, mounted }) {
    const player = mounted.player;
    const panel = mountLocalPanel({
      element: (id) => app.element(id),
      bridge: shellBridge,
      installed,
      android,
      storage: app.settingsStore.ifAvailable(),
      playRadio: async ({ id, name, url, allowHttp }) => {
        await player?.play({ id, name, url }, { allowHttp });
      },
      stopPlayback: async () => {
        await player?.stop();
      },
      showWatch: showWatchView,
      stageBox: () => {
        const screen = document.getElementById('screen');
        return screen && screen.offsetParent !== null ? screen.getBoundingClientRect() : undefined;
      },
      dialogOpen: () => document.querySelector('dialog[open]') !== null,
      webSearchPage: () => configuredAddress(WEB_SEARCH_SETTING)?.href,
    });
    app.closeOwners.register('channel-browser', () => panel.dispose());
    mounted.localPanel = panel;
  },
};

/** The stage part is markup only; the panel's controller drives it. */
export const localStageView: View<LocalPanelViewContext> = {
  id: 'local-stage',
  region: 'player',
  markup: stageMarkup,
};
