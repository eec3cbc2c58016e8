// The shell page of the desktop window: asks the host for its state, walks
// the operator through first run (relay credentials, then the administrator
// account) and then shows the console from the local HTTP server in a frame
// that fills the window.
//
// The page is served by the window under the origin "orx://app"
// (orx://app/index.html). The host object is reached through QWebChannel
// (qt.webChannelTransport exists only in this top-level document, never in
// the console's frame); `connectHost` wraps it so that Status, ConfigureTURN,
// CreateAccount and SaveFile return promises that resolve with the method's
// JSON result or reject with an Error whose message is the host's text.
//
// Messages between this page and the console in its frame
// (window.postMessage; every message is a plain object with a "type" key):
//
//   shell -> console  {type: "orx-desktop-ready", publicURL: "<http://LAN-address:8080>"}
//       Posted after every completed load of a document in the frame, with
//       the status's "url" ("http://127.0.0.1:8080") as target origin, so a
//       document of another origin in the frame never receives it.
//   console -> shell  {type: "orx-desktop-download", blob: <Blob>, name: "<file name>"}
//       Posted to the parent window with the origin remembered from
//       "orx-desktop-ready" as target origin. The shell accepts it only from
//       the frame's window, with the origin equal to "http://127.0.0.1:8080"
//       exactly and "blob" a Blob; everything else is ignored silently. The
//       file goes through the host's SaveFile (native dialog "保存文件");
//       a missing or empty "name" becomes "download". Success and cancel
//       post nothing back.
//   shell -> console  {type: "orx-desktop-error", message: "<text>"}
//       When reading the blob or saving failed; target origin as for ready.
//
// For the console: the list of accepted shell origins (senders of
// "orx-desktop-ready" and "orx-desktop-error") is exactly ["orx://app"].
// The console accepts "orx-desktop-ready" only inside a frame, from
// window.parent, from an accepted origin, with "publicURL" an absolute
// http(s) URL; it then keeps publicOrigin (the origin of "publicURL") and
// desktopOrigin (the event's origin, "orx://app"), and posts its downloads
// to the parent with desktopOrigin as target origin.
'use strict';

const CONSOLE_DOWNLOAD = 'orx-desktop-download';
const DESKTOP_READY = 'orx-desktop-ready';
const DESKTOP_ERROR = 'orx-desktop-error';

const $ = (id) => document.getElementById(id);

const els = {
  setup: $('setup'),
  status: $('status'),
  accountForm: $('account-form'),
  accountUser: $('account-username'),
  accountPassword: $('account-password'),
  accountConfirm: $('account-confirm'),
  turnForm: $('turn-form'),
  turnUser: $('turn-username'),
  turnPassword: $('turn-password'),
  turnConfirm: $('turn-confirm'),
  error: $('error'),
  dataDir: $('data-dir'),
  frame: $('console'),
};

// The last DesktopStatus the host answered; null before the first answer.
let status = null;

// Promise wrapper over the host object: each call carries a number, and the
// host's `finished(id, ok, payload)` signal settles the matching promise.
// On success `payload` is JSON text; on failure it is the error's text.
function connectHost() {
  return new Promise((resolve, reject) => {
    if (typeof qt === 'undefined' || !qt.webChannelTransport || typeof QWebChannel === 'undefined') {
      reject(new Error('无法连接桌面宿主'));
      return;
    }
    new QWebChannel(qt.webChannelTransport, (channel) => {
      const host = channel.objects.desktopApp;
      if (!host) {
        reject(new Error('无法连接桌面宿主'));
        return;
      }
      const pending = new Map();
      let next = 1;
      host.finished.connect((id, ok, payload) => {
        const call = pending.get(id);
        if (!call) return;
        pending.delete(id);
        if (!ok) {
          call.reject(new Error(payload));
          return;
        }
        try {
          call.resolve(JSON.parse(payload));
        } catch (err) {
          call.reject(err);
        }
      });
      const invoke = (method, ...args) =>
        new Promise((res, rej) => {
          const id = next++;
          pending.set(id, { resolve: res, reject: rej });
          host[method](id, ...args);
        });
      resolve({
        Status: () => invoke('Status'),
        ConfigureTURN: (username, password) => invoke('ConfigureTURN', username, password),
        CreateAccount: (username, password) => invoke('CreateAccount', username, password),
        SaveFile: (name, content) => invoke('SaveFile', name, content),
      });
    });
  });
}

