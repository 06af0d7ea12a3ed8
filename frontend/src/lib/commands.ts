// One method per back-end command. Argument keys are camelCase; the shell maps
// them to the command's parameters. A failure rejects with the back end's text.
import { invoke } from './bridge';
import type { ScriptRunState } from './scriptRun';
import type {
  Anchor,
  AnchorTestResult,
  AppConfig,
  BootstrapResult,
  CaptureCapability,
  LocateEvent,
  LocateStats,
  LogLine,
  MoveTestResult,
  Project,
  RecordingArmAnswer,
  RecentEntry,
  RuntimeStatus,
  SampleDeleteResult,
  ScriptEntry,
} from './types';

export const CommandApi = {
  bootstrap: () => invoke<BootstrapResult>('bootstrap'),
  listRecentProjects: () => invoke<RecentEntry[]>('list_recent_projects'),
  openProject: (path: string) => invoke<Project>('open_project', { path }),
  createProject: (path: string, name: string) => invoke<Project>('create_project', { path, name }),
  currentProject: () => invoke<Project | null>('current_project'),
  reinitRuntime: () => invoke<unknown>('reinit_runtime'),
  getConfig: () => invoke<AppConfig>('get_config'),
  setConfig: (config: AppConfig) => invoke<unknown>('set_config', { config }),
  runtimeStatus: () => invoke<RuntimeStatus>('runtime_status'),
  getCaptureCapability: () => invoke<CaptureCapability>('get_capture_capability'),
  getHotkeyKeys: () => invoke<{ f8: boolean }>('get_hotkey_keys'),

  listAnchors: () => invoke<Anchor[]>('list_anchors'),
  saveAnchor: (anchor: Anchor) => invoke<unknown>('save_anchor', { anchor }),
  deleteAnchor: (name: string) => invoke<unknown>('delete_anchor', { name }),
  deleteAnchorSample: (anchorName: string, sampleFile: string) =>
    invoke<SampleDeleteResult>('delete_anchor_sample', { anchorName, sampleFile }),
  renameAnchor: (oldName: string, newName: string) => invoke<Anchor>('rename_anchor', { oldName, newName }),
  restoreAnchor: (name: string, anchor: Anchor) => invoke<unknown>('restore_anchor', { name, anchor }),
  readImageDataUrl: (path: string) => invoke<string>('read_image_data_url', { path }),
  addAnchorImage: (anchorName: string, sourcePath: string) =>
    invoke<unknown>('add_anchor_image', { anchorName, sourcePath }),
  removeAnchorImage: (relativePath: string) => invoke<unknown>('remove_anchor_image', { relativePath }),
  extractSampleAsAnchor: (sourceAnchor: string, sampleRelativePath: string, newAnchorName: string) =>
    invoke<unknown>('extract_sample_as_anchor', { sourceAnchor, sampleRelativePath, newAnchorName }),
  mergeAnchorInto: (sourceAnchor: string, targetAnchor: string) =>
    invoke<unknown>('merge_anchor_into', { sourceAnchor, targetAnchor }),

  captureScreen: () => invoke<string>('capture_screen'),
  captureScreenHidden: () => invoke<string>('capture_screen_hidden'),
  cropCaptureToAnchor: (captureRelativePath: string, anchorName: string, x: number, y: number, w: number, h: number) =>
    invoke<string>('crop_capture_to_anchor', { captureRelativePath, anchorName, x, y, w, h }),
  cropSampleInPlace: (sampleRelativePath: string, x: number, y: number, w: number, h: number) =>
    invoke<string>('crop_sample_in_place', { sampleRelativePath, x, y, w, h }),
  getAnchorReferenceFull: (anchorName: string) => invoke<string | null>('get_anchor_reference_full', { anchorName }),
  startCaptureSession: (anchorName: string, countdownSeconds?: number | null) =>
    invoke<unknown>('start_capture_session', { anchorName, countdownSeconds: countdownSeconds ?? null }),
  cancelCaptureSession: () => invoke<unknown>('cancel_capture_session'),
  importCapture: (sourcePath: string) => invoke<string>('import_capture', { sourcePath }),

  // Answers { armed: false, reason: 'no_pointer_device' } instead of arming
  // when no mouse is readable, unless withoutClicks says to record keys only.
  startRecordingSession: (anchorPrefix: string, withoutClicks = false) =>
    invoke<RecordingArmAnswer | null>(
      'start_recording_session',
      withoutClicks ? { anchorPrefix, withoutClicks } : { anchorPrefix },
    ),
  cancelRecordingSession: () => invoke<unknown>('cancel_recording_session'),
  cleanupRecordingScreenshots: (sessionId: string) =>
    invoke<number>('cleanup_recording_screenshots', { sessionId }),
  // Processes a recording kept after a failed processing again; its result
  // comes as after a stop (recording-progress, recording-done).
  reprocessRecording: (sessionId: string) => invoke<unknown>('reprocess_recording', { sessionId }),

  runScript: (script: string) => invoke<unknown>('run_script', { script }),
  stopScript: () => invoke<unknown>('stop_script'),
  getScriptRun: () => invoke<ScriptRunState>('get_script_run'),
  getLogLines: (since: number) => invoke<LogLine[]>('get_log_lines', { since }),
  clearLogs: () => invoke<unknown>('clear_logs'),
  getMatchTelemetry: () => invoke<LocateStats>('get_match_telemetry'),
  resetMatchTelemetry: () => invoke<unknown>('reset_match_telemetry'),
  getMatchEvents: () => invoke<LocateEvent[]>('get_match_events'),
  testAnchor: (name: string) => invoke<AnchorTestResult>('test_anchor', { name }),
  moveToAnchor: (name: string) => invoke<MoveTestResult>('move_to_anchor', { name }),

  listScripts: () => invoke<ScriptEntry[]>('list_scripts'),
  saveScript: (name: string, content: string) => invoke<string>('save_script', { name, content }),
  readScript: (name: string) => invoke<string>('read_script', { name }),
  readTextFromPath: (sourcePath: string) => invoke<string>('read_text_from_path', { sourcePath }),
  exportScript: (targetPath: string, content: string) => invoke<string>('export_script', { targetPath, content }),
  deleteScript: (name: string) => invoke<unknown>('delete_script', { name }),
};

export type CommandApiType = typeof CommandApi;

/** Template of a new anchor. */
export function defaultAnchor(name: string): Anchor {
  return {
    name,
    samples: [],
    search_region: null,
    threshold: 0.85,
    strategies: ['GrayscaleNcc', 'EqualizedNcc', 'EdgeBased'],
    prefilter: false,
  };
}
