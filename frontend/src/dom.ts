// Element builder, dialogs, toasts, prompt and confirm, context menu, copy
// and save helpers, and the console's side of the desktop window's message
// protocol. Every console page builds its elements with these.

type Child = Node | string | number | false | null | undefined;
type Attributes = Record<string, unknown>;

/**
 * Builds an element. "on…" attributes bind handlers, "class" sets the class,
 * a "style" object is merged into the style, names that are properties of
 * the element set the property, others become attributes (false and null
 * skipped). Children are texts or nodes; false and null are skipped.
 */
export function h<K extends keyof HTMLElementTagNameMap>(tag: K, attributes?: Attributes | null, ...children: (Child | Child[])[]): HTMLElementTagNameMap[K] {
  const node = document.createElement(tag);
  let selectValue: unknown;
  for (const [name, value] of Object.entries(attributes ?? {})) {
    if (value === undefined) continue;
    if (tag === 'select' && name === 'value') {
      selectValue = value; // set once the options exist
      continue;
    }
    if (name.startsWith('on') && typeof value === 'function') {
      node.addEventListener(name.slice(2).toLowerCase(), value as EventListener);
    } else if (name === 'class') {
      if (value !== false && value !== null) node.className = String(value);
    } else if (name === 'style' && value !== null && typeof value === 'object') {
      for (const [key, v] of Object.entries(value as Record<string, string>)) {
        if (key.startsWith('--')) node.style.setProperty(key, v);
        else (node.style as unknown as Record<string, string>)[key] = v;
      }
    } else if (name in node && !name.includes('-')) {
      (node as unknown as Record<string, unknown>)[name] = value;
    } else if (value !== false && value !== null) {
      node.setAttribute(name, value === true ? '' : String(value));
    }
  }
  append(node, children);
  if (selectValue !== undefined) (node as HTMLSelectElement).value = String(selectValue);
  return node;
}

function append(node: Node, children: (Child | Child[])[]): void {
  for (const child of children) {
    if (Array.isArray(child)) append(node, child);
    else if (child === false || child === null || child === undefined) continue;
    else node.appendChild(typeof child === 'object' ? child : document.createTextNode(String(child)));
  }
}

export function errorMessage(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === 'string') return error;
  return String(error);
}

/**
 * Runs an action guarded: a thrown error or a rejected promise becomes an
 * error toast with its message. Every console action runs this way.
 */
export async function guard(action: () => unknown): Promise<void> {
  try {
    await action();
  } catch (error) {
    toast(errorMessage(error), 'error');
  }
}

/** A button whose click runs its action guarded. */
export function actionButton(label: Child | Child[], action: (event: MouseEvent) => unknown, attributes: Attributes = {}): HTMLButtonElement {
  return h('button', { type: 'button', ...attributes, onclick: (event: MouseEvent) => void guard(() => action(event)) }, label);
}

// Icons as inline SVG paths (24×24 view box), so the console needs no icon font.
const ICONS: Record<string, string> = {
  close: 'M18.3 5.7 12 12l6.3 6.3-1.4 1.4L12 13.4l-6.3 6.3-1.4-1.4L10.6 12 4.3 5.7l1.4-1.4L12 10.6l6.3-6.3z',
  theme: 'M12 3a9 9 0 1 0 9 9c0-.5 0-1-.1-1.4A5.4 5.4 0 0 1 12.9 3.1C12.6 3 12.3 3 12 3z',
  settings: 'M19.4 13a7.5 7.5 0 0 0 0-2l2.1-1.6-2-3.5-2.5 1a7.6 7.6 0 0 0-1.7-1l-.4-2.6h-4l-.4 2.6a7.6 7.6 0 0 0-1.7 1l-2.5-1-2 3.5L4.6 11a7.5 7.5 0 0 0 0 2l-2.1 1.6 2 3.5 2.5-1c.5.4 1.1.7 1.7 1l.4 2.6h4l.4-2.6c.6-.3 1.2-.6 1.7-1l2.5 1 2-3.5zM12 15.5a3.5 3.5 0 1 1 0-7 3.5 3.5 0 0 1 0 7z',
  logout: 'M10 17l1.4-1.4-2.6-2.6H20v-2H8.8l2.6-2.6L10 7l-5 5zM4 5h7V3H4a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h7v-2H4z',
  add: 'M19 13h-6v6h-2v-6H5v-2h6V5h2v6h6z',
  expand: 'M8.6 16.6 13.2 12 8.6 7.4 10 6l6 6-6 6z',
};

