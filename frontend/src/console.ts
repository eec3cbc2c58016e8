import { CONSOLE_VERSION } from './version';

interface Feature {
  title: string;
  text: string;
}

// What the console offers once its views are in place.
export const FEATURES: readonly Feature[] = [
  { title: '登录', text: '使用账号密码登录控制台。' },
  { title: '设备列表', text: '查看所有已连接的 iOS 设备及其状态。' },
  { title: '实时画面', text: '同时观看多台设备的实时屏幕。' },
  { title: '远程控制', text: '在浏览器中点击、滑动、输入，直接操作设备。' },
  { title: '文件管理', text: '浏览、上传和下载设备上的文件。' },
  { title: '终端', text: '在设备上打开 Shell 并执行命令。' },
  { title: '日志', text: '查看设备与控制站的运行日志。' },
  { title: '分享链接', text: '生成链接，把设备画面分享给他人。' },
];

function el<K extends keyof HTMLElementTagNameMap>(
  tag: K,
  className: string,
  text?: string,
): HTMLElementTagNameMap[K] {
  const node = document.createElement(tag);
  node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

// Fills the mount element with the console's start page.
export function renderConsole(root: HTMLElement): void {
  const page = el('div', 'orx-page');

  const header = el('header', 'orx-header');
  header.append(
    el('h1', 'orx-title', 'ORX中央控制系统'),
    el('span', 'orx-version', `v${CONSOLE_VERSION}`),
  );

  const intro = el('p', 'orx-intro', '控制台正在准备中，这里将提供以下功能：');

  const list = el('ul', 'orx-features');
  for (const feature of FEATURES) {
    const item = el('li', 'orx-feature');
    item.append(el('h2', 'orx-feature-title', feature.title), el('p', 'orx-feature-text', feature.text));
    list.append(item);
  }

  page.append(header, intro, list);
  root.replaceChildren(page);
}
