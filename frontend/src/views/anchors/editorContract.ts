// What the anchor editor hands to the parts that live inside it: the cropper
// overlay and the screen actions (capture, search region, reference image, tests).
import type { Rect } from '../../lib/types';
import type { PixelRect } from './rules';

/** new: cut new samples from an image; recrop: replace `source`; region: set the search region. */
export type CropperMode = 'new' | 'recrop' | 'region';

export interface CropperRequest {
  /** Image to open, relative to the anchors directory. */
  path: string;
  mode: CropperMode;
  /** The sample being re-cut (recrop mode). */
  source?: string;
}

/** Callbacks of the cropper into the editor state. */
export interface CropperHost {
  /** Trimmed name of the edited anchor. */
  anchorName: () => string;
  /** A new sample file was written (new mode): the editor appends it and makes it active. */
  sampleAdded: (path: string) => void;
  /**
   * A re-cut file was written (recrop mode): the editor puts it in place of the source,
   * stores the anchor and only then removes the old file. Resolves when that is done.
   */
  recropped: (source: string, newPath: string) => Promise<void>;
  /** The search region was chosen (region mode), in image pixels of the capture. */
  regionChosen: (rect: Rect) => void;
  error: (text: string) => void;
  info: (text: string) => void;
  /** The cropper closed (Done, after a region/re-crop save, or a failed open). */
  closed: () => void;
}

/** What the screen actions read of the editor and may do to it. */
export interface ScreenActionsHost {
  /** Trimmed name ('' while unnamed). */
  name: () => string;
  sampleCount: () => number;
  searchRegion: () => Rect | null;
  setSearchRegion: (rect: Rect | null) => void;
  /** Saves now when the state is changed and valid; resolves to the outcome (false when nothing was saved). */
  saveIfChanged: () => Promise<boolean>;
  openCropper: (req: CropperRequest) => void;
  clearMessages: () => void;
  error: (text: string) => void;
  info: (text: string) => void;
}

export type { PixelRect };
