import { describe, expect, it } from "vitest";
import { en } from "./en";
import { fillText } from "./format";
import { zh } from "./zh";

const SECTION_SIZES: Array<[string, number]> = [
  ["common", 9],
  ["header", 6],
  ["workspace", 16],
  ["pairing", 4],
  ["settings", 38],
  ["feedback", 22],
  ["account", 1],
  ["dock", 3],
  ["matrix", 86],
  ["closeConfirm", 4],
  ["transfer", 35],
  ["pairingErrors", 9],
  ["errorCodes", 29],
];

const dictionaries = { en, zh } as const;

function entries(d: typeof en): Array<[string, string]> {
  return Object.entries(d).flatMap(([section, texts]) =>
    Object.entries(texts as Record<string, string>).map(([key, text]): [string, string] => [`${section}.${key}`, text]),
  );
}

function placeholders(text: string): string[] {
  return (text.match(/\{[a-zA-Z]+\}/g) ?? []).sort();
}

function lookup(d: typeof en, path: string): string | undefined {
  const [section, key] = path.split(".");
  return (d as unknown as Record<string, Record<string, string>>)[section ?? ""]?.[key ?? ""];
}

describe("dictionaries", () => {
  it.each(Object.entries(dictionaries))("%s has the 13 sections in order with 262 keys", (_lang, d) => {
    expect(Object.keys(d)).toEqual(SECTION_SIZES.map(([name]) => name));
    for (const [name, size] of SECTION_SIZES) {
      expect(Object.keys((d as unknown as Record<string, object>)[name] ?? {}), name).toHaveLength(size);
    }
    expect(entries(d)).toHaveLength(262);
    for (const [path, text] of entries(d)) expect(text.trim(), path).not.toBe("");
  });

  it("holds the same keys in the same order in both languages", () => {
    expect(entries(zh).map(([path]) => path)).toEqual(entries(en).map(([path]) => path));
  });

  it("holds the same placeholders in both languages, each once except the drag hint", () => {
    const zhTexts = new Map(entries(zh));
    for (const [path, text] of entries(en)) {
      const mine = placeholders(text);
      expect(placeholders(zhTexts.get(path) ?? ""), path).toEqual(mine);
      expect(new Set(mine).size === mine.length || path === "matrix.slotDragHint", path).toBe(true);
    }
    expect(placeholders(en.matrix.slotDragHint)).toEqual(["{name}", "{status}"]);
  });

  it("uses only the known placeholder names", () => {
    const known = new Set(["{name}", "{status}", "{platform}", "{label}", "{dir}", "{max}", "{version}", "{msg}", "{count}"]);
    for (const d of [en, zh]) {
      for (const [path, text] of entries(d)) {
        for (const p of placeholders(text)) expect(known.has(p), `${path} ${p}`).toBe(true);
      }
    }
  });

  it("keys the pairing errors by the wire values of the reject codes", () => {
    expect(Object.keys(en.pairingErrors)).toEqual([
      "flash_connect_disallowed",
      "device_code_mismatch",
      "peer_rejected",
      "initiator_cancelled",
      "self_identity",
      "timeout",
      "busy",
      "connection_closed",
      "unknown",
    ]);
  });

  it("names the product in the four texts that carry it, in both languages", () => {
    const paths = ["header.visitWebsite", "workspace.permissionBlockedDesc", "matrix.noDevicesDesc", "matrix.manualAddNotFound"];
    for (const d of [en, zh]) {
      for (const path of paths) expect(lookup(d, path), path).toContain("Marlune");
    }
  });

  it("keeps the spacing that callers join texts with", () => {
    for (const d of [en, zh]) {
      expect(d.matrix.pickerSubtitle.endsWith(" ")).toBe(true);
      expect(d.matrix.pickerSubtitle.endsWith("  ")).toBe(false);
      expect(d.matrix.pickerSubtitleSuffix.startsWith(" ")).toBe(true);
      expect(d.matrix.pickerSubtitleSuffix.startsWith("  ")).toBe(false);
    }
  });
});

