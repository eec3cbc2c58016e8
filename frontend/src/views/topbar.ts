// The operator console's top bar: sidebar toggle, title, version, the
// signalling status, theme, settings, the user name and logout.

import { loadSetting, readRaw, saveSetting, THEME_KEY, USERNAME_KEY } from '../api';
import { h, icon } from '../dom';
import { CONSOLE_VERSION } from '../version';

export interface TopBarOptions {
  store: { status: string };
  onToggleSidebar(): void;
  onSettings(): void;
  onLogout(): unknown;
}

export function applyTheme(): void {
  document.documentElement.classList.toggle('dark', loadSetting<boolean>(THEME_KEY, false) === true);
}

export function createTopBar(options: TopBarOptions): { element: HTMLElement; update(): void } {
  const status = h('span', { class: 'signal-status', role: 'status' });
  const iconButton = (name: string, label: string, onclick: () => unknown) => h('button', { type: 'button', class: 'icon-button', title: label, 'aria-label': label, onclick }, icon(name));
  const element = h(
    'header',
    { class: 'topbar' },
    h(
      'div',
      { class: 'toolbar' },
      h('button', { type: 'button', class: 'icon-button menu-toggle', title: '分组栏', 'aria-label': '分组栏', onclick: options.onToggleSidebar }, '☰'),
      h('h1', { class: 'title' }, 'ORX 中央控制系统'),
      h('span', { class: 'version' }, `v${CONSOLE_VERSION}`),
      status,
    ),
    h(
      'div',
      { class: 'toolbar' },
      iconButton('theme', '明暗主题', () => {
        const dark = !document.documentElement.classList.contains('dark');
        document.documentElement.classList.toggle('dark', dark);
        saveSetting(THEME_KEY, dark);
      }),
      iconButton('settings', '系统设置', options.onSettings),
      h('span', { class: 'user-name' }, readRaw(USERNAME_KEY) ?? ''),
      h('button', { type: 'button', class: 'logout', onclick: options.onLogout }, icon('logout'), '退出'),
    ),
  );
  const update = () => {
    if (status.textContent !== options.store.status) {
      status.textContent = options.store.status;
      status.classList.toggle('connected', options.store.status === '信令已连接');
    }
  };
  update();
  return { element, update };
}
