// The about dialog. Its controller is built with the settings, which open it.
import './about.css';
import markup from './about.html?raw';
import type { View } from '../../records/view';

export const aboutView: View<unknown> = { id: 'about', region: 'dialogs', markup };
