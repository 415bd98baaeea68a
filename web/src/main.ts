// The page's entry: the style sheet, then the application shell, which builds every screen and
// starts the library. Pages built elsewhere mount with the context and register their primary
// page with `app.pages.register(id, page)`.
import './styles.css';
import { startApplication } from './app/app';
import { mountDiagnostics } from './diagnostics';
import { mountLibrary } from './library/library';
import { mountPlayer } from './player';
import { mountScan } from './scan/mount';

export const app = startApplication();

// The player lives in the shell's watch section, mounted once the template is in place.
const watch = document.getElementById('watch-page');
// A channel the user has not removed, as the saved catalog holds it now.
const keptChannel = (id: string) => {
  if (app.preferences.snapshot().removedChannels.includes(id)) return undefined;
  const channel = app.catalog.document.channels.find((candidate) => candidate.id === id);
  if (!channel) return undefined;
  const allowHttp = app.catalog.document.sources.find((source) => source.id === channel.sourceId)?.allowHttp === true;
  return { name: channel.name, urls: channel.urls, allowHttp };
};
const player = watch
  ? mountPlayer(watch, {
      equivalents: { revision: () => app.catalog.persistedRevision, channel: keptChannel },
      admitted: keptChannel,
    })
  : undefined;
const diagnostics = mountDiagnostics(document);
// The free-channel list reads the saved catalog page by page once start-up is ready.
const library = mountLibrary(app, player);
window.addEventListener('pagehide', () => void library?.dispose().catch(() => undefined));
// Adding channels: a playlist address (or the saved sources) scanned, checked, reviewed and saved.
const scan = mountScan(app, player, (marks) => library?.showCheckMarks(marks));
window.addEventListener('pagehide', () => void scan.dispose().catch(() => undefined));
window.addEventListener('pagehide', () => void diagnostics.dispose().catch(() => undefined));