export function icon(name: string): SVGSVGElement {
  const ns = 'http://www.w3.org/2000/svg';
  const svg = document.createElementNS(ns, 'svg');
  svg.setAttribute('viewBox', '0 0 24 24');
  svg.setAttribute('class', `icon icon-${name}`);
  svg.setAttribute('aria-hidden', 'true');
  const path = document.createElementNS(ns, 'path');
  path.setAttribute('d', ICONS[name] ?? '');
  svg.append(path);
  return svg;
}

function supportsPopover(): boolean {
  return typeof HTMLElement !== 'undefined' && 'showPopover' in HTMLElement.prototype;
}

/** The topmost open dialog, where toasts must go when popovers are unsupported. */
function topDialog(): HTMLDialogElement | null {
  const open = document.querySelectorAll('dialog[open]');
  return (open[open.length - 1] as HTMLDialogElement | undefined) ?? null;
}

let toastStack: HTMLElement | null = null;

/** Shows a notice: 4 s for information, 8 s for an error. */
export function toast(message: string, kind: 'info' | 'error' = 'info'): HTMLElement {
  const box = h('div', { class: `toast toast-${kind}`, role: kind === 'error' ? 'alert' : 'status' }, message);
  if (supportsPopover()) {
    box.setAttribute('popover', 'manual');
    document.body.append(box);
    try {
      (box as HTMLElement & { showPopover(): void }).showPopover();
    } catch {
      /* already shown or detached */
    }
    placeToasts();
  } else {
    const host = topDialog() ?? document.body;
    if (!toastStack || !toastStack.isConnected || toastStack.parentElement !== host) {
      toastStack = h('div', { class: 'toast-stack' });
      host.append(toastStack);
    }
    toastStack.append(box);
  }
  setTimeout(() => {
    box.remove();
    placeToasts();
  }, kind === 'error' ? 8000 : 4000);
  return box;
}

// Popover toasts live in the top layer, each positioned by hand so that
// several stack downwards.
function placeToasts(): void {
  let top = 16;
  for (const box of document.querySelectorAll<HTMLElement>('body > .toast[popover]')) {
    box.style.top = `${top}px`;
    top += box.offsetHeight + 8;
  }
}

export interface DialogHandle {
  element: HTMLDialogElement;
  body: HTMLElement;
  footer: HTMLElement;
  /** fires when the dialog closes; listeners and timers hang on it */
  signal: AbortSignal;
  close(): void;
}

export interface DialogOptions {
  wide?: boolean;
  modal?: boolean;
  role?: string;
  class?: string;
  onClose?: () => void;
}

function frame<T extends HTMLElement>(container: T, title: string, close: () => void): { body: HTMLElement; footer: HTMLElement } {
  const body = h('div', { class: 'dialog-body' });
  const footer = h('div', { class: 'dialog-footer toolbar' });
  container.append(
    h('header', { class: 'dialog-header' }, h('h2', { class: 'dialog-title' }, title), h('button', { type: 'button', class: 'dialog-close', onclick: close }, icon('close'), '关闭 ×')),
    body,
    footer,
  );
  return { body, footer };
}

/**
 * Opens a native dialog (modal unless told otherwise). Closing it in any way
 * removes it from the document and fires its abort signal.
 */
export function openDialog(title: string, options: DialogOptions = {}): DialogHandle {
  const controller = new AbortController();
  const element = h('dialog', { class: ['dialog', options.wide ? 'wide' : '', options.class ?? ''].join(' ').trim() });
  if (options.role) element.setAttribute('role', options.role);
  let closed = false;
  const close = () => {
    if (closed) return;
    closed = true;
    if (element.open) element.close();
    element.remove();
    controller.abort();
    options.onClose?.();
  };
  const parts = frame(element, title, close);
  element.addEventListener('close', close);
  document.body.append(element);
  try {
    if (options.modal === false) element.show();
    else element.showModal();
  } catch {
    element.setAttribute('open', '');
  }
  return { element, ...parts, signal: controller.signal, close };
}

/** The dialog shape as a section inside a page element (share viewer pages). */
export function openSection(parent: HTMLElement, title: string, options: { class?: string; onClose?: () => void } = {}): DialogHandle & { element: HTMLElement } {
  const controller = new AbortController();
  const element = h('section', { class: ['page-section', options.class ?? ''].join(' ').trim() });
  let closed = false;
  const close = () => {
    if (closed) return;
    closed = true;
    element.remove();
    controller.abort();
    options.onClose?.();
  };
  const parts = frame(element, title, close);
  parent.append(element);
  return { element: element as unknown as HTMLDialogElement, ...parts, signal: controller.signal, close };
}

