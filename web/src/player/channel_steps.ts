// Channel up and down while watching. The player owns the keys but not the list: the library
// hands it a stepper, so the player never needs to know where channels come from.

export type ChannelStep = 1 | -1;
export type ChannelStepper = (step: ChannelStep) => Promise<void>;

export const REMOTE_COMMAND_FAILED = 'The remote command could not finish. Try the on-screen control.';

const STEP_KEYS: Readonly<Record<string, ChannelStep>> = {
  ChannelUp: 1,
  MediaTrackNext: 1,
  ChannelDown: -1,
  MediaTrackPrevious: -1,
};

/** The step a key asks for, or undefined for a key that does not step channels. */
export function channelStepOf(key: string): ChannelStep | undefined {
  return Object.hasOwn(STEP_KEYS, key) ? STEP_KEYS[key] : undefined;
}

/**
 * Whether a media key is acted on: the volume keys always; every other key only while no dialog
 * is open. Holding a key repeats only the volume keys and channel up and down.
 */
export function mediaKeyAdmitted(key: string, repeat: boolean, dialogOpen: boolean): boolean {
  const volume = key.startsWith('AudioVolume');
  if (dialogOpen && !volume) return false;
  return !repeat || volume || key === 'ChannelUp' || key === 'ChannelDown';
}

/** The one stepper the player calls; the library that set it takes it away when it goes. */
export class ChannelSteps {
  private stepper: ChannelStepper | undefined;

  constructor(private readonly notice: (text: string) => void) {}

  /** Installs `stepper`; the returned function removes it unless another has replaced it. */
  set(stepper: ChannelStepper): () => void {
    this.stepper = stepper;
    return () => {
      if (this.stepper === stepper) this.stepper = undefined;
    };
  }

  /** Steps one channel; false when nothing can step. A failed step is a notice, an aborted one silent. */
  step(step: ChannelStep): boolean {
    const stepper = this.stepper;
    if (!stepper) return false;
    let running: Promise<void>;
    try {
      running = stepper(step);
    } catch (error) {
      running = Promise.reject(error);
    }
    running.catch((error: unknown) => {
      if (error instanceof DOMException && error.name === 'AbortError') return;
      this.notice(REMOTE_COMMAND_FAILED);
    });
    return true;
  }
}
