// The stream buffer controls under the picture: the measured download rate and buffered video,
// and the per-stream manual target (1 to 20 s) or automatic buffering.
import type { BufferPreference, LiveBufferStatus, StreamBufferPreferences } from './buffer';
import { streamKeyOf } from './buffer';
import type { PlayerController, PlayerSnapshot } from './controller';

export interface BufferReadout {
  shown: boolean;
  controlled: boolean;
  health: 'unknown' | 'healthy' | 'low' | 'empty';
  channel: string;
  readout: string;
  fillPercent: number;
  targetText: string;
  target: number;
  lessDisabled: boolean;
  moreDisabled: boolean;
  autoDisabled: boolean;
}

const rateFormat = new Intl.NumberFormat('en-US', { maximumFractionDigits: 0 });

/** What the controls show for a snapshot, a buffer status and the recent buffered samples. */
export function bufferReadout(
  snapshot: PlayerSnapshot,
  status: LiveBufferStatus | null,
  recentBuffered: number[],
  external = false,
): BufferReadout {
  const shown = snapshot.selection !== null && ['playing', 'paused', 'buffering'].includes(snapshot.state) && !external;
  const controlled = shown && status?.capability === 'controlled';
  const buffered = status?.bufferedSeconds ?? null;
  const reference = status?.targetSeconds ?? 3;
  let health: BufferReadout['health'] = 'unknown';
  if (shown && buffered !== null && buffered > 0 && snapshot.state !== 'paused') {
    health = buffered >= reference ? 'healthy' : buffered >= reference / 2 ? 'low' : 'empty';
  }
  const target = Math.min(20, Math.max(1, Math.round(status?.targetSeconds ?? status?.bufferedSeconds ?? 3)));
  let readout: string;
  if (!shown) readout = external ? 'Buffer managed by the external player' : 'Choose a channel';
  else {
    const bps = status?.incomingBitsPerSecond ?? null;
    const rate = bps === null ? '— kbps' : `${rateFormat.format(Math.round(bps / 1000))} kbps`;
    if (buffered === null) readout = `${rate} Buffer unavailable`;
    else {
      readout = `${rate} ${buffered.toFixed(1)}s${status?.mode === 'manual' ? ` / Target ${status.targetSeconds}s` : ' buffered'}`;
      const oldest = recentBuffered[0];
      if (oldest !== undefined && buffered <= oldest - 0.5) readout += ' ↓';
      else if (oldest !== undefined && buffered >= oldest + 0.5) readout += ' ↑';
    }
  }
  const current = status?.targetSeconds ?? null;
  return {
    shown,
    controlled,
    health,
    channel: external ? 'External player' : (snapshot.selection?.name ?? 'Stream buffer'),
    readout,
    fillPercent: buffered === null || current === null ? 0 : Math.min(100, (buffered / current) * 100),
    targetText: status?.mode === 'manual' ? `Target ${status.targetSeconds}s` : shown ? 'Auto' : '',
    target,
    lessDisabled: !controlled || target <= 1,
    moreDisabled: !controlled || target >= 20,
    autoDisabled: !controlled || status?.mode !== 'manual',
  };
}

function part<T extends HTMLElement>(host: HTMLElement, tag: string, className: string, text = ''): T {
  const node = document.createElement(tag) as T;
  node.className = className;
  node.textContent = text;
  host.append(node);
  return node;
}

export class StreamBufferControls {
  private readonly box: HTMLElement;
  private readonly channel: HTMLElement;
  private readonly less: HTMLButtonElement;
  private readonly meter: HTMLElement;
  private readonly fill: HTMLElement;
  private readonly readout: HTMLElement;
  private readonly more: HTMLButtonElement;
  private readonly auto: HTMLButtonElement;
  private readonly targetText: HTMLElement;
  private readonly timer: ReturnType<typeof setInterval>;
  private readonly unsubscribe: () => void;
  private samples: Array<{ stream: string; buffered: number }> = [];
  private changing = false;
  private last: BufferReadout | undefined;

