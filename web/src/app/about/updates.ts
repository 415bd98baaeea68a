// The Updates section of About: check, download, install and restart, each only when the user
// asks, one action at a time, with the progress of the download and the text of every outcome.
import { callNative, type Invoke } from '../../native/bridge';
import { readUpdateProgress, type ReleaseSummary } from '../../native/update_replies';

const ERROR_TEXTS: ReadonlyArray<[readonly string[], string]> = [
  [['update-offline', 'update-timeout'], 'GitHub could not be reached. Zorvex keeps working as it is; try again when you are online.'],
  [['update-no-release'], 'No public Zorvex release was found on GitHub yet.'],
  [['update-rate-limited'], 'GitHub is limiting requests right now. Try again later.'],
  [['update-platform-unsupported', 'update-asset-missing'], 'The latest release has no update file for this device yet.'],
  [['update-asset-invalid', 'update-unverifiable'], 'The latest release’s file could not be verified, so Zorvex will not download it.'],
  [['update-digest-mismatch', 'update-download-mismatch'], 'The download did not match the official release, so it was deleted. Nothing was changed.'],
  [['update-canceled'], 'Download canceled. Nothing was changed.'],
  [['update-download-refused', 'update-redirect-refused'], 'GitHub did not provide the file. Try again later.'],
  [['update-storage-unavailable'], 'The update could not be saved on this device. Free some space and try again.'],
  [['update-development-build'], 'This is a development build. Updates are for the packaged Zorvex.'],
  [['update-folder-read-only'], 'Zorvex’s folder cannot be changed. Move Zorvex to a folder you can write to, or get the update from the release page.'],
  [['update-in-use', 'update-install-failed'], 'The update could not be put in place. Your current version still works.'],
  [['update-install-incomplete'], 'The update stopped halfway. In Zorvex’s folder, rename “zorvex.old” back to “zorvex”.'],
  [['update-restart-pending'], 'Restart Zorvex to finish the previous update first.'],
  [['update-signature-mismatch'], 'This update is signed differently from your installed copy, so Android will not install it over this one. A development copy must be uninstalled first (back up your channels).'],
  [['update-not-newer'], 'That file is not newer than your installed version.'],
  [['update-not-an-app', 'update-wrong-app'], 'The downloaded file is not Zorvex, so it was deleted.'],
  [['update-no-installer'], 'This device has no app installer to open the update.'],
  [['update-background', 'application-closing'], ''],
];
const GENERIC = 'Checking for updates did not work this time. Try again later.';
const UPDATE_CODE = /^update-[a-z-]{1,58}$/;

/** The code of a failed update action: its own update code, or "update-unavailable". */
export function updateErrorCode(failure: unknown): string {
  const message = typeof failure === 'string' ? failure : failure instanceof Error ? failure.message : '';
  return UPDATE_CODE.test(message) || message === 'application-closing' ? message : 'update-unavailable';
}

/** What the status line says for a code; empty: nothing is shown. */
export function updateErrorText(code: string): string {
  return ERROR_TEXTS.find(([codes]) => codes.includes(code))?.[1] ?? GENERIC;
}

/** A size as the section shows it: megabytes with one decimal from 1 MiB on, else whole kilobytes rounded up. */
export function sizeText(bytes: number): string {
  return bytes >= 1_048_576 ? `${(bytes / 1_048_576).toFixed(1)} MB` : `${Math.ceil(bytes / 1024)} KB`;
}

export interface UpdatesElements {
  check: HTMLButtonElement;
  result: HTMLElement;
  heading: HTMLElement;
  installed: HTMLElement;
  available: HTMLElement;
  notes: HTMLElement;
  choices: HTMLElement;
  status: HTMLElement;
}

export type Unlisten = () => Promise<void>;

export interface UpdatesOptions {
  elements: UpdatesElements;
  installed: () => boolean;
  invoke: Invoke;
  listen: (event: string, handler: (event: { payload: unknown }) => void) => Promise<Unlisten>;
  /** Closes the application through its normal close, after update_restart. */
  restart: () => void;
}

interface Choice {
  label: string;
  run: () => Promise<void> | void;
  /** Stays enabled while the action runs (the download's cancel). */
  during?: boolean;
}

