// For unit tests: a player controller whose engine reports, for each started selection, the
// event a test script names (an immediate refusal, progress, ...).
import { PlayerController, type Selection } from './controller';
import type { Engine, EngineEvent } from './engine';
import { ResourceLedger } from './ledger';

export const refused: EngineEvent = { type: 'error', failure: { code: 'access', retryable: false, message: 'refused' } };

export function scriptedController(outcome: (selection: Selection) => EngineEvent, started: Selection[] = []): PlayerController {
  return new PlayerController(
    (report) =>
      ({
        start: async (selection) => {
          started.push(selection);
          queueMicrotask(() => report(outcome(selection)));
        },
        pause() {},
        resume() {},
        setMuted() {},
        setVolume() {},
        dispose: async () => undefined,
      }) as Engine,
    undefined,
    new ResourceLedger(),
  );
}
