// The page's entry: the style sheet, then the application shell, which builds every screen and
// starts the library. Pages built elsewhere mount with the context and register their primary
// page with `app.pages.register(id, page)`.
import './styles.css';
import { startApplication } from './app/app';
import { mountPlayer } from './player';

export const app = startApplication();

// The player lives in the shell's watch section, mounted once the template is in place.
const watch = document.getElementById('watch-page');
if (watch) mountPlayer(watch);
