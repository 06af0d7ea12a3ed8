// The anchor editor's live-screen actions: capture sessions, the search region,
// the reference full image, the screen test and the pointer test.
//
// Use from the editor's <script> (during component set-up):
//   const screen = useScreenActions({ name: () => name, sampleCount: () => samples.length, ... });
// and render its controls with <ScreenActions actions={screen} part="…" />.
import { onMount, untrack } from 'svelte';
import { appWindow, listen } from '../../lib/bridge';
import { CommandApi } from '../../lib/commands';
import { message, translate, type Message } from '../../lib/i18n';
import type { AnchorTestResult, MoveTestResult, Rect } from '../../lib/types';
import { captureIsForEditor } from './recrop';
import { normaliseCountdown } from './rules';
import type { CropMode } from './SampleCropper.svelte';

export interface ScreenActionsDeps {
  /** Text of the name field (trimmed here). */
  name: () => string;
  sampleCount: () => number;
  /** The editor's search region. */
  region: () => Rect | null;
  setRegion: (rect: Rect | null) => void;
  /** The editor's two message lines; null clears. */
  setInfo: (text: Message | null) => void;
  setError: (text: Message | null) => void;
  /** Opens the cropper (the editor's SampleCropper request). */
  openCropper: (path: string, mode: CropMode) => void;
  /** Saves first when the state is changed and valid; its outcome does not stop a test. */
  saveIfChanged: () => Promise<unknown>;
  confirm?: (text: string) => boolean;
}

const t = (key: string, values?: Record<string, string | number>) => translate(`anchoreditor.${key}`, values);
// what goes to the editor's message lines is kept as key and values
const m = (key: string, values?: Record<string, string | number>) => message(`anchoreditor.${key}`, values);

interface CapturePayload {
  anchor_name?: unknown;
  capture_path?: unknown;
}

export class ScreenActions {
  countdownText = $state('5');
  referencePath = $state<string | null>(null);
  referenceDataUrl = $state('');
  testing = $state(false);
  moving = $state(false);
  testResult = $state<AnchorTestResult | null>(null);
  moveResult = $state<MoveTestResult | null>(null);
  /** A refused capture start, shown beside the capture buttons. */
  captureError = $state<Message | null>(null);
  /** Which capture button the refusal belongs to. */
  captureErrorAt = $state<'toolbar' | 'canvas'>('toolbar');
  /** Whether a readable input device has F8; null while unknown (the buttons stay usable). */
  f8Readable = $state<boolean | null>(null);

  private referenceSeq = 0;

  constructor(private readonly deps: ScreenActionsDeps) {}

  get trimmedName(): string {
    return this.deps.name().trim();
  }

  get hasName(): boolean {
    return this.trimmedName !== '';
  }

  get region(): Rect | null {
    return this.deps.region();
  }

  get countdownSeconds(): number {
    return normaliseCountdown(this.countdownText);
  }

  /** A capture that waits for F8 alone cannot work: no readable device has the key. */
  get noF8(): boolean {
    return this.f8Readable === false;
  }

  /** Asks the back end whether a device has F8; an older back end leaves it unknown. */
  async checkF8(): Promise<void> {
    try {
      this.f8Readable = (await CommandApi.getHotkeyKeys()).f8 === true;
    } catch (e) {
      console.error('getHotkeyKeys failed:', e);
    }
  }

  get canTest(): boolean {
    return this.hasName && this.deps.sampleCount() > 0;
  }

  private clearLines() {
    this.deps.setInfo(null);
    this.deps.setError(null);
    this.captureError = null;
  }

  private confirm(text: string): boolean {
    return (this.deps.confirm ?? ((m: string) => window.confirm(m)))(text);
  }

  /** The countdown field on blur and before a countdown starts. */
  normaliseCountdownField(): number {
    const sec = this.countdownSeconds;
    this.countdownText = String(sec);
    return sec;
  }

  /** "Countdown" (with the field's seconds) or "Hotkey…" / "Aus Screen aufnehmen" (F8 only). */
  async startCapture(withCountdown: boolean, from: 'toolbar' | 'canvas' = 'toolbar'): Promise<void> {
    const name = this.trimmedName;
    if (!name) {
      this.deps.setError(m('err_name_required'));
      return;
    }
    this.clearLines();
    const seconds = withCountdown ? this.normaliseCountdownField() : null;
    try {
      await CommandApi.startCaptureSession(name, seconds);
    } catch (e) {
      this.captureErrorAt = from;
      this.captureError = m('err_session_failed', { error: String(e) });
    }
  }

