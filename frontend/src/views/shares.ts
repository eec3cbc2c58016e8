// Share links: one device, a list of devices, and the management dialog with
// its reload and expiry timers.

import { apiRequest } from '../api';
import { actionButton, confirmDialog, copyText, field, guard, h, openDialog, publicOrigin, toast } from '../dom';
import type { DeviceRow } from '../store/types';
import { formatTime, liveShares, shareStatusText, type ShareRecord } from './model';
import { isOnline, type PageState } from './context';

function hoursInput(): HTMLInputElement {
  return h('input', { type: 'number', min: '1', max: '720', step: '1', value: '1', required: true });
}

function copyButton(link: HTMLInputElement): HTMLButtonElement {
  return actionButton('复制', async () => {
    if (!link.value) throw new Error('请先生成链接');
    await copyText(link.value, link);
    toast('已复制');
  });
}

/** A share address resolved against the console's public origin. */
export function shareLink(url: string): string {
  return new URL(url, publicOrigin()).toString();
}

export function openSingleShare(page: PageState, row: DeviceRow): void {
  if (!isOnline(row) || typeof row._clientId !== 'string' || !row._clientId) throw new Error('设备不在线');
  const dialog = openDialog('分享设备');
  const hours = hoursInput();
  const link = h('input', { readOnly: true, class: 'share-link', 'aria-label': '分享链接' });
  dialog.body.append(h('form', { class: 'form', onsubmit: (e: Event) => e.preventDefault() }, field('有效小时数', hours), field('分享链接', link)));
  dialog.footer.append(
    actionButton('生成链接', async () => {
      if (!hours.reportValidity()) return;
      const now = page.store.rows.find((r) => r.uuid === row.uuid) ?? row;
      if (!isOnline(now) || !now._clientId) throw new Error('设备不在线');
      const answer = await apiRequest<{ token: string }>('/api/share/generate', { clientId: now._clientId, deviceName: now.deviceName, shareHours: Number(hours.value) });
      link.value = `${publicOrigin()}/share?share_token=${encodeURIComponent(answer.token)}`;
    }, { class: 'primary' }),
    copyButton(link),
  );
}

export function openBatchShare(page: PageState, rows: DeviceRow[]): void {
  if (rows.length === 0) throw new Error('请选择在线设备');
  const dialog = openDialog('批量分享设备');
  const hours = hoursInput();
  const link = h('input', { readOnly: true, class: 'share-link', 'aria-label': '批量分享链接' });
  const names = rows.map((r) => String(r.deviceName ?? r.uuid)).join('、');
  dialog.body.append(h('p', { class: 'share-list' }, `分享 ${rows.length} 台设备：${names}`), h('form', { class: 'form', onsubmit: (e: Event) => e.preventDefault() }, field('有效小时数', hours), field('批量分享链接', link)));
  const generate: HTMLButtonElement = actionButton('生成链接', async () => {
    if (!hours.reportValidity()) return;
    const devices = rows.map((row) => page.store.rows.find((r) => r.uuid === row.uuid));
    if (devices.some((d) => !d || !isOnline(d) || typeof d._clientId !== 'string' || !d._clientId)) throw new Error('选中设备已离线，请重新选择');
    generate.disabled = true;
    try {
      const answer = await apiRequest<{ url: string }>('/api/share/batch/generate', {
        devices: devices.map((d) => ({ clientId: d!._clientId, deviceName: d!.deviceName })),
        shareHours: Number(hours.value),
      });
      link.value = shareLink(answer.url);
    } finally {
      generate.disabled = false;
    }
  }, { class: 'primary' });
  dialog.footer.append(generate, copyButton(link));
}

