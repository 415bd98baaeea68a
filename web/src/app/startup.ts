// From an empty page to a usable library: the start-up attempt with its timed stages, the
// renderer recovery gate that decides whether automatic work may run, and the storage recovery
// dialog that opens when the saved library cannot be read.
import { assign } from '../records/shared_state';
import { diagnosticsStore } from '../native/events';
import { installed, invoke, nativeConnectionLoss, type CommandArgs, type CommandName } from '../native/bridge';
import type { StorageRecoveryStatus } from '../native/commands';
import { emptyCatalog, parseCatalog, type CatalogDocument } from '../records/catalog_document';
import { validatePreferences } from '../records/preferences';
import type { AppContext, RendererRecoveryPolicy } from './types';

const NOT_IMPLEMENTED = 'not-implemented';
const abort = (message: string) => new DOMException(message, 'AbortError');
const isAbort = (error: unknown) => error instanceof DOMException && error.name === 'AbortError';

export function createRendererRecoveryPolicy(): RendererRecoveryPolicy {
  let status: ReturnType<RendererRecoveryPolicy['status']> = 'pending';
  let authorized = false;
  let started: Promise<void> | undefined;
  return {
    initialize() {
      started ??= (async () => {
        const reply = installed()
          ? await invoke('renderer_recovery_bootstrap').catch(() => undefined)
          : { schemaVersion: 1, recoveredRenderer: false };
        if (!reply) {
          status = 'unavailable';
          throw new Error('Renderer recovery status is unavailable.');
        }
        status = reply.recoveredRenderer ? 'recovered' : 'ordinary';
      })();
      return started;
    },
    allowAutomaticWork: () => status === 'ordinary' || (status !== 'pending' && authorized),
    authorize(kind) {
      if (status !== 'pending' && (kind === 'scan' || kind === 'refresh' || kind === 'update-settings')) authorized = true;
    },
    status: () => status,
  };
}

// ---------------------------------------------------------------------------------------------
// Storage recovery dialog

// The desktop builds share the folder choice; this build's core reports "linux" where the
// Windows build reports "windows".
const DESKTOP_PLATFORMS = new Set(['windows', 'linux']);

// The browser preview has no core to ask; its storage is the browser's own.
const BROWSER_STATUS: StorageRecoveryStatus = {
  platform: 'browser', available: false, state: 'failed', errorCategory: null, explicitEnvironment: false,
};

export interface StorageRecoveryOptions {
  retry: () => Promise<void>;
  exit?: () => Promise<unknown>;
  status?: () => Promise<StorageRecoveryStatus>;
  choose?: (path: string) => Promise<unknown>;
}

