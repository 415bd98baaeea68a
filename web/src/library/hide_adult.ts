// The settings checkbox that hides adult channels: it mirrors the stored viewing settings, and a
// change writes them; a refused write puts the box back and says why. Every value that arrives
// is applied to the list.
import type { ViewingSettingsClient } from './viewing_settings';

export function mountHideAdult(
  box: HTMLInputElement,
  settings: ViewingSettingsClient,
  apply: (hideAdult: boolean) => void,
  notice: (text: string) => void,
): { dispose(): void } {
  let disposed = false;
  const show = (hideAdult: boolean): void => {
    box.checked = hideAdult;
    apply(hideAdult);
  };
  const unsubscribe = settings.subscribe((current) => {
    if (!disposed) show(current.hideAdult);
  });
  show(settings.current().hideAdult);
  // An unreadable setting keeps adult channels hidden.
  void settings.load().catch(() => undefined);
  const onChange = async (): Promise<void> => {
    const wanted = box.checked;
    box.disabled = true;
    try {
      await settings.setHideAdult(wanted);
    } catch (error) {
      if (disposed) return;
      box.checked = !wanted;
      notice(error instanceof Error && error.message ? error.message : 'This setting could not be saved.');
    } finally {
      box.disabled = false;
    }
  };
  box.addEventListener('change', onChange);
  return {
    dispose() {
      disposed = true;
      unsubscribe();
      box.removeEventListener('change', onChange);
    },
  };
}
