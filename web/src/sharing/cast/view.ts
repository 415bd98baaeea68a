// The casting dialog "Watch on your TV" and the cast pins above the channel list. The dialog finds
// receivers, checks one by address, reviews and confirms a receiver's identity, and starts and
// stops casts through the cast controller; the pins show which channels play on which TVs and
// bring a cast channel back to the local player. Casting sends free catalog channels only.
import './cast.css';
import markup from './cast.html?raw';
import { installed, invoke } from '../../native/bridge';
import type { CastReceiver } from '../../native/cast_replies';
import type { MountedPlayer } from '../../player';
import type { AreaContext } from '../../records/area_context';
import type { View } from '../../records/view';
import {
  CastController,
  ReceiverConfirmation,
  TEXT,
  ValidationClient,
  receiverKey,
  type CastCore,
  type CastEntry,
  type CastSelection,
  type CastSnapshot,
  type CastState,
} from '../cast_controller';

export interface CastViewContext {
  readonly app: AreaContext & { readonly presentPrimaryPage?: (page: 'watch') => void };
  readonly mounted: { readonly player?: MountedPlayer | undefined };
}

const errorCode = (error: unknown): string | undefined =>
  typeof error === 'string' ? error : error instanceof Error ? error.message : undefined;

export const castCore: CastCore = {
  discover: (requestId) => invoke('cast_discover', { requestId }),
  cancelDiscovery: async (requestId) => void (await invoke('cast_cancel_discovery', { requestId })),
  networkScope: () => invoke('cast_network_scope'),
  validate: (deviceId, expectedNetwork, allowUnverifiedIdentity) =>
    invoke('cast_validate_receiver', { deviceId, expectedNetwork, allowUnverifiedIdentity }),
  start: (args) => invoke('cast_start', args),
  status: (sessionId) => invoke('cast_status', { sessionId }),
  stop: (sessionId) => invoke('cast_stop', { sessionId }),
  errorCode,
};

const STATE_LABEL: Record<CastState, string> = {
  connecting: 'Connecting…',
  buffering: 'Buffering…',
  playing: 'Casting',
  paused: 'Paused',
  stopping: 'Stopping…',
};

export function stateLabel(cast: Pick<CastEntry, 'state' | 'onScreen'>): string {
  return cast.state === 'playing' && !cast.onScreen ? 'Not on screen' : STATE_LABEL[cast.state];
}

/** "<name> · <model, else DLNA or Chromecast>", disambiguated among the listed receivers. */
export function receiverLabel(device: CastReceiver, listed: readonly CastReceiver[]): string {
  const base = `${device.name} · ${device.model ?? (device.protocol === 'dlna' ? 'DLNA' : 'Chromecast')}`;
  if (!device.protocolReceiverId) return `${base} · Identity unverified`;
  const twin = listed.some(
    (other) => other.id !== device.id && `${other.name} · ${other.model ?? (other.protocol === 'dlna' ? 'DLNA' : 'Chromecast')}` === base,
  );
  return twin ? `${base} · ${device.protocolReceiverId}` : base;
}

/** The status line for the controller's state. */
export function castStatusLine(snapshot: CastSnapshot, available: boolean, selected: boolean): string {
  if (snapshot.message) return snapshot.message;
  const [only, ...others] = snapshot.casts;
  if (only && others.length === 0) {
    return only.state === 'playing' ? `Casting to ${only.device.name}: ${only.selection.name}.` : `${only.device.name} · ${stateLabel(only)}`;
  }
  if (only) return `Casting to ${snapshot.casts.length} TVs. Choose another TV to cast this channel there too.`;
  return available && selected ? 'Select your TV to watch on it.' : 'Choose a channel, then select your TV.';
}

/**
 * What a failed discovery says. A computer with no local network address can never find a TV, so
 * it is told so rather than asked to retry.
 */
export function discoveryFailureText(error: unknown, inInstalledApp: boolean): string {
  if (!inInstalledApp) return 'Casting requires the installed application.';
  if (errorCode(error) === 'cast-network-no-lan-interface') {
    return 'No TVs can be found: this computer is not connected to a local network. Join the Wi-Fi or wired network of your TV and try again.';
  }
  return 'Discovery could not finish. Check the network or venue pairing and try again.';
}

