// Share links in the page: the share button of the watch view (a link and QR code of the playing
// channel or archive title on the share card) and incoming links (handed over by the core's link
// inbox, or typed or pasted into the search box and confirmed with Enter), whose card plays their
// channel or title or adds it to the favourites.
import './send_app.css';
import markup from './share_card.html?raw';
import { installed, invoke, listen, type Unlisten } from '../../native/bridge';
import { showDialog } from '../../native/page';
import type { MountedPlayer } from '../../player';
import type { View } from '../../records/view';
import type { AppContext } from '../types';
import { qrSvg } from './qr_code';
import { PUBLIC_WATCH_HOST, ShareError, parseShareLink, shareErrorText, shareFailureCode, shareLink, type SharePayload } from './share_links';
import { CHANNEL_GONE, addSavedChannelFavorite, shareButtonHidden, sharePayloadFor, sharedTitleAction, type CardSteps } from './incoming_cards';

export interface ShareLinksContext {
  readonly app: AppContext;
  readonly mounted: { readonly player?: MountedPlayer | undefined };
}

const SEND_FAILED = 'The share sheet is not available here. Scan the code or copy the link.';
const NO_TARGET = 'No app on this device can send links. Scan the code or copy the link.';

interface CardAction {
  label: string;
  run: () => void | Promise<void>;
  /** Closes the card: stays usable while another action runs. */
  dismiss?: true;
}

interface CardContent {
  title: string;
  message: string;
  logo?: string | undefined;
  link?: string | undefined;
  actions: CardAction[];
}

/** Whether a text typed into the page is meant as a share link (the core's test, on the prefix). */
export function looksLikeShareLink(text: string): boolean {
  const trimmed = text.trim().toLowerCase();
  return trimmed.startsWith('zorv://watch') || trimmed.startsWith(`https://${PUBLIC_WATCH_HOST.toLowerCase()}/zorvex/watch`);
}

function createCard(app: AppContext) {
  const dialog = app.element('share-card') as HTMLDialogElement;
  const title = app.element('share-card-title');
  const message = app.element('share-card-message');
  const logo = app.element('share-card-logo') as HTMLImageElement;
  const qr = app.element('share-card-qr');
  const row = app.element('share-card-link-row');
  const field = app.element('share-card-link') as HTMLInputElement;
  const copy = app.element('share-card-copy') as HTMLButtonElement;
  const actions = app.element('share-card-actions');
  logo.addEventListener('error', () => (logo.hidden = true));
  const onCopy = async () => {
    try {
      await navigator.clipboard.writeText(field.value);
      message.textContent = 'Link copied.';
    } catch {
      message.textContent = 'Copying is not available here. Select the link and copy it.';
      field.select();
    }
  };
  copy.addEventListener('click', () => void onCopy());
  const setBusy = (on: boolean) => {
    for (const button of actions.querySelectorAll('button')) if (!button.dataset['dismiss']) button.disabled = on;
  };
  return {
    show(content: CardContent) {
      title.textContent = content.title;
      message.textContent = content.message;
      logo.hidden = !content.logo;
      if (content.logo) logo.src = content.logo;
      else logo.removeAttribute('src');
      qr.replaceChildren();
      qr.hidden = true;
      if (content.link) {
        try {
          qr.replaceChildren(qrSvg(content.link, 'Code to scan for this link'));
          qr.hidden = false;
        } catch {
          // A link too long for a code is still shown as text.
        }
      }
      row.hidden = !content.link;
      field.value = content.link ?? '';
      actions.replaceChildren(...content.actions.map((action, index) => {
        const button = document.createElement('button');
        button.type = 'button';
        button.textContent = action.label;
        if (index === 0) button.classList.add('primary');
        if (action.dismiss) button.dataset['dismiss'] = 'true';
        // One action at a time: the card's buttons wait for the one running.
        button.addEventListener('click', () => {
          setBusy(true);
          void Promise.resolve(action.run()).finally(() => setBusy(false));
        });
        return button;
      }));
      showDialog(dialog);
      (actions.firstElementChild as HTMLElement | null)?.focus();
    },
    say(text: string) {
      message.textContent = text;
    },
    busy: setBusy,
    close() {
      dialog.close();
    },
  };
}

