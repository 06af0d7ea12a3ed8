// Pure rules of the anchor list, editor and cropper, kept apart from the components
// so that they can be checked as tables.
import type { Anchor, MatchStrategy } from '../../lib/types';

export const STRATEGY_ORDER: MatchStrategy[] = ['GrayscaleNcc', 'EqualizedNcc', 'EdgeBased', 'OrbFeatures'];

/** What the editor edits: the anchor as it will be saved. */
export type EditorState = Anchor;

/** Comparable text of an editor state; strategy order alone is no change. */
export function snapshot(s: EditorState): string {
  return JSON.stringify({
    name: s.name.trim(),
    samples: s.samples,
    search_region: s.search_region,
    threshold: s.threshold,
    strategies: [...s.strategies].sort(),
    prefilter: s.prefilter,
  });
}

export function isValid(s: EditorState): boolean {
  return s.name.trim() !== '' && s.samples.length > 0 && s.strategies.length > 0;
}

/** The ticked strategies in the order the runtime should try them. */
export function orderedStrategies(ticked: Iterable<MatchStrategy>): MatchStrategy[] {
  const set = new Set(ticked);
  return STRATEGY_ORDER.filter((s) => set.has(s));
}

export function toAnchor(s: EditorState): Anchor {
  return {
    name: s.name.trim(),
    samples: s.samples,
    search_region: s.search_region,
    threshold: s.threshold,
    strategies: orderedStrategies(s.strategies),
    prefilter: s.prefilter,
  };
}

export function clamp(v: number, lo: number, hi: number): number {
  return Math.min(hi, Math.max(lo, v));
}

export function clamp01(v: number): number {
  return clamp(v, 0, 1);
}

/** "3 Bilder · t=0.85": the singular word only for exactly one sample. */
export function metaLine(count: number, threshold: number, singular: string, plural: string): string {
  return `${count} ${count === 1 ? singular : plural} · t=${threshold.toFixed(2)}`;
}

/** Countdown field: not a number → 5; else rounded and kept within 1..60 (empty counts as 0). */
export function normaliseCountdown(raw: string | number | null | undefined): number {
  const n = typeof raw === 'number' ? raw : raw == null || String(raw).trim() === '' ? 0 : Number(raw);
  if (Number.isNaN(n)) return 5;
  return clamp(Math.round(n), 1, 60);
}

// ---- cropper geometry (selection in fractions of the image) ----

export interface Selection {
  x1: number;
  y1: number;
  x2: number;
  y2: number;
}

export const ZOOM_MIN = 0.1;
export const ZOOM_MAX = 12;
export const MIN_CROP_PX = 4;

export function normalise(s: Selection): Selection {
  return {
    x1: Math.min(s.x1, s.x2),
    y1: Math.min(s.y1, s.y2),
    x2: Math.max(s.x1, s.x2),
    y2: Math.max(s.y1, s.y2),
  };
}

/** Whole pixels, halves going up. */
function roundHalfUp(v: number): number {
  return Math.round(v);
}

export interface PixelRect {
  x: number;
  y: number;
  w: number;
  h: number;
}

export function pixelRect(sel: Selection, naturalW: number, naturalH: number): PixelRect {
  const n = normalise(sel);
  return {
    x: roundHalfUp(n.x1 * naturalW),
    y: roundHalfUp(n.y1 * naturalH),
    w: roundHalfUp((n.x2 - n.x1) * naturalW),
    h: roundHalfUp((n.y2 - n.y1) * naturalH),
  };
}

export function cropBigEnough(r: PixelRect): boolean {
  return r.w >= MIN_CROP_PX && r.h >= MIN_CROP_PX;
}

export function clampZoom(z: number): number {
  return clamp(z, ZOOM_MIN, ZOOM_MAX);
}

export function zoomIn(z: number): number {
  return clampZoom(z * 1.25);
}

export function zoomOut(z: number): number {
  return clampZoom(z / 1.25);
}

/** Wheel down (positive delta) zooms out by 1.15, anything else zooms in. */
export function wheelZoom(z: number, deltaY: number): number {
  return clampZoom(deltaY > 0 ? z / 1.15 : z * 1.15);
}

/** Scroll offsets that keep the image point under the pointer in place after a zoom. */
export function scrollAfterZoom(oldScroll: number, pointer: number, ratio: number): number {
  return (oldScroll + pointer) * ratio - pointer;
}

/** Zoom that fits the image in the canvas; fitting never enlarges. */
export function fitZoom(canvasW: number, canvasH: number, naturalW: number, naturalH: number): number {
  const aw = Math.max(100, canvasW - 40);
  const ah = Math.max(100, canvasH - 40);
  return clamp(Math.min(aw / naturalW, ah / naturalH), ZOOM_MIN, 1);
}

export type Corner = 'tl' | 'tr' | 'bl' | 'br';

/** The corner that stays put while the given handle is dragged. */
export function fixedCorner(sel: Selection, handle: Corner): { x: number; y: number } {
  const n = normalise(sel);
  switch (handle) {
    case 'br':
      return { x: n.x1, y: n.y1 };
    case 'tl':
      return { x: n.x2, y: n.y2 };
    case 'tr':
      return { x: n.x1, y: n.y2 };
    case 'bl':
      return { x: n.x2, y: n.y1 };
  }
}

/** Moves keep the size and stop at the image edges. */
export function moveSelection(start: Selection, from: { x: number; y: number }, to: { x: number; y: number }): Selection {
  const n = normalise(start);
  const w = n.x2 - n.x1;
  const h = n.y2 - n.y1;
  const x1 = clamp(n.x1 + (to.x - from.x), 0, 1 - w);
  const y1 = clamp(n.y1 + (to.y - from.y), 0, 1 - h);
  return { x1, y1, x2: x1 + w, y2: y1 + h };
}

/** Pointer position as fractions of a box, or null for a box of zero size. */
export function fractionIn(
  box: { left: number; top: number; width: number; height: number },
  clientX: number,
  clientY: number,
): { x: number; y: number } | null {
  if (box.width <= 0 || box.height <= 0) return null;
  return { x: clamp01((clientX - box.left) / box.width), y: clamp01((clientY - box.top) / box.height) };
}

/** Ctrl/Meta shortcuts and list keys are ignored while typing. */
export function isTypingTarget(t: EventTarget | null): boolean {
  if (!t || !(t instanceof Element)) return false;
  const tag = t.tagName;
  if (tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT') return true;
  if ((t as HTMLElement).isContentEditable) return true;
  return t.closest('.cm-editor') !== null || t.closest('[contenteditable="true"]') !== null;
}