// Texts whose wording is fixed: [path, English, Chinese].
const FIXED: Array<[string, string, string]> = [
  ["common.copied", "Copied", "已复制"],
  ["common.dangerTitle", "Warning", "危险操作"],
  ["common.warningTitle", "Confirmation", "操作提示"],
  ["common.successTitle", "Success", "操作成功"],
  ["common.noticeTitle", "Notice", "提示"],
  ["header.deviceCodeLabel", "Device Code", "设备码"],
  ["header.deviceCodeCopied", "Device code copied", "设备码已复制"],
  ["header.deviceCodeTooltip", "Anyone with this code can connect to this machine. Share only with trusted people", "持有此码可连接本机，请只提供给可信的人"],
  ["header.visitWebsite", "Visit Marlune Official Website", "访问 Marlune 官方网站"],
  ["workspace.pairedComputer", "Paired Computer", "已配对的电脑"],
  ["workspace.permissionBlockedTitle", "One step away from ready", "还差一步即可使用"],
  ["workspace.permissionBlockedDesc", "macOS requires system authorization for Marlune to send or receive mouse and keyboard operations.", "macOS 需要系统授权，Marlune 才能发送或接收键鼠操作。"],
  ["workspace.openSystemSettings", "Open System Settings to authorize", "打开系统设置授权"],
  ["pairing.wantsToPair", "{name} wants to pair", "{name} 想要配对"],
  ["pairing.nearbyComputer", "Nearby Computer", "附近的电脑"],
  ["settings.closeEsc", "Close Settings (Esc)", "关闭设置 (Esc)"],
  ["settings.languageZh", "简体中文", "简体中文"],
  ["settings.languageEn", "English", "English"],
  ["settings.generalSync", "General & Sync", "常规与同步"],
  ["settings.systemAbout", "System & About", "系统与关于"],
  ["settings.clipboardSync", "Bidirectional Clipboard Sync", "双向剪贴板同步"],
  ["settings.clipboardSyncRuleTip", "Text limit: 1MB/copy (~hundreds of thousands of characters); Image limit: 20MB/image (lossless PNG, dimensions ≤ 8192×8192)", "纯文本单次上限 1MB（约数十万字），截图/图片单张上限 20MB（无损压缩 PNG，尺寸 ≤ 8192×8192）"],
  ["settings.disallowFlash", "Disallow Flash Connect", "不允许闪连"],
  ["settings.disallowFlashRuleTip", "When enabled, other computers cannot flash connect to this device, protecting it from unauthorized direct control", "开启后其他电脑发现本机时将禁止免密闪连，保护本机免受未经允许的直接控制"],
  ["settings.winReadyTitle", "System Input Permissions", "系统键鼠权限"],
  ["settings.permGranted", "Granted", "已授权"],
  ["settings.permNotRequested", "Not Requested", "未请求"],
  ["settings.permWaiting", "Waiting for confirmation", "等待确认"],
  ["settings.permRestart", "Restart Required", "需要重启"],
  ["settings.permNotApplicable", "Not Applicable", "无需授权"],
  ["settings.permDenied", "Denied", "未授权"],
  ["settings.checkingUpdate", "Checking for updates...", "正在检查..."],
  ["settings.latestVersion", "You are on the latest version (v{version})", "当前已是最新版本 (v{version})"],
  ["settings.newVersionFound", "New version found: v{version}", "发现新版本 v{version}"],
  ["settings.installingUpdate", "Downloading update package and verifying signature...", "正在下载更新包并校验签名..."],
  ["settings.upgradeNow", "Upgrade Now", "立即升级"],
  ["settings.updateReadyRestarting", "Update is ready, restarting...", "更新已就绪，正在重启..."],
  ["settings.installerStarted", "Installer has started, completing update...", "安装程序已启动，正在完成更新..."],
  ["settings.installFailed", "Installation failed: {msg}", "安装失败: {msg}"],
  ["settings.updateCheckError", "Error checking for updates: {msg}", "检查更新异常: {msg}"],
  ["settings.openingSettings", "Opening Settings", "正在打开设置"],
  ["settings.openLogDir", "Logs", "日志"],
  ["feedback.title", "Feedback & Suggestions", "问题反馈与建议"],
  ["feedback.triggerBtn", "Feedback", "问题反馈"],
  ["feedback.catBug", "Bug Report", "缺陷报错"],
  ["feedback.catFeature", "Feature Request", "功能建议"],
  ["feedback.catQuestion", "General Question", "使用疑问"],
  ["feedback.catOther", "Other Feedback", "其他反馈"],
  ["feedback.contentPlaceholder", "Please describe in detail the issue, reproduction steps, or expected feature behavior (5-200 characters)...", "请详细描述您遇到的问题、复现步骤或期望的功能效果（5-200 字符）..."],
  ["feedback.contactLabel", "Email (Optional)", "邮箱（选填）"],
  ["feedback.deviceInfoNotice", "Device diagnostics logs and OS version will be automatically attached upon submission to help troubleshoot technical issues.", "提交时将自动附带设备运行诊断日志与系统版本信息，仅用于技术排错定位。"],
  ["feedback.successTitle", "Feedback Received, Thank You!", "反馈已送达，非常感谢！"],
  ["feedback.successDesc", "Your valuable feedback and diagnostics logs have been safely delivered to our team.", "您的宝贵意见与运行诊断日志已同步至研发团队，我们将尽快评估排查。"],
  ["feedback.logsAttached", "Device diagnostics logs encrypted & uploaded", "设备运行诊断日志已加密上传"],
  ["feedback.errorMsg", "Failed to submit, please try again later: {msg}", "提交失败，请稍后重试: {msg}"],
  ["feedback.minCharsTip", "Description must be between 5 and 200 characters", "描述内容需在 5 至 200 个字符之间"],
  ["feedback.networkError", "Network error. Please check your connection and try again.", "网络连接异常，请检查网络后重试"],
  ["feedback.timeoutError", "Request timed out. Please try again later.", "请求超时，请稍后重试"],
  ["account.closeTitle", "Close", "关闭"],
  ["matrix.hostTitle", "Current Host ({platform})", "当前主机 ({platform})"],
  ["matrix.controlledHostTitle", "This machine is currently acting as a receiver and being controlled", "本机当前作为接收端正被控制"],
  ["matrix.statusControlled", "Under control · Real-time keyboard and mouse streaming", "受控中 · 键盘鼠标实时穿透"],
  ["matrix.statusArmed", "Controlling · Edge transit ready", "主控中 · 边缘穿透已就绪"],
  ["matrix.statusEntering", "Entering · Waiting for peer confirmation", "进入中 · 等待对端确认"],
  ["matrix.statusReturning", "Returning · Waiting for peer release", "返回中 · 等待对端释放"],
  ["matrix.statusBlocked", "Awaiting release · Cannot switch devices currently", "待释放 · 暂不能切换设备"],
  ["matrix.statusReady", "Ready · Click around to add computers", "就绪 · 点击四周添加电脑"],
  ["matrix.controlledFrom", "From {name}", "来自 {name}"],
  ["matrix.remoteHostDefault", "Remote Controller", "远程主控"],
  ["matrix.pickerSubtitle", "Add computer to the current host's ", "将电脑添加至当前主机的 "],
  ["matrix.pickerSubtitleSuffix", " (up to 4 devices)", " (最多4台)"],
  ["matrix.layoutSideLimitError", "This edge has reached its capacity (max {max} devices). Please move devices to another side", "该方位设备已达上限（最多 {max} 台），请将设备移动至其他方位或移除闲置设备"],
  ["matrix.layoutUntrustedError", "Layout can only contain paired trusted devices", "布局只能包含已配对的可信设备"],
  ["matrix.layoutRevisionOutdated", "Layout revision is outdated. Please retry synchronization", "布局版本已过期，请点击重试同步"],
  ["matrix.noDevicesDesc", "Please ensure the other computer has Marlune open and is on the same Wi-Fi or LAN", "请确保另一台电脑已打开 Marlune 并处于同一 Wi-Fi 或局域网"],
  ["matrix.slotLimitReachedNotice", "This edge has reached the 4-device limit. Remove a device on the left before adding", "该方位已达 4 台上限，请先在左侧移除设备后再添加"],
  ["matrix.noControlDirectionReceived", "Control direction not received yet. Unable to switch sides", "尚未收到主控方位，暂不能切换控制方向"],
  ["matrix.manualAddHint", "Enter target PC's 9-digit code for instant LAN connection", "输入目标电脑 9 位设备码，直接发起局域网闪连"],
  ["matrix.manualAddBtn", "Connect", "极速闪连"],
  ["matrix.manualAddInvalidFormat", "Please enter a complete 9-digit device code", "请输入完整的 9 位数字设备码"],
  ["matrix.manualAddCannotSelf", "Cannot add current device", "不能添加当前设备"],
  ["matrix.manualAddNotFound", "No computer with this device code found on LAN. Please ensure the target computer has Marlune open and is on the same network", "未在局域网内扫描到该设备码对应的电脑，请确保目标电脑已打开 Marlune 并处于同一局域网"],
  ["matrix.currentlyAt", "Currently at {label}", "当前在{label}"],
  ["matrix.flashConnect", "Connect", "闪连"],
  ["matrix.flashConnectTooltip", "Instantly connect and place into the current edge for screen control", "免确认秒级建立连接，并直接加入当前方位的屏幕控制"],
  ["matrix.flashConnectDisallowed", "Pairing failed: Flash Connect is not allowed by the remote device", "配对失败，无法发起闪连"],
  ["matrix.firstTimePairHint", "First connection requires one-time confirmation on peer device, then instant connect anytime", "首次连接需在对端确认一次配对，后续即可永久免密闪连"],
  ["matrix.slotDragHint", "Drag to adjust to other available directions · {name} ({status})", "拖拽可调整至其他空闲方向 · {name} ({status})"],
  ["matrix.controllingHotkey", "Controlling (Esc x3)", "控制中 (Esc x3)"],
  ["matrix.pushToCross", "{dir} side transit", "{dir}侧穿透"],
  ["matrix.pushToCrossTooltip", "Push mouse to {dir} screen edge to transit across screens", "推鼠标至{dir}侧屏幕边缘即可跨屏穿透"],
  ["matrix.escExitHint", "Press Esc 3 times to exit", "按 3 次 Esc 退出"],
  ["closeConfirm.title", "Exit Confirmation", "退出确认"],
  ["closeConfirm.message", "Currently in operation. Closing will disconnect the active session", "当前正在操作，关闭后将断开连接"],
  ["closeConfirm.continueUsing", "Continue Using", "继续使用"],
  ["closeConfirm.forceQuit", "Force Quit", "强制退出"],
  ["transfer.triggerTooltip", "Flash Transfer", "闪传"],
  ["transfer.drawerTitle", "Flash Transfer", "闪传"],
  ["transfer.clearOlderThan3Days", "Clean >3d", "清理3天前"],
  ["transfer.clearOlderConfirm", "Clear files older than 3 days?", "确定清理 3 天前的历史文件？"],
  ["transfer.noOlderFiles", "No transfer files older than 3 days", "暂无 3 天前的历史文件"],
  ["transfer.clearOlderSuccess", "Successfully cleared {count} older files", "已成功清理 {count} 个历史文件"],
  ["transfer.fileNotFoundOrMoved", "The file has been moved or deleted. Please download again.", "该文件已被移动或删除，请重新下载"],
  ["transfer.instantUploadBadge", "⚡ Instant", "⚡ 秒传"],
  ["transfer.alwaysAskLocation", "Always ask where to save before downloading", "每次下载都询问保存位置"],
  ["transfer.fromLocal", "From Local", "来自 本机"],
  ["transfer.fromDevice", "From {name}", "来自 {name}"],
  ["transfer.downloadFailed", "Failed to download file", "下载文件失败"],
  ["pairingErrors.flash_connect_disallowed", "Pairing failed: Flash Connect is not allowed by the remote device", "配对失败，目标设备不允许闪连"],
  ["pairingErrors.device_code_mismatch", "Device pairing code does not match the target computer", "设备配对码与目标电脑不一致"],
  ["pairingErrors.peer_rejected", "The remote computer rejected the pairing request", "对方拒绝了本次配对请求"],
  ["pairingErrors.initiator_cancelled", "The pairing request was cancelled", "已取消配对请求"],
  ["pairingErrors.self_identity", "Cannot pair with this computer itself", "不能与本机身份配对"],
  ["pairingErrors.timeout", "Pairing confirmation timed out. Please try again", "配对确认已超时，请稍后重试"],
  ["pairingErrors.busy", "Too many pending pairing requests. Please try again later", "当前进行中的配对请求过多，请稍后重试"],
  ["pairingErrors.connection_closed", "Connection to the remote computer was closed", "对方已取消或断开配对连接"],
  ["pairingErrors.unknown", "Failed to complete pairing. Please try again", "未能完成配对，请尝试重启应用后重试"],
  ["errorCodes.generic", "Operation failed. Please try again", "操作失败，请重试"],
  ["errorCodes.untrustedDevice", "This device is not trusted. Please pair first", "该设备不在可信列表中，请先完成配对"],
  ["errorCodes.identityUnavailable", "Local identity is unavailable. Please restart the app", "本机身份不可用，请重启应用"],
  ["errorCodes.selfConnection", "Cannot connect to this computer itself", "不能与本机建立连接"],
  ["errorCodes.leaseConflict", "Input control is already active. Stop the remote session first", "输入控制权冲突，请先停止对端控制"],
  ["errorCodes.queueFull", "System is busy. Please try again later", "系统繁忙，请稍后重试"],
  ["errorCodes.releaseFailed", "Remote release failed. Stop control on the peer and reconnect", "远端释放失败，请在对端停止控制后重连"],
  ["errorCodes.transportTimeout", "Connection timed out. Check your network and retry", "连接超时，请检查网络后重试"],
  ["errorCodes.transportDisconnected", "Connection lost. Please reconnect", "连接已断开，请重新连接"],
  ["errorCodes.sharingCancelled", "Control request cancelled", "控制请求已取消"],
  ["errorCodes.sharingStopped", "Sharing service has stopped", "共享服务已停止"],
  ["errorCodes.sharingNoTarget", "No target device selected", "未选择共享目标设备"],
  ["errorCodes.sharingNotAuthed", "Device is not authenticated. Please pair first", "设备未认证，请先完成配对"],
  ["errorCodes.sharingNoPlacement", "Drag the device to a screen edge in the workspace first", "请先在工作台将设备拖动至屏幕一侧"],
  ["errorCodes.sharingUnsupportedVersion", "Versions are incompatible. Please upgrade both apps", "两端版本不兼容，请升级后重试"],
  ["errorCodes.topologyChanged", "Screen layout changed. Please re-enter", "屏幕布局已变化，请重新进入"],
  ["errorCodes.captureStopped", "Input capture has stopped", "输入捕获已停止"],
  ["errorCodes.captureTapDisabled", "Input capture was disabled by the system. Check permissions", "系统输入捕获被禁用，请检查权限设置"],
  ["errorCodes.userEmergencyStop", "Remote control emergency stopped", "已紧急停止远端控制"],
  ["errorCodes.userCancelled", "Cancelled", "已取消"],
  ["errorCodes.permissionRequired", "Required system permissions are missing", "需要授予相关系统权限才能继续"],
  ["errorCodes.discoveryFailed", "Device discovery failed. Please try again", "设备发现失败，请重试"],
  ["errorCodes.discoveryOffline", "Device is offline. Please rescan", "设备已离线，请重新扫描"],
  ["errorCodes.transferFailed", "File transfer failed. Please try again", "文件传输失败，请重试"],
  ["errorCodes.fileNotFound", "File not found or has been moved", "文件不存在或已被移动"],
  ["errorCodes.clipboardFailed", "Clipboard sync failed", "剪贴板同步失败"],
  ["errorCodes.validationFailed", "Connection validation failed. Please try again", "连接验证未通过，请重试"],
  ["errorCodes.pairingFailed", "Pairing failed. Please try again", "配对失败，请重试"],
  ["errorCodes.trustedStore", "Trusted device storage error. Please restart the app", "可信设备库异常，请重启应用"],
];

