// The login page: POST /api/login, keep the token, then a full load of
// /dashboard, which passes through the start-up check again.

import { apiRequest, readRaw, setToken, USERNAME_KEY, writeRaw } from '../api';
import { errorMessage, h } from '../dom';
import { CONSOLE_VERSION } from '../version';

export const login = {
  /** where a successful login goes; a full page load */
  go(address: string): void {
    window.location.assign(address);
  },
};

export function renderLogin(root: HTMLElement): HTMLFormElement {
  const username = h('input', { name: 'username', required: true, autocomplete: 'username', value: readRaw(USERNAME_KEY) ?? '' });
  const password = h('input', { name: 'password', type: 'password', required: true, autocomplete: 'current-password' });
  const alert = h('p', { class: 'login-alert', role: 'alert' });
  const submit = h('button', { type: 'submit', class: 'primary login-submit' }, '登录');
  const form = h(
    'form',
    { class: 'login-card' },
    h('div', { class: 'login-brand' }, h('span', { class: 'brand-mark' }, 'ORX'), h('h1', null, '中央控制系统'), h('span', { class: 'version' }, `v${CONSOLE_VERSION}`)),
    h('p', { class: 'login-lead' }, '登录以管理设备、脚本与远程会话'),
    h('label', { class: 'field' }, h('span', { class: 'field-label' }, '用户名'), username),
    h('label', { class: 'field' }, h('span', { class: 'field-label' }, '密码'), password),
    alert,
    submit,
  );
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    submit.disabled = true;
    alert.textContent = '';
    try {
      // Sent exactly as typed: the server decides what a name is.
      const answer = await apiRequest<{ token: string }>('/api/login', { username: username.value, password: password.value });
      setToken(answer.token);
      writeRaw(USERNAME_KEY, username.value);
      login.go('/dashboard');
    } catch (error) {
      alert.textContent = errorMessage(error);
    } finally {
      submit.disabled = false;
    }
  });
  root.replaceChildren(h('main', { class: 'login-page' }, form));
  (username.value ? password : username).focus();
  return form;
}