/** A labelled form row. */
export function field(label: string, control: HTMLElement, hint?: string): HTMLLabelElement {
  return h('label', { class: 'field' }, h('span', { class: 'field-label' }, label), control, hint ? h('small', { class: 'field-hint' }, hint) : null);
}

/** One required input; resolves with the trimmed text, or null when cancelled. */
export function prompt(title: string, label: string, value = ''): Promise<string | null> {
  return new Promise((resolve) => {
    let result: string | null = null;
    const dialog = openDialog(title, { onClose: () => resolve(result) });
    const input = h('input', { type: 'text', required: true, value });
    const form = h('form', { method: 'dialog', class: 'form' }, field(label, input));
    const confirm = () => {
      if (!input.reportValidity()) return;
      result = input.value.trim();
      dialog.close();
    };
    form.addEventListener('submit', (event) => {
      event.preventDefault();
      confirm();
    });
    dialog.body.append(form);
    dialog.footer.append(h('button', { type: 'button', onclick: () => dialog.close() }, '取消'), h('button', { type: 'button', class: 'primary', onclick: confirm }, '确定'));
    input.focus();
    input.select();
  });
}

/** A yes/no question; true only when confirmed. */
export function confirmDialog(title: string, text: string): Promise<boolean> {
  return new Promise((resolve) => {
    let result = false;
    const dialog = openDialog(title, { onClose: () => resolve(result) });
    dialog.body.append(h('p', null, text));
    const yes = h('button', {
      type: 'button',
      class: 'danger',
      onclick: () => {
        result = true;
        dialog.close();
      },
    }, '确定');
    dialog.footer.append(h('button', { type: 'button', onclick: () => dialog.close() }, '取消'), yes);
    yes.focus();
  });
}

export interface MenuItem {
  label: string;
  action: () => unknown;
  disabled?: () => boolean;
}

let closeOpenMenu: (() => void) | null = null;

/** Keeps a box of the given size at least margin px inside the viewport. */
export function clampToViewport(x: number, y: number, width: number, height: number, viewWidth: number, viewHeight: number, margin = 8): { left: number; top: number } {
  const left = Math.max(margin, Math.min(x, viewWidth - width - margin));
  const top = Math.max(margin, Math.min(y, viewHeight - height - margin));
  return { left, top };
}

/**
 * Opens a context menu at the pointer. Only one is open at a time. It closes
 * on a press outside, Escape (focus goes back), Tab, scrolling outside, a
 * resize or blur, and when the given signal (its dialog) aborts.
 */
export function contextMenu(event: MouseEvent, items: MenuItem[], signal?: AbortSignal): HTMLElement {
  event.preventDefault();
  closeOpenMenu?.();
  const previous = document.activeElement as HTMLElement | null;
  const controller = new AbortController();
  const menu = h('div', { class: 'context-menu', role: 'menu' });
  const buttons: HTMLButtonElement[] = [];
  const close = (restoreFocus = false) => {
    if (controller.signal.aborted) return;
    controller.abort();
    menu.remove();
    if (closeOpenMenu === close) closeOpenMenu = null;
    if (restoreFocus) previous?.focus?.();
  };
  for (const item of items) {
    const disabled = item.disabled?.() ?? false;
    const button = h('button', {
      type: 'button',
      role: 'menuitem',
      class: 'menu-item',
      disabled,
      onclick: () => {
        close();
        if (item.disabled?.()) return;
        void guard(item.action);
      },
    }, item.label);
    buttons.push(button);
    menu.append(button);
  }
  const host = (event.target instanceof Element && event.target.closest('dialog[open]')) || document.body;
  host.append(menu);
  if (supportsPopover()) {
    menu.setAttribute('popover', 'manual');
    try {
      (menu as HTMLElement & { showPopover(): void }).showPopover();
    } catch {
      /* shown inline */
    }
  }
  const rect = menu.getBoundingClientRect();
  const place = clampToViewport(event.clientX, event.clientY, rect.width, rect.height, window.innerWidth, window.innerHeight);
  menu.style.left = `${place.left}px`;
  menu.style.top = `${place.top}px`;

  const enabled = () => buttons.filter((b) => !b.disabled);
  enabled()[0]?.focus();
  const opts = { signal: controller.signal, capture: true };
  document.addEventListener('pointerdown', (e) => {
    if (!menu.contains(e.target as Node)) close();
  }, opts);
  document.addEventListener('scroll', (e) => {
    if (!menu.contains(e.target as Node)) close();
  }, opts);
  window.addEventListener('resize', () => close(), { signal: controller.signal });
  window.addEventListener('blur', () => close(), { signal: controller.signal });
  menu.addEventListener('keydown', (e) => {
    const list = enabled();
    const at = list.indexOf(document.activeElement as HTMLButtonElement);
    let next = -1;
    if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      close(true);
      return;
    }
    if (e.key === 'Tab') {
      close();
      return;
    }
    if (e.key === 'ArrowDown') next = (at + 1) % list.length;
    else if (e.key === 'ArrowUp') next = (at - 1 + list.length) % list.length;
    else if (e.key === 'Home') next = 0;
    else if (e.key === 'End') next = list.length - 1;
    else return;
    e.preventDefault();
    list[next]?.focus();
  }, { signal: controller.signal });
  signal?.addEventListener('abort', () => close(), { signal: controller.signal });
  if (host instanceof HTMLDialogElement) host.addEventListener('close', () => close(), { signal: controller.signal });
  closeOpenMenu = close;
  return menu;
}

