// Removing every free channel that stopped responding (marked by the saved channel checks: it
// failed on two different days). The marks are read again right before the removal, so the
// list's count may be older than what is removed; removed channels carry no mark.

import { removalBatches } from './group_edit';

export interface UnresponsiveHost {
  /** The channel ids the saved checks mark as not responding, read now. */
  marked(): Promise<string[]>;
  removed(id: string): boolean;
  favorite(id: string): boolean;
  /** One removal command: a channel and up to 5,000 more. */
  remove(channelId: string, moreChannelIds: string[]): Promise<void>;
  /** The channel playing now, if any, and stopping it. */
  playing(): string | undefined;
  stop(): Promise<void>;
  notice(text: string): void;
}

const plural = (count: number, word: string) => `${word}${count === 1 ? '' : 's'}`;

export function removingText(count: number): string {
  return `Removing ${count} ${plural(count, 'channel')}…`;
}

export function removedText(count: number): string {
  return `${count} not responding ${plural(count, 'channel')} removed. You can restore removed channels in Settings.`;
}

/** The button of the notice bar: "Remove it" for one, "Remove all " and the count otherwise. */
export function removeButtonText(count: number): string {
  return count === 1 ? 'Remove it' : `Remove all ${count}`;
}

export class UnresponsiveRemoval {
  private running = false;

  constructor(private readonly host: UnresponsiveHost) {}

  get busy(): boolean {
    return this.running;
  }

  /** Removes the marked channels (favourites kept when asked); a second start is ignored. */
  async run(options: { keepFavorites?: boolean } = {}): Promise<number | undefined> {
    if (this.running) return undefined;
    this.running = true;
    try {
      const ids = [...new Set(await this.host.marked())].filter(
        (id) => !this.host.removed(id) && !(options.keepFavorites && this.host.favorite(id)));
      if (ids.length === 0) return 0;
      this.host.notice(removingText(ids.length));
      for (const batch of removalBatches(ids)) await this.host.remove(batch.channelId, batch.moreChannelIds);
      const playing = this.host.playing();
      if (playing !== undefined && ids.includes(playing)) await this.host.stop().catch(() => undefined);
      this.host.notice(removedText(ids.length));
      return ids.length;
    } finally {
      this.running = false;
    }
  }
}