const hostReady = connectHost();

function errorText(err) {
  if (err instanceof Error) return err.message;
  return String(err);
}

async function refresh() {
  const host = await hostReady;
  status = await host.Status();
  els.dataDir.textContent = '数据目录：' + status.dataDir;
  if (status.error) {
    els.status.textContent = '启动失败';
    els.error.textContent = status.error;
    return;
  }
  els.accountForm.hidden = true;
  els.turnForm.hidden = true;
  if (status.needsTURN) {
    els.status.textContent = '请设置 TURN 中继账号密码，保存后下次启动自动复用。此账号与管理员登录账号独立。';
    els.turnForm.hidden = false;
    return;
  }
  if (status.needsAccount) {
    els.status.textContent = '首次运行，请创建管理员账号。';
    els.accountForm.hidden = false;
    return;
  }
  els.setup.hidden = true;
  els.frame.hidden = false;
  els.frame.src = status.url;
}

// Both forms: check the confirmation, call the host with the button disabled,
// refresh on success, show the host's text on failure.
function bindForm(form, { password, confirm, mismatch, submit, onSuccess }) {
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    els.error.textContent = '';
    if (password.value !== confirm.value) {
      els.error.textContent = mismatch;
      return;
    }
    const button = form.querySelector('button[type="submit"]');
    button.disabled = true;
    try {
      await submit();
      onSuccess();
      await refresh();
    } catch (err) {
      els.error.textContent = errorText(err);
    } finally {
      button.disabled = false;
    }
  });
}

bindForm(els.turnForm, {
  password: els.turnPassword,
  confirm: els.turnConfirm,
  mismatch: '两次 TURN 密码不一致',
  submit: async () => (await hostReady).ConfigureTURN(els.turnUser.value, els.turnPassword.value),
  onSuccess: () => {
    els.turnPassword.value = '';
    els.turnConfirm.value = '';
  },
});

bindForm(els.accountForm, {
  password: els.accountPassword,
  confirm: els.accountConfirm,
  mismatch: '两次密码不一致',
  submit: async () => (await hostReady).CreateAccount(els.accountUser.value, els.accountPassword.value),
  onSuccess: () => {},
});

// Every completed load in the frame (login page, console pages) announces
// the desktop again; the target origin keeps it from any other document.
els.frame.addEventListener('load', () => {
  if (!status || els.frame.hidden || !els.frame.contentWindow) return;
  els.frame.contentWindow.postMessage({ type: DESKTOP_READY, publicURL: status.publicURL }, status.url);
});

function postError(message) {
  if (!status || !els.frame.contentWindow) return;
  els.frame.contentWindow.postMessage({ type: DESKTOP_ERROR, message }, status.url);
}

function readAsDataURL(blob) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result));
    reader.onerror = () => reject(reader.error || new Error('读取文件失败'));
    reader.readAsDataURL(blob);
  });
}

window.addEventListener('message', async (event) => {
  if (!status) return;
  if (!els.frame.contentWindow || event.source !== els.frame.contentWindow) return;
  if (event.origin !== status.url) return;
  const data = event.data;
  if (!data || typeof data !== 'object' || data.type !== CONSOLE_DOWNLOAD) return;
  if (!(data.blob instanceof Blob)) return;
  const name = typeof data.name === 'string' && data.name !== '' ? data.name : 'download';
  try {
    const url = await readAsDataURL(data.blob);
    const content = url.slice(url.indexOf(',') + 1);
    await (await hostReady).SaveFile(name, content);
  } catch (err) {
    postError(errorText(err));
  }
});

refresh().catch((err) => {
  els.error.textContent = errorText(err);
});
