// Every text the data-channel protocol shows, kept once, byte for byte.

export const T = {
  deviceTimeout: '设备响应超时',
  operationFailed: '操作失败',
  disconnected: '设备连接已断开',

  uploadCancelled: '上传已取消',
  uploadSendTimeout: '文件发送超时',
  uploadBadOffset: '设备返回了无效的文件偏移量',

  downloadTimeout: '设备下载响应超时，请检查连接及设备端版本',
  downloadCancelled: '下载已取消',
  downloadInconsistent: '下载分片不完整或文件大小发生变化，请重新下载',
  downloadBadLength: '下载分片长度无效',
  downloadBadContent: '设备返回了无效的文件内容',
  downloadIncomplete: '下载文件不完整，请重新下载',

  shellStartTimeout: '终端启动超时，请检查 Corvanel 版本',
  shellConnected: '终端已连接',
  shellPasteTooLarge: '单次粘贴不能超过 32KB',
  shellProtocol: '终端输出协议异常',
  shellDecode: '终端输出解码失败',
  shellStartFailed: '终端启动失败',
  shellExited: 'Shell 已退出',

  batchTimeout: '等待结果超时，命令可能已执行，请勿盲目重试',
  batchOffline: '设备已离线，未发送命令',
  batchDisconnected: '设备连接已断开，无法确认执行结果',
  batchClosed: '窗口已关闭',
  batchBadCommand: '命令不能包含 NUL 或超过 8KB',

  snapshotTimeout: '截图超时',
  snapshotEmpty: '截图为空',

  audioTimeout: '开启声音超时，请确认手机支持系统音频采集',
} as const;

/** "（退出码 <exitCode>）" */
export function exitCodeSuffix(exitCode: number): string {
  return `（退出码 ${exitCode}）`;
}