/** One pin per cast channel, its TVs in the order the casts started. */
export function castPins(casts: readonly CastEntry[]): { channel: CastSelection; tvs: string[] }[] {
  const pins = new Map<string, { channel: CastSelection; tvs: string[] }>();
  for (const cast of casts) {
    const pin = pins.get(cast.selection.id) ?? { channel: cast.selection, tvs: [] };
    pin.tvs.push(cast.device.name);
    pins.set(cast.selection.id, pin);
  }
  return [...pins.values()];
}

const byId = <T extends HTMLElement>(id: string) => document.getElementById(id) as T;

export const castView: View<CastViewContext> = {
  id: 'casting',
  region: 'dialogs',
  markup,
  mount({ app, mounted }) {
    const dialog = byId<HTMLDialogElement>('cast-dialog');
    const status = byId('cast-status');
    const method = byId<HTMLSelectElement>('cast-method');
    const discoverButton = byId<HTMLButtonElement>('cast-discover');
    const stopButton = byId<HTMLButtonElement>('cast-stop');
    const list = byId<HTMLUListElement>('cast-devices');
    const active = byId<HTMLUListElement>('cast-active');
    const confirmation = byId('cast-confirmation');
    const identity = byId('cast-identity');
    const unverified = byId<HTMLInputElement>('cast-unverified');
    const confirmButton = byId<HTMLButtonElement>('cast-confirm');
    const known = byId<HTMLDetailsElement>('cast-known');
    const knownForm = byId<HTMLFormElement>('cast-known-form');
    const venue = byId('cast-venue-instructions');

    const allowHttpOf = (selection: { id: string }) => {
      const channel = app.catalog.document.channels.find((candidate) => candidate.id === selection.id);
      return app.catalog.document.sources.find((source) => source.id === channel?.sourceId)?.allowHttp === true;
    };
    const current = (): CastSelection | null => {
      const selection = mounted.player?.snapshot().selection ?? null;
      if (!selection || app.privatePlayback(selection)) return null;
      const cast: CastSelection = { id: selection.id, name: selection.name, url: selection.url };
      if (selection.mediaKind) cast.mediaKind = selection.mediaKind;
      if (selection.mediaMime) cast.mediaMime = selection.mediaMime;
      return cast;
    };
    const available = () => app.viewing.get().castingAvailable && current() !== null;

    const confirmations = new ReceiverConfirmation(new ValidationClient(castCore));
    let generation = 0;
    let check: AbortController | undefined;
    let listed: CastReceiver[] = [];
    let selected: CastReceiver | null = null;
    let castAgain: CastSelection | null = null;
    let confirming = false;
    let closed = false;
    const live = (at: number) => dialog.open && !closed && at === generation;

    const authorize = async (device: CastReceiver) => {
      const at = generation;
      const handle = await confirmations.authorize(device);
      if (!live(at) || !app.viewing.get().castingAvailable) throw new Error('Casting selection expired.');
      return handle;
    };
    const controller = new CastController(castCore, authorize, allowHttpOf);
    let snapshot = controller.snapshot;

    const say = (text: string) => {
      status.textContent = text;
    };
    const updateConfirm = () => {
      const needsAck = confirmations.snapshot()?.requiresUnverifiedAcknowledgment ?? false;
      confirmButton.disabled = !app.viewing.get().castingAvailable || confirming || !selected || (needsAck && !unverified.checked);
    };

    const reset = () => {
      check?.abort();
      void controller.cancelDiscovery();
      generation += 1;
      confirmations.clear();
      selected = null;
      castAgain = null;
      confirmation.hidden = true;
      unverified.checked = false;
      confirmButton.disabled = true;
      discoverButton.disabled = false;
      byId<HTMLButtonElement>('cast-known-check').disabled = false;
    };

    const row = (device: CastReceiver): HTMLLIElement => {
      const item = document.createElement('li');
      item.className = 'cast-device-row';
      const cast = snapshot.casts.find((entry) => receiverKey(entry.device) === receiverKey(device));
      if (cast) item.setAttribute('aria-current', 'true');
      const button = document.createElement('button');
      button.type = 'button';
      button.className = 'cast-device';
      const badge = document.createElement('span');
      badge.className = 'cast-device-badge';
      badge.textContent = cast ? stateLabel(cast) : device.protocol === 'dlna' ? 'DLNA' : 'Cast';
      const label = document.createElement('span');
      label.textContent = receiverLabel(device, listed);
      const channel = document.createElement('span');
      channel.className = 'cast-device-channel';
      channel.textContent = cast ? ` · ${cast.selection.name}` : '';
      label.append(channel);
      button.append(badge, label);
      button.addEventListener('click', () => void choose(device, null));
      item.append(button);
      const recent = [...snapshot.recent].reverse().find((pair) => receiverKey(pair.device) === receiverKey(device));
      if (!cast && recent) {
        const again = document.createElement('button');
        again.type = 'button';
        again.className = 'cast-device-again';
        again.textContent = `↻ ${recent.selection.name}`;
        again.setAttribute('aria-label', `Cast ${recent.selection.name} to ${device.name} again`);
        again.addEventListener('click', () => void choose(device, recent.selection));
        item.append(again);
      }
      if (cast) {
        const stop = document.createElement('button');
        stop.type = 'button';
        stop.className = 'cast-device-stop';
        stop.textContent = 'Stop';
        stop.setAttribute('aria-label', `Stop casting to ${device.name}`);
        stop.addEventListener('click', () => {
          controller.stop(device).catch(() => say(`${device.name} has not confirmed Stop. Retry its Stop.`));
        });
        item.append(stop);
      }
      return item;
    };

    const renderLists = () => {
      list.replaceChildren(...listed.map(row));
      const elsewhere = snapshot.casts.filter((cast) => !listed.some((device) => receiverKey(device) === receiverKey(cast.device)));
      active.replaceChildren(...elsewhere.map((cast) => row(cast.device)));
      active.hidden = elsewhere.length === 0;
    };

    const pins = document.createElement('div');
    pins.id = 'cast-pins';
    pins.className = 'cast-pins';
    pins.setAttribute('role', 'group');
    pins.setAttribute('aria-label', 'Casting to your TVs');
    pins.hidden = true;
    const renderPins = () => {
      const channelList = document.getElementById('channel-list');
      if (channelList && pins.nextElementSibling !== channelList) channelList.before(pins);
      const focused = (document.activeElement as HTMLElement | null)?.dataset?.['castChannel'];
      const groups = castPins(snapshot.casts);
      pins.replaceChildren(
        ...groups.map(({ channel, tvs }) => {
          const pin = document.createElement('button');
          pin.type = 'button';
          pin.className = 'cast-pin';
          pin.dataset['castChannel'] = channel.id;
          pin.title = `${channel.name} · On ${tvs.join(', ')}`;
          pin.setAttribute('aria-label', `${channel.name}, casting on ${tvs.join(', ')}`);
          const tv = document.createElement('span');
          tv.className = 'cast-pin-tv';
          tv.textContent = `On ${tvs.join(', ')}`;
          const name = document.createElement('strong');
          name.className = 'cast-pin-name';
          name.textContent = channel.name;
          pin.append(tv, name);
          pin.addEventListener('click', () => {
            app.presentPrimaryPage?.('watch');
            void mounted.player?.play({ id: channel.id, name: channel.name, url: channel.url }, { allowHttp: allowHttpOf(channel) });
          });
          return pin;
        }),
      );
      pins.hidden = groups.length === 0;
      if (focused) (pins.querySelector(`[data-cast-channel="${CSS.escape(focused)}"]`) as HTMLElement | null)?.focus();
    };

    const unsubscribe = controller.subscribe((next) => {
      snapshot = next;
      say(castStatusLine(next, app.viewing.get().castingAvailable, current() !== null));
      stopButton.disabled = next.casts.length === 0;
      renderLists();
      renderPins();
    });

    const discover = async () => {
      const at = generation;
      discoverButton.disabled = true;
      byId<HTMLButtonElement>('cast-known-check').disabled = true;
      listed = [];
      renderLists();
      say('Looking for Chromecast and DLNA devices…');
      try {
        const devices = await controller.listDevices();
        if (!live(at)) return;
        listed = devices;
        renderLists();
        say(devices.length === 0 ? 'No receivers found. Check the TV capabilities, venue pairing and whether this network allows device connections.'
          : castStatusLine(snapshot, app.viewing.get().castingAvailable, current() !== null));
        const warnings = await invoke('cast_discovery_warnings').catch(() => []);
        if (live(at) && warnings.length > 0) {
          say(devices.length > 0 ? 'Some interfaces could not be searched. Select your TV below.'
            : 'Some interfaces could not be searched. A known address helps only when its control connection is permitted.');
        }
      } catch (error) {
        if (!live(at) || (error instanceof DOMException && error.name === 'AbortError')) return;
        say(discoveryFailureText(error, installed()));
      } finally {
        if (live(at)) {
          discoverButton.disabled = false;
          byId<HTMLButtonElement>('cast-known-check').disabled = false;
        }
      }
    };

    const castTo = async (device: CastReceiver) => {
      const selection = castAgain ?? current();
      if (!selection) return say('Choose a channel before casting.');
      confirming = true;
      updateConfirm();
      try {
        await confirmations.confirm(unverified.checked);
        await controller.start(device, selection);
        confirmation.hidden = true;
      } catch (error) {
        // What went wrong, for the diagnostics of a failed test run (never shown).
        dialog.dataset['lastError'] = error instanceof Error ? error.message : String(error);
        if (error instanceof Error && error.message === TEXT.acknowledge) {
          // The identity could not be rechecked this time: the user acknowledges it first.
          confirmation.hidden = false;
          say('Confirm this is your intended TV before sending video.');
          return;
        }
        say('Casting could not start. Select your TV again.');
      } finally {
        confirming = false;
        updateConfirm();
      }
    };

    const choose = async (device: CastReceiver, again: CastSelection | null) => {
      reset();
      const at = generation;
      castAgain = again;
      selected = device;
      say('Checking the selected TV…');
      try {
        const chosen = await confirmations.select(device);
        if (!live(at)) return;
        const receiver = chosen.receiver;
        identity.textContent = `${receiver.name} · ${receiver.model ?? receiver.protocol} · ${receiver.protocolReceiverId ?? 'Identity unavailable'}${
          chosen.requiresUnverifiedAcknowledgment ? ' · Fresh identity unavailable' : ''}`;
        if (!chosen.requiresUnverifiedAcknowledgment) {
          await castTo(device);
          return;
        }
        confirmation.hidden = false;
        updateConfirm();
        say('Confirm this is your intended TV before sending video.');
      } catch {
        if (live(at)) say('The selected receiver could not be validated. Refresh and confirm your TV again.');
      }
    };

    const applyMethod = () => {
      reset();
      known.hidden = method.value !== 'known';
      known.open = method.value === 'known';
      discoverButton.hidden = method.value !== 'nearby';
      venue.hidden = method.value !== 'venue';
    };

    method.addEventListener('change', () => {
      applyMethod();
      if (method.value === 'nearby') void discover();
    });
    discoverButton.addEventListener('click', () => void discover());
    unverified.addEventListener('change', updateConfirm);
    confirmButton.addEventListener('click', () => {
      if (selected) void castTo(selected);
    });
    byId('cast-forget').addEventListener('click', () => {
      reset();
      listed = [];
      renderLists();
      say('Receiver forgotten. Stop any active cast before leaving this network.');
    });
    stopButton.addEventListener('click', () => {
      reset();
      controller.stopAll().catch(() => say('A TV has not confirmed Stop. Retry Stop casting.'));
    });
    knownForm.addEventListener('submit', (event) => {
      event.preventDefault();
      if (!installed()) return say('Casting requires the installed application.');
      const address = byId<HTMLInputElement>('cast-known-address').value.trim();
      const name = byId<HTMLInputElement>('cast-known-name').value.trim() || 'My TV';
      const at = generation;
      say('Checking your receiver…');
      invoke('cast_register_receiver', { address, name })
        .then((receiver) => {
          if (!live(at)) return;
          listed = [receiver];
          renderLists();
          say('Receiver found. Select it to review its identity.');
        })
        .catch(() => {
          if (live(at)) say('Could not connect. Check the local IP address and that the TV supports Chromecast.');
        });
    });
    const close = () => {
      reset();
      if (dialog.open) dialog.close();
    };
    byId('cast-close').addEventListener('click', close);
    dialog.addEventListener('cancel', () => reset());
    document.addEventListener('visibilitychange', () => {
      if (document.hidden) reset();
    });

    const open = () => {
      if (!app.viewing.get().castingAvailable && snapshot.casts.length === 0) return;
      if (!dialog.open) dialog.showModal();
      applyMethod();
      say(castStatusLine(snapshot, available(), current() !== null));
      if (method.value === 'nearby') void discover();
    };
    app.openCasting = open;
    document.getElementById('cast-button')?.addEventListener('click', open);

    app.closeOwners.register('casting', async () => {
      closed = true;
      close();
      unsubscribe();
      pins.remove();
      await controller.dispose();
    });
  },
};
