// The page's entry: the style sheet, then the application shell, which builds every screen and
// starts the library. Pages built elsewhere mount with the context and register their primary
// page with `app.pages.register(id, page)`.
import './styles.css';
import { startApplication } from './app/app';
import { mountLibrary } from './library/library';
import { mountPlayer } from './player';
import { mountScan } from './scan/mount';

export const app = startApplication();

// The player lives in the shell's watch section, mounted once the template is in place.
const watch = document.getElementById('watch-page');
const player = watch ? mountPlayer(watch) : undefined;
// The free-channel list reads the saved catalog page by page once start-up is ready.
const library = mountLibrary(app, player);
window.addEventListener('pagehide', () => void library?.dispose().catch(() => undefined));
// Adding channels: a playlist address (or the saved sources) scanned, checked, reviewed and saved.
const scan = mountScan(app, player);
window.addEventListener('pagehide', () => void scan.dispose().catch(() => undefined));