export function openStorageRecoveryDialog(options: StorageRecoveryOptions) {
  const make = <K extends keyof HTMLElementTagNameMap>(tag: K, text = '') => {
    const node = document.createElement(tag);
    node.textContent = text;
    return node;
  };
  const dialog = make('dialog');
  dialog.className = 'storage-recovery-dialog';
  dialog.setAttribute('aria-label', 'Saved data needs attention');
  const heading = make('h2', 'Saved data needs attention');
  const status = make('p', 'Checking storage recovery options…');
  status.setAttribute('role', 'status');
  status.id = 'storage-recovery-status';
  const form = make('form');
  form.hidden = true;
  const label = make('label', 'Writable data folder');
  const field = make('input');
  field.id = 'storage-recovery-folder';
  field.required = true;
  field.maxLength = 4096;
  label.htmlFor = field.id;
  const explanation = make(
    'p',
    'Your existing data is preserved. Choosing another folder uses its saved data or creates an empty library; ' +
      'it does not move or overwrite your previous library. This external storage choice is remembered for this ' +
      'executable location and is not fully portable.',
  );
  const use = make('button', 'Use this folder');
  use.type = 'submit';
  form.append(label, field, explanation, use);
  const actions = make('div');
  actions.className = 'dialog-actions';
  const retry = make('button', 'Retry saved data');
  retry.type = 'button';
  retry.id = 'storage-recovery-retry';
  const exit = make('button', 'Exit app');
  exit.type = 'button';
  exit.hidden = !installed();
  actions.append(retry, exit);
  dialog.append(heading, status, form, actions);
  dialog.addEventListener('cancel', (event) => event.preventDefault());
  document.body.append(dialog);
  dialog.showModal();

  let ticket = 0;
  let disposed = false;
  let busy = false;
  let recovery: StorageRecoveryStatus | undefined;
  const buttons = [use, retry, exit];
  const setBusy = (on: boolean) => {
    busy = on;
    for (const button of buttons) button.disabled = on;
  };
  const current = (mine: number) => mine === ticket && !disposed;
  const formShown = () =>
    !!recovery &&
    DESKTOP_PLATFORMS.has(recovery.platform) &&
    recovery.available &&
    !recovery.explicitEnvironment &&
    recovery.state === 'failed' &&
    recovery.errorCategory !== 'busy';

  const describe = () => {
    if (!recovery) return 'Storage recovery status is unavailable. Retry or restart the app; existing data has not been moved.';
    if (recovery.errorCategory === 'busy') {
      return 'Saved data is in use. Close other apps using this library, then choose Retry saved data. Your library has not been replaced.';
    }
    if (recovery.explicitEnvironment) {
      return 'The explicit VYT_DATA_DIR location could not open. Correct that location and restart; the app will not silently use another folder.';
    }
    if (recovery.platform === 'android') {
      return 'The app’s private storage could not open. Retry or restart the app. Do not clear its data to troubleshoot without a backup.';
    }
    if (recovery.platform === 'browser') return 'Browser storage could not open. Retry, or close other Zorvex tabs before trying again.';
    if (!formShown()) return 'Saved data could not open. Retry or restart the app.';
    return 'The chosen storage location could not open. Retry it or explicitly choose a writable folder.';
  };

  const loadStatus = async () => {
    const mine = ++ticket;
    const reply = options.status ? await options.status().catch(() => undefined) : BROWSER_STATUS;
    if (!current(mine)) return;
    recovery = reply;
    form.hidden = !formShown();
    status.textContent = describe();
  };

  const run = async (work: () => Promise<void>, failure: () => string) => {
    const mine = ++ticket;
    setBusy(true);
    try {
      await work();
      if (current(mine)) dispose();
    } catch {
      if (current(mine)) status.textContent = failure();
    } finally {
      if (mine === ticket) setBusy(false);
    }
  };

  form.addEventListener('submit', (event) => {
    event.preventDefault();
    const path = field.value.trim();
    if (!path || busy || !options.choose) return;
    status.textContent = 'Checking your selected data folder…';
    void run(
      async () => {
        await options.choose!(path);
        status.textContent = 'Storage choice saved. Opening its library…';
        await options.retry();
      },
      () => 'That folder could not be used. Choose a writable local folder or retry your existing data. Previous data remains intact.',
    );
  });
  retry.addEventListener('click', () => {
    if (busy) return;
    void run(options.retry, () => {
      if (recovery?.errorCategory === 'busy') return 'Saved data still could not open. Close other apps using this library, then retry.';
      if (!formShown()) return 'Saved data still could not open. Retry or restart the app.';
      return 'Saved data still could not open. Retry or choose another writable folder.';
    });
  });
  exit.addEventListener('click', () => {
    if (busy || !options.exit) return;
    const mine = ++ticket;
    options.exit().catch(() => {
      if (current(mine)) status.textContent = 'The app could not close yet. Retry Exit app.';
    });
  });

  const dispose = () => {
    if (disposed) return;
    disposed = true;
    dialog.close();
    dialog.remove();
  };
  void loadStatus();
  return { dispose };
}

// ---------------------------------------------------------------------------------------------
// Start-up

