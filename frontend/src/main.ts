// Start-up dispatch of the console page. The station serves index.html for
// every unknown path, so "/", "/dashboard", "/share" and "/share/batch" all
// land here and the mode is decided once, from the address and the stored
// token.

import './style.css';
import { clearToken, getToken, THEME_KEY, loadSetting, apiRequest } from './api';
import { confirmDialog, errorMessage, guard, h, installDesktopBridge, toast } from './dom';
import { DeviceStore } from './store/device-store';
import { installStressTest } from './store/stress';
import { renderDashboard } from './views/dashboard';
import { renderLogin } from './views/login';
import { offerVersionNotice } from './views/notice';
import { startBatchShareViewer, startShareViewer } from './views/share-entry';

let currentStore: { stop(): void } | null = null;

function errorParagraph(message: string): HTMLElement {
  return h('p', { class: 'page-error', role: 'alert' }, message);
}

function rewrite(path: string): void {
  if (window.location.pathname + window.location.search !== path) window.history.replaceState(null, '', path);
}

async function logout(): Promise<void> {
  if (!(await confirmDialog('退出登录', '确定退出当前账号？'))) return;
  currentStore?.stop();
  clearToken();
  window.location.assign('/');
}

async function startOperator(root: HTMLElement): Promise<void> {
  const verifying = h('p', { class: 'page-status' }, '正在验证登录…');
  root.replaceChildren(verifying);
  try {
    await apiRequest('/api/config');
    if (getToken() === null) return;
    rewrite('/dashboard');
    const store = new DeviceStore();
    currentStore = store;
    const removeStressTest = installStressTest(store);
    window.addEventListener('beforeunload', removeStressTest);
    renderDashboard(root, store, () => guard(logout));
  } catch (error) {
    toast(errorMessage(error), 'error');
    if (root.contains(verifying)) verifying.replaceWith(errorParagraph(errorMessage(error)));
  }
}

async function dispatch(root: HTMLElement): Promise<void> {
  if (loadSetting<boolean>(THEME_KEY, false) === true) document.documentElement.classList.add('dark');
  installDesktopBridge();
  window.addEventListener('beforeunload', () => currentStore?.stop());
  const params = new URLSearchParams(window.location.search);
  const batchToken = params.get('batch_share_token');
  const shareToken = params.get('share_token');
  if (batchToken !== null) {
    try {
      await startBatchShareViewer(root, batchToken);
    } catch (error) {
      toast(errorMessage(error), 'error');
      root.replaceChildren(errorParagraph(errorMessage(error)));
    }
  } else if (shareToken !== null) {
    try {
      await startShareViewer(root, shareToken);
    } catch (error) {
      toast(errorMessage(error), 'error');
      root.append(errorParagraph(errorMessage(error)));
    }
  } else if (getToken() !== null) {
    await startOperator(root);
  } else {
    rewrite('/');
    renderLogin(root);
  }
  offerVersionNotice();
}

const root = document.getElementById('root');
if (root) void dispatch(root);
