// The device version notice, offered once until acknowledged.

import { loadSetting, saveSetting, VERSION_NOTICE_KEY } from '../api';
import { h, openDialog } from '../dom';

export function offerVersionNotice(): void {
  if (loadSetting<boolean>(VERSION_NOTICE_KEY, false) === true) return;
  const dialog = openDialog('设备版本要求', { role: 'alertdialog', onClose: () => saveSetting(VERSION_NOTICE_KEY, true) });
  dialog.body.append(h('p', null, '本系统需要 ORX 3.0.5 及以上版本才能使用，低于该版本的设备无法连接。请先升级设备端 ORX。'));
  const ok = h('button', { type: 'button', class: 'primary', onclick: () => dialog.close() }, '我知道了');
  dialog.footer.append(ok);
  ok.focus();
}
