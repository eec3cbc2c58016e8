import { describe, expect, it } from 'vitest';
import { clampToViewport, desktop, h, handleDesktopMessage, httpOrigin, publicOrigin } from './dom';

describe('h', () => {
  it('binds handlers, merges styles, sets properties and attributes, skips false and null', () => {
    let clicks = 0;
    const node = h('button', { class: 'a b', onclick: () => clicks++, style: { color: 'red', '--group-hue': '27' }, disabled: true, 'data-x': 1, title: null, 'aria-hidden': false }, 'one', null, false, h('b', null, 'two'), 3);
    node.disabled = false;
    node.click();
    expect(clicks).toBe(1);
    expect(node.className).toBe('a b');
    expect(node.style.color).toBe('red');
    expect(node.style.getPropertyValue('--group-hue')).toBe('27');
    expect(node.getAttribute('data-x')).toBe('1');
    expect(node.hasAttribute('aria-hidden')).toBe(false);
    expect(node.textContent).toBe('onetwo3');
  });

  it('sets a select value once its options exist', () => {
    const select = h('select', { value: 'b' }, h('option', { value: 'a' }, 'A'), h('option', { value: 'b' }, 'B'));
    expect(select.value).toBe('b');
  });
});

describe('clampToViewport', () => {
  it.each([
    [100, 100, { left: 100, top: 100 }],
    [790, 590, { left: 742, top: 542 }],
    [2, 3, { left: 8, top: 8 }],
  ])('a 50×50 menu at %d,%d in 800×600', (x, y, place) => expect(clampToViewport(x, y, 50, 50, 800, 600)).toEqual(place));
});

describe('httpOrigin', () => {
  it.each([
    ['http://192.168.1.5:8080/x', 'http://192.168.1.5:8080'],
    ['https://station.lan', 'https://station.lan'],
    ['ftp://192.168.1.5/', null],
    ['not a url', null],
    [42, null],
  ])('%j', (input, origin) => expect(httpOrigin(input)).toBe(origin));
});

describe('desktop messages', () => {
  const shell = {};
  const framed = { parent: shell };
  const ready = (origin: string, publicURL: unknown, source: unknown = shell) => ({ origin, source: source as MessageEventSource, data: { type: 'orx-desktop-ready', publicURL } });

  it('accepts orx-desktop-ready only from the parent at the shell origin with an http(s) address', () => {
    desktop.publicOrigin = '';
    desktop.desktopOrigin = '';
    const refused = [
      [ready('orx://app', 'http://192.168.1.5:8080/'), { parent: {} }], // not from the parent
      [ready('orx://app', 'http://192.168.1.5:8080/', {}), framed], // another window
      [ready('http://evil.example', 'http://192.168.1.5:8080/'), framed], // foreign origin
      [ready('orx://app', 'ftp://192.168.1.5/'), framed],
      [ready('orx://app', 'not a url'), framed],
    ] as const;
    const unframed = { parent: null as unknown };
    unframed.parent = unframed;
    expect(handleDesktopMessage(ready('orx://app', 'http://192.168.1.5:8080/', unframed), unframed)).toBe(false);
    for (const [event, self] of refused) expect(handleDesktopMessage(event, self)).toBe(false);
    expect(desktop).toEqual({ publicOrigin: '', desktopOrigin: '' });
    expect(publicOrigin()).toBe(window.location.origin);

    expect(handleDesktopMessage(ready('orx://app', 'http://192.168.1.5:8080/x'), framed)).toBe(true);
    expect(desktop).toEqual({ publicOrigin: 'http://192.168.1.5:8080', desktopOrigin: 'orx://app' });
    expect(publicOrigin()).toBe('http://192.168.1.5:8080');
  });

  it('shows orx-desktop-error only from the remembered shell origin', () => {
    desktop.desktopOrigin = 'orx://app';
    const error = (origin: string) => ({ origin, source: shell as MessageEventSource, data: { type: 'orx-desktop-error', message: '保存失败' } });
    expect(handleDesktopMessage(error('http://evil.example'), framed)).toBe(false);
    expect(handleDesktopMessage(error('orx://app'), framed)).toBe(true);
    expect(document.querySelector('[role="alert"]')?.textContent).toBe('保存失败');
  });
});
