// The page's channel transfers: "Export" writes the saved channels as a playlist, and the
// backup dialog saves the whole library to a file or restores one. Every transfer marks the
// application busy while it runs, and a restore writes catalog, settings and checks as one
// record pair against the stored revisions, so a failed one changes nothing.
import type { AppContext } from '../app/types';
import { showDialog } from '../app/navigation';
import { installed, invoke, shellBridge } from '../native/bridge';
import { validatePreferences } from '../records/preferences';
import { channelCountText } from '../library/channel_count';
import { BACKUP_FILENAME, BACKUP_TEXT_LIMIT, prepareInWorker, previewText, type PreparedTransfer, type TransferRequest } from './backup_transfer';
import { LEGACY_TEXT_LIMIT } from './legacy_import';
import { decodeHealthPayload } from '../records/health_payload';
import { IMPORT_CLEANUP_NEEDED, stopSharing } from './playback_cleanup';
import { renderInWorker, savePlaylist, type SaveTarget } from './playlist_export';
import { BACKGROUND_CANCELED, BACKGROUND_CLEANUP_FAILED, BACKGROUND_NOTICE, PreparationSlot, runTransferCleanup } from './transfer_lifecycle';

const EXPORT_FAILED = 'The channel list could not be exported. Your saved channels are unchanged.';
const BUSY = 'Finish the current import before transferring your channels.';