describe("fixed texts", () => {
  it("match byte for byte in both languages", () => {
    const wrong = FIXED.flatMap(([path, english, chinese]) => [
      ...(lookup(en, path) === english ? [] : [`en ${path}: ${JSON.stringify(lookup(en, path))}`]),
      ...(lookup(zh, path) === chinese ? [] : [`zh ${path}: ${JSON.stringify(lookup(zh, path))}`]),
    ]);
    expect(wrong).toEqual([]);
    expect(FIXED.length).toBeGreaterThan(140);
  });
});

describe("fillText", () => {
  it.each([
    ["en", en.settings.latestVersion, { version: "2.10.1" }, "You are on the latest version (v2.10.1)"],
    ["zh", zh.settings.latestVersion, { version: "2.10.1" }, "当前已是最新版本 (v2.10.1)"],
    ["en", en.transfer.clearOlderSuccess, { count: 0 }, "Successfully cleared 0 older files"],
    ["en", en.matrix.layoutSideLimitError, { max: 4 }, "This edge has reached its capacity (max 4 devices). Please move devices to another side"],
    ["en", en.pairing.wantsToPair, { name: "$& {name} $1" }, "$& {name} $1 wants to pair"],
  ])("%s %s", (_lang, text, values, expected) => {
    expect(fillText(text, values)).toBe(expected);
  });

  it("fills the drag hint with the name first, then the state", () => {
    const once = fillText(en.matrix.slotDragHint, { name: "Studio" });
    expect(fillText(once, { status: en.matrix.statusReadySlot })).toBe(
      "Drag to adjust to other available directions · Studio (Ready)",
    );
  });
});
