// Entry points of the two share viewer modes. They check the share link
// and hand over to the viewer pages, which register themselves in
// `shareViewers`; the dispatch shows a failure as a toast and a paragraph.

import { apiRequest } from '../api';
import { h } from '../dom';

export interface ShareInfo {
  clientId?: string;
  deviceName?: string;
  expireTime?: number;
  [key: string]: unknown;
}

export interface BatchShareInfo {
  devices?: { clientId: string; deviceName?: string }[];
  expireTime?: number;
  [key: string]: unknown;
}

export const shareViewers: {
  single?(root: HTMLElement, token: string, info: ShareInfo): Promise<void> | void;
  batch?(root: HTMLElement, token: string, info: BatchShareInfo): Promise<void> | void;
} = {};

export async function startShareViewer(root: HTMLElement, token: string): Promise<void> {
  root.replaceChildren(h('p', { class: 'page-status' }, '正在验证分享链接…'));
  const info = await apiRequest<ShareInfo>(`/api/share/info?share_token=${encodeURIComponent(token)}`);
  if (typeof info.expireTime === 'number' && Date.now() >= info.expireTime) throw new Error('分享链接已过期');
  if (shareViewers.single) return shareViewers.single(root, token, info);
  root.replaceChildren(h('p', { class: 'page-status' }, info.deviceName || '共享设备'));
}

export async function startBatchShareViewer(root: HTMLElement, token: string): Promise<void> {
  root.replaceChildren(h('p', { class: 'page-status' }, '正在验证批量分享链接…'));
  const info = await apiRequest<BatchShareInfo>(`/api/share/batch/info?batch_share_token=${encodeURIComponent(token)}`);
  const devices = Array.isArray(info.devices) ? info.devices : [];
  if ((typeof info.expireTime === 'number' && Date.now() >= info.expireTime) || devices.length === 0) throw new Error('分享链接已过期或无设备');
  if (shareViewers.batch) return shareViewers.batch(root, token, info);
  root.replaceChildren(h('p', { class: 'page-status' }, devices.map((d) => d.deviceName || d.clientId).join('、')));
}
