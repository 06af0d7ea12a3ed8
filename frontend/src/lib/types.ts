// JSON shapes exchanged with the back end (keys exactly as the back end writes them).

export type MatchStrategy = 'GrayscaleNcc' | 'EqualizedNcc' | 'EdgeBased' | 'OrbFeatures';

export interface ClickOffset {
  frac_x: number;
  frac_y: number;
}

export interface Sample {
  path: string;
  click_offset: ClickOffset;
}

export interface Rect {
  origin: { x: number; y: number };
  size: { w: number; h: number };
}

export interface Anchor {
  name: string;
  samples: Sample[];
  search_region: Rect | null;
  threshold: number;
  strategies: MatchStrategy[];
  prefilter: boolean;
}

export interface Project {
  root: string;
  meta: { name: string };
}

export interface RecentEntry {
  path: string;
  name: string;
  exists: boolean;
}

/** Numbers may be null on the way out: an empty settings field is sent as null. */
export interface AppConfig {
  screen_width: number | null;
  screen_height: number | null;
  recorder_crop_radius: number | null;
}

export interface BootstrapResult {
  project: Project;
  config: AppConfig;
  recents: RecentEntry[];
}

export interface RuntimeStatus {
  ready?: boolean;
  anchor_count?: number;
  /** Why the runtime has no mouse and keyboard (only present then). */
  input_unavailable?: string;
  /** Why it has none yet: the desktop's permission dialog is open (only present then). */
  input_waiting?: string;
  /** Where the open project's folder went, or that it is gone (only present then). */
  project_lost?: string;
  /** The desktop's keyboard layout when it is readable and not German. */
  keyboard_layout?: string;
  /** The captured screen and each monitor the input reaches in it. */
  input_geometry?: string;
  /** The part of the screen no input reaches, with the setting that mends it. */
  input_unreachable?: string;
  [key: string]: unknown;
}

export interface CaptureCapability {
  screenshot: boolean;
  screencast: boolean;
  probed: boolean;
  /** Why no capture is possible on this desktop (only present then). */
  unavailable?: string;
}

export interface LogLine {
  seq: number;
  level: string;
  message: string;
  timestamp_ms: number;
}

export interface LocateStats {
  cache_hits: number;
  region_hits: number;
  fullscreen_hits: number;
  misses: number;
  cache_us: number;
  region_us: number;
  fullscreen_us: number;
}

export interface LocateEvent {
  ts_ms: number;
  anchor: string;
  path: string;
  found: boolean;
  score: number;
  strategy: string;
  duration_us: number;
  matched_sample: string | null;
}

export interface AnchorTestResult {
  found: boolean;
  matched: boolean;
  score: number;
  threshold: number;
  x: number;
  y: number;
  w: number;
  h: number;
  strategy: string;
  per_strategy: { strategy: string; score: number; found: boolean; available: boolean }[];
  per_sample: { name: string; score: number; found: boolean }[];
}

export interface MoveTestResult {
  found: boolean;
  click_x: number;
  click_y: number;
  score: number;
  threshold: number;
}

export interface SampleDeleteResult {
  anchor_deleted: boolean;
  remaining_samples: number;
}

export interface ScriptEntry {
  name: string;
  relative_path: string;
}

export interface RecordingArmAnswer {
  armed: false;
  reason: 'no_pointer_device';
}

export interface RecordingResult {
  event_count: number;
  anchor_names: string[];
  script: string;
  session_id: string;
  dedup_groups: number;
  clicks_with_cursor_free_crop: number;
  clicks_with_cursor_in_crop: number;
}