export function createUpdates(options: UpdatesOptions): { dispose(): void } {
  const { elements: e } = options;
  const bridge = { invoke: options.invoke };
  let disposed = false;
  let busy = false;
  let release: ReleaseSummary | undefined;
  let stopListening: Unlisten | undefined;

  const status = (text: string) => {
    if (!disposed) e.status.textContent = text;
  };
  const choose = (choices: Choice[]) => {
    e.choices.replaceChildren(...choices.map((choice, index) => {
      const button = document.createElement('button');
      button.type = 'button';
      button.textContent = choice.label;
      if (index === 0) button.className = 'primary';
      if (choice.during) button.dataset['during'] = 'true';
      button.addEventListener('click', () => {
        if (button.disabled || (busy && !choice.during)) return;
        void choice.run();
      });
      return button;
    }));
  };
  const setBusy = (value: boolean) => {
    busy = value;
    e.check.disabled = value;
    for (const button of e.choices.querySelectorAll('button')) {
      button.disabled = value && button.dataset['during'] !== 'true';
    }
  };
  // One action at a time; a failure shows its text and gives the choices back.
  const run = async (action: () => Promise<void>, failed: () => void) => {
    if (busy || disposed) return;
    setBusy(true);
    try {
      await action();
    } catch (failure) {
      if (disposed) return;
      failed();
      const text = updateErrorText(updateErrorCode(failure));
      if (text) status(text);
    } finally {
      if (!disposed) setBusy(false);
    }
  };

  const notNow = () => {
    release = undefined;
    e.result.hidden = true;
    status('');
    e.check.focus();
  };
  const offer = () => {
    choose([{ label: 'Download update', run: download }, { label: 'Not now', run: notNow }]);
  };
  const check = () => run(async () => {
    if (!options.installed()) {
      status('Updates are checked in the installed app.');
      return;
    }
    status('Checking GitHub…');
    e.result.hidden = true;
    const reply = await callNative(bridge, 'update_check');
    if (disposed) return;
    if (!reply.latest || !reply.newer) {
      status(reply.latest ? `Zorvex is up to date (version ${reply.installed}).` : 'No public Zorvex release was found on GitHub yet.');
      return;
    }
    release = reply.latest;
    e.heading.textContent = 'Update available';
    e.installed.textContent = reply.installed;
    e.available.textContent = release.version;
    e.notes.textContent = release.notes || release.title;
    offer();
    e.result.hidden = false;
    status(`${release.title} · ${sizeText(release.bytes)}`);
  }, () => undefined);

  const download = () => {
    const chosen = release;
    if (!chosen) return;
    return run(async () => {
      status('Downloading…');
      choose([{ label: 'Cancel download', during: true, run: () => void callNative(bridge, 'update_cancel').catch(() => undefined) }]);
      let settled = false;
      stopListening = await options.listen('update-progress', ({ payload }) => {
        const progress = readUpdateProgress(payload);
        if (!progress || settled) return;
        status(`Downloading… ${Math.floor((progress.received * 100) / progress.total)}% of ${sizeText(progress.total)}`);
      }).catch(() => undefined);
      try {
        await callNative(bridge, 'update_download', { version: chosen.version });
      } finally {
        settled = true;
        const stop = stopListening;
        stopListening = undefined;
        await stop?.().catch(() => undefined);
      }
      if (disposed) return;
      e.heading.textContent = `Version ${chosen.version} is downloaded`;
      choose([{ label: 'Install update', run: install }, { label: 'Not now', run: notNow }]);
      status('The download matches the official release. Nothing changes until you install it.');
    }, offer);
  };

  const install = () => {
    const chosen = release;
    if (!chosen) return;
    return run(async () => {
      status('Installing…');
      const reply = await callNative(bridge, 'update_install', { version: chosen.version });
      if (disposed) return;
      if (reply.restartRequired) {
        e.heading.textContent = `Version ${chosen.version} is installed`;
        choose([{ label: 'Restart now', run: restartNow }, { label: 'Later', run: notNow }]);
        status('It starts the next time you open Zorvex, or now if you restart.');
      } else {
        choose([{ label: 'Not now', run: notNow }]);
        status('Android will ask you before installing. Your channels and settings stay.');
      }
    }, () => choose([{ label: 'Install update', run: install }, { label: 'Not now', run: notNow }]));
  };

  const restartNow = () => run(async () => {
    await callNative(bridge, 'update_restart');
    status('Closing Zorvex to start the new version…');
    options.restart();
  }, () => choose([{ label: 'Restart now', run: restartNow }, { label: 'Later', run: notNow }]));

  const onCheck = () => void check();
  e.check.addEventListener('click', onCheck);
  return {
    dispose() {
      disposed = true;
      e.check.removeEventListener('click', onCheck);
      const stop = stopListening;
      stopListening = undefined;
      void stop?.().catch(() => undefined);
    },
  };
}
