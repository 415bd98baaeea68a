// The player dock's channel actions: the favourite star and "Remove channel" for the channel
// that plays. They act through the same favourite toggle and removal as the list's rows.
import type { MountedPlayer, PlayerSnapshot } from '../player';

export interface DockFavorite {
  disabled: boolean;
  text: string;
  pressed: boolean;
  busy: boolean;
}

/**
 * What the dock's favourite button shows for a selection: only a live channel of the free
 * catalog can be a favourite here; a pending toggle shows the wanted state and is busy.
 */
export function dockFavorite(channelId: string | undefined, favorite: (id: string) => boolean, pending: (id: string) => boolean | undefined): DockFavorite {
  if (channelId === undefined) return { disabled: true, text: '☆ Favorite', pressed: false, busy: false };
  const wanted = pending(channelId);
  const on = wanted ?? favorite(channelId);
  return { disabled: false, text: on ? '★ Favorite' : '☆ Favorite', pressed: on, busy: wanted !== undefined };
}

/** The free catalog channel a snapshot plays, when it is one the user keeps. */
export function dockChannel(snapshot: PlayerSnapshot, kept: (id: string) => boolean): string | undefined {
  const selection = snapshot.selection;
  if (!selection || selection.playMode === 'on-demand' || snapshot.state === 'disposed') return undefined;
  return kept(selection.id) ? selection.id : undefined;
}

export function mountDockActions(
  player: MountedPlayer,
  actions: {
    kept(id: string): boolean;
    favorite(id: string): boolean;
    pending(id: string): boolean | undefined;
    toggle(id: string): void;
    remove(id: string): Promise<void>;
    failed(error: unknown): void;
  },
): { draw(): void; dispose(): void } {
  const star = document.getElementById('favorite-button') as HTMLButtonElement | null;
  const remove = document.getElementById('remove-channel') as HTMLButtonElement | null;
  if (!star || !remove) return { draw: () => undefined, dispose: () => undefined };
  let removing = false;
  const current = () => dockChannel(player.snapshot(), actions.kept);
  const draw = () => {
    const id = current();
    const shown = dockFavorite(id, actions.favorite, actions.pending);
    star.disabled = shown.disabled;
    star.textContent = shown.text;
    star.setAttribute('aria-pressed', String(shown.pressed));
    star.toggleAttribute('aria-busy', shown.busy);
    remove.disabled = id === undefined || removing;
  };
  const onStar = () => {
    const id = current();
    if (id !== undefined) actions.toggle(id);
  };
  const onRemove = () => {
    const id = current();
    if (id === undefined || removing) return;
    removing = true;
    draw();
    void actions.remove(id).catch(actions.failed).finally(() => {
      removing = false;
      draw();
    });
  };
  star.addEventListener('click', onStar);
  remove.addEventListener('click', onRemove);
  const unsubscribe = player.subscribe(draw);
  draw();
  return {
    draw,
    dispose() {
      unsubscribe();
      star.removeEventListener('click', onStar);
      remove.removeEventListener('click', onRemove);
    },
  };
}
