// Enumerations, state views and constants shared by the whole page. Enumeration values are the
// texts that travel in the core's JSON; member names are the page's identifiers.

type ValueOf<T> = T[keyof T];

export const PlatformType = { MacOS: "macos", Windows: "windows", Linux: "linux" } as const;
export type PlatformType = ValueOf<typeof PlatformType>;

export const DevicePlatform = { Windows: "windows", MacOS: "macos", Unknown: "unknown" } as const;
export type DevicePlatform = ValueOf<typeof DevicePlatform>;

export const ToastType = {
  Success: "success",
  Warning: "warning",
  Error: "error",
  Loading: "loading",
  Info: "info",
} as const;
export type ToastType = ValueOf<typeof ToastType>;

export const SessionCloseReason = {
  UserDisconnect: "user_disconnect",
  RemoteUserDisconnect: "remote_user_disconnect",
  Preempted: "preempted",
  TrustRevoked: "trust_revoked",
  TransportError: "transport_error",
  HeartbeatTimeout: "heartbeat_timeout",
  SystemSleep: "system_sleep",
} as const;
export type SessionCloseReason = ValueOf<typeof SessionCloseReason>;

export const TransportDirection = { Incoming: "incoming", Outgoing: "outgoing" } as const;
export type TransportDirection = ValueOf<typeof TransportDirection>;

export const TransportSessionState = {
  Connecting: "connecting",
  Authenticating: "authenticating",
  Authenticated: "authenticated",
  Closed: "closed",
  Failed: "failed",
} as const;
export type TransportSessionState = ValueOf<typeof TransportSessionState>;

export const EdgeDirection = { Left: "left", Right: "right", Top: "top", Bottom: "bottom" } as const;
export type EdgeDirection = ValueOf<typeof EdgeDirection>;

export const SharingPhase = {
  Local: "local",
  Entering: "entering",
  Remote: "remote",
  Returning: "returning",
  Blocked: "blocked",
} as const;
export type SharingPhase = ValueOf<typeof SharingPhase>;

export const PairingDirection = { Incoming: "incoming", Outgoing: "outgoing" } as const;
export type PairingDirection = ValueOf<typeof PairingDirection>;

export const PairingSessionState = {
  Connecting: "connecting",
  AwaitingConfirmation: "awaiting_confirmation",
  LocalConfirmed: "local_confirmed",
  Paired: "paired",
  Rejected: "rejected",
  Failed: "failed",
  Expired: "expired",
} as const;
export type PairingSessionState = ValueOf<typeof PairingSessionState>;

export const PairingRejectCode = {
  FlashConnectDisallowed: "flash_connect_disallowed",
  DeviceCodeMismatch: "device_code_mismatch",
  PeerRejected: "peer_rejected",
  InitiatorCancelled: "initiator_cancelled",
  SelfIdentity: "self_identity",
  Timeout: "timeout",
  Busy: "busy",
  ConnectionClosed: "connection_closed",
  Unknown: "unknown",
} as const;
export type PairingRejectCode = ValueOf<typeof PairingRejectCode>;

export const CapabilityState = {
  Available: "available",
  PermissionRequired: "permission_required",
  Planned: "planned",
  Unavailable: "unavailable",
} as const;
export type CapabilityState = ValueOf<typeof CapabilityState>;

export const PermissionState = {
  NotApplicable: "not_applicable",
  NotRequested: "not_requested",
  WaitingForUser: "waiting_for_user",
  Granted: "granted",
  Denied: "denied",
  Revoked: "revoked",
  RestartRequired: "restart_required",
} as const;
export type PermissionState = ValueOf<typeof PermissionState>;

export const PermissionRole = { ControlRemote: "control_remote", AcceptControl: "accept_control" } as const;
export type PermissionRole = ValueOf<typeof PermissionRole>;

export const PermissionKind = { InputMonitoring: "input_monitoring", Accessibility: "accessibility" } as const;
export type PermissionKind = ValueOf<typeof PermissionKind>;

export const FeedbackCategory = {
  Bug: "bug",
  Feature: "feature",
  Question: "question",
  Other: "other",
} as const;
export type FeedbackCategory = ValueOf<typeof FeedbackCategory>;

/** Pairing states in which a session is still running; the others are terminal. */
export const ACTIVE_PAIRING_STATES: readonly PairingSessionState[] = [
  PairingSessionState.Connecting,
  PairingSessionState.AwaitingConfirmation,
  PairingSessionState.LocalConfirmed,
];

/** Transport states of a live session; closed and failed are terminal. */
export const LIVE_TRANSPORT_STATES: readonly TransportSessionState[] = [
  TransportSessionState.Connecting,
  TransportSessionState.Authenticating,
  TransportSessionState.Authenticated,
];

