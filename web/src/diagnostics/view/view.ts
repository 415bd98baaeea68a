// The diagnostics dialogs opened from Settings: the event history and the playback diagnostics.
// The stores stay open for what the other owners report on their way out; the close protocol
// flushes them last.
import './diagnostics.css';
import markup from './diagnostics.html?raw';
import type { AreaContext } from '../../records/area_context';
import type { View } from '../../records/view';
import { mountDiagnostics } from '..';

export const diagnosticsView: View<{ readonly app: AreaContext }> = {
  id: 'diagnostics',
  region: 'dialogs',
  markup,
  mount({ app }) {
    const diagnostics = mountDiagnostics(document);
    app.closeOwners.register('diagnostics', () => diagnostics.closeViews());
  },
};
