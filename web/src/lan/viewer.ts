// The LAN viewer page's script: pairing, the state poll, following the published channel and a
// controller's remote buttons. It talks only to its own server, same-origin, one request of each
// kind at a time; every await is followed by a check of the epoch it began in, so work of a past
// epoch or playback start ends silently.
import './viewer.css';
import {
  CHANNELS_LIMIT,
  POLL_INTERVAL_MS,
  REPLY_LIMIT,
  REQUEST_TIMEOUT_MS,
  START_TIMEOUT_MS,
  TEXT,
  buttonRequest,
  controlBody,
  controlOutcome,
  decodeJson,
  inactiveError,
  isAbort,
  playbackStep,
  readChannels,
  readLimited,
  readRole,
  readState,
  requestFailure,
  searchChannels,
  startFailure,
  statusFailure,
  type ControlRequest,
  type Role,
  type ViewerChannel,
} from './viewer_logic';

/** The part of the HLS player library the page uses (served as "/hls.js", a global). */
interface HlsEngine {
  loadSource(url: string): void;
  attachMedia(video: HTMLMediaElement): void;
  startLoad(): void;
  destroy(): void;
  on(event: string, listener: (event: string, data: { fatal?: boolean }) => void): void;
}
interface HlsLibrary {
  new (config: Record<string, unknown>): HlsEngine;
  isSupported(): boolean;
  Events: { ERROR: string };
}

const byId = <T extends HTMLElement>(id: string) => document.getElementById(id) as T;
const pairForm = byId<HTMLFormElement>('pair');
const secretInput = byId<HTMLInputElement>('secret');
const statusLine = byId<HTMLElement>('status');
const view = byId<HTMLElement>('view');
const video = byId<HTMLVideoElement>('video');
const watch = byId<HTMLButtonElement>('watch');
const control = byId<HTMLFormElement>('control');
const search = byId<HTMLInputElement>('search');
const channelList = byId<HTMLSelectElement>('channel');
const matches = byId<HTMLElement>('matches');
const volume = byId<HTMLInputElement>('volume');

let channels: ViewerChannel[] = [];
let paired = false;
let role: Role = 'viewer';
let paused = true;
let revision: number | null = null;
let sequence = 0;
let epoch = 0;
let generation = 0;
let pollOwner: number | null = null;
let commandOwner: number | null = null;
const pending = new Set<AbortController>();
let timer: ReturnType<typeof setTimeout> | undefined;
let engine: HlsEngine | undefined;
let startup: { abort: AbortController; deadline: ReturnType<typeof setTimeout> } | undefined;
let disposed = false;
// Set while a pause of the page's own (stopping or switching playback) is still to be announced.
let ownPause = false;

const visible = () => document.visibilityState === 'visible';
const show = (text: string) => {
  statusLine.textContent = text;
};
const message = (error: unknown) => (error instanceof Error ? error.message : TEXT.failed);

async function request(owner: number, method: 'GET' | 'POST', path: string, body: unknown, limit: number): Promise<unknown> {
  if (disposed || !visible() || owner !== epoch) throw inactiveError();
  const abort = new AbortController();
  pending.add(abort);
  let timedOut = false;
  const deadline = setTimeout(() => {
    timedOut = true;
    abort.abort();
  }, REQUEST_TIMEOUT_MS);
  const check = () => {
    if (owner !== epoch) throw inactiveError();
  };
  try {
    const init: RequestInit = { method, credentials: 'same-origin', signal: abort.signal, cache: 'no-store' };
    if (method === 'POST') {
      init.headers = { 'Content-Type': 'application/json' };
      init.body = JSON.stringify(body);
    }
    const response = await fetch(path, init);
    check();
    if (!response.ok) throw new Error(statusFailure(response.status));
    const bytes = await readLimited(response.body, limit);
    check();
    return decodeJson(bytes);
  } catch (error) {
    throw requestFailure(error, owner !== epoch, timedOut);
  } finally {
    clearTimeout(deadline);
    pending.delete(abort);
  }
}