  constructor(
    host: HTMLElement,
    private readonly controller: PlayerController,
    private readonly preferences: StreamBufferPreferences,
    private readonly notice: (text: string) => void,
  ) {
    this.box = part(host, 'div', 'stream-buffer-controls stream-buffer-footer');
    this.channel = part(this.box, 'span', 'stream-buffer-channel');
    this.less = part(this.box, 'button', 'stream-buffer-less', '◀');
    this.less.dataset['bufferAction'] = 'less';
    this.less.setAttribute('aria-label', "Decrease this stream's buffer target");
    this.meter = part(this.box, 'div', 'stream-buffer-meter');
    this.meter.tabIndex = 0;
    this.meter.setAttribute('role', 'group');
    this.meter.setAttribute('aria-label', 'Stream buffer. Use the arrow buttons to adjust the target.');
    this.fill = part(this.meter, 'span', 'stream-buffer-fill');
    this.readout = part(this.meter, 'span', 'stream-buffer-readout');
    this.more = part(this.box, 'button', 'stream-buffer-more', '▶');
    this.more.dataset['bufferAction'] = 'more';
    this.more.setAttribute('aria-label', "Increase this stream's buffer target");
    this.auto = part(this.box, 'button', 'stream-buffer-auto', 'Auto');
    this.auto.dataset['bufferAction'] = 'auto';
    this.auto.title = 'Restore automatic buffering for this stream';
    this.targetText = part(this.box, 'span', 'stream-buffer-target');
    for (const button of [this.less, this.more, this.auto]) {
      button.type = 'button';
      button.addEventListener('click', () => {
        this.change(button.dataset['bufferAction'] as 'less' | 'more' | 'auto').catch(() =>
          this.notice('The buffer setting could not be changed.'),
        );
      });
    }
    this.box.addEventListener('keydown', (event) => this.arrowKeys(event));
    this.timer = setInterval(() => this.render(), 1000);
    this.unsubscribe = controller.subscribe(() => this.render());
  }

  dispose(): void {
    clearInterval(this.timer);
    this.unsubscribe();
    this.box.remove();
  }

  private render(): void {
    const snapshot = this.controller.snapshot();
    const status = this.controller.liveBuffer();
    const stream = snapshot.selection ? `${snapshot.selection.id}\n${snapshot.selection.url}` : '';
    this.samples = this.samples.filter((sample) => sample.stream === stream).slice(-5);
    const view = bufferReadout(snapshot, status, this.samples.map((sample) => sample.buffered));
    if (status?.bufferedSeconds != null) this.samples.push({ stream, buffered: status.bufferedSeconds });
    this.last = view;
    this.box.dataset['bufferHealth'] = view.health;
    this.box.dataset['bufferCapability'] = status?.capability ?? 'unavailable';
    this.channel.textContent = view.channel;
    this.readout.textContent = view.readout;
    this.fill.style.width = `${view.fillPercent}%`;
    this.targetText.textContent = view.targetText;
    this.meter.title = view.controlled
      ? 'Measured media download rate and buffered video. More buffer can add live delay; reducing the target does not seek or discard video.'
      : 'This player does not expose manual buffer control.';
    const focused = document.activeElement;
    this.less.disabled = view.lessDisabled;
    this.more.disabled = view.moreDisabled;
    this.auto.disabled = view.autoDisabled;
    if (focused instanceof HTMLButtonElement && this.box.contains(focused) && focused.disabled) this.meter.focus();
  }

  private arrowKeys(event: KeyboardEvent): void {
    if (event.altKey || event.ctrlKey || event.metaKey || event.shiftKey) return;
    if (event.key !== 'ArrowLeft' && event.key !== 'ArrowRight') return;
    const stops = [this.less, this.meter, this.more, this.auto].filter(
      (node) => !(node instanceof HTMLButtonElement && node.disabled),
    );
    const at = stops.indexOf(document.activeElement as HTMLElement);
    if (at < 0) return;
    event.preventDefault();
    stops[Math.min(stops.length - 1, Math.max(0, at + (event.key === 'ArrowLeft' ? -1 : 1)))]!.focus();
  }

  private async change(action: 'less' | 'more' | 'auto'): Promise<void> {
    const view = this.last;
    if (this.changing || !view?.controlled) return;
    this.changing = true;
    try {
      const before = this.controller.snapshot().selection;
      if (!before) return;
      const same = () => {
        const now = this.controller.snapshot().selection;
        return now !== null && now.id === before.id && now.url === before.url;
      };
      const key = await streamKeyOf(before);
      if (!same()) return;
      if (!key) {
        this.notice('This stream has no stable identity for saved buffer tuning.');
        return;
      }
      const previous: BufferPreference = before.liveBuffer ?? { mode: 'auto' };
      const next: BufferPreference =
        action === 'auto' ? { mode: 'auto' } : { mode: 'manual', targetSeconds: view.target + (action === 'more' ? 1 : -1) };
      if (!this.controller.setLiveBuffer(next)) {
        this.notice('This player could not apply the buffer change.');
        return;
      }
      try {
        await this.preferences.set(key, next);
      } catch {
        if (!same()) return;
        this.notice(
          this.controller.setLiveBuffer(previous)
            ? 'The saved buffer change could not be confirmed. The current player was restored.'
            : 'The buffer setting could not be saved or restored. Retry the change when playback is ready.',
        );
        return;
      }
      if (!same()) return;
      this.notice(
        next.mode === 'auto'
          ? 'Automatic buffering restored for this stream.'
          : `Buffer target saved for this stream: ${next.targetSeconds} seconds.`,
      );
    } catch {
      this.notice('The buffer change could not be confirmed.');
    } finally {
      this.changing = false;
      this.render();
    }
  }
}
