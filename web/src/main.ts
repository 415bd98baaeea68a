// The page's entry: the style sheet, then the application shell, which builds every screen and
// starts the library. Pages built elsewhere mount with the context, register their primary
// page with `app.pages.register(id, page)` and each owner with `app.closeOwners.register`.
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
  const channel = app.catalog.channels.find((candidate) => candidate.id === id);
  if (!channel) return undefined;
  const allowHttp = app.catalog.sources.find((source) => source.id === channel.sourceId)?.allowHttp === true;
  return { name: channel.name, urls: channel.urls, allowHttp };
};
const player = watch
  ? mountPlayer(watch, {
      equivalents: { revision: () => app.persistedCatalogRevision, channel: keptChannel },
      admitted: keptChannel,
    })
  : undefined;
if (player) {
  app.closeOwners.register('player', () => player.dispose());
  app.closeOwners.register('viewing-wake', () => player.closeWake());
}
// The stores stay open for what the other owners report on their way out; the close protocol
// flushes them last.
const diagnostics = mountDiagnostics(document);
app.closeOwners.register('diagnostics', () => diagnostics.closeViews());
// The free-channel list reads the saved catalog page by page once start-up is ready.
const library = mountLibrary(app, player);
if (library) app.closeOwners.register('channel-browser', () => library.dispose());
// Adding channels: a playlist address (or the saved sources) scanned, checked, reviewed and saved;
// its owners register themselves.
mountScan(app, player, (marks) => library?.showCheckMarks(marks));
