// Voice search: the recognizer client that drives one recognition at a time in the core (with a
// hard deadline, cancelled once and only once), and the microphone button beside the search box
// that puts the final transcript into the box as if it had been typed.
import { callNative, installed as shellInstalled, type NativeBridge } from '../native/bridge';
import type { SpeechCapabilities } from '../native/commands';

export type SpeechFailure =
  | 'permission-denied' | 'microphone-unavailable' | 'language-unavailable' | 'network' | 'timeout' | 'service-unavailable';

export type SpeechOutcome =
  | { status: 'final'; transcript: string }
  | { status: 'canceled' }
  | { status: 'no-match' }
  | { status: 'failed'; reason: SpeechFailure };

export interface SpeechCapability {
  available: boolean;
  mode: 'on-device' | 'cloud' | 'unknown';
  reason?: 'unsupported' | 'service-unavailable';
  languages: readonly string[];
}

export interface RecognitionRequest {
  language: string;
  deadlineMs: number;
  allowCloud: boolean;
  signal?: AbortSignal;
}

const RECOGNITION_LIMIT_MS = 15_000;
const LANGUAGE = /^[A-Za-z]{2,8}(-[A-Za-z0-9]{1,8})*$/;
const UNAVAILABLE: SpeechCapability = { available: false, mode: 'unknown', reason: 'unsupported', languages: [] };
const failed = (reason: SpeechFailure): SpeechOutcome => ({ status: 'failed', reason });

export const FINISH_FAILED = 'Voice input could not finish; type your search instead.';
export const CANCEL_UNCONFIRMED = 'Voice input cancellation could not be confirmed.';

const CODE_OUTCOMES: Readonly<Record<string, SpeechOutcome>> = {
  'speech-canceled': { status: 'canceled' },
  'speech-background': { status: 'canceled' },
  'speech-no-match': { status: 'no-match' },
  'speech-no-input': { status: 'no-match' },
  'speech-permission-required': failed('permission-denied'),
  'speech-permission-denied': failed('permission-denied'),
  'speech-microphone-unavailable': failed('microphone-unavailable'),
  'speech-language-unsupported': failed('language-unavailable'),
  'speech-language-unavailable': failed('language-unavailable'),
  'speech-network-failed': failed('network'),
  'speech-timeout': failed('timeout'),
};

function errorCode(error: unknown): string {
  if (typeof error === 'string') return error;
  return error instanceof Error ? error.message : '';
}

/** The outcome a core error code stands for; an unknown code is a service failure. */
export function outcomeOfCode(code: string): SpeechOutcome {
  return CODE_OUTCOMES[code] ?? failed('service-unavailable');
}

/** What the core's capabilities offer; on a desktop only on-device recognition counts. */
export function capabilityOf(reply: SpeechCapabilities): SpeechCapability {
  const available = reply.onDeviceAvailable || (reply.platform === 'android' && reply.serviceAvailable);
  if (!available) {
    return { available: false, mode: 'unknown', reason: reply.platform === 'android' ? 'service-unavailable' : 'unsupported', languages: [] };
  }
  return { available: true, mode: reply.onDeviceAvailable ? 'on-device' : 'cloud', languages: [] };
}

interface Recognition {
  requestId: string;
  started: boolean; // speech_start was sent
  canceled: boolean;
  timedOut: boolean;
  cancelSent?: Promise<boolean>;
}

export class SpeechRecognizerClient {
  private active: Recognition | undefined;
  private unconfirmed = false;
  private disposed = false;

  constructor(
    private readonly bridge: Pick<NativeBridge, 'invoke'>,
    private readonly installed: () => boolean = shellInstalled,
  ) {}

  async capability(): Promise<SpeechCapability> {
    if (this.disposed || !this.installed()) return UNAVAILABLE;
    try {
      return capabilityOf(await callNative(this.bridge, 'speech_capabilities'));
    } catch {
      return { available: false, mode: 'unknown', reason: 'service-unavailable', languages: [] };
    }
  }

  /** One recognition; never rejects. */
  async recognize(request: RecognitionRequest): Promise<SpeechOutcome> {
    if (this.disposed || this.active || this.unconfirmed || !this.installed()) return failed('service-unavailable');
    if (request.language.length > 64 || !LANGUAGE.test(request.language)) return failed('language-unavailable');
    const remaining = request.deadlineMs - Date.now();
    if (!(remaining > 0)) return failed('timeout');
    const recognition: Recognition = { requestId: crypto.randomUUID(), started: false, canceled: false, timedOut: false };
    this.active = recognition;
    const timer = setTimeout(() => {
      recognition.timedOut = true;
      void this.sendCancel(recognition);
    }, Math.min(remaining, RECOGNITION_LIMIT_MS));
    const onAbort = (): void => {
      recognition.canceled = true;
      void this.sendCancel(recognition);
    };
    request.signal?.addEventListener('abort', onAbort);
    if (request.signal?.aborted) onAbort();
    let outcome: SpeechOutcome;
    try {
      outcome = await this.run(recognition, request);
    } catch (error) {
      outcome = outcomeOfCode(errorCode(error));
    } finally {
      clearTimeout(timer);
      request.signal?.removeEventListener('abort', onAbort);
    }
    if (recognition.cancelSent && !(await recognition.cancelSent)) {
      this.unconfirmed = true; // the core may still listen: no new recognition
      outcome = failed('service-unavailable');
    } else if (recognition.timedOut) {
      outcome = failed('timeout');
    } else if (recognition.canceled || this.disposed) {
      outcome = { status: 'canceled' };
    }
    if (this.active === recognition) this.active = undefined;
    return outcome;
  }

