// Subtitle choices that a picture path other than the video element offers for it (a host that
// draws the picture itself lists its own text tracks). The captions button reads them through
// this registry, keyed by the element, and falls back to the element's own tracks without them.

export interface SubtitleTrack {
  id: string;
  label: string;
  language: string;
  selected: boolean;
  supported: boolean;
}

export interface SubtitleChoices {
  tracks: readonly SubtitleTrack[];
  /** Shows the track with this id, or none for null; false when the path refused. */
  select(id: string | null): boolean | Promise<boolean>;
}

const choices = new WeakMap<HTMLVideoElement, SubtitleChoices>();

/** Registers (or with undefined clears) the element's choices and tells the captions button. */
export function setSubtitleChoices(video: HTMLVideoElement, offered: SubtitleChoices | undefined): void {
  if (offered) choices.set(video, offered);
  else choices.delete(video);
  video.dispatchEvent(new Event('subtitle-choices-change'));
}

export function subtitleChoices(video: HTMLVideoElement): SubtitleChoices | undefined {
  return choices.get(video);
}

/** The language's name in the user's language, when the platform knows it. */
function languageName(code: string): string | undefined {
  try {
    const names = new Intl.DisplayNames([globalThis.navigator?.language ?? 'en'], { type: 'language', fallback: 'none' });
    return names.of(code);
  } catch {
    return undefined;
  }
}

/** A track's name: its label, else its language's name, else the code, else "Subtitles N". */
export function subtitleName(track: SubtitleTrack, index: number, language: (code: string) => string | undefined = languageName): string {
  if (track.label.trim() !== '') return track.label;
  if (track.language.trim() !== '') return language(track.language) ?? track.language;
  return `Subtitles ${index + 1}`;
}

export interface SubtitleButton {
  disabled: boolean;
  pressed: boolean;
  label: string;
  /** What a click shows next: the following supported track, or null (off) after the last. */
  next: string | null;
}

export function subtitleButton(offered: SubtitleChoices, language?: (code: string) => string | undefined): SubtitleButton {
  const supported = offered.tracks.filter((track) => track.supported);
  const at = supported.findIndex((track) => track.selected);
  const selected = at >= 0 ? supported[at] : undefined;
  const label = supported.length === 0 ? 'No subtitles'
    : selected ? `Subtitles: ${subtitleName(selected, at, language)}`
    : 'Subtitles off';
  const next = supported.length === 0 ? null : at < 0 ? supported[0]!.id : (supported[at + 1]?.id ?? null);
  return { disabled: supported.length === 0, pressed: selected !== undefined, label, next };
}
