// The page's entry: the style sheet, then the application shell, which builds every screen and
// starts the library. Pages built elsewhere mount with the context and register their primary
// page with `app.pages.register(id, page)`.
import './styles.css';
import { startApplication } from './app/app';

export const app = startApplication();
