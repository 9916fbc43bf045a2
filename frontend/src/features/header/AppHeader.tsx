import { useDesktopI18n } from "../../i18n/I18nProvider";
import { DeviceCodePill } from "./DeviceCodePill";
import { LogoMark } from "./LogoMark";

export interface AppHeaderProps {
  deviceCode: string;
  onOpenWebsite: () => void;
}

/** The window's header: the brand button and this device's code. */
export function AppHeader({ deviceCode, onOpenWebsite }: AppHeaderProps) {
  const { t } = useDesktopI18n();
  return (
    <header className="app-header">
      <button
        type="button"
        className="brand-lockup"
        title={t.header.visitWebsite}
        aria-label={t.header.visitWebsite}
        onClick={onOpenWebsite}
      >
        <LogoMark />
        <span className="brand-tagline">
          <span className="brand-tagline__line1">{t.header.taglineLine1}</span>
          <span className="brand-tagline__line2">{t.header.taglineLine2}</span>
        </span>
      </button>
      <DeviceCodePill code={deviceCode} />
      <div className="app-header__right" />
    </header>
  );
}
