// LAN discovery (the scan broadcast and the IP-range import) and the export
// of the station config that device agents read.

import { apiRequest, type ClientConfig } from '../api';
import { actionButton, field, h, openDialog, saveBlob, toast } from '../dom';
import { exportedConfig, lanPrefix } from './model';
import type { PageState } from './context';

export async function scanDevices(): Promise<void> {
  await apiRequest('/api/scan', undefined, 'POST');
  toast('已发送扫描广播');
}

export async function openImportDialog(page: PageState): Promise<void> {
  if (!page.store.config?.ip) page.store.config = await apiRequest<ClientConfig>('/api/config');
  const prefix = lanPrefix(page.store.config?.ip);
  const dialog = openDialog('按网段导入设备');
  const start = h('input', { required: true, placeholder: '192.168.1.1', value: prefix ? `${prefix}.1` : '' });
  const end = h('input', { required: true, placeholder: '192.168.1.255', value: prefix ? `${prefix}.255` : '' });
  const threads = h('input', { type: 'number', required: true, min: '1', max: '255', step: '1', value: '50' });
  const form = h('form', { class: 'form', onsubmit: (e: Event) => e.preventDefault() }, field('起始 IP', start), field('结束 IP', end), field('并发线程', threads));
  dialog.body.append(form);
  dialog.footer.append(
    h('button', { type: 'button', onclick: () => dialog.close() }, '取消'),
    actionButton('开始导入', async () => {
      if (!form.reportValidity()) return;
      await apiRequest('/api/import_devices', { startIp: start.value.trim(), endIp: end.value.trim(), threads: Number(threads.value) });
      dialog.close();
      toast('已发送导入请求');
    }, { class: 'primary' }),
  );
}

export async function openExportDialog(): Promise<void> {
  const config = await apiRequest<Record<string, unknown>>('/api/config');
  const text = JSON.stringify(exportedConfig(config, window.location.hostname), null, 2);
  const dialog = openDialog('导出中控配置', { wide: true });
  dialog.body.append(h('pre', { class: 'config-preview' }, text), h('p', { class: 'muted' }, '将 config.json 放入 /var/mobile/Media/svip/res/ 后重启设备服务。'));
  dialog.footer.append(
    h('button', { type: 'button', onclick: () => dialog.close() }, '关闭'),
    actionButton('导出 config.json', () => saveBlob(new Blob([text], { type: 'application/json' }), 'config.json'), { class: 'primary' }),
  );
}
