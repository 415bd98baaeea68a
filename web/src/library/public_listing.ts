// A public listing page read through the core's page inspection (HTTPS only, same origin to the
// end), for the game finder, the school directory and the NFL game dates.
import { requestNative, shellBridge } from '../native/bridge';
import { listingReader } from './game_finder';

export const readPublicListing = listingReader((url, requestId, signal) =>
  requestNative({ invoke: shellBridge.invoke, idFactory: () => requestId }, 'inspect_discovery_page', { url, allowHttp: false, publicListing: true }, {
    signal,
    failure: (failure) => {
      throw new Error(typeof failure === 'string' ? failure : 'The listing could not be read.');
    },
  }));
