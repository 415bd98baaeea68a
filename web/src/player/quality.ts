// Video quality: the element player registers a reader and a setter for its video element, so
// the quality menu never holds an engine and goes empty when the engine changes.

export interface QualityLevel {
  index: number;
  width: number | null;
  height: number | null;
  bitrate: number | null;
  videoCodec: string | null;
  audioCodec: string | null;
}

export interface QualityReading {
  auto: boolean;
  videoWidth: number | null;
  videoHeight: number | null;
  currentLevel: number | null;
  availableLevelCount: number;
  levelsTruncated: boolean;
  availableLevels: QualityLevel[];
}

interface QualityOwner {
  read(): QualityReading | null;
  set(index: number | null): boolean;
}

const owners = new WeakMap<HTMLVideoElement, QualityOwner>();

export function registerQuality(video: HTMLVideoElement, owner: QualityOwner): () => void {
  owners.set(video, owner);
  return () => {
    if (owners.get(video) === owner) owners.delete(video);
  };
}

export function readQuality(video: HTMLVideoElement): QualityReading | null {
  return owners.get(video)?.read() ?? null;
}

export function setQuality(video: HTMLVideoElement, index: number | null): boolean {
  const owner = owners.get(video);
  if (!owner) return false;
  const done = owner.set(index);
  if (done) video.dispatchEvent(new Event('video-quality-change'));
  return done;
}

const CODEC = /^[A-Za-z0-9._,-]{1,128}$/;

/** The quality reading of a library's levels. */
export function qualityReading(
  levels: ReadonlyArray<{
    width?: number | undefined;
    height?: number | undefined;
    bitrate?: number | undefined;
    videoCodec?: string | undefined;
    audioCodec?: string | undefined;
  }>,
  auto: boolean,
  currentLevel: number,
  videoWidth: number,
  videoHeight: number,
): QualityReading {
  const known = (value: number | undefined) => (typeof value === 'number' && value > 0 ? value : null);
  const codec = (value: string | undefined) => (value && CODEC.test(value) ? value : null);
  return {
    auto,
    videoWidth: videoWidth >= 0 ? videoWidth : null,
    videoHeight: videoHeight >= 0 ? videoHeight : null,
    currentLevel: currentLevel >= 0 ? currentLevel : null,
    availableLevelCount: levels.length,
    levelsTruncated: levels.length > 64,
    availableLevels: levels.slice(0, 64).map((level, index) => ({
      index,
      width: known(level.width),
      height: known(level.height),
      bitrate: known(level.bitrate),
      videoCodec: codec(level.videoCodec),
      audioCodec: codec(level.audioCodec),
    })),
  };
}

/** " · 2.5 Mbps" for a known bitrate: at most two decimals, trailing zeros dropped. */
export function bitrateText(bitrate: number | null): string {
  if (bitrate === null) return '';
  return ` · ${String(Math.round(bitrate / 10_000) / 100)} Mbps`;
}

export interface QualityMenuItem {
  value: 'auto' | number;
  label: string;
  checked: boolean;
}

/** The button text, its title and the menu items for a reading. */
export function qualityMenu(reading: QualityReading | null): {
  disabled: boolean;
  text: string;
  title: string;
  items: QualityMenuItem[];
} {
  const disabled = !reading || (reading.availableLevels.length === 0 && !reading.levelsTruncated);
  const current = reading && reading.currentLevel !== null ? reading.availableLevels[reading.currentLevel] : undefined;
  const text = `${reading && !reading.auto ? 'Quality' : 'Auto'}${current?.height ? ` · ${current.height}p` : ''} ▴`;
  const title = reading?.levelsTruncated
    ? 'Too many renditions to safely show. Choose Auto to let the player adapt.'
    : disabled
      ? 'Quality selection is unavailable for this stream.'
      : 'Choose Auto or an advertised stream rendition. Availability does not guarantee smooth playback.';
  const items: QualityMenuItem[] = [{ value: 'auto', label: 'Auto', checked: reading?.auto ?? true }];
  if (reading && !reading.levelsTruncated) {
    for (const level of reading.availableLevels) {
      items.push({
        value: level.index,
        label: `${level.height ? `${level.height}p` : 'Resolution unknown'}${bitrateText(level.bitrate)}`,
        checked: !reading.auto && reading.currentLevel === level.index,
      });
    }
  }
  return { disabled, text, title, items };
}
