// The console's one JSON client, the raw file download, the browser storage
// keys and the ICE server list built from the client settings document.
// Every call to the station goes through apiRequest or downloadRaw so that an
// expired login is handled in one place (the 401 rule below).

/** Browser storage keys of the console (local storage of its own origin). */
export const TOKEN_KEY = 'jwtToken'; // raw text
export const USERNAME_KEY = 'orx_username'; // raw text
export const THEME_KEY = 'orx_theme_dark';
export const VERSION_NOTICE_KEY = 'orx_version_notice_3_0_5_seen';
export const SIDEBAR_KEY = 'sidebar_collapsed';
export const GLOBAL_SETTINGS_KEY = 'orx_global_settings';
export const COLUMNS_KEY = 'orx_device_table_columns_config';

export const EXPIRED_MESSAGE = '登录已过期，请重新登录';
export const INVALID_JSON_MESSAGE = '服务端返回了无效 JSON';
export const DOWNLOAD_FAILED_MESSAGE = '文件下载失败';

// Answers to these paths carry their own meaning for 401 (a wrong password, a
// share that ended), so they never log the operator out.
const UNGUARDED_PATHS = new Set(['/api/login', '/api/share/info', '/api/share/batch/info']);
const SHARE_PARAMETERS = ['share_token', 'batch_share_token'];

function storage(): Storage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

/** Reads a raw text value; null when missing or storage is unavailable. */
export function readRaw(key: string): string | null {
  try {
    return storage()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function writeRaw(key: string, value: string): void {
  try {
    storage()?.setItem(key, value);
  } catch {
    /* storage full or blocked: the value lives for this page only */
  }
}

export function removeKey(key: string): void {
  try {
    storage()?.removeItem(key);
  } catch {
    /* nothing stored */
  }
}

/** Reads a JSON value, falling back to the default when missing or unparsable. */
export function loadSetting<T>(key: string, fallback: T): T {
  const text = readRaw(key);
  if (text === null) return fallback;
  try {
    return JSON.parse(text) as T;
  } catch {
    return fallback;
  }
}

export function saveSetting(key: string, value: unknown): void {
  writeRaw(key, JSON.stringify(value));
}

export function getToken(): string | null {
  return readRaw(TOKEN_KEY);
}

export function setToken(token: string): void {
  writeRaw(TOKEN_KEY, token);
}

export function clearToken(): void {
  removeKey(TOKEN_KEY);
}

function hasShareParameter(url: URL): boolean {
  return SHARE_PARAMETERS.some((name) => url.searchParams.has(name));
}

function pageUrl(): URL {
  return new URL(globalThis.location?.href ?? 'http://localhost/');
}

/**
 * The 401 rule: a rejected token that was sent ends the operator session,
 * unless the call or the page belongs to a share viewer or the call is one
 * whose 401 means something else. Another tab may have logged in again
 * meanwhile; its newer token is left alone. Either way the call fails.
 */
function applyUnauthorized(status: number, sentToken: string | null, address: string): void {
  if (status !== 401 || sentToken === null) return;
  const page = pageUrl();
  const request = new URL(address, page);
  if (UNGUARDED_PATHS.has(request.pathname)) return;
  if (hasShareParameter(request) || hasShareParameter(page)) return;
  if (getToken() === sentToken) {
    clearToken();
    navigation.replace('/');
  }
  throw new Error(EXPIRED_MESSAGE);
}

/** Page navigation used by the 401 rule; tests watch it instead of leaving the page. */
export const navigation = {
  replace(address: string): void {
    globalThis.location?.replace(address);
  },
};

function authHeaders(token: string | null): Record<string, string> {
  return token === null ? {} : { Authorization: `Bearer ${token}` };
}

export type ApiResult = Record<string, any>;

/**
 * Sends one JSON call. With a body the method defaults to POST, without one
 * to GET. FormData goes out as multipart as it is; any other body as JSON.
 * Resolves with the parsed object; rejects with the server's message.
 */
export async function apiRequest<T = ApiResult>(address: string, body?: unknown, method?: string): Promise<T> {
  const token = getToken();
  const headers = authHeaders(token);
  const init: RequestInit = { headers };
  if (body !== undefined && body !== null) {
    init.method = method ?? 'POST';
    if (body instanceof FormData) {
      init.body = body;
    } else {
      headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
  } else {
    init.method = method ?? 'GET';
  }

  const response = await fetch(address, init);
  applyUnauthorized(response.status, token, address);

  const ok = response.status >= 200 && response.status < 300;
  const text = await response.text();
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    if (ok) throw new Error(INVALID_JSON_MESSAGE);
    throw new Error(text.trim() !== '' ? text.trim() : `请求失败 (${response.status})`);
  }
  const object = (parsed !== null && typeof parsed === 'object' ? parsed : {}) as ApiResult;
  const hasError = typeof object.error === 'string' ? object.error !== '' : object.error != null && object.error !== false;
  if (!ok || object.success === false || hasError) {
    const message =
      (typeof object.message === 'string' && object.message) ||
      (typeof object.error === 'string' && object.error) ||
      `请求失败 (${response.status})`;
    throw new Error(message);
  }
  return parsed as T;
}

/**
 * Downloads a server file as a blob, bypassing the browser cache. The bearer
 * header is always sent (empty after "Bearer " when logged out).
 */
export async function downloadRaw(address: string): Promise<Blob> {
  const token = getToken();
  const response = await fetch(address, {
    headers: { Authorization: `Bearer ${token ?? ''}` },
    cache: 'no-store',
  });
  applyUnauthorized(response.status, token, address);
  if (response.status < 200 || response.status >= 300) throw new Error(DOWNLOAD_FAILED_MESSAGE);
  return response.blob();
}

/** The client settings document served at /api/config. */
export interface ClientConfig {
  ip?: string;
  port?: number | string;
  stunIP?: string;
  stunPort?: number | string;
  turnIP?: string;
  turnPassword?: string;
  turnPort?: number | string;
  turnTLSURL?: string;
  turnUsername?: string;
  [key: string]: unknown;
}

function relayPort(value: unknown): string {
  if (value === undefined || value === null || value === '' || Number(value) === 0) return '3478';
  return String(value);
}

/**
 * ICE servers for a new peer connection: the STUN server, then the TURN
 * server with its UDP and TCP addresses and the TLS address when it is a
 * "turns:" one. Nothing else, so without either address only host
 * candidates connect.
 */
export function buildIceServers(config: ClientConfig | null | undefined): RTCIceServer[] {
  const servers: RTCIceServer[] = [];
  if (!config) return servers;
  if (config.stunIP) servers.push({ urls: `stun:${config.stunIP}:${relayPort(config.stunPort)}` });
  if (config.turnIP) {
    const port = relayPort(config.turnPort);
    const urls = [`turn:${config.turnIP}:${port}?transport=udp`, `turn:${config.turnIP}:${port}?transport=tcp`];
    if (typeof config.turnTLSURL === 'string' && config.turnTLSURL.startsWith('turns:')) urls.push(config.turnTLSURL);
    servers.push({ urls, username: config.turnUsername ?? '', credential: config.turnPassword ?? '' });
  }
  return servers;
}