export const COPY_SELECTED_MESSAGE = '浏览器不允许自动复制，链接已选中，请长按或按 Ctrl/Cmd+C 复制';
export const COPY_MANUAL_MESSAGE = '浏览器不允许自动复制，请手动复制';

/** Copies text: the async clipboard, else a hidden text area, else selects the target. */
export async function copyText(text: string, target?: HTMLInputElement | HTMLTextAreaElement): Promise<void> {
  if (navigator.clipboard?.writeText) {
    try {
      await navigator.clipboard.writeText(text);
      return;
    } catch {
      /* fall through to the copy command */
    }
  }
  const area = h('textarea', { readOnly: true, value: text, style: { position: 'fixed', top: '0', left: '-9999px', opacity: '0' } });
  (topDialog() ?? document.body).append(area);
  area.select();
  let copied = false;
  try {
    copied = document.execCommand('copy');
  } catch {
    copied = false;
  }
  area.remove();
  if (copied) return;
  if (target) {
    target.focus();
    target.select();
    throw new Error(COPY_SELECTED_MESSAGE);
  }
  throw new Error(COPY_MANUAL_MESSAGE);
}

// Desktop window integration. The desktop shell page is served by the
// window's own URL scheme under the host "app"; that origin is the only one
// whose "orx-desktop-ready" the console accepts.
export const DESKTOP_ORIGINS: readonly string[] = ['orx://app'];

export const desktop = {
  /** origin of the station's LAN address, as the desktop shell announced it */
  publicOrigin: '',
  /** origin of the desktop shell page that announced it */
  desktopOrigin: '',
};

/** Origin for links given to other people: the LAN address in the desktop window, else our own. */
export function publicOrigin(): string {
  return desktop.publicOrigin || window.location.origin;
}

/** The origin of an http or https address, or null. */
export function httpOrigin(address: unknown): string | null {
  if (typeof address !== 'string') return null;
  try {
    const url = new URL(address);
    return url.protocol === 'http:' || url.protocol === 'https:' ? url.origin : null;
  } catch {
    return null;
  }
}

/**
 * Handles one cross-window message; returns whether it was accepted. Only
 * the parent window of a framed console counts as the desktop shell.
 */
export function handleDesktopMessage(event: Pick<MessageEvent, 'data' | 'origin' | 'source'>, self: { parent: unknown } = window): boolean {
  const data = event.data as Record<string, unknown> | null;
  if (!data || typeof data !== 'object') return false;
  const framed = self.parent !== self;
  if (!framed || event.source !== self.parent) return false;
  if (data.type === 'orx-desktop-ready') {
    if (!DESKTOP_ORIGINS.includes(event.origin)) return false;
    const origin = httpOrigin(data.publicURL);
    if (!origin) return false;
    desktop.publicOrigin = origin;
    desktop.desktopOrigin = event.origin;
    return true;
  }
  if (data.type === 'orx-desktop-error') {
    if (!desktop.desktopOrigin || event.origin !== desktop.desktopOrigin) return false;
    toast(typeof data.message === 'string' ? data.message : String(data.message ?? ''), 'error');
    return true;
  }
  return false;
}

export function installDesktopBridge(): void {
  window.addEventListener('message', (event) => void handleDesktopMessage(event));
}

/** Saves a blob: through the desktop shell in the window, else as a browser download. */
export function saveBlob(blob: Blob, name: string): void {
  if (desktop.desktopOrigin) {
    window.parent.postMessage({ type: 'orx-desktop-download', blob, name }, desktop.desktopOrigin);
    return;
  }
  const address = URL.createObjectURL(blob);
  const link = h('a', { href: address, download: name, style: { display: 'none' } });
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(address), 30000);
}
