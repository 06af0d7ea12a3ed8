// The two workspace themes of the block editor, on top of Blockly's classic theme.
import * as Blockly from 'blockly/core';
import { blockThemeNameForNow, type BlockThemeName } from './theme';

const FONT = {
  family: 'Inter, system-ui, -apple-system, sans-serif',
  weight: '500',
  size: 13,
};

interface Surface {
  workspace: string;
  toolbox: string;
  toolboxText: string;
  flyout: string;
  flyoutText: string;
  scrollbar: string;
  marker: string;
  insertion: string;
}

const SURFACES: Record<BlockThemeName, Surface> = {
  korvane_dark: {
    workspace: '#0e0f13',
    toolbox: '#16181f',
    toolboxText: '#e6e6e6',
    flyout: '#1a1c24',
    flyoutText: '#c8c9d2',
    scrollbar: '#3a3d48',
    marker: '#7c5cff',
    insertion: '#7c5cff',
  },
  korvane_light: {
    workspace: '#f5f6f9',
    toolbox: '#ffffff',
    toolboxText: '#1a1c24',
    flyout: '#f0f2f6',
    flyoutText: '#3a3d48',
    scrollbar: '#c8ccd4',
    marker: '#6b4ce6',
    insertion: '#6b4ce6',
  },
};

const cache = new Map<BlockThemeName, Blockly.Theme>();

export function blockTheme(name: BlockThemeName): Blockly.Theme {
  let theme = cache.get(name);
  if (theme) return theme;
  const s = SURFACES[name];
  theme = Blockly.Theme.defineTheme(name, {
    name,
    base: Blockly.Themes.Classic,
    componentStyles: {
      workspaceBackgroundColour: s.workspace,
      toolboxBackgroundColour: s.toolbox,
      toolboxForegroundColour: s.toolboxText,
      flyoutBackgroundColour: s.flyout,
      flyoutForegroundColour: s.flyoutText,
      flyoutOpacity: 1,
      scrollbarColour: s.scrollbar,
      scrollbarOpacity: 0.6,
      insertionMarkerColour: s.insertion,
      insertionMarkerOpacity: 0.4,
      markerColour: s.marker,
      cursorColour: s.marker,
      selectedGlowColour: s.marker,
      selectedGlowOpacity: 0.6,
    },
    fontStyle: FONT,
  });
  cache.set(name, theme);
  return theme;
}

/** The workspace theme that matches the page's look right now. */
export function blockThemeForNow(): Blockly.Theme {
  return blockTheme(blockThemeNameForNow());
}
