// The page's entry: the style sheet, then the application shell, which builds every screen and
// starts the library. Pages built elsewhere register with the context's page registry here.
import './styles.css';
import { startApplication } from './app/app';

startApplication();