  private async run(recognition: Recognition, request: RecognitionRequest): Promise<SpeechOutcome> {
    const stopped = () => recognition.canceled || recognition.timedOut || this.disposed;
    let capabilities: SpeechCapabilities;
    try {
      capabilities = await callNative(this.bridge, 'speech_capabilities');
    } catch {
      return failed('service-unavailable');
    }
    const cloudAllowed = capabilities.platform === 'android' && capabilities.serviceAvailable && request.allowCloud;
    if (!capabilities.onDeviceAvailable && !cloudAllowed) return failed('service-unavailable');
    if (stopped()) return { status: 'canceled' };
    if (!capabilities.permissionGranted) {
      const permission = await callNative(this.bridge, 'speech_request_permission', { requestId: recognition.requestId });
      if (permission.granted !== true) return failed('permission-denied');
      if (stopped()) return { status: 'canceled' };
    }
    recognition.started = true;
    const result = await callNative(this.bridge, 'speech_start', {
      requestId: recognition.requestId,
      language: request.language,
      allowCloud: request.allowCloud,
    });
    return { status: 'final', transcript: result.text.trim() };
  }

  // Once per recognition; resolves with whether the core confirmed it.
  private sendCancel(recognition: Recognition): Promise<boolean> {
    recognition.cancelSent ??= callNative(this.bridge, 'speech_cancel', { requestId: recognition.requestId }).then(
      () => true,
      () => false,
    );
    return recognition.cancelSent;
  }

  /** Asks the running recognition to end and deliver what it heard. */
  async finish(): Promise<void> {
    const recognition = this.active;
    if (!recognition) return;
    if (!recognition.started) return this.cancel();
    try {
      await callNative(this.bridge, 'speech_end', { requestId: recognition.requestId });
    } catch {
      await this.cancel().catch(() => undefined);
      throw new Error(FINISH_FAILED);
    }
  }

  async cancel(): Promise<void> {
    const recognition = this.active;
    if (!recognition) return;
    recognition.canceled = true;
    if (!(await this.sendCancel(recognition))) throw new Error(CANCEL_UNCONFIRMED);
  }

  dispose(): void {
    this.disposed = true;
    if (this.active) void this.cancel().catch(() => undefined);
  }
}

export type SpeechButtonState = 'idle' | 'listening' | 'ending' | 'disposed';

const LABELS: Record<SpeechButtonState, string> = {
  idle: 'Voice search',
  listening: 'Stop voice input',
  ending: 'Finishing voice input…',
  disposed: 'Voice search',
};

const OUTCOME_NOTICES: Readonly<Record<SpeechFailure | 'no-match', string>> = {
  'no-match': 'No speech was recognized. Type your search or try again.',
  'permission-denied': 'Microphone permission was declined. Type your search instead.',
  'microphone-unavailable': 'No microphone is available: check that one is connected and the sound system is running, or type your search instead.',
  'language-unavailable': 'On-device recognition for this language is unavailable. Type your search instead.',
  timeout: 'Voice input timed out. Type your search or try again.',
  network: 'Voice input is unavailable. Type your search instead.',
  'service-unavailable': 'Voice input is unavailable. Type your search instead.',
};

export const HIDDEN_PAGE = 'Open the app to use voice search.';
export const UNAVAILABLE_NOTICE = 'Voice search is unavailable. Type your search instead.';
export const UNUSABLE_RESULT = 'Voice result could not be used. Type a shorter search instead.';
export const SPEECH_FINAL_EVENT = 'speech-search-final';
const CONTROL = /[\u0000-\u001f\u007f-\u009f]/;

export interface SpeechSearchOptions {
  recognizer: SpeechRecognizerClient;
  notice: (text: string) => void;
  /** The page's language tag. */
  language?: () => string;
}

export interface SpeechSearch {
  retarget(container: HTMLElement, input: HTMLInputElement): void;
  dispose(): Promise<void>;
}