export function openShareManager(): void {
  const dialog = openDialog('分享管理', { wide: true });
  let shares: ShareRecord[] = [];
  const chosen = new Set<string>();
  const status = h('p', { class: 'muted share-status' });
  const tbody = h('tbody');
  const all = h('input', { type: 'checkbox', 'aria-label': '全选分享' });
  const refresh = h('button', { type: 'button' }, '刷新');
  const removeChosen = h('button', { type: 'button', class: 'danger' }, '删除所选');
  const removeAll = h('button', { type: 'button', class: 'danger' }, '删除全部');
  let busy = false;
  const controls = () => [refresh, removeChosen, removeAll, all, ...tbody.querySelectorAll<HTMLInputElement | HTMLButtonElement>('input, button')];

  const setBusy = (on: boolean) => {
    busy = on;
    for (const c of controls()) c.disabled = on;
  };

  function draw(): void {
    shares = liveShares(shares, Date.now());
    for (const token of [...chosen]) if (!shares.some((s) => s.token === token)) chosen.delete(token);
    tbody.replaceChildren(
      ...shares.map((share) => {
        const box = h('input', { type: 'checkbox', checked: chosen.has(share.token), 'aria-label': `选择 ${share.deviceName ?? ''}` });
        box.addEventListener('change', () => {
          if (box.checked) chosen.add(share.token);
          else chosen.delete(share.token);
          draw();
        });
        const url = shareLink(String(share.url ?? ''));
        return h(
          'tr',
          { 'data-token': share.token },
          h('td', null, box),
          h('td', null, String(share.deviceName ?? '')),
          h('td', { class: 'share-url' }, h('a', { href: url, target: '_blank', rel: 'noopener noreferrer' }, url)),
          h('td', null, formatTime(share.startTime)),
          h('td', null, formatTime(share.expireTime)),
          h('td', null, h('button', { type: 'button', class: 'danger', onclick: () => void guard(() => remove({ token: share.token })) }, '删除')),
        );
      }),
    );
    all.checked = shares.length > 0 && chosen.size === shares.length;
    all.indeterminate = chosen.size > 0 && chosen.size < shares.length;
    status.textContent = shareStatusText(shares.length, chosen.size);
    if (busy) setBusy(true);
  }

  async function load(): Promise<void> {
    setBusy(true);
    try {
      const answer = await apiRequest<{ shares?: ShareRecord[] }>('/api/shares');
      shares = Array.isArray(answer.shares) ? answer.shares : [];
    } finally {
      setBusy(false);
      draw();
    }
  }

  async function remove(body: object): Promise<void> {
    setBusy(true);
    try {
      await apiRequest('/api/shares', body, 'DELETE');
    } finally {
      setBusy(false);
    }
    await load();
  }

  all.addEventListener('change', () => {
    chosen.clear();
    if (all.checked) for (const s of shares) chosen.add(s.token);
    draw();
  });
  refresh.addEventListener('click', () => void guard(load));
  removeChosen.addEventListener('click', () =>
    void guard(async () => {
      const tokens = [...chosen];
      if (tokens.length === 0) return;
      if (!(await confirmDialog('删除所选分享', `确定删除所选的 ${tokens.length} 条分享？对应分享连接将立即断开。`))) return;
      await remove(tokens.length === 1 ? { token: tokens[0] } : { tokens });
    }),
  );
  removeAll.addEventListener('click', () =>
    void guard(async () => {
      if (!(await confirmDialog('删除全部分享', '确定删除全部分享？所有分享连接将立即断开。'))) return;
      await remove({ all: true });
    }),
  );

  dialog.body.append(
    h('div', { class: 'toolbar' }, refresh, removeChosen, removeAll),
    h('div', { class: 'table-wrap' }, h('table', { class: 'share-table' }, h('thead', null, h('tr', null, h('th', null, all), ['设备名称', '分享连接Url', '起始时间', '结束时间', '操作'].map((t) => h('th', null, t)))), tbody)),
    status,
  );
  // Reload every 10 s; drop expired entries from the view every second.
  const reload = setInterval(() => {
    if (!busy) void guard(load);
  }, 10000);
  const expire = setInterval(() => {
    if (liveShares(shares, Date.now()).length !== shares.length) draw();
  }, 1000);
  dialog.signal.addEventListener('abort', () => {
    clearInterval(reload);
    clearInterval(expire);
  });
  void guard(load);
}
