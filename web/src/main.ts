// The page's entry: the shell's style sheet, then the application, which composes the views'
// markup into the shell and builds its own controllers, then every view's controller. A new
// view registers in views.ts; its owners register with `app.closeOwners.register`.
import './styles.css';
import { startApplication } from './app/app';
import { views } from './views';

export const app = startApplication(views);
views.mount({ app, mounted: {} });
