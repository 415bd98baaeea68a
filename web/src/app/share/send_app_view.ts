// The send-app dialog's markup. Its controller is built with the settings, whose head and About
// open it.
import './send_app.css';
import markup from './send_app.html?raw';
import type { View } from '../../records/view';

export const sendAppView: View<unknown> = { id: 'send-app', region: 'dialogs', markup };
