// Mounts the diagnostics views on the shell: the Event history and Playback diagnostics dialogs
// opened from Settings, and the VPN indicator in the top bar (installed application only).
import { showDialog } from '../native/page';
import { installed, invoke } from '../native/bridge';
import { diagnosticsStore } from '../native/events';
import { EventHistoryDialog, findHistoryElements } from './history';
import { PlaybackDiagnosticsDialog } from './playback_dialog';
import { playbackTrace, watchPageEvents } from '../player/trace';
import { attachVpnIndicator } from './vpn';

const REPORT_NAME = 'Zorv-playback-diagnostics.json';

// Says only what is known: the browser's download may still be refused, and a file the program
// wrote is named, since the browser bridge chooses its place without asking.
async function saveReport(text: string): Promise<string | null> {
  if (!installed()) {
    const link = document.createElement('a');
    link.href = URL.createObjectURL(new Blob([text], { type: 'application/json' }));
    link.download = REPORT_NAME;
    link.click();
    URL.revokeObjectURL(link.href);
    return 'Playback diagnostic report prepared. Your browser started the download.';
  }
  const path = await invoke('plugin:dialog|save', {
    title: 'Export playback diagnostics',
    defaultPath: REPORT_NAME,
    filters: [{ name: 'Diagnostic report', extensions: ['json'] }],
  });
  if (typeof path !== 'string' || path === '') return 'Export canceled. No report was written.';
  await invoke('plugin:fs|write_text_file', { path, contents: text });
  return `Playback diagnostic report saved: ${path}`;
}

async function appVersion(): Promise<string | null> {
  if (!installed()) return null;
  const reply = await invoke('plugin:app|version').catch(() => null);
  return reply ? reply : null;
}

export interface MountedDiagnostics {
  /** Removes the dialogs, the page event watch and the VPN indicator; the stores stay open. */
  closeViews(): Promise<void>;
  /** Closes the views, then flushes and closes the playback trace and the event history. */
  dispose(): Promise<void>;
}

export function mountDiagnostics(root: ParentNode = document): MountedDiagnostics {
  const byId = <T extends HTMLElement>(id: string) => root.querySelector<T>(`#${id}`);
  const cleanups: Array<() => void | Promise<void>> = [];
  const historyButton = byId<HTMLButtonElement>('event-history-button');
  if (historyButton && byId('event-history-dialog')) {
    const history = new EventHistoryDialog(findHistoryElements(root), diagnosticsStore(), undefined, showDialog);
    const open = () => void history.open();
    historyButton.addEventListener('click', open);
    const suspend = () => {
      if (document.visibilityState === 'hidden') history.suspend();
    };
    document.addEventListener('visibilitychange', suspend);
    cleanups.push(() => {
      historyButton.removeEventListener('click', open);
      document.removeEventListener('visibilitychange', suspend);
      history.dispose();
    });
  }
  const traceButton = byId<HTMLButtonElement>('playback-diagnostics-button');
  const traceDialog = byId<HTMLDialogElement>('playback-diagnostics-dialog');
  if (traceButton && traceDialog) {
    const find = <T extends HTMLElement>(id: string) => byId<T>(id)!;
    const dialog = new PlaybackDiagnosticsDialog(
      {
        dialog: traceDialog,
        version: find('playback-diagnostics-version'),
        status: find('playback-diagnostics-status'),
        summary: find('playback-diagnostics-summary'),
        start: find('playback-diagnostics-start'),
        stop: find('playback-diagnostics-stop'),
        refresh: find('playback-diagnostics-refresh'),
        exportButton: find('playback-diagnostics-export'),
        clear: find('playback-diagnostics-clear'),
        close: find('playback-diagnostics-close'),
      },
      { recorder: playbackTrace(), save: saveReport },
      showDialog,
    );
    const open = () => void appVersion().then((version) => dialog.open(version));
    traceButton.addEventListener('click', open);
    cleanups.push(() => {
      traceButton.removeEventListener('click', open);
      dialog.dispose();
    });
  }
  cleanups.push(watchPageEvents(playbackTrace()));
  const topbar = byId('topbar');
  const mark = topbar?.querySelector<HTMLElement>('.word-mark');
  if (installed() && topbar && mark) {
    const firstButton = () =>
      [...topbar.querySelectorAll<HTMLElement>('.top-actions button')].find((button) => !button.hidden && button.getClientRects().length > 0) ??
      null;
    cleanups.push(attachVpnIndicator({ topbar, mark, firstButton }));
  }
  const closeViews = async () => {
    for (const cleanup of cleanups.splice(0)) await cleanup();
  };
  return {
    closeViews,
    async dispose() {
      await closeViews();
      await playbackTrace().dispose();
      await diagnosticsStore().dispose();
    },
  };
}