export const shareLinksView: View<ShareLinksContext> = {
  id: 'share-links',
  region: 'dialogs',
  markup,
  mount({ app, mounted }) {
    const card = createCard(app);
    const close: CardAction = { label: 'Close', run: () => card.close(), dismiss: true };
    const kept = () => {
      const removed = new Set(app.preferences.snapshot().removedChannels);
      const sources = new Set(app.catalog.document.sources.map((source) => source.id));
      return app.catalog.document.channels.filter((channel) => !removed.has(channel.id) && sources.has(channel.sourceId));
    };

    // The share button: the playing catalog channel or archive title; never an account's selection.
    const button = app.element('share-channel') as HTMLButtonElement;
    const current = (): SharePayload | undefined =>
      sharePayloadFor(mounted.player?.snapshot().selection, kept(), app.archiveLibrary?.playingTitle());
    const update = () => {
      button.hidden = shareButtonHidden(mounted.player?.snapshot().selection);
      button.disabled = current() === undefined;
    };
    const unsubscribe = mounted.player?.subscribe(update);
    update();
    const share = () => {
      const payload = current();
      if (!payload) return;
      let built;
      try {
        built = shareLink(payload);
      } catch (failure) {
        app.notice(failure instanceof ShareError ? shareErrorText(failure.code) : `This ${payload.kind === 'title' ? 'video' : 'channel'} cannot be shared.`);
        return;
      }
      const send: CardAction = {
        label: 'Send…',
        run: async () => {
          try {
            if (!installed()) {
              if (!navigator.share) throw new Error('share-unavailable');
              await navigator.share({ title: built.title, text: built.text });
            } else {
              await invoke('share_text', { title: built.title, text: built.text });
            }
            card.close();
          } catch (failure) {
            if (failure instanceof DOMException && failure.name === 'AbortError') return;
            const code = shareFailureCode(new Error(typeof failure === 'string' ? failure : failure instanceof Error ? failure.message : ''));
            if (code === 'share-background') return;
            card.say(code === 'share-no-target' ? NO_TARGET : SEND_FAILED);
          }
        },
      };
      card.show({
        title: `Share ${built.title}`,
        message: `Watch ${built.title} on Zorvex: scan the code, copy the link, or send it.`,
        link: built.link,
        actions: [send, close],
      });
    };
    button.addEventListener('click', share);

    // Incoming links: each handling takes a ticket, so a later link's card wins.
    let ticket = 0;
    const handle = (text: string) => {
      const mine = ++ticket;
      let payload: SharePayload;
      try {
        payload = parseShareLink(text);
      } catch (failure) {
        const code = failure instanceof ShareError ? failure.code : 'share-link-invalid';
        card.show({ title: 'This link cannot be opened', message: shareErrorText(code), actions: [close] });
        return;
      }
      const steps: CardSteps = {
        current: () => mine === ticket,
        say: (text) => card.say(text),
        close: () => card.close(),
      };
      if (payload.kind === 'title') {
        const title = payload;
        const host = {
          archive: () => app.archiveLibrary,
          openLibrary: () => app.switchLibrary('zorvtra').then(() => app.library.get().contentLibrary === 'zorvtra'),
          notice: app.notice,
          friendly: app.friendlyError,
        };
        const titleAction = (label: string, action: 'play' | 'favorite'): CardAction => ({
          label, run: () => (mine === ticket ? sharedTitleAction(action, title, steps, host) : undefined),
        });
        card.show({
          title: `${title.name} was shared with you`,
          message: 'A public-domain title from Zorvtra.',
          actions: [titleAction('Play', 'play'), titleAction('Add to favorites', 'favorite'), close],
        });
        return;
      }
      const stream = payload.stream;
      const saved = kept().find((channel) => channel.urls.includes(stream));
      if (!saved) {
        card.show({
          title: `${payload.name} was shared with you`,
          message: 'Find this channel in Free TV, then open the link again to play it or add it to favorites.',
          actions: [close],
        });
        return;
      }
      const play: CardAction = {
        label: 'Play',
        run: async () => {
          if (mine !== ticket) return;
          const channel = kept().find((candidate) => candidate.id === saved.id);
          if (!channel || !mounted.player) {
            card.say(CHANNEL_GONE);
            return;
          }
          await app.switchLibrary('live').catch(() => undefined);
          card.close();
          const allowHttp = app.catalog.document.sources.find((source) => source.id === channel.sourceId)?.allowHttp === true;
          await mounted.player.play({ id: channel.id, name: channel.name, url: stream },
            { alternates: channel.urls.filter((url) => url !== stream), allowHttp }).catch(() => undefined);
        },
      };
      const favorite: CardAction = {
        label: 'Add to favorites',
        run: () => {
          if (mine !== ticket) return;
          const stillSaved = kept().some((candidate) => candidate.id === saved.id);
          addSavedChannelFavorite(saved.id, stillSaved, app.channelFavorites, steps);
        },
      };
      card.show({ title: `${saved.name} was shared with you`, message: 'This channel is saved on this device.', actions: [play, favorite, close] });
    };

    // Links the core holds, taken one by one; one loop at a time.
    let draining: Promise<void> | undefined;
    const drain = () => {
      draining ??= (async () => {
        try {
          for (let link = await invoke('take_incoming_link'); link !== null; link = await invoke('take_incoming_link')) handle(link);
        } catch {
          // A failed take leaves the link for the next notice.
        } finally {
          draining = undefined;
        }
      })();
    };
    let unlisten: Promise<Unlisten | undefined> | undefined;
    const root = document.documentElement;
    const whenReady = new MutationObserver(() => {
      if (root.dataset['ready'] === 'true') drain();
    });
    if (installed()) {
      whenReady.observe(root, { attributes: true, attributeFilter: ['data-ready'] });
      unlisten = listen('incoming-link', () => {
        if (root.dataset['ready'] === 'true') drain();
      }).catch(() => undefined);
      if (root.dataset['ready'] === 'true') drain();
    }

    // A link typed or pasted into the search box opens on Enter.
    const search = document.getElementById('search') as HTMLInputElement | null;
    const onSearchKey = (event: KeyboardEvent) => {
      if (event.key !== 'Enter' || !search || !looksLikeShareLink(search.value)) return;
      event.preventDefault();
      event.stopImmediatePropagation();
      const text = search.value;
      // The libraries searched for the link's text as it was typed: they follow the emptied box.
      search.value = '';
      search.dispatchEvent(new Event('input', { bubbles: true }));
      handle(text);
    };
    search?.addEventListener('keydown', onSearchKey, true);

    app.closeOwners.register('share-links', () => {
      whenReady.disconnect();
      unsubscribe?.();
      button.removeEventListener('click', share);
      search?.removeEventListener('keydown', onSearchKey, true);
      void unlisten?.then((remove) => remove?.()).catch(() => undefined);
    });
  },
};