// The recognizers know regional tags ("en-US"), so a bare page language ("en") gives way to the
// browser's tag for the same language.
function pageLanguage(): string {
  const page = document.documentElement.lang;
  const browser = navigator.language;
  if (page.includes('-')) return page;
  if (page && browser.toLowerCase().startsWith(`${page.toLowerCase()}-`)) return browser;
  return page === '' && browser ? browser : page === 'en' || page === '' ? 'en-US' : page;
}

/** The microphone button `button` for the search field `input`. */
export function speechSearch(button: HTMLButtonElement, input: HTMLInputElement, options: SpeechSearchOptions): SpeechSearch {
  const { recognizer, notice } = options;
  let state: SpeechButtonState = 'idle';
  let session: { abort: AbortController; started: boolean; expired: boolean } | undefined;
  let field = input;
  let ownInput = false;

  const show = (next: SpeechButtonState): void => {
    state = next;
    button.dataset['state'] = next;
    button.setAttribute('aria-label', LABELS[next]);
    button.title = LABELS[next];
    button.setAttribute('aria-pressed', String(next === 'listening'));
    button.setAttribute('aria-busy', String(next === 'listening' || next === 'ending'));
    button.disabled = next === 'ending' || next === 'disposed';
  };

  const deliver = (transcript: string): void => {
    const limit = Math.min(512, field.maxLength > 0 ? field.maxLength : 512);
    if (transcript === '' || [...transcript].length > limit || CONTROL.test(transcript)) {
      notice(UNUSABLE_RESULT);
      return;
    }
    field.value = transcript;
    ownInput = true;
    field.dispatchEvent(new Event('input', { bubbles: true }));
    ownInput = false;
    field.dispatchEvent(new Event(SPEECH_FINAL_EVENT, { bubbles: true })); // the transcript is the field's value
    field.focus();
    field.setSelectionRange(transcript.length, transcript.length);
  };

  const run = async (): Promise<void> => {
    const current = { abort: new AbortController(), started: false, expired: false };
    session = current;
    show('listening');
    try {
      const capability = await recognizer.capability();
      if (session !== current) return;
      if (!capability.available || capability.mode !== 'on-device') {
        // This core never offers an online service, so there is no consent to ask for.
        notice(UNAVAILABLE_NOTICE);
        return;
      }
      const expiry = setTimeout(() => {
        current.expired = true;
        current.abort.abort();
      }, RECOGNITION_LIMIT_MS);
      current.started = true;
      const outcome = await recognizer
        .recognize({
          language: (options.language ?? pageLanguage)(),
          deadlineMs: Date.now() + RECOGNITION_LIMIT_MS,
          allowCloud: false,
          signal: current.abort.signal,
        })
        .finally(() => clearTimeout(expiry));
      if (current.expired) {
        notice(OUTCOME_NOTICES.timeout);
      } else if (outcome.status === 'final') {
        deliver(outcome.transcript);
      } else if (outcome.status === 'no-match') {
        notice(OUTCOME_NOTICES['no-match']);
      } else if (outcome.status === 'failed') {
        notice(OUTCOME_NOTICES[outcome.reason]);
      }
    } catch {
      notice(OUTCOME_NOTICES['service-unavailable']);
    } finally {
      if (session === current) session = undefined;
    }
    try {
      await recognizer.cancel();
      if (state !== 'disposed') show('idle');
    } catch {
      notice(CANCEL_UNCONFIRMED);
      if (state !== 'disposed') show('ending');
    }
  };

  const end = (): void => {
    const current = session;
    if (!current || state !== 'listening') return;
    show('ending');
    if (current.started) {
      recognizer.finish().catch((error: unknown) => notice(errorCode(error) || FINISH_FAILED));
    } else {
      current.abort.abort();
    }
  };
  const cancelSession = (): void => session?.abort.abort();

  const onPress = (): void => {
    if (state === 'idle') {
      if (document.hidden) return notice(HIDDEN_PAGE);
      void run();
    } else if (state === 'listening') {
      end();
    }
  };
  const onTyped = (): void => {
    if (!ownInput) cancelSession();
  };
  const onVisibility = (): void => {
    if (document.hidden) cancelSession();
  };

  button.hidden = false;
  show('idle');
  button.addEventListener('click', onPress);
  field.addEventListener('input', onTyped);
  document.addEventListener('visibilitychange', onVisibility);
  window.addEventListener('pagehide', cancelSession);

  return {
    retarget(container, next) {
      const moving = state;
      button.disabled = true;
      field.removeEventListener('input', onTyped);
      container.append(button);
      field = next;
      field.addEventListener('input', onTyped);
      show(moving);
    },
    async dispose() {
      cancelSession();
      show('disposed');
      button.removeEventListener('click', onPress);
      field.removeEventListener('input', onTyped);
      document.removeEventListener('visibilitychange', onVisibility);
      window.removeEventListener('pagehide', cancelSession);
      recognizer.dispose();
    },
  };
}
