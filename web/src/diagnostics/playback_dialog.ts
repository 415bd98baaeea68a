// The Playback diagnostics dialog: starts, stops, summarises, exports and clears the playback
// trace. One action runs at a time, with every button disabled meanwhile.
import type { TraceEntry, TraceRecorder, TraceReport } from '../player/trace';

export const INTRO =
  'Record Free TV, Paid TV, Zorvtra and Web Stream for up to 15 minutes. Start replaces the previous capture. Reports include playback quality, errors and measured player bounds. Account details and stream addresses are excluded.';
const NOTES = [
  'Native surface bounds are measured; final composited video pixels require visual confirmation.',
  'Browser-only frame metrics are unavailable for third-party Web Stream pages.',
];

export interface PlaybackDialogElements {
  dialog: HTMLDialogElement;
  version: HTMLElement;
  status: HTMLElement;
  summary: HTMLElement;
  start: HTMLButtonElement;
  stop: HTMLButtonElement;
  refresh: HTMLButtonElement;
  exportButton: HTMLButtonElement;
  clear: HTMLButtonElement;
  close: HTMLButtonElement;
}

export interface PlaybackDialogHost {
  recorder: Pick<TraceRecorder, 'start' | 'stop' | 'clear' | 'read' | 'status'>;
  /** Saves the report text; answers the status sentence, or null when the user chose nothing. */
  save(text: string): Promise<string | null>;
}

/** " · build <n>": the version code, else major × 1,000,000 + minor × 1,000 + patch. */
export function buildNumber(version: string, versionCode?: number): number {
  if (versionCode !== undefined) return versionCode;
  const [major = 0, minor = 0, patch = 0] = version.split('.').slice(0, 3).map((part) => (/^\d+$/.test(part) ? Number(part) : 0));
  return major * 1_000_000 + minor * 1_000 + patch;
}

function sameBox(a: unknown, b: unknown): boolean {
  return Array.isArray(a) && Array.isArray(b) && a.length === b.length && a.every((value, index) => Math.abs(value - (b[index] as number)) < 1);
}

/** The summary lines of a report. */
export function summaryLines(report: TraceReport | null): string[] {
  if (!report || (report.startedAtMs === 0 && report.records.length === 0)) return ['No capture recorded.', ...NOTES];
  const records = report.records.map((entry: TraceEntry) => entry.record);
  const errors = records.filter((record) => record.event === 'error' || record.event === 'recovery').length;
  const buffering = records.filter((record) => record.values['state'] === 'buffering' && record.event !== 'sample').length;
  const mismatches = records.filter(
    (record) =>
      record.event === 'sample' &&
      record.values['layoutPending'] !== true &&
      Array.isArray(record.values['expectedCss']) &&
      Array.isArray(record.values['actualCss']) &&
      !sameBox(record.values['expectedCss'], record.values['actualCss']),
  ).length;
  return [
    `Capture version ${report.version} · build ${report.build}`,
    `${report.records.length} retained observations · ${report.droppedEvents} older observations removed`,
    `${errors} error/recovery observations · ${buffering} buffering transitions · ${mismatches} measured view-bound mismatches`,
    ...NOTES,
  ];
}

export class PlaybackDiagnosticsDialog {
  private busy = false;
  private report: TraceReport | null = null;
  private readonly cleanups: Array<() => void> = [];

  constructor(
    private readonly elements: PlaybackDialogElements,
    private readonly host: PlaybackDialogHost,
    private readonly show: (dialog: HTMLDialogElement) => void = (dialog) => dialog.showModal(),
  ) {
    const bind = (button: HTMLButtonElement, action: () => Promise<string | null>) => {
      const listener = () => void this.run(action);
      button.addEventListener('click', listener);
      this.cleanups.push(() => button.removeEventListener('click', listener));
    };
    bind(elements.start, async () => this.take(await host.recorder.start()));
    bind(elements.stop, async () => this.take(await host.recorder.stop()));
    bind(elements.refresh, async () => this.take(await host.recorder.read()));
    bind(elements.clear, async () => this.take(await host.recorder.clear()));
    bind(elements.exportButton, async () => {
      const report = await host.recorder.read();
      this.take(report);
      return host.save(`${JSON.stringify(report, null, 2)}\n`);
    });
    const close = () => {
      if (elements.dialog.open) elements.dialog.close();
    };
    elements.close.addEventListener('click', close);
    this.cleanups.push(() => elements.close.removeEventListener('click', close));
  }

  /** Opens the dialog and reads the current report. */
  async open(version: string | null, versionCode?: number): Promise<void> {
    this.elements.version.textContent = version ? `Installed version ${version} · build ${buildNumber(version, versionCode)}` : '';
    this.elements.version.hidden = !version;
    if (!this.elements.dialog.open) this.show(this.elements.dialog);
    await this.run(async () => this.take(await this.host.recorder.read()));
  }

  dispose(): void {
    for (const cleanup of this.cleanups.splice(0)) cleanup();
    if (this.elements.dialog.open) this.elements.dialog.close();
  }

  private take(report: TraceReport): null {
    this.report = report;
    return null;
  }

  private async run(action: () => Promise<string | null>): Promise<void> {
    if (this.busy) return;
    this.busy = true;
    const buttons = [this.elements.start, this.elements.stop, this.elements.refresh, this.elements.exportButton, this.elements.clear];
    for (const button of buttons) button.disabled = true;
    let message: string | null = null;
    try {
      message = await action();
    } catch {
      message = 'Diagnostics could not finish. Retry this action.';
    } finally {
      this.busy = false;
      for (const button of buttons) button.disabled = false;
    }
    this.render(message);
  }

  private render(message: string | null): void {
    const status = this.host.recorder.status();
    this.elements.status.textContent =
      message ??
      (status.failure
        ? `Recording could not continue (${status.failure}). Export available evidence, then start again.`
        : status.recording
          ? 'Recording. Reproduce the problem, then Stop and export.'
          : 'Recording stopped. The latest report stays on this device.');
    this.elements.summary.replaceChildren(
      ...summaryLines(this.report).map((line) => {
        const item = document.createElement('p');
        item.textContent = line;
        return item;
      }),
    );
  }
}