  /** Brings the window back after a capture session; never raises an error. */
  async restoreWindow(fullscreen: boolean): Promise<void> {
    try {
      await appWindow.show();
      if (fullscreen) {
        await appWindow.setFullscreen(true).catch((e) => console.error('setFullscreen failed:', e));
      }
      await appWindow.setFocus();
    } catch (e) {
      console.error('window restore failed:', e);
    }
  }

  async onCaptureTaken(payload: CapturePayload | null): Promise<void> {
    const path = payload?.capture_path;
    // a capture started for another anchor must not become a sample of this one
    if (typeof path !== 'string' || !captureIsForEditor(payload?.anchor_name, this.deps.name())) {
      await this.restoreWindow(false);
      return;
    }
    await this.restoreWindow(true);
    this.deps.openCropper(path, 'new');
  }

  async onCaptureCancelled(): Promise<void> {
    await this.restoreWindow(false);
    this.deps.setInfo(m('info_capture_cancelled'));
  }

  async onCaptureError(payload: { error?: unknown } | null): Promise<void> {
    await this.restoreWindow(false);
    this.deps.setError(m('err_capture_error', { error: String(payload?.error ?? '') }));
  }

  /** Registers the capture event listeners; returns the function that removes them. */
  attach(): () => void {
    const stops = [
      listen<CapturePayload>('capture-taken', (ev) => void this.onCaptureTaken(ev.payload)),
      listen('capture-cancelled', () => void this.onCaptureCancelled()),
      listen<{ error?: unknown }>('capture-error', (ev) => void this.onCaptureError(ev.payload)),
    ];
    return () => stops.forEach((stop) => stop());
  }

  /** "Bereich festlegen…" / "Bereich ändern…": a screenshot with the window hidden → cropper. */
  async chooseRegion(): Promise<void> {
    this.clearLines();
    try {
      const path = await CommandApi.captureScreenHidden();
      this.deps.openCropper(path, 'region');
    } catch (e) {
      this.deps.setError(m('err_screenshot_failed', { error: String(e) }));
    }
  }

  resetRegion(): void {
    this.deps.setRegion(null);
    this.deps.setInfo(m('info_search_region_cleared'));
  }

  /** Looks the reference full image up again for a (new) name; a newer lookup wins. */
  async refreshReference(rawName: string): Promise<void> {
    const seq = ++this.referenceSeq;
    const name = rawName.trim();
    if (!name) {
      this.referencePath = null;
      this.referenceDataUrl = '';
      return;
    }
    try {
      const path = await CommandApi.getAnchorReferenceFull(name);
      if (seq !== this.referenceSeq) return;
      if (path == null) {
        this.referencePath = null;
        this.referenceDataUrl = '';
        return;
      }
      const url = await CommandApi.readImageDataUrl(path);
      if (seq !== this.referenceSeq) return;
      this.referencePath = path;
      this.referenceDataUrl = url;
    } catch (e) {
      console.error('getAnchorReferenceFull fehlgeschlagen:', e);
      if (seq !== this.referenceSeq) return;
      this.referencePath = null;
      this.referenceDataUrl = '';
    }
  }

  openReference(): void {
    this.clearLines();
    if (!this.referencePath) return;
    if (!this.hasName) {
      this.deps.setError(m('err_name_required'));
      return;
    }
    this.deps.openCropper(this.referencePath, 'new');
  }

  async runTest(): Promise<void> {
    this.clearLines();
    if (!this.canTest) {
      this.deps.setError(m('err_test_prereq'));
      return;
    }
    if (!this.confirm(t('confirm_test'))) return;
    await this.deps.saveIfChanged().catch(() => {});
    this.testing = true;
    this.testResult = null;
    try {
      this.testResult = await CommandApi.testAnchor(this.trimmedName);
    } catch (e) {
      this.deps.setError(m('err_test_failed', { error: String(e) }));
    } finally {
      this.testing = false;
    }
  }

  async runMove(): Promise<void> {
    this.clearLines();
    if (!this.canTest) {
      this.deps.setError(m('err_move_prereq'));
      return;
    }
    if (!this.confirm(t('confirm_move'))) return;
    await this.deps.saveIfChanged().catch(() => {});
    this.moving = true;
    this.moveResult = null;
    try {
      this.moveResult = await CommandApi.moveToAnchor(this.trimmedName);
    } catch (e) {
      this.deps.setError(m('err_move_failed', { error: String(e) }));
    } finally {
      this.moving = false;
    }
  }
}

/**
 * Creates the actions for an editor instance: the capture listeners live as long as
 * the component, and the reference image follows every change of the name.
 */
export function useScreenActions(deps: ScreenActionsDeps): ScreenActions {
  const actions = new ScreenActions(deps);
  onMount(() => {
    void actions.checkF8();
    return actions.attach();
  });
  $effect(() => {
    const name = deps.name().trim();
    untrack(() => void actions.refreshReference(name));
  });
  return actions;
}
