// What an inspection of an address answers, whoever did the reading (the core or the page):
// the kind of content, a normalised media type, and the failures callers tell apart by code.
// Kept apart from the inspections themselves so that every reader, and the player's probe,
// check a reply by the same rules.

export {
  FAILURE_CODES,
  InspectionFailure,
  isHeaderText,
  isMediaKind,
  MEDIA_KINDS,
  normalizeMime,
  readSourceInspection,
  type HealthInspection,
  type MediaKind,
} from '../native/address_reading_replies';
