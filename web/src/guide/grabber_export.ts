// The guide grabber's channel list: the saved channels that the grabber's published sites can
// serve, saved as its channels XML file through the shell's save dialog.
import { callNative } from '../native/bridge';
import { utf8Length } from '../native/reply_checks';
import type { GrabberChannelList } from '../native/guide_replies';
import { freshId, guideCall, type GuideTransport } from './guide_call';

export const GRABBER_NEEDS_APP = 'The guide channel list needs the installed app.';
export const LOCATION_INVALID = 'The chosen file location is invalid.';
export const PREPARING = 'Preparing a seven-day guide channel list for your saved channels…';
export const SAVE_CANCELED = 'Save canceled. Your channels and guide settings are unchanged.';
export const NOTHING_LISTED = 'None of your saved channels has a published grabber listing. Nothing was saved.';
export const EXPORT_FAILED = 'The guide channel list could not be prepared. Check the connection and try again.';

export interface GrabberExport {
  result: GrabberChannelList;
  saved: boolean;
}

/** Asks the core for the list and saves it where the user chooses. */
export async function exportGrabberChannels(transport: GuideTransport, signal?: AbortSignal): Promise<GrabberExport> {
  if (!transport.installed()) throw new Error(GRABBER_NEEDS_APP);
  const requestId = `grabber-${freshId(transport)}`;
  const result = await guideCall(transport, 'guide_grabber_channels', { requestId }, { signal, failures: { ignoreCancel: true } });
  if (result.channels === 0) return { result, saved: false };
  let path: unknown;
  try {
    path = await callNative(transport, 'plugin:dialog|save', {
      title: 'Save guide grabber channel list', defaultPath: 'zorv-guide-channels.xml',
      filters: [{ name: 'iptv-org grabber channels', extensions: ['xml'] }],
    });
  } catch (error) {
    if (signal?.aborted) return { result, saved: false };
    throw error;
  }
  if (path === null || path === undefined || path === '' || signal?.aborted) return { result, saved: false };
  const bytes = typeof path === 'string' ? utf8Length(path) : undefined;
  if (typeof path !== 'string' || bytes === undefined || bytes > 16_384 || /[\r\n]/.test(path)) throw new Error(LOCATION_INVALID);
  await callNative(transport, 'plugin:fs|write_text_file', { path, contents: result.xml });
  return { result, saved: true };
}

/** The sentence after a finished export. */
export function exportSentence(outcome: GrabberExport): string {
  const { result, saved } = outcome;
  if (result.channels === 0) return NOTHING_LISTED;
  if (!saved) return SAVE_CANCELED;
  const sites = result.sites.slice(0, 3).map((s) => `${s.site} (${s.channels})`).join(', ');
  const others = result.sites.length > 3 ? ' and others' : '';
  return `Saved ${result.channels} channels for the iptv-org grabber using ${sites}${others}. ${result.unmatched} saved channels ` +
    'have no listing. Run the grabber with --days=7, then add its guide.xml address under Program guide settings.';
}

/** The export button and its status line; `dispose` aborts a running export and detaches. */
export function grabberExportControl(transport: GuideTransport, button: HTMLButtonElement, status: HTMLElement) {
  let running: AbortController | undefined;
  const click = async () => {
    if (running) return;
    const controller = new AbortController();
    running = controller;
    button.disabled = true;
    status.textContent = PREPARING;
    try {
      const outcome = await exportGrabberChannels(transport, controller.signal);
      if (!controller.signal.aborted) status.textContent = exportSentence(outcome);
    } catch {
      if (!controller.signal.aborted) status.textContent = EXPORT_FAILED;
    } finally {
      if (running === controller) running = undefined;
      button.disabled = false;
    }
  };
  const listener = () => void click();
  button.addEventListener('click', listener);
  return {
    run: click,
    dispose() {
      running?.abort();
      button.removeEventListener('click', listener);
    },
  };
}
