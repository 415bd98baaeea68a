// Mounts the scan on the shell: the controller over the core, the engine and its review
// dialog, opened from "Add channels". Returns the disposal that the page hide runs.
import type { AppContext } from '../app/types';
import type { MountedPlayer } from '../player';
import { exposeDebugGetter } from '../app/context';
import { showDialog } from '../app/navigation';
import { installed, invoke } from '../native/bridge';
import { createScanController } from './scan_controller';
import { createScanDialog } from './scan_dialog';
import { SourceScan } from './scan_engine';

const PLAYING = new Set(['connecting', 'playing', 'buffering', 'reconnecting']);

export function mountScan(context: AppContext, player: MountedPlayer | undefined): { dispose(): Promise<void> } {
  let dialog: ReturnType<typeof createScanDialog> | undefined;
  const controller = createScanController(context, {
    bridge: { invoke },
    available: installed,
    onChange: () => dialog?.render(),
    playing: () => !!player && PLAYING.has(player.snapshot().state),
  });
  const engine = new SourceScan(controller.host);
  dialog = createScanDialog({
    engine,
    element: context.element,
    savedSources: () => context.catalog.sources,
    open: showDialog,
  });
  exposeDebugGetter('__ZORV_SCAN__', () => engine.snapshot());
  exposeDebugGetter('__ZORV_MEDIA_PREFLIGHT_DIAGNOSTICS__', () => controller.mediaDiagnostics());
  const button = context.element('import-button');
  const onImport = () => {
    if (context.applicationClosing || context.importRunning || context.transferBusy) return;
    dialog?.open();
  };
  button.addEventListener('click', onImport);
  return {
    async dispose() {
      button.removeEventListener('click', onImport);
      dialog?.dispose();
      await engine.dispose();
      await controller.dispose();
    },
  };
}
