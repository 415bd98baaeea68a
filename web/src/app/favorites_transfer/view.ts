// The "Share Favorites" dialog: its controller is built at mount and opened from About.
import './favorites_transfer.css';
import markup from './favorites_transfer.html?raw';
import type { AreaContext } from '../../records/area_context';
import type { View } from '../../records/view';
import { mountFavoritesTransfer } from './panel';

export const favoritesTransferView: View<{ readonly app: AreaContext }> = {
  id: 'favorites-transfer',
  region: 'dialogs',
  markup,
  mount({ app }) {
    mountFavoritesTransfer(app);
  },
};
