import tableText from '../../../../app/core/tests/data/anchor_dir_names.json?raw';
import { afterEach, describe, expect, it } from 'vitest';
import { cleanup, render } from '@testing-library/svelte';
import { setLanguage } from '../../lib/i18n';
import AnchorForm from './AnchorForm.svelte';
import { anchorFolder } from './anchorFolder';

// The back end's table (its anchor test reads the same file).
const table: { names: [string, string][] } = JSON.parse(tableText);

describe('anchorFolder', () => {
  it.each(table.names)('%j goes to anchors/%s, as the back end has it', (name, folder) => {
    expect(anchorFolder(name)).toBe(folder);
  });
});

describe('the name field', () => {
  const props = (name: string) => ({
    name,
    nameFocused: false,
    threshold: 0.85,
    ticked: { GrayscaleNcc: true, EqualizedNcc: true, EdgeBased: true, OrbFeatures: false },
    prefilter: false,
    click: { frac_x: 0.5, frac_y: 0.5 },
    clickPx: null,
  });
  const note = () => document.querySelector('[data-testid="anchor-folder"]')?.textContent ?? null;

  afterEach(() => {
    cleanup();
    setLanguage('de');
  });

  it.each([
    ['a/b', 'Ordner: anchors/a_b — jedes Zeichen außer A\u2060–\u2060Z, a\u2060–\u2060z, 0\u2060–\u20609, „-“ und „_“ wird im Ordnernamen zu „_“.'],
    ['../x', 'Ordner: anchors/___x — jedes Zeichen außer A\u2060–\u2060Z, a\u2060–\u2060z, 0\u2060–\u20609, „-“ und „_“ wird im Ordnernamen zu „_“.'],
    ['captures', 'Ordner: anchors/captures_1 — „captures“ ist schon der Ordner der Bildschirmaufnahmen des Projekts.'],
    ['login_button', null],
    ['  ', null],
  ])('%j: %s', (name, text) => {
    setLanguage('de');
    render(AnchorForm, { props: props(name) });
    expect(note()).toBe(text);
  });
});
