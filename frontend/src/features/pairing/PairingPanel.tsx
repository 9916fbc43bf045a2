import { useDesktopI18n } from "../../i18n/I18nProvider";
import { mapRustError } from "../../i18n/errors";
import { fillText } from "../../i18n/format";
import { formatDeviceCode } from "../../shared/deviceCode";
import { PairingDirection, PairingSessionState, type PairingStatus } from "../../shared/types";

export interface PairingPanelProps {
  status: PairingStatus | null;
  busy: boolean;
  error: string | null;
  onConfirm: (sessionId: string) => void;
  onReject: (sessionId: string) => void;
}

/** The banner asking to accept the newest incoming pairing that waits for this side. */
export function PairingPanel({ status, busy, error, onConfirm, onReject }: PairingPanelProps) {
  const { t } = useDesktopI18n();
  const session = status?.sessions.find(
    (s) => s.direction === PairingDirection.Incoming && s.state === PairingSessionState.AwaitingConfirmation,
  );
  if (!session) return null;
  const title = fillText(t.pairing.wantsToPair, { name: session.remoteName || t.pairing.nearbyComputer });
  return (
    <section className="pairing-request pairing-request--incoming" aria-live="assertive">
      <div className="pairing-request__info">
        <span className="pairing-request__badge-dot" aria-hidden="true" />
        <span className="pairing-request__title">{title}</span>
      </div>
      {session.remoteDeviceCode && (
        <div className="pairing-device-code" title={t.header.deviceCodeTooltip}>
          <span className="pairing-device-code__label">{t.header.deviceCodeLabel}</span>
          <span className="pairing-device-code__val">{formatDeviceCode(session.remoteDeviceCode)}</span>
        </div>
      )}
      <div className="pairing-request__actions">
        <button
          type="button"
          className="pairing-btn pairing-btn--reject"
          disabled={busy}
          onClick={() => onReject(session.sessionId)}
        >
          {t.pairing.reject}
        </button>
        <button
          type="button"
          className="pairing-btn pairing-btn--accept"
          disabled={busy}
          onClick={() => onConfirm(session.sessionId)}
        >
          {t.pairing.acceptPairing}
        </button>
      </div>
      {error && (
        <p className="pairing-request__error" role="alert">
          {mapRustError(error, t)}
        </p>
      )}
    </section>
  );
}