function decodeHealth(text: string | null): unknown {
  if (text === null) return null;
  const health: unknown = JSON.parse(text);
  if (typeof health !== 'object' || health === null) throw new Error('Saved channel health is invalid.');
  return health;
}

/** Runs a command whose absence in this build means the feature is unavailable, not failed. */
async function optionalCommand<K extends CommandName>(
  command: K,
  args: CommandArgs<K>,
): Promise<{ available: boolean; value?: unknown }> {
  try {
    return { available: true, value: await invoke<CommandName>(command, args) };
  } catch (error) {
    if (error === NOT_IMPLEMENTED) return { available: false };
    throw error;
  }
}

export function createStartup(context: AppContext) {
  const storageLine = (text: string) => {
    context.element('storage-status').textContent = text;
  };
  const app = () => context.element('app');

  async function attemptStartup(retry: boolean): Promise<void> {
    if (context.activity.get().closing) throw new Error('The application is closing.');
    const controller = new AbortController();
    const attempt = context.startupObserver.begin();
    context.startupJobs.set(attempt, controller);
    storageLine('Loading your channels…');
    const checkOpen = () => {
      if (controller.signal.aborted || context.activity.get().closing) throw abort('Startup canceled.');
    };
    try {
      await attempt.run('close-bridge', () => context.installCloseBridge(attempt));
      if (retry) {
        app().dataset['ready'] = 'false';
        if (installed()) {
          await attempt.run('retry-storage', async () => {
            await invoke('retry_storage').catch(() => {
              throw new Error('Storage retry was not confirmed.');
            });
          });
        }
      }
      await context.rendererRecoveryPolicy.initialize().catch(() => undefined);
      assign(context.library, { archiveStorageEpoch: context.library.get().archiveStorageEpoch + 1 });
      checkOpen();

      let catalog: CatalogDocument | null = null;
      let preferencesText: string | null = null;
      try {
        const pair = await attempt.run('read-record-pair', () => context.records.readRecordPair(controller.signal));
        context.catalog.confirm(pair.catalogRevision);
        preferencesText = pair.preferences;
        catalog = await attempt.run('health-decode', () => {
          decodeHealth(pair.health);
          return pair.catalog === null ? null : parseCatalog(pair.catalog);
        });
      } catch (error) {
        // Without a program behind the page nothing was read: the library is not to blame.
        if (isAbort(error) || nativeConnectionLoss()) throw error;
        context.notice(`Saved data could not open. ${context.friendlyError(error)}`);
        storageLine('Storage could not open. Use the recovery controls to retry or choose an available location.');
        throw error;
      }
      checkOpen();

      await attempt
        .run('preferences', () => {
          context.preferences.adoptSaved(preferencesText === null ? null : validatePreferences(JSON.parse(preferencesText)));
        })
        .catch((error: unknown) => {
          context.preferences.adoptSaved(null);
          context.notice(`Saved settings need attention. ${context.friendlyError(error)}`);
        });
      try {
        context.catalog.adopt(catalog ?? emptyCatalog());
      } catch (error) {
        context.notice(`Saved channels need attention. ${context.friendlyError(error)}`);
      }
      // The saved library choice; the archive library only where the page has it.
      const archiveSaved = context.preferences.snapshot().contentLibrary === 'zorvtra' && context.archiveLibrary !== undefined;
      assign(context.library, { contentLibrary: archiveSaved ? 'zorvtra' : 'live' });
      context.catalog.markBrowseReady();
      await attempt.run('apply-settings', () => context.applySettings());
      checkOpen();

      if (installed()) {
        await attempt
          .run('capabilities', async () => {
            const record = await invoke('device_capabilities');
            const television = record.isTelevision;
            assign(context.viewing, { castingAvailable: !television });
            app().dataset['nativeEmbeddedPlayback'] = record.nativeEmbeddedPlayback ? 'true' : 'false';
            app().dataset['deviceKind'] = television ? 'tv' : 'personal';
            // Remembering the kind only speeds up the next first paint.
            context.settingsStore.rememberDeviceKind(television ? 'tv' : 'personal');
          })
          .catch(() => {
            assign(context.viewing, { castingAvailable: false });
            delete app().dataset['nativeEmbeddedPlayback'];
            delete app().dataset['deviceKind'];
          });
        const cast = context.element('cast-button') as HTMLButtonElement;
        // A device that can cast still shows no button until a casting dialog can answer it.
        cast.hidden = cast.disabled = !context.viewing.get().castingAvailable || context.openCasting === undefined;

        await attempt
          .run('runtime-info', async () => {
            const reply = await invoke('runtime_info');
            storageLine(`${reply.platform} · ${reply.dataMode} storage`);
            // The desktop builds carry the LAN share server; its panel replaces the placeholder.
            if (reply.platform === 'windows' || reply.platform === 'linux') context.installSharing?.(reply.platform);
          })
          .catch(() => storageLine('Native storage status unavailable.'));

        await attempt
          .run('scan-checkpoint-summary', () =>
            optionalCommand('read_scan_checkpoint_summary', { requestId: crypto.randomUUID() }),
          )
          .catch(() => context.notice('Saved scan progress could not be read. Your saved channels are retained.'));
      } else {
        storageLine('Browser development preview · saved on this browser');
      }

      await attempt.run('ready', async () => {
        if (context.activity.get().closing) throw abort('Startup canceled.');
        context.presentPrimaryPage('watch');
        context.presentLibrary();
        const search = context.element('search') as HTMLInputElement;
        search.value = context.libraryQueries.get()[context.library.get().contentLibrary];
        context.element('clear-search').hidden = search.value === '';
        context.element('browser').inert = false;
        app().inert = false;
        app().dataset['ready'] = 'true';
        document.documentElement.dataset['ready'] = 'true';
        context.bootstrapBoundary.ready();
        queueMicrotask(() => {
          if (context.library.get().contentLibrary === 'zorvtra') void context.archiveLibrary?.resume(search.value).catch(() => undefined);
          context.renderCatalog();
          context.storageRecovery?.dispose();
          context.storageRecovery = undefined;
          if (!context.rendererRecoveryPolicy.allowAutomaticWork()) {
            context.notice('Automatic updates are paused for this session. Use Scan or Refresh when you are ready.');
          }
        });
      });
      attempt.finish('completed');
    } catch (error) {
      attempt.finish(isAbort(error) || controller.signal.aborted || nativeConnectionLoss() ? 'cancelled' : 'failed');
      throw error;
    } finally {
      context.startupJobs.delete(attempt);
    }
  }

  const running = new Set<Promise<void>>();
  const tracked = (retry: boolean) => {
    const attempt = attemptStartup(retry);
    running.add(attempt);
    void attempt.catch(() => undefined).finally(() => running.delete(attempt));
    return attempt;
  };

  /**
   * One start-up attempt; a failure opens the storage recovery dialog unless closing or the page
   * has lost the program behind it (the page says that instead).
   */
  async function initialize(retry = false): Promise<void> {
    try {
      await tracked(retry);
    } catch (error) {
      // A page that lost the program behind it has no storage failure to record or recover.
      const lost = nativeConnectionLoss();
      // The event history keeps the failure even when the dialog is not opened (closing).
      if (!lost) void diagnosticsStore().emit({ operation: 'storage', level: 'error', code: 'storage-failed' }).catch(() => undefined);
      if (!context.activity.get().closing && !context.storageRecovery && !lost) {
        context.storageRecovery = openStorageRecoveryDialog({
          retry: () => tracked(true),
          ...(installed()
            ? {
                exit: () => invoke('request_exit'),
                status: () => invoke('storage_recovery_status'),
                choose: (path: string) => invoke('choose_storage_directory', { path }),
              }
            : {}),
        });
      }
      throw error;
    }
  }

  /** Resolves when every running attempt has settled. */
  const settled = async () => void (await Promise.allSettled([...running]));
  return { initialize, settled };
}