export function mountChannelTransfer(context: AppContext, scanRunning: () => boolean): { dispose(): Promise<void> } {
  const element = context.element;
  const exportButton = element('export-channels-button') as HTMLButtonElement;
  const transferButton = element('transfer-button') as HTMLButtonElement;
  const status = element('channel-transfer-status');
  const dialog = element('transfer-dialog') as HTMLDialogElement;
  const dialogStatus = element('transfer-status');
  const apply = element('transfer-apply') as HTMLButtonElement;
  const file = element('backup-file') as HTMLInputElement;
  const legacyFile = element('legacy-file') as HTMLInputElement;
  const legacyName = element('legacy-source-name') as HTMLInputElement;
  const legacyHttp = element('legacy-allow-http') as HTMLInputElement;
  const backupExport = element('backup-export') as HTMLButtonElement;
  const controller = new AbortController();
  let work: Promise<unknown> = Promise.resolve();
  let exporting = false;
  let prepared: PreparedTransfer | undefined;
  const preparation = new PreparationSlot();
  let saving = false;

  // A started download keeps its object address for a second; closing revokes what is left.
  const downloads = new Set<string>();
  const download = (text: string, type: string, filename: string): void => {
    const link = document.createElement('a');
    link.href = URL.createObjectURL(new Blob([text], { type }));
    link.download = filename;
    link.click();
    const address = link.href;
    downloads.add(address);
    setTimeout(() => {
      if (downloads.delete(address)) URL.revokeObjectURL(address);
    }, 1_000);
  };
  const saveTarget = (): SaveTarget => ({ installed: installed(), invoke: shellBridge.invoke, download });

  const blocked = () => context.applicationClosing || context.importRunning || context.transferBusy || scanRunning();
  const setBusy = (busy: boolean) => {
    context.transferBusy = busy;
    for (const control of [exportButton, transferButton, element('import-button') as HTMLButtonElement]) control.disabled = busy;
  };
  const track = <T>(promise: Promise<T>) => {
    work = promise.catch(() => undefined);
    return promise;
  };

  const onExport = () => {
    if (exporting || blocked()) return;
    exporting = true;
    setBusy(true);
    status.textContent = 'Preparing your channel list…';
    const exported = track((async () => {
      try {
        await context.catalogWrites.catch(() => undefined);
        const removed = new Set(context.preferences.snapshot().removedChannels);
        const { sources, channels } = context.catalog;
        const result = await renderInWorker({ sources, channels: channels.filter((c) => !removed.has(c.id)) }, controller.signal);
        status.textContent = 'Choose where to save your playlist.';
        const saved = await savePlaylist(result, saveTarget(), controller.signal);
        const count = channelCountText(result.channelCount);
        status.textContent = saved.status === 'saved' ? `${count} exported to ${saved.filename}.`
          : saved.status === 'download-started' ? `${count} prepared. Your browser started the download.`
            : 'Export canceled. Your saved channels are unchanged.';
      } catch {
        if (!context.applicationClosing && !controller.signal.aborted) status.textContent = EXPORT_FAILED;
      } finally {
        exporting = false;
        setBusy(false);
      }
    })());
    // The export is an owner of its own while it runs: closing aborts it and waits for it.
    const unregister = context.closeOwners.register('playlist-export', () => {
      controller.abort(new DOMException('Transfer closed.', 'AbortError'));
      return exported;
    });
    void exported.finally(unregister);
  };

  const showPreview = () => {
    apply.disabled = saving || prepared === undefined;
  };

  const onOpen = () => {
    if (blocked() || !context.ready) {
      status.textContent = BUSY;
      return;
    }
    prepared = undefined;
    file.value = '';
    legacyFile.value = '';
    // HTTP stays a choice made for this file, never one carried over from an earlier one.
    legacyName.value = '';
    legacyHttp.checked = false;
    dialogStatus.textContent = '';
    showPreview();
    setBusy(true);
    showDialog(dialog);
  };

  const onClose = () => {
    if (saving) return;
    preparation.abort();
    if (dialog.open) dialog.close();
  };
  const onClosed = () => {
    prepared = undefined;
    setBusy(false);
  };

  // One preparation at a time: a newer file replaces the one still being checked.
  const prepareFile = (chosen: File, limit: number, tooLarge: string, request: (text: string) => TransferRequest) => {
    prepared = undefined;
    showPreview();
    if (chosen.size > limit) {
      dialogStatus.textContent = tooLarge;
      return;
    }
    dialogStatus.textContent = 'Checking your file… Saved channels are unchanged.';
    preparation.start(async (signal, current) => {
      try {
        const result = await prepareInWorker(request(await chosen.text()), signal);
        if (!current()) return;
        prepared = result;
        dialogStatus.textContent = previewText(result.preview, result.legacyPreview);
      } catch (error) {
        if (!current() || signal.aborted) return;
        dialogStatus.textContent = error instanceof Error && error.message !== '' ? error.message : 'File could not be checked.';
      } finally {
        showPreview();
        // On a small screen the answer lands below the fold of the scrolling dialog.
        if (current()) dialogStatus.scrollIntoView?.({ block: 'nearest' });
      }
    });
  };

  // In the background a file check stops; the user chooses the file again when back.
  const toBackground = async () => {
    const outcome = await preparation.background();
    if (outcome === 'idle') return;
    prepared = undefined;
    showPreview();
    dialogStatus.textContent = outcome === 'canceled' ? BACKGROUND_CANCELED : BACKGROUND_CLEANUP_FAILED;
    if (outcome === 'canceled') context.notice(BACKGROUND_NOTICE);
  };
  const onBackground = (event: Event) => {
    const detail: unknown = (event as CustomEvent<unknown>).detail;
    if (detail === undefined || detail === null || (detail as { foreground?: unknown }).foreground === false) void toBackground();
  };
  const onHidden = () => {
    if (document.visibilityState === 'hidden') void toBackground();
  };

  const onFile = () => {
    const chosen = file.files?.[0];
    if (!chosen || saving) return;
    prepareFile(chosen, BACKUP_TEXT_LIMIT, 'Backup exceeds the 60 MiB + 4 KiB limit.', (text) => ({ kind: 'backup', text }));
  };

  // The old database's channels go under a file source named after the file; importing the same
  // file again keeps that source, so its channels keep their identities.
  const onLegacyFile = () => {
    const chosen = legacyFile.files?.[0];
    if (!chosen || saving) return;
    const base = { format: 'zorv-tv-backup' as const, schemaVersion: 1 as const, catalog: context.catalog, preferences: context.preferences.snapshot() };
    const known = base.catalog.sources.find((s) => s.kind === 'file' && s.location === chosen.name);
    const source = {
      id: known?.id ?? crypto.randomUUID(),
      name: legacyName.value.trim() || chosen.name,
      location: chosen.name,
      kind: 'file' as const,
      allowHttp: legacyHttp.checked,
    };
    prepareFile(chosen, LEGACY_TEXT_LIMIT, 'File exceeds the 20 MiB limit.', (text) => ({ kind: 'legacy', text, options: { base, source } }));
  };

  const onApply = () => {
    const chosen = prepared;
    if (!chosen || saving) return;
    saving = true;
    showPreview();
    dialogStatus.textContent = 'Saving your channels and preferences together…';
    void track((async () => {
      try {
        await context.mutateCatalog(async () => {
          const stored = await context.records.readRecordPair();
          if (stored.catalogRevision !== context.persistedCatalogRevision) throw new Error('Saved channels changed.');
          await context.preferences.replaceAtomically(validatePreferences(JSON.parse(chosen.preferencesText)), async () => {
            const receipt = await context.records.writeRecordPair({
              catalog: chosen.catalogText,
              preferences: chosen.preferencesText,
              expectedCatalogRevision: stored.catalogRevision,
              ...(chosen.healthText !== undefined ? { health: chosen.healthText, expectedHealthRevision: stored.healthRevision } : {}),
            });
            context.catalog = chosen.record.catalog;
            context.catalogRevision += 1;
            context.persistedCatalogRevision = receipt.catalogRevision;
          });
        });
        // The library was replaced: whatever the sharing bridge serves may be gone.
        const cleaned = await stopSharing(context.sharingBridge);
        context.applySettings();
        context.renderCatalog();
        prepared = undefined;
        dialogStatus.textContent = cleaned ? 'Channels and preferences imported.' : IMPORT_CLEANUP_NEEDED;
      } catch {
        dialogStatus.textContent = 'Import was not saved. Your previous data remains available. Check storage and retry.';
      } finally {
        saving = false;
        showPreview();
      }
    })());
  };

  const onBackupExport = () => {
    if (saving) return;
    dialogStatus.textContent = 'Preparing your backup…';
    void track((async () => {
      try {
        const record = await context.mutateCatalog(async () => {
          const stored = await context.records.readRecordPair();
          if (stored.catalogRevision !== context.persistedCatalogRevision) throw new Error('Saved channels changed. Reopen the app before exporting.');
          return {
            format: 'zorv-tv-backup', schemaVersion: 1, catalog: context.catalog,
            preferences: context.preferences.snapshot(), health: decodeHealthPayload(stored.health),
          };
        });
        const result = await prepareInWorker({ kind: 'export', record }, controller.signal);
        const target = saveTarget();
        if (!target.installed) {
          download(result.backupText, 'application/json', BACKUP_FILENAME);
          dialogStatus.textContent = 'Backup prepared. Your browser started the download.';
          return;
        }
        const path = await invoke('plugin:dialog|save', {
          title: 'Save a backup', defaultPath: BACKUP_FILENAME, filters: [{ name: 'Backup', extensions: ['json'] }],
        });
        if (typeof path !== 'string' || path === '') {
          dialogStatus.textContent = 'Backup canceled. Your saved channels are unchanged.';
          return;
        }
        await invoke('plugin:fs|write_text_file', { path, contents: result.backupText });
        dialogStatus.textContent = `Backup saved to ${path.split(/[\\/]/).pop()}.`;
      } catch (error) {
        dialogStatus.textContent = error instanceof Error && error.message.startsWith('Saved channels changed')
          ? error.message : 'Backup could not be prepared.';
      }
    })());
  };

  const listeners: Array<[EventTarget, string, () => void]> = [
    [exportButton, 'click', onExport],
    [transferButton, 'click', onOpen],
    [element('transfer-cancel'), 'click', onClose],
    [dialog, 'close', onClosed],
    [file, 'change', onFile],
    [legacyFile, 'change', onLegacyFile],
    [apply, 'click', onApply],
    [backupExport, 'click', onBackupExport],
    [window, 'native-app-background', onBackground as () => void],
    [document, 'visibilitychange', onHidden],
  ];
  for (const [target, type, listener] of listeners) target.addEventListener(type, listener);

  return {
    dispose: () => runTransferCleanup([
      ['listeners', () => {
        for (const [target, type, listener] of listeners) target.removeEventListener(type, listener);
      }],
      ['operation', async () => {
        controller.abort(new DOMException('Transfer closed.', 'AbortError'));
        preparation.abort();
        await preparation.settle();
        await work;
      }],
      ['downloads', () => {
        for (const address of downloads) URL.revokeObjectURL(address);
        downloads.clear();
      }],
      ['dialog', () => {
        if (dialog.open) dialog.close();
      }],
    ]),
  };
}