function unload(): void {
  generation += 1;
  if (startup) {
    startup.abort.abort();
    clearTimeout(startup.deadline);
    startup = undefined;
  }
  engine?.destroy();
  engine = undefined;
  video.removeAttribute('src');
  if (!video.paused) ownPause = true;
  video.pause();
  video.load();
}

function invalidate(): void {
  epoch += 1;
  clearTimeout(timer);
  timer = undefined;
  for (const abort of pending) abort.abort();
  pending.clear();
  pollOwner = null;
  commandOwner = null;
  paused = true;
  unload();
}

function setPanels(): void {
  pairForm.hidden = paired;
  view.hidden = !(paired && role === 'viewer');
  control.hidden = !(paired && role === 'controller');
}

function unpair(text?: string): void {
  paired = false;
  invalidate();
  setPanels();
  if (text !== undefined) show(text);
}

function stopPlaying(text: string): void {
  paused = true;
  unload();
  show(text);
}

async function load(mediaPath: string, owner: number): Promise<void> {
  if (owner !== epoch) return;
  unload();
  const mine = generation;
  const wanted = () => owner === epoch && mine === generation && visible() && !paused && !disposed;
  const abort = new AbortController();
  let deadlinePassed = false;
  const deadline = setTimeout(() => {
    deadlinePassed = true;
    abort.abort();
  }, START_TIMEOUT_MS);
  startup = { abort, deadline };
  const Hls = (window as unknown as { Hls?: HlsLibrary }).Hls;
  if (Hls?.isSupported()) {
    // Demuxing stays on the page: the script is the one the server sent, nothing built from blobs.
    const player = new Hls({ maxBufferLength: 20, maxMaxBufferLength: 30, backBufferLength: 10, enableWorker: false });
    player.on(Hls.Events.ERROR, (_event, data) => {
      if (data.fatal && wanted()) stopPlaying(TEXT.playerFailed);
    });
    engine = player;
    player.loadSource(mediaPath);
    player.attachMedia(video);
  } else if (video.canPlayType('application/vnd.apple.mpegurl') !== '') {
    video.src = mediaPath;
  } else {
    stopPlaying(TEXT.noHls);
    return;
  }
  const aborted = new Promise<never>((_resolve, reject) => {
    abort.signal.addEventListener('abort', () => reject(inactiveError()), { once: true });
  });
  try {
    await Promise.race([video.play(), aborted]);
    if (wanted()) show(TEXT.playing);
  } catch (error) {
    if (wanted() && (deadlinePassed || !isAbort(error))) stopPlaying(startFailure(deadlinePassed));
  } finally {
    clearTimeout(deadline);
    if (startup?.abort === abort) startup = undefined;
  }
}

function schedule(owner: number): void {
  if (owner !== epoch || !paired || !visible() || commandOwner !== null || disposed) return;
  clearTimeout(timer);
  timer = setTimeout(() => void poll(), POLL_INTERVAL_MS);
}

async function poll(): Promise<void> {
  if (!paired || disposed || !visible() || pollOwner !== null || commandOwner !== null) return;
  const owner = epoch;
  pollOwner = owner;
  clearTimeout(timer);
  try {
    const reply = await request(owner, 'POST', '/state', { paused: role === 'controller' ? true : paused }, REPLY_LIMIT);
    const state = readState(reply);
    if (owner !== epoch) return;
    if (role === 'controller') {
      revision = state.revision;
    } else {
      const step = playbackStep(revision, paused, state);
      if (step.kind !== 'keep') revision = state.revision;
      if (step.kind === 'start') void load(step.mediaPath, owner);
      else if (step.kind === 'stop') unload();
    }
  } catch (error) {
    if (!isAbort(error) && owner === epoch && visible()) unpair(message(error));
  } finally {
    if (pollOwner === owner) pollOwner = null;
  }
  schedule(owner);
}

