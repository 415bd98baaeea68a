// The settings dialog. Its controller (./settings.ts) is built by start-up's own settings stage,
// since the application's context reaches it (applying, saving and redrawing the settings).
import './settings.css';
import markup from './settings.html?raw';
import type { View } from '../../records/view';

export const settingsView: View<unknown> = { id: 'settings', region: 'dialogs', markup };