/** Order in which the page walks the four edges of its saved slot map. */
export const SLOT_EDGE_ORDER: readonly EdgeDirection[] = [
  EdgeDirection.Top,
  EdgeDirection.Bottom,
  EdgeDirection.Left,
  EdgeDirection.Right,
];

/** Device slots per screen edge. */
export const DEFAULT_DEVICES_PER_SIDE = 4;
/** Digits per group when a device code is shown with dashes. */
export const DEVICE_CODE_GROUP_SIZE = 3;
/** Fewest characters of trimmed feedback content. */
export const FEEDBACK_CONTENT_MIN_LENGTH = 5;
/** Most characters of feedback content. */
export const FEEDBACK_CONTENT_MAX_LENGTH = 200;
/** The page's own build version; only the protocol version of mock device records. */
export const APP_VERSION = "2.10.0";

// ---- State views received from the core (camelCase JSON; nullable fields arrive as null) ----

export interface CapabilityRow {
  id: string;
  label: string;
  state: CapabilityState;
  detail: string;
}

export interface RuntimeStatus {
  deviceName: string;
  platform: string;
  appVersion: string;
  captureBackend: string;
  injectionBackend: string;
  capabilities: CapabilityRow[];
  nativeRuntime: boolean;
  isDebug?: boolean;
}

export interface DeviceIdentityStatus {
  deviceId: string;
  displayName: string;
  fingerprint: string;
  deviceCode?: string;
  keyAlgorithm?: string;
  protection?: string;
  createdAtMillis?: number;
}

export interface DiscoveredDevice {
  id: string;
  name: string;
  address?: string | null;
  addresses: string[];
  platform: string;
  pairingReady: boolean;
  paired: boolean;
  deviceId?: string | null;
  deviceCode?: string | null;
  allowFlash: boolean;
}

export interface ScanReport {
  devices: DiscoveredDevice[];
  scannedAtMillis: number;
  discoveryReady: boolean;
  lastError: string | null;
  ignoredAnnouncements: number;
}

export interface PairingSessionView {
  sessionId: string;
  direction: PairingDirection;
  state: PairingSessionState;
  discoveryId?: string | null;
  remoteDeviceId?: string | null;
  remoteName?: string | null;
  remoteDeviceCode?: string | null;
  error?: string | null;
  errorCode?: PairingRejectCode | null;
}

export interface TrustedDeviceView {
  deviceId: string;
  displayName: string;
}

export interface PairingStatus {
  listenerReady: boolean;
  listenerError: string | null;
  sessions: PairingSessionView[];
  trustedDevices: TrustedDeviceView[];
}

export interface RemoteRuntime {
  platform: string;
  [key: string]: unknown;
}

export interface TransportSessionView {
  sessionId: string;
  discoveryId?: string | null;
  direction: TransportDirection;
  state: TransportSessionState;
  remoteAddress?: string | null;
  remoteDeviceId?: string | null;
  remoteName?: string | null;
  error?: string | null;
  closeReason?: SessionCloseReason | null;
  remoteRuntime?: RemoteRuntime | null;
  controllerEdge?: EdgeDirection | null;
}

export interface TransportStatus {
  endpointReady: boolean;
  endpointError: string | null;
  udpPort: number;
  sessions: TransportSessionView[];
}

export interface SharingStatus {
  edgeMonitors: unknown[];
  edgeSegments: unknown[];
  phase: SharingPhase;
  layoutRevision: number;
  configuredDeviceIds: string[];
  active: boolean;
  sessionId: string | null;
  remoteDeviceId: string | null;
  remoteName: string | null;
  reliableEventsSent: number;
  pointerEventsSent: number;
  routeEpoch: number;
  edgeArmed: boolean;
  edgeDirection: EdgeDirection | null;
  localMonitorId: string | null;
  lastError: string | null;
}

export interface PermissionEntry {
  state: PermissionState;
  detail: string;
}

export interface PermissionStatus {
  supported: boolean;
  inputMonitoring: PermissionEntry;
  postEvent: PermissionEntry;
  accessibility: PermissionEntry;
  captureReady: boolean;
  injectionReady: boolean;
  lastCheckedMillis: number;
}

export interface EdgePlacement {
  direction: EdgeDirection;
  deviceId: string;
  order: number;
}

/** Sent with "configure_sharing_layout". */
export interface EdgeLayout {
  revision: number;
  placements: EdgePlacement[];
}

export interface TransferFileInfo {
  fileId: string;
  fileName: string;
  fileSize: number;
  fastHash: string;
  createdAtMillis: number;
  isInstant: boolean;
  cachePath: string;
  sourcePath: string;
  uploaderDeviceId: string;
  uploaderDeviceName: string;
}

export interface TransferProgress {
  fileId: string;
  received: number;
  total: number;
}