function fillChannels(): void {
  const found = searchChannels(channels, search.value);
  channelList.replaceChildren(
    ...found.shown.map((channel) => {
      const option = document.createElement('option');
      option.value = channel.id;
      option.textContent = channel.name;
      return option;
    }),
  );
  matches.textContent = found.line;
}

const pairButton = () => pairForm.querySelector('button') as HTMLButtonElement;

async function pair(): Promise<void> {
  if (disposed || !visible()) return;
  unpair();
  channels = [];
  const owner = epoch;
  pairButton().disabled = true;
  try {
    const taken = readRole(await request(owner, 'POST', '/pair', { secret: secretInput.value.trim() }, REPLY_LIMIT));
    const list = taken === 'controller' ? readChannels(await request(owner, 'GET', '/channels', undefined, CHANNELS_LIMIT)) : [];
    if (owner !== epoch) return;
    secretInput.value = '';
    role = taken;
    paired = true;
    sequence = 0;
    channels = list;
    search.value = '';
    fillChannels();
    paused = true;
    revision = null;
    setPanels();
    show(role === 'controller' ? TEXT.controllerConnected : TEXT.viewerConnected);
    void poll();
  } catch (error) {
    if (!isAbort(error) && owner === epoch) show(message(error));
  } finally {
    if (owner === epoch && visible()) pairButton().disabled = false;
  }
}

const controlButtons = () => [...control.querySelectorAll<HTMLButtonElement | HTMLInputElement>('button, input, select')];

async function send(command: ControlRequest): Promise<void> {
  if (!paired || role !== 'controller' || commandOwner !== null || disposed) return;
  const owner = epoch;
  commandOwner = owner;
  clearTimeout(timer);
  sequence += 1;
  for (const element of controlButtons()) element.disabled = true;
  try {
    show(controlOutcome(await request(owner, 'POST', '/control', controlBody(sequence, revision, command), REPLY_LIMIT)));
  } catch (error) {
    if (!isAbort(error) && owner === epoch) show(message(error));
  } finally {
    if (commandOwner === owner) commandOwner = null;
    if (owner === epoch) {
      for (const element of controlButtons()) element.disabled = false;
      void poll();
    }
  }
}

pairForm.addEventListener('submit', (event) => {
  event.preventDefault();
  void pair();
});

watch.addEventListener('click', () => {
  paused = false;
  revision = null;
  clearTimeout(timer);
  void poll();
});

video.addEventListener('pause', () => {
  if (ownPause) {
    ownPause = false;
    return;
  }
  if (role !== 'viewer' || paused || (!engine && !video.getAttribute('src'))) return;
  paused = true;
  unload();
});
video.addEventListener('play', () => {
  if (!paused && (engine || video.getAttribute('src'))) engine?.startLoad();
});

control.addEventListener('submit', (event) => {
  event.preventDefault();
  void send({ action: 'select', channelId: channelList.value });
});
control.addEventListener('click', (event) => {
  const button = (event.target as HTMLElement).closest<HTMLButtonElement>('button[data-action]');
  const command = button && buttonRequest(button.dataset['action'], button.dataset['muted']);
  if (command) void send(command);
});
volume.addEventListener('change', () => void send({ action: 'volume', volume: Number(volume.value) }));
search.addEventListener('input', fillChannels);

document.addEventListener('visibilitychange', () => {
  if (disposed) return;
  if (!visible()) {
    invalidate();
    return;
  }
  pairButton().disabled = false;
  for (const element of controlButtons()) element.disabled = false;
  if (paired) {
    show(role === 'controller' ? TEXT.controllerBack : TEXT.viewerBack);
    void poll();
  }
});

window.addEventListener('pagehide', () => {
  disposed = true;
  unpair();
});

show(TEXT.initial);
