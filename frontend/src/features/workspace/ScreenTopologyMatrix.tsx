// Stand-in for the topology workspace: it takes the workspace's full set of inputs and callbacks
// and draws only the host card with this device's name, until the workspace itself is built.
import { useDesktopI18n } from "../../i18n/I18nProvider";
import type {
  EdgeLayout,
  PairingStatus,
  PermissionStatus,
  PlatformType,
  ScanReport,
  SharingStatus,
  TransportStatus,
} from "../../shared/types";
import "./standin.css";

/** A slot-like record of a device the user disconnects from its card. */
export interface DisconnectDeviceRecord {
  id?: string;
  deviceId?: string;
  discoveryId?: string;
  name?: string;
  sessionId?: string;
}

export interface ScreenTopologyMatrixProps {
  localDeviceName: string;
  localDeviceCode: string;
  platform: PlatformType;
  scanReport: ScanReport | null;
  scanning: boolean;
  pairingStatus: PairingStatus | null;
  permissionStatus: PermissionStatus | null;
  transportStatus: TransportStatus | null;
  sharingStatus: SharingStatus | null;
  onScan: () => Promise<void>;
  onPair: (discoveryId: string, pairingCode?: string) => Promise<void>;
  onConnect: (discoveryId: string) => Promise<void>;
  onConfigureLayout: (layout: EdgeLayout) => Promise<SharingStatus>;
  onStartControl: (sessionId: string) => Promise<void>;
  onStopControl: () => Promise<void>;
  onDelete: (deviceId: string) => Promise<void>;
  onDisconnectSession: (sessionId: string) => Promise<void>;
  onDisconnectDevice: (record: DisconnectDeviceRecord) => Promise<void>;
}

export function ScreenTopologyMatrix({ localDeviceName }: ScreenTopologyMatrixProps) {
  const { t } = useDesktopI18n();
  return (
    <div className="matrix-canvas-wrapper">
      <div className="host-device-card">
        <div className="host-device-card__body">
          <h2 className="host-device-card__title">{localDeviceName || t.matrix.hostMachine}</h2>
        </div>
      </div>
    </div>
  );
}
