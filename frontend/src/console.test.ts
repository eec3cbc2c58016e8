import { beforeEach, describe, expect, it } from 'vitest';
import { FEATURES, renderConsole } from './console';
import { CONSOLE_VERSION } from './version';

describe('renderConsole', () => {
  let root: HTMLElement;

  beforeEach(() => {
    document.body.innerHTML = '<div id="root"><p>old</p></div>';
    root = document.getElementById('root')!;
  });

  it('replaces the mount content with the start page', () => {
    renderConsole(root);
    expect(root.textContent).not.toContain('old');
    expect(root.querySelector('h1')?.textContent).toBe('ORX中央控制系统');
  });

  it('shows the version', () => {
    renderConsole(root);
    expect(root.querySelector('.orx-version')?.textContent).toBe(`v${CONSOLE_VERSION}`);
  });

  it('lists every planned feature', () => {
    renderConsole(root);
    const titles = [...root.querySelectorAll('.orx-feature-title')].map((n) => n.textContent);
    expect(titles).toEqual(FEATURES.map((f) => f.title));
    for (const word of ['登录', '设备列表', '实时画面', '远程控制', '文件', '终端', '日志', '分享链接']) {
      expect(root.textContent).toContain(word);
    }
  });

  it('is idempotent', () => {
    renderConsole(root);
    renderConsole(root);
    expect(root.querySelectorAll('.orx-page')).toHaveLength(1);
  });
});
